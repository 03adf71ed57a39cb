// The paging-depth switch on a fake processor: what is prepared (nothing in
// mixed mode or without 5-level paging; else the relocated trampoline copy
// padded with no-ops, made executable), and the switch in both directions
// with interrupts off, the switch's descriptor table loaded, and table
// pointers reduced to their address bits.
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/paging_switch.h"
#include "boot/efistub/settings.h"
#include "boot/placement/addrspace_deps.h"
#include "boot/placement/paging.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/fakefw/devices.h"
#include "tests/boot/efistub/fixture.h"

// The confidential-guest globals the switch reads (set by the SEV code in
// the image).
extern "C" {
uint64_t sme_me_mask = 0;
uint64_t phys_addr_mask = 0x000fffffffffffffull;
}

namespace {

constexpr uint64_t ARENA = 0x70000000;
constexpr uint64_t CBIT = 1ull << 47;
constexpr uint64_t NX = 1ull << 63;
constexpr uint64_t LA57 = 1ull << 12;

class efistub_paging_switch : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        cfg.arena_base = ARENA;
        cpu_fake_reset();
        paging_switch_page = nullptr;
        sme_me_mask = 0;
        phys_addr_mask = 0x000fffffffffffffull;
        la57_cpu(true);
    }
    void TearDown() override
    {
        paging_switch_page = nullptr;
        stub_test::TearDown();
    }
    void la57_cpu(bool la57)
    {
        cpu_fake_set_vendor(0x16, "GenuineIntel");
        cpu_fake_set_cpuid(7, 0, 0, 0, la57 ? CPUID_7_ECX_LA57 : 0, 0);
    }
    efi_status_t setup()
    {
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] { status = efi_setup_5level_paging(); });
        return status;
    }
    // A page of firmware memory below 4 GiB, or host memory above it.
    uint64_t low_page() { return fw().alloc_firmware(4096); }
    uint64_t high_page()
    {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        high_.push_back(p);
        uint64_t a = (uint64_t)(uintptr_t)p;
        EXPECT_GT(a, 0xffffffffull);
        return a;
    }
    uint64_t* table(uint64_t address) { return reinterpret_cast<uint64_t*>((uintptr_t)address); }
    uint64_t block() { return (uint64_t)(uintptr_t)paging_switch_page; }

    ~efistub_paging_switch() override
    {
        for (void* p : high_)
            munmap(p, 4096);
    }
    std::vector<void*> high_;
};
STUB_TEST_LAYOUTS(efistub_paging_switch);

// What is prepared and switched exists only on 64-bit firmware: mixed mode
// keeps the depth of the identity tables it runs on (shown above).
class efistub_paging_switch_native : public efistub_paging_switch {};
INSTANTIATE_TEST_SUITE_P(, efistub_paging_switch_native,
                         ::testing::Values(fakefw::layout::native64),
                         [](const auto& info) { return fakefw::layout_name(info.param); });

TEST_P(efistub_paging_switch, prepares_nothing_in_mixed_mode_or_without_5_level_paging)
{
    for (int c = 0; c < 3; c++) {
        restart();
        cfg.arena_base = ARENA;
        if (c == 1)
            la57_cpu(false);
        if (c == 2)
            cpu_fake_set_vendor(6, "GenuineIntel");
        if (c == 0 && !mixed())
            continue;
        ASSERT_EQ(setup(), EFI_SUCCESS);
        EXPECT_EQ(paging_switch_page, nullptr);
        EXPECT_EQ(fw().count("AllocatePages"), 0u);
        // So the depth never changes; interrupts still go off for the jump.
        cpu_fake.cr4 = LA57;
        stub_no5lvl = true;
        efi_switch_paging_depth();
        EXPECT_EQ(cpu_fake.trampoline_calls, 0u);
        EXPECT_TRUE(cpu_fake.interrupts_disabled);
        EXPECT_EQ(cpu_fake.cr4, LA57);
        la57_cpu(true);
        stub_no5lvl = false;
    }
}

TEST_P(efistub_paging_switch_native, copy_is_relocated_padded_and_executable)
{
    uint64_t memattr = fakefw::add_memory_attribute_protocol(fw());
    firmware_memattr = efi_pointer(memattr);
    ASSERT_EQ(setup(), EFI_SUCCESS);
    ASSERT_NE(paging_switch_page, nullptr);
    uint64_t b = block();
    EXPECT_LE(b + 0x2000 - 1, 0xffffffffull);
    EXPECT_EQ(b & 0xfff, 0u);

    std::vector<uint8_t> want(paging_mode_trampoline,
                              paging_mode_trampoline + TRAMPOLINE_CODE_SIZE);
    uint16_t at = (uint16_t)(paging_mode_trampoline[TRAMPOLINE_CODE_SIZE] |
                             paging_mode_trampoline[TRAMPOLINE_CODE_SIZE + 1] << 8);
    ASSERT_EQ(at, TRAMPOLINE_JUMP_OPERAND);
    uint32_t operand;
    memcpy(&operand, &want[at], 4);
    operand += (uint32_t)b;
    memcpy(&want[at], &operand, 4);
    EXPECT_EQ(std::vector<uint8_t>(paging_switch_page, paging_switch_page + TRAMPOLINE_CODE_SIZE),
              want);
    for (uint64_t i = TRAMPOLINE_CODE_SIZE; i < 4096; i++)
        ASSERT_EQ(paging_switch_page[i], 0x90) << i;

    const auto& requests = fakefw::memattr_of(fw(), memattr)->requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, fakefw::memattr_request::CLEAR);
    EXPECT_EQ(requests[0].base, b);
    EXPECT_EQ(requests[0].length, 4096u);
    fw().hand_over(b);
}

