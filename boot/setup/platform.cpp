// The real-mode side of the setup's hardware seam (bios.h): plain
// instructions, for the -m16 build only.
#include "boot/setup/setup.h"

extern "C" {

rm_state rm_g;

// The symbol marks a place in the image: its address is the value wanted, and nothing is read
// through it.
extern char rm_setup_end[];

uint32_t rm_image_end(void)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rm_setup_end));
}

// The compiler emits calls to these for structure copies and clears.
void* memcpy(void* dst, const void* src, size_t n)
{
    // The string instruction advances its pointer register, so a copy is used up and dst stays
    // intact for the return value.
    void* d = dst;
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    void* d = dst;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dst;
}

uint8_t rm_inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "dN"(port));
    return v;
}

void rm_outb(uint8_t v, uint16_t port)
{
    asm volatile("outb %0, %1" : : "a"(v), "dN"(port));
}

void rm_outw(uint16_t v, uint16_t port)
{
    asm volatile("outw %0, %1" : : "a"(v), "dN"(port));
}

uint16_t rm_get_ds(void)
{
    uint16_t s;
    asm volatile("movw %%ds, %0" : "=rm"(s));
    return s;
}

uint16_t rm_get_fs(void)
{
    uint16_t s;
    asm volatile("movw %%fs, %0" : "=rm"(s));
    return s;
}

uint16_t rm_get_gs(void)
{
    uint16_t s;
    asm volatile("movw %%gs, %0" : "=rm"(s));
    return s;
}

void rm_set_fs(uint16_t seg)
{
    // FS keeps whatever the last caller loaded. The option scanners and rm_a20_probe share it, so
    // each loads it before its first access.
    asm volatile("movw %0, %%fs" : : "rm"(seg));
}

void rm_set_gs(uint16_t seg)
{
    asm volatile("movw %0, %%gs" : : "rm"(seg));
}

// Gives the assembler a memory operand for an offset. The C++ code never dereferences it; the
// instruction adds the FS or GS override.
#define RM_FAR(type, off) (*reinterpret_cast<volatile type*>(static_cast<uintptr_t>(off)))

uint8_t rm_rdfs8(uint32_t off)
{
    uint8_t v;
    asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(RM_FAR(uint8_t, off)));
    return v;
}

uint16_t rm_rdfs16(uint32_t off)
{
    uint16_t v;
    asm volatile("movw %%fs:%1, %0" : "=r"(v) : "m"(RM_FAR(uint16_t, off)));
    return v;
}

uint32_t rm_rdfs32(uint32_t off)
{
    uint32_t v;
    asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(RM_FAR(uint32_t, off)));
    return v;
}

void rm_wrfs8(uint32_t off, uint8_t v)
{
    asm volatile("movb %1, %%fs:%0" : "+m"(RM_FAR(uint8_t, off)) : "qi"(v));
}

void rm_wrfs16(uint32_t off, uint16_t v)
{
    asm volatile("movw %1, %%fs:%0" : "+m"(RM_FAR(uint16_t, off)) : "ri"(v));
}

void rm_wrfs32(uint32_t off, uint32_t v)
{
    asm volatile("movl %1, %%fs:%0" : "+m"(RM_FAR(uint32_t, off)) : "ri"(v));
}

uint32_t rm_rdgs32(uint32_t off)
{
    // With GS at 0xffff, offset 0x210 reaches 0xffff0 + 0x210 = 0x100200, exactly 1 MB above the
    // address rm_a20_probe writes through FS.
    uint32_t v;
    asm volatile("movl %%gs:%1, %0" : "=r"(v) : "m"(RM_FAR(uint32_t, off)));
    return v;
}

void* rm_ds_ptr(uint32_t off)
{
    // Pointers in this build are plain offsets from DS, so no segment base is added.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(off));
}

uint16_t rm_off(const void* p)
{
    // Keeps the low 16 bits, the width of the BIOS registers that receive such offsets.
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

uint32_t rm_get_sp(void)
{
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=rm"(sp));
    return sp;
}

void rm_cli(void)
{
    asm volatile("cli");
}

void rm_pause(void)
{
    // This is the encoding of PAUSE, which older processors run as a plain no-op.
    asm volatile("rep; nop");
}

} // extern "C"
