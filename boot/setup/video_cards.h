// The routines of the video mode selection and of its three cards.
#pragma once

#include "boot/setup/setup.h"

extern "C" {

extern rm_video_card rm_video_cards[RM_VIDEO_NCARDS];

// INT 10h with EAX, EBX, ECX, EDX as given, DI = the offset of `buf` (ES =
// DS) when there is one, everything else zero. Answers the returned AX;
// `out`, when not null, receives all registers.
uint16_t rm_int10(uint32_t ax, uint32_t bx, uint32_t cx, uint32_t dx, const void* buf, rm_bios_regs* out);
uint32_t rm_heap_free(void);

int rm_video_mode_set(uint16_t mode);
void rm_probe_cards(int unsafe);
int rm_mode_defined(uint16_t mode);
uint16_t rm_mode_menu(void);
void rm_save_screen(void);
void rm_restore_screen(void);

int rm_vga_probe(void);
int rm_vga_mode_set(rm_mode_info* mode);
void rm_vga_recalc_vertical(void);
uint16_t rm_vga_crtc(void);
uint8_t rm_in_idx(uint16_t port, uint8_t index);
void rm_out_idx(uint8_t v, uint16_t port, uint8_t index);

int rm_vesa_probe(void);
int rm_vesa_mode_set(rm_mode_info* mode);
void rm_edid_store(void);

int rm_bios_probe(void);
int rm_bios_mode_set(rm_mode_info* mode);
int rm_set_bios_mode(uint8_t mode);

} // extern "C"
