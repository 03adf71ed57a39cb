// The #VC handlers on real instruction bytes, against the simulated
// hypervisor: exit information, register results, the instruction pointer's
// advance, retries of repeated string instructions, the terminations, and
// the early console running entirely through emulated port I/O.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "boot/coco/vc.h"
#include "boot/extract/console.h"
#include "standins/boot_platform/fake_platform.h"
#include "tests/boot/coco/sev_fixture.h"
#include "tests/support/boot_page.h"

using namespace sevtest;
using sev_hv::hv;
using sev_hv::termination;

namespace {

constexpr uint64_t ES_GUEST = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
constexpr uint64_t A64 = IOIO_ADDR_64;
const termination GENERAL{0, 0};

// Instruction bytes where the interrupted code would have them; the rest of
// the 15 bytes the handler copies is filler.
struct code_bytes {
    uint8_t b[32];
};

code_bytes code(std::initializer_list<uint8_t> bytes)
{
    code_bytes c;
    std::memset(c.b, 0xcc, sizeof c.b);
    std::copy(bytes.begin(), bytes.end(), c.b);
    return c;
}

class VcGuest : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        sev_status = ES_GUEST;
        negotiated_ghcb_version = 2;
    }

    // A frame interrupted at `c`.
    pt_regs frame_at(const code_bytes& c)
    {
        pt_regs r = {};
        r.ip = reinterpret_cast<uint64_t>(c.b);
        r.flags = 0x2;
        return r;
    }

    static outcome ghcb_vc(pt_regs* r, uint64_t exit_code)
    {
        return run([&] { vc_handle_ghcb(r, exit_code); });
    }

    // The last GHCB-page exit the hypervisor saw.
    static const sev_hv::exit_record& last_page_exit()
    {
        for (auto it = hv.log.rbegin(); it != hv.log.rend(); ++it) {
            if (it->kind == sev_hv::exit_kind::page)
                return *it;
        }
        static sev_hv::exit_record none{};
        ADD_FAILURE() << "no page exit";
        return none;
    }
};

// ---- port I/O, one element ----------------------------------------------------------

struct port_case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t ax, dx;
    uint32_t port_value;  // what an input port answers
    // expected
    uint64_t info1;
    uint64_t ax_after;
    std::string written;  // bytes an output sent to the port
    unsigned length;
};
void PrintTo(const port_case& c, std::ostream* os) { *os << c.name; }

std::string bytes_of(uint64_t v, unsigned n) { return std::string(reinterpret_cast<const char*>(&v), n); }

const port_case PORT_CASES[] = {
    // Port from the immediate, 8-bit: 0x00800010 and the 64-bit address bit.
    {"out_imm8_al", {0xe6, 0x80}, 0x12345678, 0, 0, 0x00800010 | A64, 0x12345678, "\x78", 2},
    {"out_imm8_eax", {0xe7, 0x42}, 0xaabbccdd11223344, 0, 0, 0x00420040 | A64, 0xaabbccdd11223344,
     bytes_of(0x11223344, 4), 2},
    {"out_dx_ax", {0x66, 0xef}, 0xdeadbeef, 0x1f0, 0, 0x01f00020 | A64, 0xdeadbeef, bytes_of(0xbeef, 2), 2},
    {"out_dx_al", {0xee}, 0x41, 0x3f8, 0, 0x03f80010 | A64, 0x41, "A", 1},
    // The answer replaces the whole register, bits above the operand too.
    {"in_al_dx", {0xec}, 0x12345678, 0x3fd, 0xab, 0x03fd0011 | A64, 0xab, "", 1},
    {"in_al_imm8", {0xe4, 0x71}, ~0ull, 0, 0x1234, 0x00710011 | A64, 0x34, "", 2},
    {"in_ax_imm8", {0x66, 0xe5, 0x60}, ~0ull, 0, 0x9876, 0x00600021 | A64, 0x9876, "", 3},
    {"in_eax_dx", {0xed}, 0xffffffff00000000, 0xcf8, 0x80001234, 0x0cf80041 | A64, 0x80001234, "", 1},
    // A port number comes from DX's low 16 bits only.
    {"out_dx_upper_bits", {0xee}, 0x5a, 0xffff0000000003f8, 0, 0x03f80010 | A64, 0x5a, "Z", 1},
};

