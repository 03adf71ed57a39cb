/*
 * Plain byte loops for memory, and polled serial output in which text, hex and the fatal message
 * all go through putc.
 */
#include "tests/loader/ldr_common.h"

extern "C" {
void* memcpy(void* d, const void* s, size_t n) {
    auto* dp = static_cast<uint8_t*>(d);
    auto* sp = static_cast<const uint8_t*>(s);
    while (n--) *dp++ = *sp++;
    return d;
}
void* memset(void* d, int c, size_t n) {
    auto* dp = static_cast<uint8_t*>(d);
    while (n--) *dp++ = static_cast<uint8_t>(c);
    return d;
}
}

namespace tl {

namespace {
inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
}  // namespace

void putc(char c) {
    if (c == '\n') putc('\r');
    // Waits for the transmitter-empty bit; the bounded count means a stuck port may lose
    // characters but cannot hang the loader.
    for (int i = 0; i < 100000 && !(inb(0x3f8 + 5) & 0x20); i++) {
    }
    outb(0x3f8, static_cast<uint8_t>(c));
}
void puts(const char* s) {
    while (*s) putc(*s++);
}
void puthex(uint32_t v) {
    puts("0x");
    // Highest nibble first, zeros kept: 0x8000 prints as 0x00008000.
    for (int i = 7; i >= 0; i--) putc("0123456789abcdef"[(v >> (i * 4)) & 0xf]);
}
[[noreturn]] void fail(const char* why) {
    puts("TL error: ");
    puts(why);
    puts("\n");
    // An NMI can still end hlt, hence the loop.
    for (;;) asm volatile("cli; hlt");
}

}  // namespace tl
