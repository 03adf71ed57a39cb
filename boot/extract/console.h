// Port I/O table and early console (VGA text and 16550 serial).
//
// Every port access of the image's console, and the entropy mixer's timer
// reads, go through port_io_ops so that a TDX guest can swap in hypercall
// versions before any device is touched.
#pragma once

#include <stdint.h>

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

struct port_io_table {
    uint8_t (*in8)(uint16_t port);
    void (*out8)(uint8_t value, uint16_t port);
    void (*out16)(uint16_t value, uint16_t port);
};

// A null slot means the default (port_in8 / port_out8 / port_out16): an
// initialised function pointer would hold its link-time address, which is
// wrong in an image that runs wherever it was loaded without fix-ups. So the
// table is usable on every road from the start, and lives in .data so that it
// holds across the self-copy.
extern port_io_table port_io_ops;

// The defaults: one IN or OUT instruction each (in host builds, where there
// is no I/O space, reads give 0xff and writes are dropped).
uint8_t port_in8(uint16_t port);
void port_out8(uint8_t value, uint16_t port);
void port_out16(uint16_t value, uint16_t port);

// Fills the three slots with the defaults.
void port_io_install_defaults();

// Dispatch through the table (a null slot runs the default).
uint8_t io_in8(uint16_t port);
void io_out8(uint8_t value, uint16_t port);
void io_out16(uint16_t value, uint16_t port);

struct early_console_record {
    uint64_t vga_base;      // text buffer: 0xb8000 colour, 0xb0000 monochrome
    uint16_t vga_crtc_port; // CRT controller index port (0x3d4 / 0x3b4); data port is +1
    uint32_t cols;          // text geometry; 0 keeps the VGA side dark
    uint32_t lines;
    uint32_t serial_base;   // 16550 base port, 0 = no serial side
};

// Dark until the extraction sequence sets the VGA geometry and the serial
// port is set up. In .data: a fatal stop before the self-copy must find it
// dark, not filled with whatever the uncleared bss held.
extern early_console_record early_console;

constexpr uint64_t VGA_TEXT_COLOUR_BASE = 0xb8000;
constexpr uint64_t VGA_TEXT_MONO_BASE = 0xb0000;
constexpr uint16_t VGA_CRTC_COLOUR_INDEX = 0x3d4;
constexpr uint16_t VGA_CRTC_MONO_INDEX = 0x3b4;
// Size of the text-buffer window at either base: the geometry is loader input,
// so the VGA side never writes beyond it.
constexpr uint32_t VGA_TEXT_WINDOW = 0x8000;

constexpr uint32_t SERIAL_DEFAULT_PORT = 0x3f8; // ttyS0
constexpr uint32_t SERIAL_TTYS1_PORT = 0x2f8;
constexpr uint64_t SERIAL_DEFAULT_BAUD = 9600;
constexpr uint64_t SERIAL_CLOCK_BAUD = 115200; // divisor = 115200 / baud
constexpr uint32_t SERIAL_TX_POLL_LIMIT = 0xffff;

// The two base ports "ttyS" can name: index 1 for "ttyS1", 0 otherwise.
extern const uint32_t serial_port_table[2];

extern "C" {
// Writes the string to the serial port (line feed as CR LF) and the VGA
// screen (cursor kept in screen_info of active_boot_params).
void console_write(const char* s);
// Exactly 16 lower-case hex digits, most significant first, no prefix.
void console_write_hex64(uint64_t v);
}

// Programs the UART at `port` for 8N1 at `baud` (0 falls back to 9600) and
// makes it the console's serial side.
void serial_port_setup(uint16_t port, uint64_t baud);
// Reads "earlyprintk", then "console", and sets up the serial side when one
// of them asks for it.
void early_console_setup();
// One byte to the serial port after at most 0xffff status polls.
void serial_write_byte(uint8_t c);
// Scrolls the VGA text screen up by one row, blanking the last row's
// characters (attributes are kept).
void vga_text_scroll();

#pragma GCC visibility pop