class VcPort : public VcGuest, public ::testing::WithParamInterface<port_case> {};

TEST_P(VcPort, ExitInformationResultAndAdvance)
{
    const port_case& c = GetParam();
    code_bytes cb;
    std::memset(cb.b, 0xcc, sizeof cb.b);
    std::copy(c.bytes.begin(), c.bytes.end(), cb.b);
    pt_regs r = frame_at(cb);
    r.ax = c.ax;
    r.dx = c.dx;
    const uint16_t port = static_cast<uint16_t>(c.info1 >> 16);
    hv.port_in[port] = c.port_value;
    // A hypervisor that leaves every bit above the operand set in its
    // answer: only the guest's own mask keeps them out.
    hv.cfg.io_in_high = ~0ull;

    const outcome o = ghcb_vc(&r, SVM_EXIT_IOIO);

    ASSERT_FALSE(o.halted) << c.name;
    EXPECT_EQ(exits(), (std::vector<std::string>{"decrypt ghcb", "page 0x7b"})) << c.name;
    EXPECT_EQ(last_page_exit().info1, c.info1) << c.name;
    EXPECT_EQ(last_page_exit().info2, 0u) << c.name;
    // rax is sent for both directions: the operand for an output, 0 for an
    // input.
    EXPECT_TRUE(GHCB_VALID(&hv.last_request, rax)) << c.name;
    const uint64_t operand_mask = c.info1 & IOIO_DATA_8 ? 0xff : c.info1 & IOIO_DATA_16 ? 0xffff : 0xffffffff;
    const uint64_t rax_sent = c.info1 & IOIO_TYPE_IN ? 0 : r.ax & operand_mask;
    EXPECT_EQ(hv.last_request.save.rax, rax_sent) << c.name;
    EXPECT_EQ(r.ax, c.ax_after) << c.name;
    EXPECT_EQ(hv.port_out[port], c.written) << c.name;
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b) + c.length) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Instructions, VcPort, ::testing::ValuesIn(PORT_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- string port I/O ----------------------------------------------------------------

constexpr uint64_t OUTS_DS = IOIO_TYPE_STR | IOIO_SEG_DS;
constexpr uint64_t INS_ES = IOIO_TYPE_IN | IOIO_TYPE_STR | IOIO_SEG_ES;

// REP OUTSB of 5000 bytes: 2032, 2032, 936 per exception; the first two
// leave the instruction to run again.
TEST_F(VcGuest, RepOutsbMovesOneBufferPerException)
{
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const code_bytes cb = code({0xf3, 0x6e});
    pt_regs r = frame_at(cb);
    r.dx = 0x2e8;
    r.cx = 5000;
    r.si = reinterpret_cast<uint64_t>(data.data());
    const uint64_t start_ip = r.ip;

    struct step {
        uint64_t count, cx, si_moved;
        bool advanced;
    };
    const step expected[] = {{2032, 2968, 2032, false}, {2032, 936, 4064, false}, {936, 0, 5000, true}};
    for (const step& s : expected) {
        const outcome o = ghcb_vc(&r, SVM_EXIT_IOIO);
        ASSERT_FALSE(o.halted);
        EXPECT_EQ(last_page_exit().info1, (0x2e8ull << 16) | OUTS_DS | IOIO_REP | IOIO_DATA_8 | A64);
        EXPECT_EQ(last_page_exit().info2, s.count);
        EXPECT_EQ(r.cx, s.cx);
        EXPECT_EQ(r.si, reinterpret_cast<uint64_t>(data.data()) + s.si_moved);
        EXPECT_EQ(r.ip, start_ip + (s.advanced ? 2 : 0));
    }
    EXPECT_EQ(hv.port_out[0x2e8], std::string(data.begin(), data.end()));
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), 3u);
}

