// Shared declarations of the test kernel.
#pragma once
#include <stdint.h>

// Everything of the kernel is hidden: references stay PC-relative or absolute,
// never through a GOT.
#pragma GCC visibility push(hidden)
#define TK_HIDDEN

extern "C" {
extern char _text[] TK_HIDDEN;
extern char _end[] TK_HIDDEN;
extern char __bss_start[] TK_HIDDEN;
extern char __bss_stop[] TK_HIDDEN;

// What the physical-address part saw before it switched to the virtual map.
struct tk_early_state {
    uint64_t phys_base;     // run-time address of _text
    uint64_t virt_base;     // relocated link address of _text
    uint64_t rflags;
    uint64_t idt_limit;
    uint64_t paging_levels;
    uint64_t map_error;     // 0, or why the virtual map could not be built
};
extern tk_early_state tk_early_info TK_HIDDEN;
extern uint64_t tk_link_text TK_HIDDEN;

uint64_t tk_early(uint64_t page, uint64_t rflags, uint64_t idt_limit) TK_HIDDEN;
void tk_main(uint64_t page) TK_HIDDEN;

// A variant's own run after the report (tests/kernel/<variant>/): null, or
// the reason for TK FAIL. The default kernel has none.
const char* tk_variant_run(uint64_t page, const char* cmdline) TK_HIDDEN;

// Finds "name=" as a whole word of the command line and parses its value
// (decimal, or hexadecimal after 0x).
bool tk_cmdline_value(const char* cmd, const char* name, uint64_t* out) TK_HIDDEN;

void* memset(void* d, int c, unsigned long n);
void* memcpy(void* d, const void* s, unsigned long n);
}
