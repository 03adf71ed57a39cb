// Compiled in every code model (nothing links it): the layout assertions of
// the boot records hold for 64-bit, 16-bit real mode and the host alike.
#include "boot/boot_params.h"

uint32_t boot_params_check_counts(const boot_params* bp)
{
    return e820_count(bp) + eddbuf_count(bp) + edd_mbr_sig_count(bp) + (uint32_t)boot_cmdline_addr(bp);
}
