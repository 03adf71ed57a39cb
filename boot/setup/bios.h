// The real-mode setup's window on the machine: BIOS interrupts with whole
// register images, the port I/O table, far memory through FS/GS, and the
// mode-specific primitives (segments, halt, the mode switch). Processor
// instructions (CPUID, MSRs, CR0, descriptor tables, the flags and x87
// probes) come from boot/cpu_ops.h, as in the rest of the image.
//
// The setup's logic reaches hardware only through these names. The -m16
// build implements them with real instructions (bioscall.S, pmjump.S,
// platform.cpp); host tests link a fake firmware (standins/fakebios/) and the
// fake processor instead, so the same logic sources compile unchanged.
//
// Pointers in the setup are offsets in its own segment (CS = DS = ES = SS).
// Memory outside the segment is never dereferenced directly: it is read and
// written through FS/GS with the far accessors.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Register image of one BIOS call, in the order a PUSHAD followed by pushes of
// GS, FS, ES, DS (and the flags before them) leaves them on the stack.
struct rm_bios_regs {
    union {
        struct {
            uint32_t edi, esi, ebp, _esp, ebx, edx, ecx, eax;
        };
        struct {
            uint16_t di, hdi, si, hsi, bp, hbp, _sp, _hsp;
            uint16_t bx, hbx, dx, hdx, cx, hcx, ax, hax;
        };
        struct {
            uint8_t _d[16];
            uint8_t bl, bh, _ebx2, _ebx3;
            uint8_t dl, dh, _edx2, _edx3;
            uint8_t cl, ch, _ecx2, _ecx3;
            uint8_t al, ah, _eax2, _eax3;
        };
    };
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
static_assert(sizeof(rm_bios_regs) == 44, "register image is 44 bytes");
static_assert(offsetof(rm_bios_regs, eax) == 28 && offsetof(rm_bios_regs, gs) == 32 &&
                  offsetof(rm_bios_regs, ds) == 38 && offsetof(rm_bios_regs, eflags) == 40,
              "register image layout");

constexpr uint32_t RM_EFLAGS_CF = 1u << 0;
constexpr uint32_t RM_EFLAGS_ZF = 1u << 6;

// The port I/O table: the same three slots as the protected-mode console's.
struct rm_port_io {
    uint8_t (*in8)(uint16_t port);
    void (*out8)(uint8_t v, uint16_t port);
    void (*out16)(uint16_t v, uint16_t port);
};

extern "C" {

// Issues INT `intno` with every register from `in`; when `out` is not null it
// receives every register and the flags as the interrupt left them.
void rm_bios_call(int intno, const rm_bios_regs* in, rm_bios_regs* out);

// Plain IN/OUT; rm_main installs these in the port table.
uint8_t rm_inb(uint16_t port);
void rm_outb(uint8_t v, uint16_t port);
void rm_outw(uint16_t v, uint16_t port);

// Segment registers.
uint16_t rm_get_ds(void);
uint16_t rm_get_fs(void);
uint16_t rm_get_gs(void);
void rm_set_fs(uint16_t seg);
void rm_set_gs(uint16_t seg);

// Far memory through FS and GS.
uint8_t rm_rdfs8(uint32_t off);
uint16_t rm_rdfs16(uint32_t off);
uint32_t rm_rdfs32(uint32_t off);
void rm_wrfs8(uint32_t off, uint8_t v);
void rm_wrfs16(uint32_t off, uint16_t v);
void rm_wrfs32(uint32_t off, uint32_t v);
uint32_t rm_rdgs32(uint32_t off);

// Memory of the setup's own segment addressed by offset, and back: the offset
// of a setup object, for handing it to the BIOS as segment:offset.
void* rm_ds_ptr(uint32_t off);
uint16_t rm_off(const void* p);

// Current stack pointer (an offset in the setup segment).
uint32_t rm_get_sp(void);

// Processor primitives of the real-mode side only.
void rm_cli(void);
void rm_pause(void);
[[noreturn]] void rm_halt(void);

// Far call to a loader's real-mode hook (segment in the high word).
void rm_call_far(uint32_t seg_off);
[[noreturn]] void rm_pm_switch(uint32_t entry, uint32_t boot_params_linear);

} // extern "C"
