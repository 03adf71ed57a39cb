// The image's halt: HLT for ever. Interrupts stay as they are (normally
// disabled), so an interrupt that does arrive only restarts the loop.
#include "boot/extract/diag.h"

extern "C" void boot_halt(const char*)
{
    for (;;)
        asm volatile("hlt");
}
