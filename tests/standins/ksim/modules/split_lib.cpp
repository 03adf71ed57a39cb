// Test-only module "sample_split", second unit: an export defined away from
// the module's init and exit.
#include <kavro/module.h>

extern "C" __attribute__((noinline)) int sample_split_twice(int x)
{
    return 2 * x;
}
EXPORT_SYMBOL(sample_split_twice);
