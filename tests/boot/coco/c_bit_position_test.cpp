// read_c_bit_position, the very assembly the image runs (its CPUID and RDMSR
// become calls into the fake processor), run in 64-bit mode: the answer and
// the registers it must leave alone.
#include <gtest/gtest.h>

#include "boot/coco/ghcb.h"
#include "boot/coco/sev.h"
#include "standins/cpu_fake/cpu_fake.h"

namespace {

// Carries the registers out of the asm block as plain values, so the test can compare them after
// the compiler has its own registers back.
struct call_result {
    uint32_t eax;
    uint64_t rbx, rsi, rdi, r8, r11, rbp;
};

// Both halves of each sentinel are nonzero and no two sentinels are alike, so a 32-bit write,
// which clears the upper half, shows up just as a swap of registers does.
constexpr uint64_t S_RBX = 0x1111111122222222, S_RSI = 0x3333333344444444, S_RDI = 0x5555555566666666;
constexpr uint64_t S_R8 = 0x7777777788888888, S_R11 = 0x99999999aaaaaaaa;

call_result call_with_sentinels()
{
    call_result r;
    uint64_t rbx = S_RBX, rsi = S_RSI, rdi = S_RDI;
    register uint64_t r8 asm("r8") = S_R8;
    register uint64_t r11 asm("r11") = S_R11;
    uint64_t rax;
    // RBP keeps the old stack pointer across the call, because the AND drops an unknown number of
    // bytes to reach the 16-byte alignment the ABI wants at a call. The callee must therefore
    // preserve RBP, or the stack is not found again.
    asm volatile("push %%rbp\n\t"
                 "mov %%rsp, %%rbp\n\t"
                 "and $-16, %%rsp\n\t"
                 "call read_c_bit_position\n\t"
                 "mov %%rbp, %%rsp\n\t"
                 "pop %%rbp"
                 : "=a"(rax), "+b"(rbx), "+S"(rsi), "+D"(rdi), "+r"(r8), "+r"(r11)
                 :
                 : "rcx", "rdx", "r9", "r10", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
                   "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    r.eax = static_cast<uint32_t>(rax);
    r.rbx = rbx;
    r.rsi = rsi;
    r.rdi = rdi;
    r.r8 = r8;
    r.r11 = r11;
    return r;
}

struct cbit_case {
    const char* name;
    uint32_t ext_max;
    uint32_t leaf_eax;
    uint32_t leaf_ebx;
    uint64_t status;
    uint32_t expect;
    unsigned msr_reads;
};

// Each row but the last two fails one check: 0x8000001e is below leaf 0x8000001f, 0xd has bit 1
// clear, status 6 has bit 0 clear. The first two must answer 0 without touching the MSR. In
// sev_guest, 0x102f & 0x3f gives 47.
const cbit_case CASES[] = {
    {"ext_leaf_too_low", 0x8000001e, 0xf, 47, 1, 0, 0},
    {"no_sev_bit", 0x80000021, 0xd, 47, 1, 0, 0},
    {"sev_not_active", 0x8000001f, 0xf, 47, 6, 0, 1},
    {"sev_guest", 0x8000001f, 0xf, 0x1000 | 47, 1, 47, 1},
    {"only_bits_5_0", 0x80000028, 0x2, 0xffffffff, 7, 63, 1},
};

class CBitPosition : public ::testing::TestWithParam<cbit_case> {};

TEST_P(CBitPosition, AnswersAndKeepsRegisters)
{
    const cbit_case& c = GetParam();
    // Comes before the setup, since msr_reads is compared as an absolute count for this one case.
    cpu_fake_reset();
    cpu_fake_set_cpuid(0x80000000, CPU_FAKE_ANY_SUBLEAF, c.ext_max, 0, 0, 0);
    cpu_fake_set_cpuid(0x8000001f, CPU_FAKE_ANY_SUBLEAF, c.leaf_eax, c.leaf_ebx, 0, 0);
    cpu_fake_set_msr(MSR_AMD64_SEV, c.status);

    const call_result r = call_with_sentinels();

    EXPECT_EQ(r.eax, c.expect);
    EXPECT_EQ(r.rbx, S_RBX);
    EXPECT_EQ(r.rsi, S_RSI);
    EXPECT_EQ(r.rdi, S_RDI);
    EXPECT_EQ(r.r8, S_R8);
    EXPECT_EQ(r.r11, S_R11);
    EXPECT_EQ(cpu_fake.msr_reads, c.msr_reads);
    EXPECT_EQ(cpu_fake.last_subleaf, 0u);  // ECX cleared before each CPUID
}

INSTANTIATE_TEST_SUITE_P(Cases, CBitPosition, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
