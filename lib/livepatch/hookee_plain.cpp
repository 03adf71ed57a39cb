// Live-patch target module "hookee_plain": it only announces its init and
// exit, so a patch module can find it by name and trace its module states.
#include <kavro/module.h>
#include <kavro/printk.h>

extern "C" {

static int hookee_plain_init(void)
{
    pr_info("hookee_plain: %s\n", __func__);
    return 0;
}

static void hookee_plain_exit(void)
{
    pr_info("hookee_plain: %s\n", __func__);
}

}  // extern "C"

module_init(hookee_plain_init);
module_exit(hookee_plain_exit);
MODULE_DESCRIPTION("Livepatch test: target module");
