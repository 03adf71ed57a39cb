// Processor validation: can this processor run the 64-bit kernel?
#include "boot/setup/setup.h"

extern "C" {

const uint32_t rm_required_cpu_flags[RM_NCAPINTS] = {
    0x07008161, // fpu msr pae cx8 cmov fxsr sse sse2
    0x20000000, // lm
};

// {word, bit, name NUL} entries sorted by (word, bit), ending with an entry
// for word 20 bit 31 with an empty name.
const uint8_t rm_cpu_feature_names[] = {
    0, 0, 'f', 'p', 'u', 0,
    0, 5, 'm', 's', 'r', 0,
    0, 6, 'p', 'a', 'e', 0,
    0, 8, 'c', 'x', '8', 0,
    0, 15, 'c', 'm', 'o', 'v', 0,
    0, 24, 'f', 'x', 's', 'r', 0,
    0, 25, 's', 's', 'e', 0,
    0, 26, 's', 's', 'e', '2', 0,
    1, 29, 'l', 'm', 0,
    3, 20, 'n', 'o', 'p', 'l', 0,
    20, 31, 0,
};

} // extern "C"

namespace {

// Vendor words as CPUID leaf 0 returns them in EBX, EDX, ECX.
constexpr uint32_t A_AMD[3] = {0x68747541, 0x69746e65, 0x444d4163};   // AuthenticAMD
constexpr uint32_t A_CENTAUR[3] = {0x746e6543, 0x48727561, 0x736c7561}; // CentaurHauls
constexpr uint32_t A_INTEL[3] = {0x756e6547, 0x49656e69, 0x6c65746e};   // GenuineIntel
constexpr uint32_t A_TRANSMETA[3] = {0x756e6547, 0x54656e69, 0x3638784d}; // GenuineTMx86

bool vendor_is(const uint32_t v[3])
{
    const uint32_t* c = RMS.cpu.vendor;
    return c[0] == v[0] && c[1] == v[1] && c[2] == v[2];
}

void probe_fpu(void)
{
    unsigned long cr0 = cpu_read_cr0();
    if (cr0 & (X86_CR0_EM | X86_CR0_TS)) {
        cr0 &= ~(X86_CR0_EM | X86_CR0_TS);
        cpu_write_cr0(cr0);
    }
    uint16_t fsw = 0xffff, fcw = 0xffff;
    cpu_x87_probe(&fsw, &fcw);
    if (fsw == 0 && (fcw & 0x103f) == 0x003f)
        RMS.cpu.flags[0] |= 1u << 0;
}

const char* level_name(int level)
{
    if (level == 64)
        return "x86-64";
    if (level == 15)
        level = 6;
    // "i%d86" bounded to the 6-byte buffer: levels are at most two digits.
    char* b = RMS.cpu_name;
    int i = 0;
    b[i++] = 'i';
    if (level >= 10)
        b[i++] = static_cast<char>('0' + (level / 10) % 10);
    b[i++] = static_cast<char>('0' + level % 10);
    b[i++] = '8';
    b[i++] = '6';
    b[i] = '\0';
    return b;
}

} // namespace

extern "C" {

// Feature words from CPUID. With `ident` the vendor, family, model and level
// are taken as well; a re-read after a fix-up refreshes the words only.
static void read_cpuid_words(bool ident)
{
    rm_cpu_record& cpu = RMS.cpu;
    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    uint32_t max_leaf = r.eax;
    if (ident) {
        cpu.vendor[0] = r.ebx;
        cpu.vendor[1] = r.edx;
        cpu.vendor[2] = r.ecx;
    }

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        cpu_cpuid(1, 0, &r);
        cpu.flags[4] = r.ecx;
        cpu.flags[0] = r.edx;
        if (ident) {
            cpu.level = (r.eax >> 8) & 0xf;
            cpu.family = cpu.level;
            cpu.model = (r.eax >> 4) & 0xf;
            if (cpu.level >= 6)
                cpu.model += (r.eax >> 12) & 0xf0;
        }
    }

    if (max_leaf >= 7) {
        cpu_cpuid(7, 0, &r);
        cpu.flags[16] = r.ecx;
    }

    cpu_cpuid(0x80000000, 0, &r);
    if (r.eax >= 0x80000001 && r.eax <= 0x8000ffff) {
        cpu_cpuid(0x80000001, 0, &r);
        cpu.flags[6] = r.ecx;
        cpu.flags[1] = r.edx;
    }
}

