// Stand-ins for calls into subsystems 2-4 that do the least their callers
// need. Each one is weak and separate: a real definition linked into the image
// replaces it, and the change that lands the real routine deletes the
// stand-in here.
#include "boot/boot_params.h"
#include "boot/coco/sev.h"
#include "boot/coco/unaccepted.h"
#include "boot/extract/diag.h"
#include "boot/pending/pending.h"
#include "boot/placement/addrspace_deps.h"

#define PENDING __attribute__((weak))
// Written before the self-copy, so initialised data.
#define PENDING_DATA __attribute__((weak, section(".data")))

extern "C" {
}