// String port I/O on the elements around D: `count` elements at D,
// D + step, D + 2 step, ..., the pointer ending at D + count step. Without a
// repeat prefix one element moves whatever the count register holds, and the
// count register is left alone; with one, the count runs down to 0.
struct string_case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool df;
    uint64_t cx;
    uint64_t info1;
    int64_t step;  // the element size, negative downwards
    unsigned count;
    uint64_t cx_after;
};
void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t PORT_2E8 = 0x2e8ull << 16;
const string_case STRING_CASES[] = {
    {"outsb", {0x6e}, false, 7, PORT_2E8 | OUTS_DS | IOIO_DATA_8 | A64, 1, 1, 7},
    {"outsd_df", {0x6f}, true, 7, PORT_2E8 | OUTS_DS | IOIO_DATA_32 | A64, -4, 1, 7},
    {"insw_df", {0x66, 0x6d}, true, 7, PORT_2E8 | INS_ES | IOIO_DATA_16 | A64, -2, 1, 7},
    {"insb", {0x6c}, false, 7, PORT_2E8 | INS_ES | IOIO_DATA_8 | A64, 1, 1, 7},
    {"rep_insw_df", {0x66, 0xf3, 0x6d}, true, 3, PORT_2E8 | INS_ES | IOIO_REP | IOIO_DATA_16 | A64, -2, 3, 0},
    {"rep_outsb_df", {0xf3, 0x6e}, true, 3, PORT_2E8 | OUTS_DS | IOIO_REP | IOIO_DATA_8 | A64, -1, 3, 0},
};

class VcString : public VcGuest, public ::testing::WithParamInterface<string_case> {};

TEST_P(VcString, ElementsPointerAndCount)
{
    const string_case& c = GetParam();
    uint8_t mem[16];
    for (int i = 0; i < 16; ++i)
        mem[i] = static_cast<uint8_t>(0xa0 + i);
    code_bytes cb;
    std::memset(cb.b, 0xcc, sizeof cb.b);
    std::copy(c.bytes.begin(), c.bytes.end(), cb.b);
    pt_regs r = frame_at(cb);
    if (c.df)
        r.flags |= X86_EFLAGS_DF;
    r.dx = 0x2e8;
    r.cx = c.cx;
    const uint64_t d = reinterpret_cast<uint64_t>(&mem[8]);
    r.si = r.di = d;
    const uint32_t in_values[3] = {0x44332211, 0x88776655, 0xccbbaa99};
    hv.port_in_queue[0x2e8] = {in_values[0], in_values[1], in_values[2]};

    const outcome o = ghcb_vc(&r, SVM_EXIT_IOIO);

    ASSERT_FALSE(o.halted) << c.name;
    EXPECT_EQ(last_page_exit().info1, c.info1) << c.name;
    EXPECT_EQ(last_page_exit().info2, c.count) << c.name;
    EXPECT_EQ(r.cx, c.cx_after) << c.name;
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b) + c.bytes.size()) << c.name;
    const bool input = c.info1 & IOIO_TYPE_IN;
    EXPECT_EQ(input ? r.di : r.si, d + static_cast<uint64_t>(c.step * c.count)) << c.name;
    const unsigned size = static_cast<unsigned>(c.step < 0 ? -c.step : c.step);
    std::string sent;
    for (unsigned i = 0; i < c.count; ++i) {
        const uint8_t* element = &mem[8 + c.step * i];
        if (input)
            EXPECT_EQ(std::memcmp(element, &in_values[i], size), 0) << c.name << " element " << i;
        else
            sent.append(reinterpret_cast<const char*>(element), size);
    }
    EXPECT_EQ(hv.port_out[0x2e8], sent) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Instructions, VcString, ::testing::ValuesIn(STRING_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// The shared buffer holds 1016 words: a long REP OUTSW moves that many.
TEST_F(VcGuest, RepOutswCapacityIsHalfTheBuffer)
{
    std::vector<uint16_t> data(3000, 0x5aa5);
    const code_bytes cb = code({0xf3, 0x66, 0x6f});
    pt_regs r = frame_at(cb);
    r.dx = 0x2e8;
    r.cx = 3000;
    r.si = reinterpret_cast<uint64_t>(data.data());
    ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_IOIO).halted);
    EXPECT_EQ(last_page_exit().info2, 1016u);
    EXPECT_EQ(r.cx, 3000u - 1016u);
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b));
}

