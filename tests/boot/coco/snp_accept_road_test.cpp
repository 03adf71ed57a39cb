// Memory acceptance in an SEV-SNP guest, from the platform dispatch down to
// the simulated hypervisor's reverse map, on both roads: the boot-protocol
// road (detection done, the GHCB page in batches) and the UEFI road's
// marking (before detection: the status register read there, pages through
// the MSR protocol).
#include "boot/coco/snp.h"
#include "boot/coco/unaccepted.h"
#include "tests/boot/coco/sev_fixture.h"

using namespace sevtest;
using sev_hv::hv;
using sev_hv::rmp_state;

namespace {

constexpr uint64_t K4 = 0x1000;
constexpr uint64_t M2 = 0x200000;
constexpr uint64_t SNP_GUEST = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SEV_SNP;

class SnpAcceptRoad : public SevGuest {
protected:
    void SetUp() override
    {
        SevGuest::SetUp();
        tdx_probed = tdx_detected = 0;
        uefi_sev_status = 0;
        unaccepted_table = nullptr;
        sev_cpu(SNP_GUEST);
    }

    // Every frame of [start, end) private and validated, and nothing else
    // touched.
    static void expect_accepted_exactly(uint64_t start, uint64_t end)
    {
        EXPECT_EQ(hv.rmp.size(), (end - start) / K4);
        for (uint64_t a = start; a < end; a += K4) {
            const sev_hv::rmp_entry e = sev_hv::rmp_at(a / K4);
            EXPECT_TRUE(e.state == rmp_state::private_page && e.validated) << std::hex << a;
        }
    }
};

TEST_F(SnpAcceptRoad, BootProtocolRoadUsesTheGhcbPage)
{
    sev_status = SNP_GUEST;
    negotiated_ghcb_version = 2;
    const outcome o = run([] { accept_memory_range(M2 - 4 * K4, 3 * M2); });
    ASSERT_FALSE(o.halted) << o.message;
    EXPECT_EQ(active_ghcb, &early_ghcb_page);
    ASSERT_EQ(hv.psc_exits.size(), 1u);
    EXPECT_EQ(hv.psc_exits[0].end_entry, 5u);  // four pages and two 2 MiB entries
    expect_accepted_exactly(M2 - 4 * K4, 3 * M2);
}

// The UEFI road marks its final memory map before the stub's detect_sev:
// with no table to hand the range over in, it is accepted at once, without
// the GHCB page (the firmware's tables are in force) and page by page.
TEST_F(SnpAcceptRoad, UefiRoadBeforeDetectionUsesTheMsrProtocol)
{
    const outcome o = run([] { mark_unaccepted_range(4 * M2, 4 * M2 + 3 * K4); });
    ASSERT_FALSE(o.halted) << o.message;
    EXPECT_EQ(uefi_sev_status, SNP_GUEST);
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_TRUE(hv.psc_exits.empty());
    EXPECT_EQ(sev_hv::count(sev_hv::exit_kind::page), 0u);
    expect_accepted_exactly(4 * M2, 4 * M2 + 3 * K4);
}

} // namespace

// The identity-map set-up is no part of acceptance.
extern "C" void map_identity_range(uint64_t, uint64_t)
{
    ADD_FAILURE() << "acceptance mapped memory";
}
