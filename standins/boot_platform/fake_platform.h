// Host fakes behind the boot image's hardware seams.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot/extract/console.h"

namespace fake_platform {

// ---- halt ---------------------------------------------------------------
// Runs fn(ctx); returns true when it ended in boot_halt (which then returns
// control here instead of halting), false when fn returned normally. Without
// an active catch, boot_halt prints the message and aborts the test program.
bool halt_catch(void (*fn)(void*), void* ctx);

template <class F>
bool expect_halt(F&& f)
{
    return halt_catch([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

// Message given to the last boot_halt, and how many halts there were.
const std::string& halt_message();
int halt_count();

// ---- ports ----------------------------------------------------------------
struct port_access {
    enum kind_t : uint8_t { IN8, OUT8, OUT16 } kind;
    uint16_t port;
    uint16_t value; // value written, or value returned by a read
    bool operator==(const port_access&) const = default;
};

// Puts recording functions in port_io_ops, forgets every UART and the trace.
void ports_install();
// Forgets the recorded trace only.
void ports_clear_trace();
const std::vector<port_access>& port_trace();
// The writes (OUT8/OUT16) of the trace, in order.
std::vector<port_access> port_writes();
// Number of IN8 reads of one port.
size_t port_reads(uint16_t port);

// A 16550 model at base..base+7: divisor latch behind LCR bit 7, LSR with the
// transmit-empty bit always set unless `dead`. Reads of ports without a UART
// give 0xff.
void uart_add(uint16_t base, uint16_t divisor = 0, bool dead = false);
std::string uart_output(uint16_t base); // bytes written to THR with DLAB off
uint16_t uart_divisor(uint16_t base);
uint8_t uart_lcr(uint16_t base);

// ---- VGA text memory ----------------------------------------------------
// A host array as the text buffer: points early_console at it with the given
// geometry and CRTC port and fills every cell with (attr, ' ').
struct vga_screen {
    uint8_t mem[VGA_TEXT_WINDOW + 64];
};
void vga_install(vga_screen& screen, uint32_t cols, uint32_t lines, uint8_t attr = 0x07,
                 uint16_t crtc = VGA_CRTC_COLOUR_INDEX);
// The characters of one row, and the attribute byte of one cell.
std::string vga_row(const vga_screen& screen, uint32_t cols, uint32_t y);
uint8_t vga_attr(const vga_screen& screen, uint32_t cols, uint32_t x, uint32_t y);

} // namespace fake_platform