// The count is as wide as the address size: with a 32-bit address size the
// upper half of RCX is no part of it. Counting it in would move 2032 bytes
// instead of 3 and then repeat for ever on a count that never reaches 0.
TEST_F(VcGuest, RepeatCountMaskedToAddressSize)
{
    std::vector<char> data(GHCB_SHARED_BUF_SIZE, 'z');
    std::memcpy(data.data(), "abc", 3);
    const code_bytes cb = code({0x67, 0xf3, 0x6e});
    pt_regs r = frame_at(cb);
    r.dx = 0x2e8;
    r.cx = 0x100000003ull;
    r.si = reinterpret_cast<uint64_t>(data.data());

    const outcome o = ghcb_vc(&r, SVM_EXIT_IOIO);

    ASSERT_FALSE(o.halted);
    EXPECT_EQ(last_page_exit().info1, (0x2e8ull << 16) | OUTS_DS | IOIO_REP | IOIO_DATA_8 | IOIO_ADDR_32);
    EXPECT_EQ(last_page_exit().info2, 3u);
    EXPECT_EQ(hv.port_out[0x2e8], "abc");
    EXPECT_EQ(r.cx, 0x100000000ull);
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b) + 3);
}

// ---- CPUID, RDTSC, RDTSCP -------------------------------------------------------------

TEST_F(VcGuest, CpuidFromTheHypervisorWithoutTable)
{
    sev_hv::set_cpuid(0x8000001f, 0, 0x1000f, 0x16f, 0x1fd, 0x5);
    cpu_fake.cr4 |= X86_CR4_OSXSAVE;
    hv.xcr0 = 7;
    const code_bytes cb = code({0x0f, 0xa2});
    pt_regs r = frame_at(cb);
    r.ax = 0xffffffff8000001full;
    r.cx = 0;
    r.bx = r.dx = ~0ull;

    const outcome o = ghcb_vc(&r, SVM_EXIT_CPUID);

    ASSERT_FALSE(o.halted);
    EXPECT_EQ(exits(), (std::vector<std::string>{"decrypt ghcb", "page 0x72"}));
    // The whole registers are sent.
    EXPECT_EQ(hv.last_request.save.rax, 0xffffffff8000001full);
    EXPECT_EQ(hv.last_request.save.rcx, 0u);
    EXPECT_EQ(hv.last_request.save.xcr0, 7u);
    EXPECT_EQ(r.ax, 0x1000fu);
    EXPECT_EQ(r.bx, 0x16fu);
    EXPECT_EQ(r.cx, 0x1fdu);
    EXPECT_EQ(r.dx, 0x5u);
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b) + 2);
}

// Only the early handler second-guesses what SEV leaves the guest believes.
TEST_F(VcGuest, GhcbCpuidAppliesNoSanityCheck)
{
    sev_hv::set_cpuid(0x8000001f, 0, 0x10001, 0x16f, 0, 0);
    sev_hv::set_cpuid(0x80000000, 0, 0x8000001e, 0, 0, 0);
    for (uint32_t leaf : {0x8000001fu, 0x80000000u}) {
        const code_bytes cb = code({0x0f, 0xa2});
        pt_regs r = frame_at(cb);
        r.ax = leaf;
        ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_CPUID).halted) << std::hex << leaf;
        EXPECT_EQ(r.ax, leaf == 0x8000001f ? 0x10001u : 0x8000001eu);
        EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b) + 2);
    }
}