TEST_P(efistub_paging_switch_native, refused_pages_fail_the_preparation)
{
    fw().fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(setup(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(paging_switch_page, nullptr);
}

TEST_P(efistub_paging_switch_native, four_to_five_levels)
{
    ASSERT_EQ(setup(), EFI_SUCCESS);
    fw().hand_over(block());
    uint64_t old_top = low_page();
    uint64_t* spare = table(block() + 4096);
    memset(spare, 0xcc, 4096);
    const uint64_t cr3_low_bits[] = {0, 0x5 /* PCID */, 0x18 /* PWT, PCD */};
    for (uint64_t low_bits : cr3_low_bits) {
        SCOPED_TRACE(low_bits);
        cpu_fake_reset();
        la57_cpu(true);
        sme_me_mask = CBIT;
        cpu_fake.cr3 = old_top | CBIT | low_bits;
        cpu_fake.cr4 = 0;
        efi_switch_paging_depth();
        ASSERT_EQ(cpu_fake.trampoline_calls, 1u);
        EXPECT_TRUE(cpu_fake.trampoline_interrupts_disabled);
        EXPECT_EQ(cpu_fake.trampoline_code, block());
        EXPECT_EQ(cpu_fake.trampoline_top, block() + 4096);
        EXPECT_EQ(cpu_fake.cr4 & LA57, LA57);
        // Entry 0 leads to the old hierarchy (read through the encryption
        // bit), nothing else is present.
        EXPECT_EQ(spare[0], old_top | CBIT | NEW_TOP_FLAGS);
        for (int i = 1; i < 512; i++)
            ASSERT_EQ(spare[i], 0u) << i;

        // The switch's descriptor table was in force for the trampoline.
        ASSERT_EQ(cpu_fake.trampoline_gdt_loads, 1u);
        EXPECT_EQ(cpu_fake.gdt.size, 0x17);
        const uint64_t* gdt = table(cpu_fake.gdt.address);
        EXPECT_EQ(gdt[0], 0u);
        EXPECT_EQ(gdt[1], 0x00cf9b000000ffffull);
        EXPECT_EQ(gdt[2], 0x00af9b000000ffffull);
    }
}

TEST_P(efistub_paging_switch_native, five_to_four_levels)
{
    ASSERT_EQ(setup(), EFI_SUCCESS);
    fw().hand_over(block());
    stub_no5lvl = true;
    sme_me_mask = CBIT;

    // The 4-level table below 4 GiB is used where it is.
    uint64_t top5 = low_page();
    uint64_t l4 = low_page();
    table(top5)[0] = l4 | CBIT | NX | NEW_TOP_FLAGS;
    cpu_fake.cr3 = top5 | CBIT | 0x18;
    cpu_fake.cr4 = LA57;
    efi_switch_paging_depth();
    ASSERT_EQ(cpu_fake.trampoline_calls, 1u);
    EXPECT_EQ(cpu_fake.trampoline_top, l4);
    EXPECT_EQ(cpu_fake.cr4 & LA57, 0u);
    EXPECT_TRUE(cpu_fake.trampoline_interrupts_disabled);

    // One above 4 GiB is copied into the spare page first: the trampoline
    // loads CR3 from 32-bit code.
    uint64_t high = high_page();
    for (int i = 0; i < 512; i++)
        table(high)[i] = 0x1000ull * i + 0x63;
    table(top5)[0] = high | NX | NEW_TOP_FLAGS;
    cpu_fake_reset();
    la57_cpu(true);
    cpu_fake.cr3 = top5;
    cpu_fake.cr4 = LA57;
    efi_switch_paging_depth();
    ASSERT_EQ(cpu_fake.trampoline_calls, 1u);
    EXPECT_EQ(cpu_fake.trampoline_top, block() + 4096);
    EXPECT_EQ(memcmp(table(block() + 4096), table(high), 4096), 0);
}

TEST_P(efistub_paging_switch_native, no_switch_when_the_depth_is_right)
{
    ASSERT_EQ(setup(), EFI_SUCCESS);
    fw().hand_over(block());
    const struct {
        uint64_t cr4;
        bool no5lvl;
    } cases[] = {{LA57, false}, {0, true}};
    for (const auto& c : cases) {
        cpu_fake.cr4 = c.cr4;
        stub_no5lvl = c.no5lvl;
        efi_switch_paging_depth();
        EXPECT_EQ(cpu_fake.trampoline_calls, 0u);
        EXPECT_EQ(cpu_fake.cr4, c.cr4);
        EXPECT_TRUE(cpu_fake.interrupts_disabled);
    }
}

} // namespace
