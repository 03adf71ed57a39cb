// STAND-IN until the UEFI stub's option parser lands (see stub_settings.h):
// the value every boot-protocol road sees.
#include "boot/pending/stub_settings.h"

bool soft_reserve_enabled()
{
    return true;
}
