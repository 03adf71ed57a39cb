// A scriptable video adapter for host tests of the setup's video mode
// selection, on top of the fake PC of standins/fakebios: the INT 10h video
// services (modes with their BIOS data area effects, fonts, cursor, EGA/VGA
// information, VBE 4F00-4F15) and the VGA register file (miscellaneous
// output, CRT controller with its write protection, attribute controller
// with its index/data flip-flop, graphics controller). Never linked into the
// image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "boot/setup/setup.h"
#include "standins/fakebios/fakebios.h"

namespace fakevga {

enum class Kind { Cga, Ega, Vga };

struct BiosMode {
    bool text = true;
    uint16_t cols = 80;
    uint8_t rows = 25;  // with the mode's default font
    uint8_t font = 16;  // character height of the default font
    bool cursor_moved = false; // leaves CRTC 0x0f non-zero (graphics-looking)
};

struct VbeMode {
    uint16_t number;
    rm_vbe_mode_info info;
    bool settable = true;
};

struct CrtcWrite {
    uint16_t port;
    uint8_t index;
    uint8_t value;
};

struct Card {
    Kind kind = Kind::Vga;
    std::map<uint8_t, BiosMode> bios_modes;
    std::map<uint8_t, uint8_t> substitute; // a request the BIOS answers with another mode
    uint8_t mode = 3;
    uint16_t scan_lines = 400;
    uint16_t next_scan_lines = 400; // chosen by AX=1201h, used at the next mode set
    uint8_t font = 16;
    uint8_t cur_x = 0, cur_y = 0;
    uint16_t cursor_shape = 0x0607;

    // VESA BIOS extension.
    bool vbe = true;
    uint16_t vbe_version = 0x0300;
    uint32_t vbe_caps = 0;
    uint16_t vbe_memory = 256; // 64 KiB units
    std::vector<VbeMode> vbe_modes;
    std::vector<uint16_t> vbe_list; // the numbers the controller block points at
    bool vbe_list_terminated = true;
    uint16_t vbe_list_seg = 0xc000, vbe_list_off = 0x1000;
    uint16_t vbe_current = 0;
    std::vector<uint16_t> vbe_sets; // BX of every 4F02h
    bool dac_ok = true;
    uint8_t dac_max = 8;
    bool pm_ok = true;
    uint16_t pm_seg = 0xc000, pm_off = 0x2000;
    bool ddc = true;
    std::array<uint8_t, 128> edid{};

    // Registers.
    uint8_t misc = 0x67;
    std::array<uint8_t, 0x19> crtc{};
    uint8_t crtc_index = 0;
    std::array<uint8_t, 0x15> attr{};
    uint8_t attr_index = 0;
    bool attr_data = false; // the flip-flop points at the data register
    std::array<uint8_t, 9> gfx{};
    uint8_t gfx_index = 0;
    std::vector<CrtcWrite> crtc_writes;
    uint32_t other_port_writes = 0;

    uint16_t crtc_port() const { return (misc & 1) ? 0x3d4 : 0x3b4; }
};

Card& card();

// A fresh adapter of `kind` with the usual BIOS modes (0-7, 0x13; 0x23 and
// 0x54 as extra text modes on an EGA or VGA) and a few VBE modes; installs
// the INT 10h handler and the port table (RMS.io), and sets mode 3.
void reset(Kind kind = Kind::Vga);

// Builds a VBE mode block.
rm_vbe_mode_info mode_info(uint16_t attributes, uint16_t width, uint16_t height, uint8_t bpp,
                           uint8_t memory_model = 6, uint8_t planes = 1);

// The text cell at (row, column) of the current text segment.
uint16_t cell(uint32_t row, uint32_t col);
void set_cell(uint32_t row, uint32_t col, uint16_t v);
uint32_t text_base();

// The port functions reset() installs in RMS.io.
uint8_t in8(uint16_t port);
void out8(uint8_t v, uint16_t port);
void out16(uint16_t v, uint16_t port);

} // namespace fakevga
