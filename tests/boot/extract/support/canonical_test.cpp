// Canonical-address checks: the range rule, the stop and its message, and the
// option scanners, which never read a command line beyond the lower half.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/extract/canonical.h"
#include "boot/extract/cmdline.h"
#include "standins/boot_platform/fake_platform.h"

namespace {

struct CanonicalEnd : ::testing::Test {
    void TearDown() override { canonical_end = CANONICAL_END_4LEVEL; }
};

TEST(CanonicalRange, Table)
{
    constexpr uint64_t L4 = CANONICAL_END_4LEVEL, L5 = CANONICAL_END_5LEVEL;
    struct row {
        uint64_t start, len, end;
        bool inside;
    };
    const row rows[] = {
        {0, 1, L4, true},
        {0x1000, 0x1000, L4, true},
        {L4 - 36, 36, L4, true},          // ends exactly at the end
        {L4 - 36, 37, L4, false},         // one byte across
        {L4 - 1, 1, L4, true},
        {L4, 1, L4, false},
        {L4, 0, L4, false},               // the start alone is outside
        {0xffff800000000000ull, 8, L4, false},  // upper half: not identity-mapped
        {0x1000, ~0ull, L4, false},       // would wrap past the top
        {~0ull, 2, L4, false},
        {L4, 36, L5, true},
        {L5 - 8, 8, L5, true},
        {L5 - 8, 9, L5, false},
        {0xff00000000000000ull, 1, L5, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(range_below(r.start, r.len, r.end), r.inside)
            << std::hex << r.start << " + " << r.len << " below " << r.end;
}

TEST_F(CanonicalEnd, StopNamesTheFirstRefusedByte)
{
    struct row {
        uint64_t start, len;
        const char* what;
        const char* message;  // nullptr: no stop
    };
    const row rows[] = {
        {0x800000000000ull, 36, "acpi_rsdp", "Non-canonical address 0x800000000000 for acpi_rsdp"},
        {0x7ffffffffff0ull, 36, "XSDT", "Non-canonical address 0x800000000000 for XSDT"},
        {0xfffffffffffff000ull, 0, "setup_data", "Non-canonical address 0xfffffffffffff000 for setup_data"},
        {0x7ffffffffff0ull, 16, "SRAT", nullptr},
        {0x7fffffffffffull, 0, "the command line", nullptr},  // a length of 0 checks the start
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int before = fake_platform::halt_count();
        const bool halted = fake_platform::expect_halt([&] { require_canonical(r.start, r.len, r.what); });
        EXPECT_EQ(halted, r.message != nullptr);
        if (r.message) {
            EXPECT_EQ(fake_platform::halt_message(), r.message);
            EXPECT_EQ(fake_platform::halt_count(), before + 1);
        }
    }
    // Under five levels the same addresses are fine up to 2^56.
    canonical_end = CANONICAL_END_5LEVEL;
    EXPECT_FALSE(fake_platform::expect_halt([] { require_canonical(0x800000000000ull, 36, "acpi_rsdp"); }));
    EXPECT_TRUE(fake_platform::expect_halt([] { require_canonical(CANONICAL_END_5LEVEL, 1, "x"); }));
}

uint64_t addr_of(const std::string& s) { return (uint64_t)(uintptr_t)s.c_str(); }

TEST_F(CanonicalEnd, CommandLineOutsideTheLowerHalfCountsAsNone)
{
    for (uint64_t cmdline : {CANONICAL_END_4LEVEL, uint64_t{0xffff800000000000ull}, uint64_t{~0ull - 15}}) {
        char buf[8];
        std::memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(cmdline_scan_value(cmdline, "console", buf, sizeof(buf)), -1) << std::hex << cmdline;
        EXPECT_EQ(buf[0], 'Z');  // untouched, as without a command line
        EXPECT_EQ(cmdline_scan_flag(cmdline, "nokaslr"), -1) << std::hex << cmdline;
    }
}

TEST_F(CanonicalEnd, ScannersStopAtTheEndOfTheLowerHalf)
{
    // The end of the lower half moved into a host string: the scan must not
    // look at the bytes from there on.
    const std::string line = "quiet console=abcdef nokaslr";
    struct row {
        size_t end;          // offset of the end of the lower half
        int value_len;       // console=
        const char* value;
        int flag;            // nokaslr
    };
    const row rows[] = {
        {line.size() + 1, 6, "abcdef", 22},
        {line.size(), 6, "abcdef", 0},    // the NUL that ends the word lies beyond
        {16, 2, "ab", 0},
        {14, 0, "", 0},
        {5, -1, "", 0},
        {0, -1, "", -1},                  // the start itself: no command line
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.end);
        canonical_end = addr_of(line) + r.end;
        char buf[16];
        std::memset(buf, 0, sizeof(buf));
        EXPECT_EQ(cmdline_scan_value(addr_of(line), "console", buf, sizeof(buf)), r.value_len);
        EXPECT_STREQ(buf, r.value);
        EXPECT_EQ(cmdline_scan_flag(addr_of(line), "nokaslr"), r.flag);
    }
}

}  // namespace
