// The module-running variant of the test kernel: shared declarations of its
// console, heap, module area, loaded-module registry and board driver.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include "standins/ksim/kmod_loader.h"

struct net_device;
struct sk_buff;

namespace mk {

// COM1 output (the base test kernel set the port up).
void putc(char c);
void puts(const char* s);
void puthex(uint64_t v);
void putdec(uint64_t v);
void printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintf(const char* fmt, va_list ap);
// "TK <key>: <value>" lines.
void kv(const char* key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Kernel heap: zeroed, never given back (a test run is short).
void* alloc(uint64_t size, uint64_t align = 16);

// Module area: 4 KiB pages in the top 2 GiB (the kernel map), backed by a
// pool inside the kernel image. False when the kernel runs unmapped.
bool area_init();
kmod::env loader_env();

// Loaded modules, in load order.
struct module_slot {
    kmod::image image;
    bool live;
};
// Loads a module file and runs its init: 0, or a negative error. The
// command line's "<module>.<parameter>=<value>" words set parameters first.
int load(const uint8_t* file, uint64_t size, const char* cmdline);
module_slot* find(const char* name);
uint64_t export_of(const char* module, const char* symbol);

// Network devices the kernel knows (registered ones), and the driver name
// their device log lines start with (none: the device name alone).
net_device* netdev_by_name(const char* name);
void set_driver_name(const net_device* dev, const char* driver);

// Frames drivers handed to netif_rx (each printed as a "TK rx_frame" line).
extern uint64_t rx_count;

// False (and a violation reported) when an interrupt line is left disabled.
bool irq_lines_balanced();

// Tells why a kernel rule was broken (first reason only; null: none).
void violation(const char* why);
const char* first_violation();

// The board driver for the ISA NE2000 card on top of module "8390".
const char* ne2k_run(const char* cmdline);
// The smoke runs of "dummy" and "hookee_plain".
const char* dummy_run();
const char* hookee_run();

// CRC-32 (IEEE, reflected) as the frame reports print it.
uint32_t crc32(uint32_t crc, const uint8_t* p, uint64_t n);

}  // namespace mk