// In an SNP guest the first #VC also registers the page with the hypervisor.
TEST_F(VcGuest, FirstExceptionOfAnSnpGuestRegistersThePage)
{
    sev_status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;
    const code_bytes cb = code({0x0f, 0x31});
    pt_regs r = frame_at(cb);
    ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_RDTSC).halted);
    r = frame_at(cb);
    ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_RDTSC).halted);
    EXPECT_TRUE(hv.registered);
    EXPECT_EQ(hv.registered_gfn, reinterpret_cast<uint64_t>(&early_ghcb_page) >> 12);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::msr), 1u);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), 2u);
}

TEST_F(VcGuest, CpuidFromTheTableAsksNoOne)
{
    snp_cpuid_copy.count = 1;
    snp_cpuid_copy.fn[0] = {0x80000008, 0, 0, 0, 0x3030, 0x1, 0x2, 0x3, 0};
    cpuid_max_ext = 0x80000021;
    const code_bytes cb = code({0x0f, 0xa2});
    pt_regs r = frame_at(cb);
    r.ax = 0x80000008;
    r.cx = 0;

    ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_CPUID).halted);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), 0u);
    EXPECT_EQ(r.ax, 0x3030u);
    EXPECT_EQ(r.dx, 0x3u);
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b) + 2);
}

TEST_F(VcGuest, RdtscAndRdtscp)
{
    hv.tsc = 0x123456700ull;
    hv.tsc_aux = 0x0107;
    const code_bytes rdtsc = code({0x0f, 0x31});
    pt_regs r = frame_at(rdtsc);
    r.cx = 0x55;
    ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_RDTSC).halted);
    EXPECT_EQ(r.ax, 0x23456800u);
    EXPECT_EQ(r.dx, 0x1u);
    EXPECT_EQ(r.cx, 0x55u);
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(rdtsc.b) + 2);

    const code_bytes rdtscp = code({0x0f, 0x01, 0xf9});
    r = frame_at(rdtscp);
    ASSERT_FALSE(ghcb_vc(&r, SVM_EXIT_RDTSCP).halted);
    EXPECT_EQ(r.ax, 0x23456900u);
    EXPECT_EQ(r.dx, 0x1u);
    EXPECT_EQ(r.cx, 0x0107u);
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(rdtscp.b) + 3);
    EXPECT_EQ(exits(), (std::vector<std::string>{"decrypt ghcb", "page 0x6e", "page 0x87"}));
}

// ---- terminations ----------------------------------------------------------------------

enum class inject { none, fail_decrypt, vmm_error, exception, drop_rbx };

struct term_case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t exit_code;
    inject how;
    unsigned page_exits;  // exits before the termination
};
void PrintTo(const term_case& c, std::ostream* os) { *os << c.name; }

const term_case TERM_CASES[] = {
    {"msr_exit_not_served", {0x0f, 0x32}, 0x7c, inject::none, 0},
    {"exception_exit", {0x0f, 0xa2}, 0x4d, inject::none, 0},
    {"exception_exit_last", {0x0f, 0xa2}, 0x5f, inject::none, 0},
    {"undecodable", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66},
     SVM_EXIT_IOIO, inject::none, 0},
    {"ioio_on_no_port_insn", {0x90}, SVM_EXIT_IOIO, inject::none, 0},
    {"no_ghcb_page", {0xee}, SVM_EXIT_IOIO, inject::fail_decrypt, 0},
    {"port_vmm_error", {0xee}, SVM_EXIT_IOIO, inject::vmm_error, 1},
    {"string_vmm_error", {0xf3, 0x6e}, SVM_EXIT_IOIO, inject::vmm_error, 1},
    {"rdtsc_exception", {0x0f, 0x31}, SVM_EXIT_RDTSC, inject::exception, 1},
    {"cpuid_answer_without_rbx", {0x0f, 0xa2}, SVM_EXIT_CPUID, inject::drop_rbx, 1},
};

class VcTerminates : public VcGuest, public ::testing::WithParamInterface<term_case> {};

