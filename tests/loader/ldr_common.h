// What both roads of the test loader share: the C memory routines the
// compiler may call, and the COM1 output every loader line goes through.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
}

namespace tl {

void putc(char c);
void puts(const char* s);
// Eight hex digits after "0x".
void puthex(uint32_t v);
// "TL error: <why>", then the machine stops for good.
[[noreturn]] void fail(const char* why);

}  // namespace tl
