// Video mode selection of the real-mode setup: the listed modes, the three
// video "cards" (VGA text modes, VESA BIOS extension modes, plain BIOS modes)
// and the state the selection keeps between its steps.
//
// Types only: setup.h includes this for its state record; the routines are
// declared in video_cards.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Mode numbers (hdr.vid_mode uses the same space).
constexpr uint16_t RM_VIDEO_NORMAL = 0xffff;   // sets 0x0f00
constexpr uint16_t RM_VIDEO_EXTENDED = 0xfffe; // sets 0x0f01
constexpr uint16_t RM_VIDEO_ASK = 0xfffd;      // runs the menu
constexpr uint16_t RM_VIDEO_CURRENT = 0x0f04;  // keeps the mode the firmware left
constexpr uint16_t RM_VIDEO_FIRST = 0x0f00;    // VGA text modes 0x0f00-0x0f07
constexpr uint16_t RM_VIDEO_BIOS = 0x0100;     // + BIOS mode number
constexpr uint16_t RM_VIDEO_VESA = 0x0200;     // + VBE mode number
constexpr uint16_t RM_VIDEO_RECALC = 0x8000;   // recompute the vertical display end

// The menu entry "scan", read as the menu reads every entry.
constexpr uint32_t RM_VIDEO_SCAN = 0x1ccb7;

// The text window: a screen larger than this cannot be a text screen, so it
// is neither saved nor restored.
constexpr uint32_t RM_TEXT_WINDOW = 0x8000;

// A BIOS list with no terminator must not keep the walk going for ever.
constexpr uint32_t RM_VBE_MAX_MODES = 0x8000;

// One listed mode: text columns × rows (depth 0) or pixels and bits per pixel.
struct rm_mode_info {
    uint16_t mode;
    uint16_t x, y;
    uint16_t depth;
};
static_assert(sizeof(rm_mode_info) == 8, "mode record is 8 bytes");

struct rm_video_card {
    const char* card_name;
    int (*set_mode)(rm_mode_info* mode);
    int (*probe)(void);
    rm_mode_info* modes;
    uint32_t nmodes;
    uint32_t unsafe;       // probed only when the menu is told to "scan"
    uint16_t xmode_first;  // numbers that may be set even when not listed
    uint16_t xmode_n;
};

constexpr int RM_VIDEO_NCARDS = 3;
constexpr uint32_t RM_VBE_SIGNATURE = 0x41534556; // "VESA"

// VBE controller information block (VBE function 0x00).
struct __attribute__((packed)) rm_vbe_ctrl_info {
    uint32_t signature;
    uint16_t version;
    uint32_t oem_string;   // far pointer
    uint32_t capabilities; // bit 0: switchable DAC
    uint16_t mode_list_off;
    uint16_t mode_list_seg;
    uint16_t total_memory; // 64 KiB units
    uint8_t reserved[492];
};
static_assert(sizeof(rm_vbe_ctrl_info) == 512, "VBE controller block is 512 bytes");
static_assert(offsetof(rm_vbe_ctrl_info, mode_list_off) == 14 &&
                  offsetof(rm_vbe_ctrl_info, total_memory) == 18,
              "VBE controller block layout");

// VBE mode information block (VBE function 0x01).
struct __attribute__((packed)) rm_vbe_mode_info {
    uint16_t attributes;
    uint8_t win_a_attr, win_b_attr;
    uint16_t win_granularity;
    uint16_t win_size;
    uint16_t win_a_seg, win_b_seg;
    uint32_t win_func;
    uint16_t bytes_per_line;
    uint16_t width;
    uint16_t height;
    uint8_t char_width, char_height;
    uint8_t planes;
    uint8_t bpp;
    uint8_t banks;
    uint8_t memory_model;
    uint8_t bank_size;
    uint8_t image_pages;
    uint8_t reserved0;
    uint8_t colour[8]; // red, green, blue, reserved: mask size and field position
    uint8_t direct_colour_info;
    uint32_t lfb_base;
    uint32_t offscreen_base;
    uint16_t offscreen_size;
    uint8_t reserved1[206];
};
static_assert(sizeof(rm_vbe_mode_info) == 256, "VBE mode block is 256 bytes");
static_assert(offsetof(rm_vbe_mode_info, bytes_per_line) == 16 &&
                  offsetof(rm_vbe_mode_info, planes) == 24 &&
                  offsetof(rm_vbe_mode_info, memory_model) == 27 &&
                  offsetof(rm_vbe_mode_info, image_pages) == 29 &&
                  offsetof(rm_vbe_mode_info, colour) == 31 &&
                  offsetof(rm_vbe_mode_info, lfb_base) == 40,
              "VBE mode block layout");

// VBE mode attributes.
constexpr uint16_t RM_VBE_ATTR_TEXT_MASK = 0x15;   // supported, BIOS output, graphics
constexpr uint16_t RM_VBE_ATTR_TEXT = 0x05;
constexpr uint16_t RM_VBE_ATTR_GRAPHICS = 0x99;    // supported, colour, graphics, linear
constexpr uint16_t RM_VBE_LINEAR = 0x4000;         // mode-set flag: linear frame buffer
constexpr uint8_t RM_VIDEO_TYPE_VLFB = 0x23;

struct rm_video_state {
    rm_vbe_ctrl_info vbe_ctrl;
    rm_vbe_mode_info vbe_mode;
    uint8_t adapter;          // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
    uint8_t do_restore;       // a setter may have changed the text screen
    uint8_t graphic_mode;     // a VESA graphics mode is active
    uint8_t probed[2];        // safe, unsafe probes done
    uint16_t force_x, force_y;
    uint16_t video_segment;
    uint16_t saved_x, saved_y, saved_curx, saved_cury;
    uint16_t* saved_data;
    char entry[4];
};