TEST_P(VcTerminates, WithTheGeneralReason)
{
    const term_case& c = GetParam();
    code_bytes cb;
    std::memset(cb.b, 0xcc, sizeof cb.b);
    std::copy(c.bytes.begin(), c.bytes.end(), cb.b);
    pt_regs r = frame_at(cb);
    r.cx = 4;
    char src[8] = "xxxx";
    r.si = reinterpret_cast<uint64_t>(src);
    pages.fail_decrypt = c.how == inject::fail_decrypt;
    hv.cfg.cpuid_drop_rbx_valid = c.how == inject::drop_rbx;
    if (c.how == inject::vmm_error || c.how == inject::exception) {
        hv.cfg.inject_exit_info = true;
        hv.cfg.inject_info1 = c.how == inject::vmm_error ? 2 : 1;
        hv.cfg.inject_info2 = 0x0000000580000b0dull;  // #GP, error code 5
    }

    const outcome o = ghcb_vc(&r, c.exit_code);

    EXPECT_TRUE(o.halted) << c.name;
    EXPECT_EQ(o.term, GENERAL) << c.name;
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), c.page_exits) << c.name;
    EXPECT_EQ(r.ip, reinterpret_cast<uint64_t>(cb.b)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, VcTerminates, ::testing::ValuesIn(TERM_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the early handler -------------------------------------------------------------------

struct early_case {
    const char* name;
    uint64_t exit_code;
    uint32_t leaf, subleaf;
    cpuid_regs hv_answer;
    bool table;  // answer from a one-entry SNP CPUID table instead
    // expected
    bool terminates;
    unsigned msr_requests;
};
void PrintTo(const early_case& c, std::ostream* os) { *os << c.name; }

const early_case EARLY_CASES[] = {
    {"msr_protocol", SVM_EXIT_CPUID, 0x8000001f, 0, {0x1000f, 0x16f, 0, 0}, false, false, 4},
    {"ext_max_sane", SVM_EXIT_CPUID, 0x80000000, 0, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65}, false, false,
     4},
    {"ext_max_too_low", SVM_EXIT_CPUID, 0x80000000, 0, {0x8000001e, 0, 0, 0}, false, true, 4},
    {"ext_max_just_the_encryption_leaf", SVM_EXIT_CPUID, 0x80000000, 0,
     {0x8000001f, 0x68747541, 0x444d4163, 0x69746e65}, false, false, 4},
    {"sev_bit_missing", SVM_EXIT_CPUID, 0x8000001f, 0, {0x10001, 0x16f, 0, 0}, false, true, 4},
    {"from_the_table", SVM_EXIT_CPUID, 0x8000001f, 0, {0x1000f, 0x16f, 0, 0}, true, false, 0},
    {"table_sanity_too", SVM_EXIT_CPUID, 0x8000001f, 0, {0x10001, 0x16f, 0, 0}, true, true, 0},
    // The MSR protocol has no field for a sub-leaf.
    {"subleaf_cannot_be_asked", SVM_EXIT_CPUID, 7, 1, {1, 2, 3, 4}, false, true, 0},
    {"not_cpuid", SVM_EXIT_IOIO, 0x8000001f, 0, {0x1000f, 0x16f, 0, 0}, false, true, 0},
};

class VcEarly : public VcGuest, public ::testing::WithParamInterface<early_case> {};

TEST_P(VcEarly, CpuidOnly)
{
    const early_case& c = GetParam();
    const cpuid_regs& a = c.hv_answer;
    if (c.table) {
        snp_cpuid_copy.count = 1;
        snp_cpuid_copy.fn[0] = {c.leaf, c.subleaf, 0, 0, a.eax, a.ebx, a.ecx, a.edx, 0};
    } else {
        sev_hv::set_cpuid(c.leaf, c.subleaf, a.eax, a.ebx, a.ecx, a.edx);
    }
    pt_regs r = {};
    r.ip = 0x1000;
    r.ax = 0xabcd000000000000ull | c.leaf;
    r.cx = c.subleaf;

    const outcome o = run([&] { vc_handle_early(&r, c.exit_code); });

    EXPECT_EQ(o.halted, c.terminates) << c.name;
    const size_t msr_exits = sev_hv::count(sev_hv::exit_kind::msr);
    EXPECT_EQ(msr_exits, c.msr_requests + (c.terminates ? 1 : 0)) << c.name;
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), 0u) << c.name;
    if (c.terminates) {
        EXPECT_EQ(o.term, GENERAL) << c.name;
        EXPECT_EQ(r.ip, 0x1000u) << c.name;
        return;
    }
    EXPECT_EQ(r.ax, a.eax) << c.name;
    EXPECT_EQ(r.bx, a.ebx) << c.name;
    EXPECT_EQ(r.cx, a.ecx) << c.name;
    EXPECT_EQ(r.dx, a.edx) << c.name;
    EXPECT_EQ(r.ip, 0x1002u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Leaves, VcEarly, ::testing::ValuesIn(EARLY_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(VcGuest, EarlyHandlerTerminatesOnAFailedMsrAnswer)
{
    sev_hv::set_cpuid(0x8000001f, 0, 0x1000f, 0x16f, 0, 0);
    hv.cfg.cpuid_msr_fail_at = 2;
    pt_regs r = {};
    r.ax = 0x8000001f;
    const outcome o = run([&] { vc_handle_early(&r, SVM_EXIT_CPUID); });
    EXPECT_EQ(o.term, GENERAL);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::msr), 3u);
}

