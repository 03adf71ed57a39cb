// Definitions of the stub's settings (see settings.h).
#include "boot/efistub/settings.h"

bool stub_nokaslr;
bool stub_noinitrd;
bool stub_no5lvl;
bool stub_nochunk;
bool stub_nosoftreserve;
bool stub_disable_pci_dma;

int32_t stub_log_level = STUB_LOG_LEVEL_DEFAULT;

bool soft_reserve_enabled()
{
    return !stub_nosoftreserve;
}
