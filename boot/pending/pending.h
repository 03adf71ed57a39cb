// Calls of the entries and the extraction sequence into subsystems 2-4 whose
// real headers have not landed yet. Remove a declaration when its owner's
// header provides it (and include that header where it is called).
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

extern "C" {
// Confidential-guest side.
}