// ---- the console through #VC ----------------------------------------------------------

// The port routines of a guest whose every port instruction traps: each
// access is the real instruction's bytes, handed to the #VC handler with a
// frame as the processor would build it.
port_io_table devices;  // the fake UART's own routines

uint32_t device_read(uint16_t port, unsigned) { return devices.in8(port); }
void device_write(uint16_t port, uint32_t value, unsigned size)
{
    if (size == 2)
        devices.out16(static_cast<uint16_t>(value), port);
    else
        devices.out8(static_cast<uint8_t>(value), port);
}

uint64_t trap_io(const code_bytes& c, unsigned length, uint16_t port, uint64_t ax)
{
    pt_regs r = {};
    r.ip = reinterpret_cast<uint64_t>(c.b);
    r.dx = port;
    r.ax = ax;
    vc_handle_ghcb(&r, SVM_EXIT_IOIO);
    if (r.ip != reinterpret_cast<uint64_t>(c.b) + length)
        ADD_FAILURE() << "ip not advanced past the port instruction";
    return r.ax;
}

const code_bytes IN_AL_DX = code({0xec});
const code_bytes OUT_DX_AL = code({0xee});
const code_bytes OUT_DX_AX = code({0x66, 0xef});

uint8_t vc_in8(uint16_t port) { return static_cast<uint8_t>(trap_io(IN_AL_DX, 1, port, 0xffffffff)); }
void vc_out8(uint8_t v, uint16_t port) { trap_io(OUT_DX_AL, 1, port, 0xabcdef00 | v); }
void vc_out16(uint16_t v, uint16_t port) { trap_io(OUT_DX_AX, 2, port, 0xabcd0000 | v); }

struct console_run {
    std::string uart;
    std::vector<fake_platform::port_access> trace;
    std::vector<std::string> screen;
};

