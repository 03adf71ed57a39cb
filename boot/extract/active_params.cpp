// The page in use. Stored before the self-copy on the 64-bit road, hence .data.
#include "boot/boot_params.h"

BOOT_DATA boot_params* active_boot_params = nullptr;
