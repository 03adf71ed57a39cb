// Boot interrupt table: gate encoding, the three loaders, and the real entry
// stubs run in user space through an IRETQ round trip.

#include <gtest/gtest.h>

#include <array>

#include "addrspace_fixture.h"
#include "boot/placement/addrspace_deps.h"
#include "boot/placement/idt.h"

// The first half compares the boot interrupt table byte by byte with gates encoded here by hand,
// after each loader has run, and checks the descriptor given to lidt. The second half runs the
// real entry stubs: run_exception_stub enters a stub with known registers and an optional error
// code, the stub calls its handler, and its return lands on one of two resume points. Registers go
// in and come out as arrays in the order of the saved frame, so an edit made by a handler can be
// found at a fixed index.
extern "C" void run_exception_stub(void (*stub)(), const uint64_t* in, uint64_t* out, uint64_t error_code,
                                   int has_error_code);
extern "C" void stub_harness_resume();
extern "C" void stub_harness_resume_alt();
extern "C" uint64_t harness_rsp;

namespace {

using AddrSpaceIdt = AddrSpaceTest;

std::array<uint8_t, 16> gate_bytes(int vector)
{
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &boot_idt[vector], 16);
    return b;
}

// The handler address is split into bits 0-15, 16-31 and 32-63 around selector 0x10 and type byte
// 0x8f, and the last four bytes are zero. For 0x103a5f3c0 the address bytes are c0 f3, then a5 03,
// then 01 00 00 00.
std::array<uint8_t, 16> expected_gate(uint64_t h)
{
    return {uint8_t(h), uint8_t(h >> 8), 0x10, 0x00, 0x00, 0x8f, uint8_t(h >> 16), uint8_t(h >> 24),
            uint8_t(h >> 32), uint8_t(h >> 40), uint8_t(h >> 48), uint8_t(h >> 56), 0, 0, 0, 0};
}

uint64_t addr(void (*fn)()) { return reinterpret_cast<uint64_t>(fn); }

TEST_F(AddrSpaceIdt, GateHoldsTheHandlerSplitAroundSelectorAndTrapGateBits)
{
    for (uint64_t h : {0x0ull, 0x1234ull, 0x103a5f3c0ull, 0xffff800012345678ull, ~0ull}) {
        // Filling the gate with 0xee first exposes any byte that set_idt_gate does not write, the
        // zero bytes included.
        std::memset(&boot_idt[5], 0xee, 16);
        set_idt_gate(5, h);
        EXPECT_EQ(gate_bytes(5), expected_gate(h)) << std::hex << h;
    }
}

TEST_F(AddrSpaceIdt, EarlyLoaderWritesOnlyTheVcGateAndLoadsTheTable)
{
    install_early_vc_idt();
    ASSERT_EQ(m.lidt_log.size(), 1u);
    // The limit is the table size minus one: 512 - 1 = 0x1ff.
    EXPECT_EQ(m.lidt_log[0].size, 0x1ff);
    EXPECT_EQ(m.lidt_log[0].address, reinterpret_cast<uint64_t>(boot_idt));
    for (int v = 0; v < BOOT_IDT_ENTRIES; v++) {
        if (v == 29) {
            EXPECT_EQ(gate_bytes(v), expected_gate(addr(vc_entry_stub_early)));
        } else {
            EXPECT_EQ(gate_bytes(v), (std::array<uint8_t, 16>{})) << v;
        }
    }
}

TEST_F(AddrSpaceIdt, SecondLoaderSetsFaultAndNmiGatesAndVcOnlyWithSevEs)
{
    struct Case {
        uint64_t sev_status;
        bool ghcb_gate;
    };
    // Bit 1 of the status decides: 3 and 7 have it and get the gate, while 5 (binary 101) does
    // not, although a higher bit is set. Without it, gate 29 must be cleared, not just left alone.
    for (Case c : {Case{0, false}, Case{1, false}, Case{3, true}, Case{7, true}, Case{5, false}}) {
        SetUp();
        install_early_vc_idt(); // stage 1 left a gate pointing into the old copy
        sev_status = c.sev_status;
        install_boot_idt();
        EXPECT_EQ(m.lidt_log.back().size, 0x1ff);
        EXPECT_EQ(m.lidt_log.back().address, reinterpret_cast<uint64_t>(boot_idt));
        EXPECT_EQ(gate_bytes(2), expected_gate(addr(nmi_entry_stub)));
        EXPECT_EQ(gate_bytes(14), expected_gate(addr(pf_entry_stub)));
        EXPECT_EQ(gate_bytes(29), (c.ghcb_gate ? expected_gate(addr(vc_entry_stub_ghcb)) : std::array<uint8_t, 16>{}))
            << c.sev_status;
        for (int v = 0; v < BOOT_IDT_ENTRIES; v++) {
            if (v != 2 && v != 14 && v != 29) {
                EXPECT_EQ(gate_bytes(v), (std::array<uint8_t, 16>{})) << v;
            }
        }
    }
}

