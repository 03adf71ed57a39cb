// Memory protection: the memory-attribute protocol when there is one (and
// then never the DXE services), otherwise the walk over the memory-space
// map, clipped to the page-rounded range, changing only protected system
// memory, and ending on descriptors that would not take it forward.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/mem_protect.h"
#include "standins/fakefw/devices.h"
#include "tests/boot/efistub/fixture.h"

namespace {

using fakefw::gcd_descriptor;
using fakefw::gcd_request;
using fakefw::memattr_request;

// Drives make_range_executable and remap_image_protection against a fake firmware, then compares
// the calls it recorded and the console text with what each case expects. The fixture helpers
// plant a fake attribute protocol or fake DXE services and store their addresses in the stub's
// globals. They have to run before the code under test, because make_range_executable picks its
// path from those globals. The table-driven tests call restart() first in every case, since they
// check call counts that must start from zero.
constexpr uint32_t SYSTEM = EfiGcdMemoryTypeSystemMemory;
// A descriptor type other than system memory, for the case in which the walk meets no-execute
// memory that it has to leave as it is.
constexpr uint32_t RESERVED = 1;
const char clear_warning[] = "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n";

class efistub_mem_protect : public stub_test {
protected:
    // Registers the fake protocol with the firmware and also sets the stub's global. The address
    // is kept in memattr so that memattr_requests() can find the recorded calls later.
    void use_memattr(const fakefw::memattr_behaviour& b = {})
    {
        memattr = fakefw::add_memory_attribute_protocol(fw(), b);
        firmware_memattr = efi_pointer(memattr);
    }
    void use_dxe(const std::vector<gcd_descriptor>& map)
    {
        firmware_dxe_services = efi_pointer(fakefw::add_dxe_services(fw(), map));
    }
    efi_status_t unprotect(uint64_t start, uint64_t size)
    {
        // Starts as an error that no test here expects, so a run that never assigns the status
        // cannot pass as success.
        efi_status_t status = EFI_LOAD_ERROR;
        run([&] { status = make_range_executable(start, size); });
        return status;
    }
    // Valid only after use_memattr() on the current fake, because the result of the lookup by
    // address is dereferenced at once.
    std::vector<memattr_request>& memattr_requests()
    {
        return fakefw::memattr_of(fw(), memattr)->requests;
    }
    uint64_t memattr = 0;
};
STUB_TEST_LAYOUTS(efistub_mem_protect);

TEST_P(efistub_mem_protect, attribute_protocol_clears_no_execute_on_whole_pages)
{
    use_memattr();
    // This map would give the DXE walk something to change. The empty lookup list below therefore
    // shows that the protocol took precedence, not that there was no work.
    use_dxe({{0, 1ull << 40, 0, EFI_MEMORY_XP, SYSTEM}});
    // The range 0x5010 to 0x5020 lies inside one page, so it widens to base 0x5000 and length
    // 0x1000.
    ASSERT_EQ(unprotect(0x5010, 0x10), EFI_SUCCESS);
    ASSERT_EQ(memattr_requests().size(), 1u);
    // This reference points into the vector of requests, so it is used only before the next
    // unprotect() appends to that vector. The later checks index the vector again.
    const memattr_request& r = memattr_requests()[0];
    EXPECT_EQ(r.kind, memattr_request::CLEAR);
    EXPECT_EQ(r.base, 0x5000u);
    EXPECT_EQ(r.length, 0x1000u);
    EXPECT_EQ(r.attributes, EFI_MEMORY_XP);
    // Above 4 GiB and across pages: every argument is 64 bits wide.
    ASSERT_EQ(unprotect(0x1234567ff0ull, 0x20), EFI_SUCCESS);
    EXPECT_EQ(memattr_requests()[1].base, 0x1234567000ull);
    EXPECT_EQ(memattr_requests()[1].length, 0x2000u);
    EXPECT_TRUE(fakefw::dxe_of(fw())->lookups.empty());
    EXPECT_EQ(fw().console_text(), "");
}

TEST_P(efistub_mem_protect, attribute_protocol_failure_is_returned_without_the_dxe_walk)
{
    use_memattr();
    use_dxe({{0, 1ull << 40, 0, EFI_MEMORY_XP, SYSTEM}});
    fw().fail("MemoryAttribute.Clear", EFI_DEVICE_ERROR);
    // The firmware's status comes back unchanged, unlike a refused change in the DXE walk, which
    // still ends in EFI_SUCCESS.
    EXPECT_EQ(unprotect(0x100000, 0x3000), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw().console_text(), clear_warning);
    EXPECT_TRUE(fakefw::dxe_of(fw())->lookups.empty());
}

TEST_P(efistub_mem_protect, without_either_nothing_changes)
{
    EXPECT_EQ(unprotect(0x100000, 0x3000), EFI_SUCCESS);
    // Not even a protocol lookup is made: with neither global set the function returns at once.
    EXPECT_TRUE(fw().calls().empty());
}

struct walk_case {
    const char* name;
    uint64_t start, size;
    std::vector<gcd_descriptor> map;
    // The changes the walk should ask for, in order. A refused change is listed too, because the
    // attempt is counted even though the fake does not record it.
    std::vector<gcd_request> sets;
    // An upper bound on descriptor lookups. It shows that a descriptor which gives no progress
    // stops the walk instead of being asked for again.
    size_t max_lookups;
    const char* fail_set; // nullptr: SetMemorySpaceAttributes succeeds
    std::string console;
};

TEST_P(efistub_mem_protect, dxe_walk)
{
    // Clipping example: 0x101234 plus 0x2000 ends at 0x103234, so the rounded range is 0x101000 to
    // 0x104000 and the one change is 0x3000 long, although the descriptor is larger. In the
    // wrapping case 0x100000 plus the length overflows to 0xfefff, which lies below the start.
    const walk_case cases[] = {
        {"only the second of two descriptors is protected: one change from its base",
         0x100000, 0x30000,
         {{0, 0x110000, 0, EFI_MEMORY_WB, SYSTEM}, {0x110000, 0xf0000, 0, EFI_MEMORY_XP, SYSTEM}},
         {{0x110000, 0x20000, EFI_MEMORY_WB}}, 2, nullptr, ""},
        {"clipped to the rounded range at both ends", 0x101234, 0x2000,
         {{0x100000, 0x100000, 0, EFI_MEMORY_RO, SYSTEM}},
         {{0x101000, 0x3000, EFI_MEMORY_WB}}, 1, nullptr, ""},
        {"other memory types are left alone", 0x100000, 0x1000,
         {{0x100000, 0x100000, 0, EFI_MEMORY_XP, RESERVED}}, {}, 1, nullptr, ""},
        {"unprotected system memory is left alone", 0x100000, 0x1000,
         {{0x100000, 0x100000, 0, EFI_MEMORY_WB, SYSTEM}}, {}, 1, nullptr, ""},
        {"a descriptor of length 0 ends the walk", 0x100000, 0x20000,
         {{0x100000, 0, 0, EFI_MEMORY_XP, SYSTEM}}, {}, 1, nullptr, ""},
        {"a descriptor whose end wraps ends the walk unchanged", 0x100000, 0x20000,
         {{0x100000, ~0ull - 0x1000, 0, EFI_MEMORY_XP, SYSTEM}}, {}, 1, nullptr, ""},
        {"no descriptor ends the walk", 0x100000, 0x20000,
         {{0x200000, 0x1000, 0, EFI_MEMORY_XP, SYSTEM}}, {}, 1, nullptr, ""},
        {"a refused change is warned about and ends the walk", 0x100000, 0x30000,
         {{0x100000, 0x10000, 0, EFI_MEMORY_XP, SYSTEM},
          {0x110000, 0x100000, 0, EFI_MEMORY_XP, SYSTEM}},
         {{0x100000, 0x10000, EFI_MEMORY_WB}}, 1, "yes",
         "EFI stub: WARNING: Unable to unprotect memory range [00100000,00110000]: "
         "8000000000000007\r\n"},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        use_dxe(c.map);
        // Only whether fail_set is null matters; its text is not used.
        if (c.fail_set)
            fw().fail("SetMemorySpaceAttributes", EFI_DEVICE_ERROR);
        // Success is expected in every case, even when the walk stops early or a change is
        // refused. The console text is what tells a refusal apart.
        EXPECT_EQ(unprotect(c.start, c.size), EFI_SUCCESS);
        const fakefw::dxe_behaviour* dxe = fakefw::dxe_of(fw());
        EXPECT_LE(dxe->lookups.size(), c.max_lookups);
        // A refused call ends before the fake records it.
        ASSERT_EQ(fw().count("SetMemorySpaceAttributes"), c.sets.size());
        ASSERT_EQ(dxe->set_requests.size(), c.fail_set ? 0 : c.sets.size());
        for (size_t i = 0; i < dxe->set_requests.size(); i++) {
            EXPECT_EQ(dxe->set_requests[i].base, c.sets[i].base) << i;
            EXPECT_EQ(dxe->set_requests[i].length, c.sets[i].length) << i;
            EXPECT_EQ(dxe->set_requests[i].attributes, c.sets[i].attributes) << i;
        }
        EXPECT_EQ(fw().console_text(), c.console);
    }
}

struct remap_case {
    const char* name;
    uint64_t attributes; // what the region has
    const char* fail;    // the member that fails, or nullptr
    std::vector<memattr_request> requests;
    std::string console;
};

TEST_P(efistub_mem_protect, image_remap)
{
    // The code takes the first 0x5000 bytes and the data the remaining 0x4000, starting at
    // 0x2005000.
    constexpr uint64_t BASE = 0x2000000, CODE = 0x5000;
    constexpr uint32_t ALLOC = 0x9000;
    using R = memattr_request;
    // The region's attributes are read first and the code is made read-only. Then either the code
    // loses no-execute, if the region had it, or the data gains it.
    const remap_case cases[] = {
        {"no-execute region: only the code loses it", EFI_MEMORY_XP, nullptr,
         {{R::GET, BASE, ALLOC, 0}, {R::SET, BASE, CODE, EFI_MEMORY_RO},
          {R::CLEAR, BASE, CODE, EFI_MEMORY_XP}},
         ""},
        {"executable region: the data gains no-execute", 0, nullptr,
         {{R::GET, BASE, ALLOC, 0}, {R::SET, BASE, CODE, EFI_MEMORY_RO},
          {R::SET, BASE + CODE, ALLOC - CODE, EFI_MEMORY_XP}},
         ""},
        {"attributes unreadable", 0, "MemoryAttribute.Get", {},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: "
         "0x8000000000000007\r\n"},
    };
    for (const remap_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        use_memattr({c.attributes, {}});
        if (c.fail)
            fw().fail(c.fail, EFI_DEVICE_ERROR);
        run([&] { remap_image_protection(BASE, ALLOC, CODE); });
        std::vector<memattr_request>& got = memattr_requests();
        if (!c.fail) {
            ASSERT_EQ(got.size(), c.requests.size());
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].kind, c.requests[i].kind) << i;
                EXPECT_EQ(got[i].base, c.requests[i].base) << i;
                EXPECT_EQ(got[i].length, c.requests[i].length) << i;
                EXPECT_EQ(got[i].attributes, c.requests[i].attributes) << i;
            }
        } else {
            // When the attributes cannot be read, the image is left without the read-only change
            // as well.
            EXPECT_EQ(fw().count("MemoryAttribute.Set"), 0u);
        }
        EXPECT_EQ(fw().console_text(), c.console);
    }
    // Without the protocol nothing is said or done.
    restart();
    run([&] { remap_image_protection(BASE, ALLOC, CODE); });
    EXPECT_EQ(fw().console_text(), "");
    // The single call is the search for the protocol itself; when that finds nothing, the function
    // stops.
    EXPECT_EQ(fw().count("LocateProtocol"), 1u);
}

} // namespace
