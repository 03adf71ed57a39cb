// Processor validation against scripted processors.
#include "rm_test.h"
#include "standins/cpu_fake/dumps.h"

using fakebios::EDX1_ALL;
using fakebios::EDX81_LM;

namespace {

// Scripts a fake processor through its EFLAGS, CPUID, MSR and x87 answers, runs the setup's
// processor check on it, and compares the result, the console text and the cached data in RMS.cpu.
// A processor below level 64 is rejected by naming its level; one that reaches it but lacks
// required bits gets a list of feature names. The vendor tests also follow MSR writes, where a
// callback can change the CPUID answer as the write happens. The script must be in place before
// the first check after a SetUp, because the flags are read once and then kept.
constexpr uint32_t B(int n)
{
    return 1u << n;
}

// CPUID leaf 1 EAX for a family and model.
constexpr uint32_t sig(uint32_t family, uint32_t model)
{
    // The low model digit goes to bits 4-7 and the high one to bits 16-19, where CPUID keeps the
    // extended model: sig(6, 0x3a) is 0x306a0. The family has to fit four bits.
    return (family << 8) | ((model & 0xf) << 4) | ((model & 0xf0) << 12);
}

// Which EFLAGS bits the processor lets software toggle: neither AC nor ID, AC alone, or both. The
// last is what shows that CPUID exists.
enum class Cpu { None, AcOnly, Id };

struct CpuCase {
    const char* what;
    Cpu kind;
    const char* vendor;
    // Raw register values: EAX and EDX of leaf 1, and EDX of the extended leaf that carries the
    // long mode bit.
    uint32_t eax1, edx1, edx81;
    const char* cmdline; // nullptr: no command line
    int result;
    const char* text;
};

} // namespace

using RmCpu = RmTest;

