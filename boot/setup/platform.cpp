// The real-mode side of the setup's hardware seam (bios.h): plain
// instructions, for the -m16 build only.
#include "boot/setup/setup.h"

extern "C" {

rm_state rm_g;

extern char rm_setup_end[];

uint32_t rm_image_end(void)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rm_setup_end));
}

// The compiler emits calls to these for structure copies and clears.
void* memcpy(void* dst, const void* src, size_t n)
{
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
    asm volatile("movw %0, %%fs" : : "rm"(seg));
}

void rm_set_gs(uint16_t seg)
{
    asm volatile("movw %0, %%gs" : : "rm"(seg));
}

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
    uint32_t v;
    asm volatile("movl %%gs:%1, %0" : "=r"(v) : "m"(RM_FAR(uint32_t, off)));
    return v;
}

void* rm_ds_ptr(uint32_t off)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(off));
}

uint16_t rm_off(const void* p)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

uint32_t rm_get_sp(void)
{
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=rm"(sp));
    return sp;
}

int rm_has_eflag(uint32_t mask)
{
    uint32_t f0, f1;
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "popfl"
                 : "=&r"(f0), "=&r"(f1)
                 : "ri"(mask));
    return !!((f0 ^ f1) & mask);
}

void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    uint32_t a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(leaf), "2"(subleaf));
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
}

uint64_t rm_rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void rm_wrmsr(uint32_t msr, uint64_t v)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(v)), "d"(static_cast<uint32_t>(v >> 32)));
}

uint32_t rm_read_cr0(void)
{
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void rm_write_cr0(uint32_t v)
{
    asm volatile("movl %0, %%cr0" : : "r"(v));
}

void rm_fpu_init_probe(uint16_t* status, uint16_t* control)
{
    uint16_t fsw = *status, fcw = *control;
    asm volatile("fninit\n\t"
                 "fnstsw %0\n\t"
                 "fnstcw %1"
                 : "+m"(fsw), "+m"(fcw));
    *status = fsw;
    *control = fcw;
}

void rm_cli(void)
{
    asm volatile("cli");
}

void rm_pause(void)
{
    asm volatile("rep; nop");
}

void rm_load_idt(const void* idtr)
{
    asm volatile("lidtl %0" : : "m"(*static_cast<const rm_desc_ptr*>(idtr)));
}

void rm_load_gdt(const void* gdtr)
{
    asm volatile("lgdtl %0" : : "m"(*static_cast<const rm_desc_ptr*>(gdtr)));
}

} // extern "C"
