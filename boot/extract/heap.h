// Pre-boot heap: a 64 KiB bump allocator in the image's bss, 8-byte aligned,
// released only as a whole (when every block handed out has been freed).
#pragma once

#include <stdint.h>

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

struct boot_heap_record {
    uint64_t start;     // first byte; 0 = not installed
    uint64_t end;       // one past the last byte; 0 = unbounded
    uint64_t next;      // next free byte; 0 = nothing allocated since the last rewind
    int32_t live_count; // blocks handed out and not yet freed
};

extern boot_heap_record boot_heap;

constexpr uint32_t BOOT_HEAP_SIZE = 0x10000;

// The image's heap area (its own bss section, so the linker script can place
// it directly above the scratch boot-parameter page).
extern uint8_t boot_heap_area[BOOT_HEAP_SIZE];

// Points the heap at [start, start + size) and forgets every earlier block.
void boot_heap_install(uint64_t start, uint64_t size);
// Installs the image's own area when no heap is installed yet.
void boot_heap_install_default();
// Returns an 8-byte-aligned block of `size` bytes, or NULL (negative size,
// exhaustion, or no heap installed).
void* boot_heap_alloc(int32_t size);
// Releases one block (the pointer itself is not used); the heap rewinds when
// the live count comes back to exactly 0.
void boot_heap_free(void* p);

#pragma GCC visibility pop