TEST_F(RmCpu, Table)
{
    // The level is judged before the features: a row without lm gets the "only detected" text even
    // when sse2 is missing too. With lm present, clearing bits 8 and 26 gives the list "cx8 sse2".
    const CpuCase cases[] = {
        {"64-bit AMD", Cpu::Id, "AuthenticAMD", sig(15, 6), EDX1_ALL, EDX81_LM, "", 0, ""},
        {"no CPUID, no AC", Cpu::None, "", 0, 0, 0, "", -1,
         "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n"},
        {"AC only", Cpu::AcOnly, "", 0, 0, 0, "", -1,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
        {"family 15 without lm", Cpu::Id, "GenuineIntel", sig(15, 2), EDX1_ALL, 0, "", -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 5", Cpu::Id, "GenuineIntel", sig(5, 2), EDX1_ALL & ~B(26), 0, "", -1,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
        {"Intel without cx8 and sse2", Cpu::Id, "GenuineIntel", sig(6, 15), EDX1_ALL & ~(B(8) | B(26)),
         EDX81_LM, "", -1,
         "This kernel requires the following features not present on the CPU:\r\ncx8 sse2 \r\n"},
        {"AMD sse2 hidden for good", Cpu::Id, "AuthenticAMD", sig(15, 6), EDX1_ALL & ~B(26), EDX81_LM, "",
         -1, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"},
        // The PAE fix-up wants level 6, but a processor with long mode is
        // level 64 and one without it misses more than word 0: it never runs.
        {"Intel PAE, forcepae", Cpu::Id, "GenuineIntel", sig(6, 13), EDX1_ALL & ~B(6), EDX81_LM,
         "forcepae", -1, "This kernel requires the following features not present on the CPU:\r\npae \r\n"},
        {"Intel PAE, no command line", Cpu::Id, "GenuineIntel", sig(6, 9), EDX1_ALL & ~B(6), 0, nullptr,
         -1, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"missing lm and features", Cpu::Id, "GenuineIntel", sig(6, 15), EDX1_ALL & ~B(26), 0, "", -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"Centaur model 5 keeps cx8 missing", Cpu::Id, "CentaurHauls", sig(6, 5), EDX1_ALL & ~B(8),
         EDX81_LM, "", -1, "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n"},
        {"fpu from the x87 probe", Cpu::Id, "GenuineIntel", sig(6, 15), EDX1_ALL & ~B(0), EDX81_LM, "", -1,
         "This kernel requires the following features not present on the CPU:\r\nfpu \r\n"},
    };
    for (const auto& c : cases) {
        // Each row needs its own reset machine; otherwise cached flags and console text of the row
        // before would carry over. The matching TearDown keeps the buffer check running per row.
        SetUp();
        cpu_fake.flags_toggle_mask = c.kind == Cpu::None     ? 0
                                     : c.kind == Cpu::AcOnly ? X86_FLAGS_AC
                                                             : X86_FLAGS_AC | X86_FLAGS_ID;
        // The other two kinds have no CPUID to answer, so their vendor and register columns are
        // not used.
        if (c.kind == Cpu::Id)
            m->set_cpu(c.vendor, c.eax1, 0, c.edx1, 0, c.edx81);
        // An empty command line and an absent one are different cases; the extra 0 selects the
        // absent one.
        if (c.cmdline)
            m->set_cmdline(c.cmdline);
        else
            m->set_cmdline("", 0);
        EXPECT_EQ(rm_cpu_validate(), c.result) << c.what;
        EXPECT_EQ(m->tty, c.text) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(RMS.cpu.level, 64) << c.what;
        }
        TearDown();
    }
}

TEST_F(RmCpu, AmdFixupRevealsSse)
{
    m->set_cpu("AuthenticAMD", sig(15, 6), 0, EDX1_ALL & ~(B(25) | B(26)), 0, EDX81_LM);
    // Bit 15 is what hides SSE in this script: the callback restores the full leaf 1 EDX once a
    // write clears it. The check therefore has to read CPUID again after its write.
    cpu_fake_set_msr(0xc0010015, 0x8000 | 0x10);
    cpu_fake.on_msr_write = [](uint32_t msr, uint64_t v) {
        if (msr == 0xc0010015 && !(v & 0x8000))
            cpu_fake_cpuid_slot(1, CPU_FAKE_ANY_SUBLEAF)->edx = EDX1_ALL;
    };
    EXPECT_EQ(rm_cpu_validate(), 0);
    EXPECT_EQ(m->tty, "");
    // Asserted, because the next line reads the first log entry. The value there shows a
    // read-modify-write: 0x8010 loses bit 15 and keeps 0x10.
    ASSERT_EQ(cpu_fake.msr_writes, 1u);
    EXPECT_EQ(cpu_fake.msr_write_log[0].value, 0x10u);
    EXPECT_EQ(RMS.cpu.level, 64);
}

TEST_F(RmCpu, AmdFixupOnlyForSseBits)
{
    // Bit 15 is cmov, so more than the SSE bits are missing; the fix-up must then leave the MSR
    // alone and both names are reported.
    m->set_cpu("AuthenticAMD", sig(15, 6), 0, EDX1_ALL & ~(B(26) | B(15)), 0, EDX81_LM);
    EXPECT_EQ(rm_cpu_validate(), -1);
    EXPECT_EQ(cpu_fake.msr_writes, 0u);
    EXPECT_EQ(m->tty, "This kernel requires the following features not present on the CPU:\r\ncmov sse2 \r\n");
}

TEST_F(RmCpu, CentaurFixup)
{
    m->set_cpu("CentaurHauls", sig(6, 9), 0, EDX1_ALL & ~B(8), 0, EDX81_LM);
    cpu_fake_set_msr(0x1107, 0x1);
    EXPECT_EQ(rm_cpu_validate(), 0);
    ASSERT_EQ(cpu_fake.msr_writes, 1u);
    EXPECT_EQ(cpu_fake.msr_write_log[0].msr, 0x1107u);
    // The old value 0x1 is kept and 0x82 is added, giving 0x83.
    EXPECT_EQ(cpu_fake.msr_write_log[0].value, 0x83u);
}

TEST_F(RmCpu, TransmetaFixup)
{
    m->set_cpu("GenuineTMx86", sig(6, 4), 0, EDX1_ALL & ~B(15), 0, EDX81_LM);
    cpu_fake_set_msr(0x80860004, 0x12345678'00001111ull);
    // The feature shows just while the low half of the MSR is all ones. The second write hides bit
    // 15 again, so the check can pass only if it reads the flags between the two writes.
    cpu_fake.on_msr_write = [](uint32_t msr, uint64_t v) {
        if (msr == 0x80860004)
            cpu_fake_cpuid_slot(1, CPU_FAKE_ANY_SUBLEAF)->edx =
                (static_cast<uint32_t>(v) == 0xffffffff) ? EDX1_ALL : EDX1_ALL & ~B(15);
    };
    EXPECT_EQ(rm_cpu_validate(), 0);
    ASSERT_EQ(cpu_fake.msr_writes, 2u);
    // The fix-up changes the low half alone and then puts the old value back; the high half,
    // 0x12345678, survives both writes.
    EXPECT_EQ(cpu_fake.msr_write_log[0].value, 0x12345678'ffffffffull);
    EXPECT_EQ(cpu_fake.msr_write_log[1].value, 0x12345678'00001111ull);
}

TEST_F(RmCpu, UnnamedRequiredBitShowsWordAndBit)
{
    // Every required bit missing but lm: the names come out in order and
    // "nopl" (not required) never does.
    m->set_cpu("GenuineIntel", sig(6, 15), 0, 0, 0, EDX81_LM);
    // Leaf 1 EDX is zero and there is no x87 either, so neither source can supply fpu.
    cpu_fake.x87_present = false;
    EXPECT_EQ(rm_cpu_validate(), -1);
    EXPECT_EQ(m->tty, "This kernel requires the following features not present on the CPU:\r\n"
                      "fpu msr pae cx8 cmov fxsr sse sse2 \r\n");
    EXPECT_EQ(m->tty.find("nopl"), std::string::npos);
}

TEST_F(RmCpu, FlagsReadOnce)
{
    rm_cpu_flags_read();
    uint32_t n = cpu_fake.cpuid_calls;
    // Without this, the equality below would also hold if CPUID were never called.
    EXPECT_GT(n, 0u);
    rm_cpu_flags_read();
    EXPECT_EQ(cpu_fake.cpuid_calls, n);
}

TEST_F(RmCpu, X87ProbeWithoutCpuid)
{
    // Without CPUID only the x87 probe fills word 0; it clears EM and TS.
    cpu_fake.flags_toggle_mask = X86_FLAGS_AC;
    cpu_fake.cr0 = 0x10 | 0x4 | 0x8;
    int level = 0, req = 0;
    const uint32_t* missing = nullptr;
    EXPECT_EQ(rm_cpu_check(&level, &req, &missing), -1);
    // 0x1c loses EM (0x4) and TS (0x8), and the unrelated 0x10 stays.
    EXPECT_EQ(cpu_fake.cr0, 0x10u);
    EXPECT_EQ(RMS.cpu.flags[0], 1u);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(req, 64);
    ASSERT_NE(missing, nullptr);
    // Bits 5, 6, 8, 15 and 24 to 26: msr, pae, cx8, cmov, fxsr, sse and sse2. Bit 0 is absent
    // because the probe found the x87. Bit 29 of the next word is lm.
    EXPECT_EQ(missing[0], 0x07008160u);
    EXPECT_EQ(missing[1], 0x20000000u);

    // A new reset drops the cached flags, so the second probe really runs. With AC fixed as well,
    // the level falls from 4 to 3.
    SetUp();
    cpu_fake.flags_toggle_mask = 0;
    cpu_fake.x87_present = false;
    EXPECT_EQ(rm_cpu_check(&level, &req, &missing), -1);
    EXPECT_EQ(RMS.cpu.flags[0], 0u);
    EXPECT_EQ(level, 3);
}

TEST_F(RmCpu, ModelAddsExtendedBitsFromFamilySix)
{
    m->set_cpu("GenuineIntel", sig(6, 0x3a), 0, EDX1_ALL, 0, EDX81_LM);
    rm_cpu_validate();
    EXPECT_EQ(RMS.cpu.model, 0x3a);
    EXPECT_EQ(RMS.cpu.family, 6);
    SetUp();
    // The signature carries extended model 3, but family 5 does not use it, so 0x34 is reported as
    // 4.
    m->set_cpu("GenuineIntel", sig(5, 0x34), 0, EDX1_ALL, 0, EDX81_LM);
    rm_cpu_validate();
    EXPECT_EQ(RMS.cpu.model, 4);
}

TEST_F(RmCpu, RecordedProcessorPasses)
{
    // The same fake processor fed from a real machine's answers.
    cpu_fake.cpuid_count = 0;
    ASSERT_EQ(cpu_fake_load_cpuid_dump(cpu_dump_amd_family19h), 16u);
    EXPECT_EQ(rm_cpu_validate(), 0);
    EXPECT_EQ(m->tty, "");
    EXPECT_EQ(RMS.cpu.level, 64);
    EXPECT_EQ(RMS.cpu.family, 15); // the base family field; the extended one is not added
    EXPECT_EQ(RMS.cpu.model, 0x02);
    EXPECT_EQ(RMS.cpu.flags[0], 0x178bfbffu);
    EXPECT_EQ(RMS.cpu.flags[1], 0x25d3fbffu);
}
