// Host builds only: the translation hook tests install to stand fake
// physical memory behind placement, ACPI and firmware-table reads.
#include "boot/phys_mem.h"

placement_phys_hook_fn placement_phys_hook;
