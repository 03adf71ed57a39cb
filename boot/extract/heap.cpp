// Pre-boot heap. Blocks are not tracked one by one: the heap comes back only
// when every block handed out has been freed, which rewinds `next`.
#include "boot/extract/heap.h"

// Installed after the self-copy (or by the stub, whose bss the firmware
// zero-fills), so the bss is the right home.
boot_heap_record boot_heap;

__attribute__((section(".bss.boot_heap"), aligned(16))) uint8_t boot_heap_area[BOOT_HEAP_SIZE];

void boot_heap_install(uint64_t start, uint64_t size)
{
    boot_heap.start = start;
    boot_heap.end = start + size;
    boot_heap.next = 0;
    boot_heap.live_count = 0;
}

void boot_heap_install_default()
{
    if (boot_heap.start == 0)
        boot_heap_install((uint64_t)(uintptr_t)boot_heap_area, BOOT_HEAP_SIZE);
}

void* boot_heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    // A heap that was never installed has nothing to hand out (its start of
    // 0 would otherwise give out low memory from address 0 on).
    if (boot_heap.start == 0)
        return nullptr;
    uint64_t p = boot_heap.next ? boot_heap.next : boot_heap.start;
    p = (p + 7) & ~(uint64_t)7;
    // Moved on even when the allocation fails: every later request fails too
    // until the live count comes back to 0.
    boot_heap.next = p + (uint64_t)size;
    if (boot_heap.end && boot_heap.next >= boot_heap.end)
        return nullptr;
    boot_heap.live_count++;
    return (void*)(uintptr_t)p;
}

void boot_heap_free(void*)
{
    boot_heap.live_count--;
    if (boot_heap.live_count == 0)
        boot_heap.next = boot_heap.start;
}
