// Test-only module "sample_split", first unit: empty init and exit in their
// own sections (an empty body makes the compiler infer attributes the
// aliases must copy), code spread over two units.
#include <kavro/module.h>

extern "C" {

static int __init sample_split_init(void)
{
    return 0;
}

static void __exit sample_split_exit(void) {}

}  // extern "C"

module_init(sample_split_init);
module_exit(sample_split_exit);
