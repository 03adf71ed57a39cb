// Diagnostics (framing, the fatal stop and its formatted form) on a fake
// serial console, and the pre-boot heap's edge cases.
#include <gtest/gtest.h>

#include <string>

#include "boot/extract/console.h"
#include "boot/extract/diag.h"
#include "boot/extract/heap.h"
#include "standins/boot_platform/fake_platform.h"
#include "tests/boot/extract/support/console_fixture.h"

namespace {

// The first half sends warnings and fatal messages to a fake UART and checks the framing, the halt
// and the text handed to the halt. The second half checks a heap that hands out rising addresses,
// counts live blocks, and goes back to its start when a free brings the count to zero. Both halves
// work on global records, which their fixtures save before each test and put back after it.
class Diagnostics : public FakeSerialConsoleTest {};

TEST_F(Diagnostics, WarnIsFramedAndReturns)
{
    // The message stands between two line feeds on each side, and the serial side sends each one
    // as CR LF.
    boot_warn("hello");
    EXPECT_EQ(serial(), "\r\n\r\nhello\r\n\r\n");
}

TEST_F(Diagnostics, FatalPrintsAndHalts)
{
    // The halt count runs on across tests in the same process, so only the difference can be
    // checked.
    int before = fake_platform::halt_count();
    bool halted = fake_platform::expect_halt([] { boot_fatal("broken payload"); });
    EXPECT_TRUE(halted);
    EXPECT_EQ(fake_platform::halt_count(), before + 1);
    EXPECT_EQ(fake_platform::halt_message(), "broken payload");
    EXPECT_EQ(serial(), "\r\n\r\nbroken payload\r\n\r\n -- System halted");
}

TEST_F(Diagnostics, FatalBeforeTheConsoleIsSetUpIsSilent)
{
    // Undoes the port chosen by the fixture. The message then has nowhere to go, but the halt must
    // still happen.
    early_console.serial_base = 0;
    EXPECT_TRUE(fake_platform::expect_halt([] { boot_fatal("nobody sees this"); }));
    EXPECT_TRUE(fake_platform::port_trace().empty());
}

TEST_F(Diagnostics, FatalFmtDropsOneTrailingLineFeed)
{
    struct row {
        const char* text;
        const char* shown;
    };
    // Only one line feed is removed, so "two\n\n" keeps its first. Text that is empty, or becomes
    // empty, must work too.
    const row rows[] = {
        {"accept failed\n", "accept failed"},
        {"two\n\n", "two\n"},
        {"none", "none"},
        {"\n", ""},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Gives each row a UART with empty output, since serial() returns everything sent since
        // the UART was added.
        fake_platform::uart_add(0x3f8);
        EXPECT_TRUE(fake_platform::expect_halt([&] { boot_fatal_fmt("%s", r.text); }));
        EXPECT_EQ(fake_platform::halt_message(), r.shown);
        // The halt message keeps an inner line feed as it is, while the serial output shows it as
        // CR LF.
        std::string crlf;
        for (const char* p = r.shown; *p; p++)
            crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
        EXPECT_EQ(serial(), "\r\n\r\n" + crlf + "\r\n\r\n -- System halted");
    }
}

TEST_F(Diagnostics, FatalFmtFormatsAndCutsAt1023)
{
    EXPECT_TRUE(fake_platform::expect_halt(
        [] { boot_fatal_fmt("Cannot accept memory: [0x%llx-0x%llx)", 0x1000ull, 0x200000ull); }));
    EXPECT_EQ(fake_platform::halt_message(), "Cannot accept memory: [0x1000-0x200000)");

    // The cut comes long before the final line feed, so the stored text ends in 'x' and must lose
    // nothing more. The trimming has to look at the stored text, not at the full length of 1501.
    std::string long_text(1500, 'x');
    long_text += "\n";
    EXPECT_TRUE(fake_platform::expect_halt([&] { boot_fatal_fmt("%s", long_text.c_str()); }));
    EXPECT_EQ(fake_platform::halt_message(), std::string(1023, 'x'));
}

// ---------------------------------------------------------------------------
// Heap
// ---------------------------------------------------------------------------

class Heap : public ::testing::Test {
protected:
    // Starts each test with an all-zero record, the state of a heap that was never installed.
    void SetUp() override
    {
        saved = boot_heap;
        boot_heap = {};
    }
    void TearDown() override { boot_heap = saved; }
    // A heap at an arbitrary aligned address: nothing is dereferenced.
    static constexpr uint64_t base = 0x2000000;
    boot_heap_record saved;
};

TEST_F(Heap, NeverInstalledGivesNothing)
{
    EXPECT_EQ(boot_heap_alloc(0), nullptr);
    EXPECT_EQ(boot_heap_alloc(16), nullptr);
    EXPECT_EQ(boot_heap.live_count, 0);
    EXPECT_EQ(boot_heap.next, 0u);
}

TEST_F(Heap, ZeroBytesReturnsTheAlignedPositionAndCounts)
{
    boot_heap_install(base, BOOT_HEAP_SIZE);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(3), base);
    // The 3-byte block ends at base + 3, and rounding up to 8 gives base + 8. A zero-byte block
    // counts as live, so it needs a free of its own.
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(0), base + 8);
    EXPECT_EQ(boot_heap.live_count, 2);
}