void rm_cpu_flags_read(void)
{
    if (RMS.cpu_flags_done)
        return;
    RMS.cpu_flags_done = 1;

    probe_fpu();
    if (cpu_flags_bit_toggles(X86_FLAGS_ID))
        read_cpuid_words(true);
}

uint32_t rm_cpu_missing_flags(void)
{
    uint32_t err = 0;
    for (int i = 0; i < RM_NCAPINTS; i++) {
        RMS.cpu_missing[i] = rm_required_cpu_flags[i] & ~RMS.cpu.flags[i];
        if (RMS.cpu_missing[i])
            err |= 1u << i;
    }
    return err;
}

int rm_cpu_check(int* level, int* req_level, const uint32_t** missing)
{
    rm_cpu_record& cpu = RMS.cpu;
    for (int i = 0; i < RM_NCAPINTS; i++)
        cpu.flags[i] = 0;

    cpu.level = 3;
    if (cpu_flags_bit_toggles(X86_FLAGS_AC))
        cpu.level = 4;

    rm_cpu_flags_read();
    uint32_t err = rm_cpu_missing_flags();

    if (cpu.flags[1] & (1u << 29))
        cpu.level = 64;

    if (err == 0x01) {
        const uint32_t m0 = RMS.cpu_missing[0];
        if (!(m0 & ~((1u << 25) | (1u << 26))) && vendor_is(A_AMD)) {
            // SSE/SSE2 may be hidden by the hardware configuration register.
            uint64_t hwcr = cpu_read_msr(0xc0010015);
            hwcr &= ~(1ull << 15);
            cpu_write_msr(0xc0010015, hwcr);
            read_cpuid_words(false);
            err = rm_cpu_missing_flags();
        } else if (!(m0 & ~(1u << 8)) && vendor_is(A_CENTAUR) && cpu.model >= 6) {
            // CX8 present but not reported.
            uint64_t v = cpu_read_msr(0x1107);
            v |= (1u << 1) | (1u << 7);
            cpu_write_msr(0x1107, v);
            cpu.flags[0] |= 1u << 8;
            err = rm_cpu_missing_flags();
        } else if (vendor_is(A_TRANSMETA)) {
            // Unmask every feature bit for a moment to see them all.
            uint64_t saved = cpu_read_msr(0x80860004);
            cpu_write_msr(0x80860004, (saved & 0xffffffff00000000ull) | 0xffffffffu);
            cpuid_regs r;
            cpu_cpuid(1, 0, &r);
            cpu.flags[0] = r.edx;
            cpu_write_msr(0x80860004, saved);
            err = rm_cpu_missing_flags();
        } else if (!(m0 & ~(1u << 6)) && vendor_is(A_INTEL) && cpu.level == 6 &&
                   (cpu.model == 9 || cpu.model == 13)) {
            // Some Pentium M parts support PAE without saying so.
            if (rm_cmdline_flag("forcepae")) {
                rm_put_string("WARNING: Forcing PAE in CPU flags\n");
                cpu.flags[0] |= 1u << 6;
                err = rm_cpu_missing_flags();
            } else {
                rm_put_string("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
            }
        }
    }

    if (missing)
        *missing = err ? RMS.cpu_missing : nullptr;
    if (level)
        *level = cpu.level;
    if (req_level)
        *req_level = RM_REQUIRED_LEVEL;

    return (cpu.level < RM_REQUIRED_LEVEL || err) ? -1 : 0;
}

int rm_cpu_validate(void)
{
    int level, req_level;
    const uint32_t* missing;

    if (!rm_cpu_check(&level, &req_level, &missing))
        return 0;

    if (level < req_level) {
        rm_print("This kernel requires an %s CPU, ", level_name(req_level));
        rm_print("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }

    rm_put_string("This kernel requires the following features not present on the CPU:\n");
    const uint8_t* msg = rm_cpu_feature_names;
    for (int i = 0; i < RM_NCAPINTS; i++) {
        uint32_t e = missing[i];
        for (int j = 0; j < 32; j++) {
            // Step past an entry that lies before (i, j).
            if (msg[0] < i || (msg[0] == i && msg[1] < j)) {
                msg += 2;
                while (*msg++)
                    ;
            }
            if (e & 1) {
                if (msg[0] == i && msg[1] == j && msg[2])
                    rm_print("%s ", reinterpret_cast<const char*>(msg + 2));
                else
                    rm_print("%d:%d ", i, j);
            }
            e >>= 1;
        }
    }
    rm_put_char('\n');
    return -1;
}

} // extern "C"