TEST_F(AddrSpaceIdt, DropReleasesTheGhcbFirstThenLoadsAnEmptyTable)
{
    install_boot_idt();
    m.events.clear();
    drop_boot_idt();
    // Once the empty table is loaded no exception finds a gate any more, so the release must
    // already be done by then.
    EXPECT_EQ(m.events, (std::vector<std::string>{"teardown", "lidt"}));
    EXPECT_EQ(m.lidt_log.back().size, 0);
    EXPECT_EQ(m.lidt_log.back().address, 0u);
    EXPECT_EQ(boot_idt_desc.size, 0);
    EXPECT_EQ(boot_idt_desc.address, 0u);
}

TEST(AddrSpaceIdtLayout, TableAndDescriptorAreInitialisedData)
{
    // The first loader runs before the bss is cleared: a zero-filled table
    // must come from the image file, and the descriptor's limit with it.
    EXPECT_EQ(sizeof(boot_idt), 512u);
    // A 2-byte limit directly followed by an 8-byte base, as lidt reads it in 64-bit mode; padding
    // between them would shift the base.
    EXPECT_EQ(sizeof(desc_ptr), 10u);
}

// ---------------------------------------------------------------------------
// The entry stubs, for real
// ---------------------------------------------------------------------------

class AddrSpaceStub : public AddrSpaceTest {
protected:
    // Both arrays run from r15 at index 0 to di at index 14, with r12 at 3, ax at 10 and si at 13.
    // The output adds the stack pointer at 15 and, at 16, 0 or 1 for the resume point reached.
    std::array<uint64_t, 15> in{};
    std::array<uint64_t, 17> out{};
    void SetUp() override
    {
        AddrSpaceTest::SetUp();
        // Gives every register a different value, so a stub that swaps two of them is caught. The
        // last sum wraps around to 0x101, which is still unique.
        for (int i = 0; i < 15; i++)
            in[i] = 0x1111111111111111ull * (i + 1) + 0x0102;
    }
};

TEST_F(AddrSpaceStub, NmiStubReturnsWithEveryRegisterUnchanged)
{
    run_exception_stub(nmi_entry_stub, in.data(), out.data(), 0, 0);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(out[i], in[i]) << i;
    EXPECT_EQ(out[15], harness_rsp);
    EXPECT_EQ(out[16], 0u);
}

TEST_F(AddrSpaceStub, VcStubPassesTheFrameAndErrorCodeAndTakesBackEdits)
{
    pt_regs seen{};
    uint64_t seen_code = 0;
    m.vc_early = [&](pt_regs* regs, uint64_t code) {
        // The copy is taken before the edits below, so it can be compared with the values that
        // went in.
        seen = *regs;
        seen_code = code;
        regs->ax = 0xaaaa;
        regs->r12 = 0x1212;
        regs->di = 0xd1d1;
        regs->ip = reinterpret_cast<uint64_t>(stub_harness_resume_alt);
    };
    run_exception_stub(vc_entry_stub_early, in.data(), out.data(), 0x72, 1);
    EXPECT_EQ(seen_code, 0x72u);
    EXPECT_EQ(seen.orig_ax, 0x72u);
    const uint64_t frame_order[15] = {seen.r15, seen.r14, seen.r13, seen.r12, seen.bp, seen.bx, seen.r11, seen.r10,
                                      seen.r9,  seen.r8,  seen.ax,  seen.cx,  seen.dx, seen.si, seen.di};
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(frame_order[i], in[i]) << i;
    EXPECT_EQ(seen.ip, reinterpret_cast<uint64_t>(stub_harness_resume));
    EXPECT_EQ(seen.sp, harness_rsp);
    EXPECT_EQ(out[16], 1u) << "resumed at the edited ip";
    EXPECT_EQ(out[10], 0xaaaau);
    EXPECT_EQ(out[3], 0x1212u);
    EXPECT_EQ(out[14], 0xd1d1u);
    for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12, 13})
        EXPECT_EQ(out[i], in[i]) << i;
    EXPECT_EQ(out[15], harness_rsp);
}

TEST_F(AddrSpaceStub, GhcbVcStubCallsItsOwnHandler)
{
    int early = 0, ghcb = 0;
    m.vc_early = [&](pt_regs*, uint64_t) { early++; };
    // The edit of si comes back at index 13, which shows that this handler, too, works on the live
    // frame and not on a copy.
    m.vc_ghcb = [&](pt_regs* r, uint64_t) {
        ghcb++;
        r->si = 5;
    };
    run_exception_stub(vc_entry_stub_ghcb, in.data(), out.data(), 0x7b, 1);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(ghcb, 1);
    EXPECT_EQ(out[13], 5u);
}

TEST_F(AddrSpaceStub, PageFaultStubMapsTheAddressAndRetriesWithRegistersIntact)
{
    build_startup_tables(m, 0);
    cpu_fake.cr3 = area();
    setup_boot_identity_map(make_boot_params(0x14000));
    cpu_fake.cr2 = 0x2345678901ull;
    // Error code 2 is a write to a missing page, and the address lies far above the 4 GiB mapped
    // so far. The stub must drop the error code before returning; resume point 0 shows that it
    // went back to the original ip, where a real access would be retried.
    run_exception_stub(pf_entry_stub, in.data(), out.data(), 0x2, 1);
    Walk w = walk(0x2345678901ull);
    EXPECT_TRUE(w.present);
    EXPECT_EQ(w.pa, 0x2345678901ull);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(out[i], in[i]) << i;
    EXPECT_EQ(out[16], 0u);
}

} // namespace