// Serial and VGA text (whose cursor moves through the CRT controller's
// ports) side by side.
console_run write_console(bool through_vc)
{
    fake_platform::ports_install();
    fake_platform::uart_add(0x3f8);
    if (through_vc) {
        devices = port_io_ops;
        hv.cfg.port_read = device_read;
        hv.cfg.port_write = device_write;
        port_io_ops = {vc_in8, vc_out8, vc_out16};
    }
    const early_console_record saved = early_console;
    BootPage page;
    auto screen = std::make_unique<fake_platform::vga_screen>();
    early_console = {};
    fake_platform::vga_install(*screen, 40, 4);
    serial_port_setup(0x3f8, 115200);
    console_write("Decompressing kernel... \nboot \x01\xff ok\n");
    console_write_hex64(0x0123456789abcdefull);
    console_write("\nlast line\n");
    early_console = saved;
    console_run out{fake_platform::uart_output(0x3f8), fake_platform::port_trace(), {}};
    for (uint32_t y = 0; y < 4; ++y)
        out.screen.push_back(fake_platform::vga_row(*screen, 40, y));
    port_io_install_defaults();
    return out;
}

TEST_F(VcGuest, ConsoleThroughVcMatchesTheUartByteForByte)
{
    const console_run direct = write_console(false);
    const console_run trapped = write_console(true);
    ASSERT_FALSE(direct.uart.empty());
    EXPECT_EQ(trapped.uart, direct.uart);
    EXPECT_TRUE(trapped.trace == direct.trace);
    EXPECT_EQ(trapped.screen, direct.screen);
    size_t cursor_moves = 0;
    for (const fake_platform::port_access& a : trapped.trace)
        cursor_moves += a.port == VGA_CRTC_COLOUR_INDEX;
    EXPECT_GT(cursor_moves, 0u);
    // Every access went through the hypervisor.
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), direct.trace.size());
}

} // namespace

// ---- through the boot interrupt table's entry stubs ----------------------------------

extern "C" {
void vc_entry_stub_early();
void vc_entry_stub_ghcb();
void vc_probe_in_al_dx(void (*stub)(), uint64_t exit_code, uint64_t regs[4]);
void vc_probe_cpuid(void (*stub)(), uint64_t exit_code, uint64_t regs[4]);

// The other exceptions of the table are not taken here.
void handle_boot_page_fault(pt_regs*, uint64_t) { ADD_FAILURE() << "page fault"; }
void ignore_nmi(pt_regs*, uint64_t) {}
}

namespace {

// The stubs hand the frame and the exit code to the real handlers, which
// emulate the instruction through the hypervisor; the interrupted code
// resumes after it with the results in its registers.
TEST_F(VcGuest, EntryStubsReachTheHandlers)
{
    hv.port_in[0x3fd] = 0x60;
    uint64_t in_regs[4] = {0x12345678, 0xb0b0, 0xc0c0, 0x3fd};
    vc_probe_in_al_dx(vc_entry_stub_ghcb, SVM_EXIT_IOIO, in_regs);
    EXPECT_EQ(in_regs[0], 0x60u);
    EXPECT_EQ(in_regs[1], 0xb0b0u);
    EXPECT_EQ(in_regs[2], 0xc0c0u);
    EXPECT_EQ(in_regs[3], 0x3fdu);
    EXPECT_EQ(last_page_exit().info1, 0x03fd0011 | A64);

    sev_hv::set_cpuid(0x8000001f, 0, 0x1000f, 0x16f, 0x1fd, 0x5);
    uint64_t cpuid_regs[4] = {0x8000001f, ~0ull, 0, ~0ull};
    vc_probe_cpuid(vc_entry_stub_ghcb, SVM_EXIT_CPUID, cpuid_regs);
    EXPECT_EQ(cpuid_regs[0], 0x1000fu);
    EXPECT_EQ(cpuid_regs[1], 0x16fu);
    EXPECT_EQ(cpuid_regs[2], 0x1fdu);
    EXPECT_EQ(cpuid_regs[3], 0x5u);

    const size_t msr_before = sev_hv::count(sev_hv::exit_kind::msr);
    uint64_t early_regs[4] = {0x8000001f, ~0ull, 0, ~0ull};
    vc_probe_cpuid(vc_entry_stub_early, SVM_EXIT_CPUID, early_regs);
    EXPECT_EQ(early_regs[0], 0x1000fu);
    EXPECT_EQ(early_regs[1], 0x16fu);
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::msr) - msr_before, 4u);  // the MSR protocol
}

} // namespace