TEST_F(Heap, PlacementAndRewind)
{
    boot_heap_install(base, BOOT_HEAP_SIZE);
    void* a = boot_heap_alloc(10);
    // The first block ends at base + 10, so this one starts at base + 16 and ends at base + 36.
    // The next request therefore lands at base + 40.
    void* b = boot_heap_alloc(20);
    EXPECT_EQ((uint64_t)(uintptr_t)a, base);
    EXPECT_EQ((uint64_t)(uintptr_t)b, base + 16);
    boot_heap_free(a);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(1), base + 40) << "not rewound while one block lives";
    // The pointer is not what matters: freeing null lowers the count like any other free. The
    // count goes 2, 1, 2, 1, 0, and only the last step rewinds.
    boot_heap_free(nullptr);
    boot_heap_free(b);
    EXPECT_EQ(boot_heap.live_count, 0);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(8), base);
}

TEST_F(Heap, EndBoundary)
{
    boot_heap_install(base, BOOT_HEAP_SIZE);
    // A block must end below `end`, so the largest request a fresh heap can serve is
    // BOOT_HEAP_SIZE - 1.
    EXPECT_EQ(boot_heap_alloc(BOOT_HEAP_SIZE), nullptr) << "ending exactly at end fails";
    EXPECT_EQ(boot_heap_alloc(1), nullptr) << "after a failure every request fails";
    EXPECT_EQ(boot_heap.live_count, 0);

    boot_heap_install(base, BOOT_HEAP_SIZE);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(BOOT_HEAP_SIZE - 1), base);
    // Even zero bytes fail here, because the aligned position is no longer below `end`. The failed
    // request is not counted, so the single free that follows brings the count to 0 and rewinds.
    EXPECT_EQ(boot_heap_alloc(0), nullptr);
    boot_heap_free(nullptr);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(64), base) << "the rewind clears the failure";
}

TEST_F(Heap, FailedRequestStillMovesNext)
{
    boot_heap_install(base, 0x100);
    EXPECT_NE(boot_heap_alloc(0x80), nullptr);
    // The second block would end at base + 0x100, exactly at `end`, so it is refused. `next` has
    // moved there all the same, which is why one byte fails afterwards too.
    EXPECT_EQ(boot_heap_alloc(0x80), nullptr);
    EXPECT_EQ(boot_heap.next, base + 0x100);
    EXPECT_EQ(boot_heap_alloc(1), nullptr);
    boot_heap_free(nullptr);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(1), base);
}

TEST_F(Heap, NegativeSize)
{
    boot_heap_install(base, BOOT_HEAP_SIZE);
    EXPECT_EQ(boot_heap_alloc(-1), nullptr);
    EXPECT_EQ(boot_heap.live_count, 0);
    // `next` is still 0: installing does not set it to the start address, and a refused negative
    // size does not either.
    EXPECT_EQ(boot_heap.next, 0u);
}

TEST_F(Heap, ExtraFreeStopsTheRewind)
{
    boot_heap_install(base, BOOT_HEAP_SIZE);
    void* a = boot_heap_alloc(8);
    boot_heap_free(a);
    // The first free brings the count to 0 and rewinds; this one takes it to -1.
    boot_heap_free(a);
    EXPECT_EQ(boot_heap.live_count, -1);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(8), base);
    // The count is 0 before this request, yet the block follows the previous one. Rewinding
    // belongs to the free that reaches zero, not to the allocation.
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(8), base + 8);
    boot_heap_free(nullptr); // live 0: rewinds once more
    EXPECT_EQ(boot_heap.live_count, 0);
    EXPECT_EQ(boot_heap.next, base);
    boot_heap_free(nullptr);
    EXPECT_EQ(boot_heap.live_count, -1);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(8), base);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(8), base + 8) << "negative count: no rewind";
}

TEST_F(Heap, UnboundedEnd)
{
    boot_heap.start = base;
    // An end of 0 means no upper limit. The largest int is accepted, and the next block starts at
    // base + 0x80000000, so positions must be computed in 64 bits.
    boot_heap.end = 0;
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(0x7fffffff), base);
    EXPECT_EQ((uint64_t)(uintptr_t)boot_heap_alloc(1), (base + 0x7fffffff + 7) & ~7ull);
}

TEST_F(Heap, DefaultAreaIsInstalledOnce)
{
    boot_heap_install_default();
    EXPECT_EQ(boot_heap.start, (uint64_t)(uintptr_t)boot_heap_area);
    EXPECT_EQ(boot_heap.end, boot_heap.start + BOOT_HEAP_SIZE);
    uint8_t* p = (uint8_t*)boot_heap_alloc(100);
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[99] = 2; // a real, writable block
    boot_heap_install_default(); // already installed: nothing changes
    // The block handed out above is still counted, so the second call did not reset the record.
    EXPECT_EQ(boot_heap.live_count, 1);
}

} // namespace
