// Test-only module "sample_user": imports from "sample" (so it depends on
// it), its init and exit stay in .text like the live-patch modules'.
#include <kavro/module.h>
#include <kavro/printk.h>

extern "C" int sample_add(int a, int b);
extern "C" int sample_table[4];

extern "C" {

static int sample_user_init(void)
{
    pr_info("sample_user: %d\n", sample_add(sample_table[0], 41));
    return 0;
}

static void sample_user_exit(void)
{
    pr_info("sample_user: exit\n");
}

}  // extern "C"

module_init(sample_user_init);
module_exit(sample_user_exit);
MODULE_DESCRIPTION("Loader test: importer of sample");
