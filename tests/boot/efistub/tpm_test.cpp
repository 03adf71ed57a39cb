// TPM measurement and the event-log hand-over: the exact tagged events, the
// log sizes in both formats, the final-events count, and firmware answers
// that must not drive a copy out of bounds.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/tables.h"
#include "boot/efistub/tpm.h"
#include "standins/fakefw/media.h"
#include "tests/boot/efistub/fixture.h"
#include "tests/boot/efistub/tcg_log_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;
using tcg::put16;
using tcg::put32;

constexpr uint16_t SHA1 = 4, SHA256 = 0xb, SHA384 = 0xc;

// The first entry of a crypto-agile log, naming the digests of `algs`.
bytes header_entry(const tcg::alg_list& algs, uint32_t claimed_algs = 0)
{
    return tcg::pcr_event(0, EV_NO_ACTION, 0,
                          tcg::algorithms_event(algs, claimed_algs ? claimed_algs : (uint32_t)algs.size()));
}

// A crypto-agile entry with one digest of `alg` (`digest` bytes long).
bytes agile_entry(uint32_t type, uint16_t alg, uint16_t digest, uint32_t event_size)
{
    return tcg::agile_event(9, type, {{alg, digest, 0xd1}}, event_size, 0xe5);
}

// Bytes of a crypto-agile entry with one SHA-256 digest ahead of its event.
constexpr uint32_t SHA256_ENTRY_HEAD = 12 + 2 + 32 + 4;

// Such an entry that claims an event of `event_size` bytes without holding
// it: only its size is read.
bytes agile_entry_claiming(uint32_t event_size)
{
    bytes e = agile_entry(6, SHA256, 32, 0);
    memcpy(e.data() + SHA256_ENTRY_HEAD - 4, &event_size, 4);
    return e;
}

bytes tcg12_entry(uint32_t event_size)
{
    return tcg::pcr_event(9, 13, 0xd2, bytes(event_size, 0xe6));
}

bytes concat(const std::vector<bytes>& parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class tpm : public stub_test {
protected:
    kavro_efi_tpm_eventlog* save()
    {
        run([] { save_tpm_event_log(); });
        auto* t = (kavro_efi_tpm_eventlog*)(uintptr_t)fw().table(TPM_EVENT_LOG_TABLE_GUID);
        if (t)
            fw().hand_over((uint64_t)(uintptr_t)t);
        return t;
    }
    void final_events(const std::vector<bytes>& entries, uint64_t nr)
    {
        bytes t = tcg::final_events_table(nr, concat(entries));
        uint64_t addr = fw().alloc_firmware(t.size() + 64);
        fw().put_bytes(addr, t.data(), t.size());
        fw().install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, addr);
    }
};
STUB_TEST_LAYOUTS(tpm);

// ---- measurement -----------------------------------------------------------------

TEST_P(tpm, tagged_events_are_built_exactly)
{
    struct event_case {
        uint32_t index;
        uint32_t id;
        std::string text;
    };
    const event_case cases[] = {
        {TPM_EVENT_INITRD, 0x8f3b22ec, "Kavro initrd"},
        {TPM_EVENT_LOAD_OPTIONS, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"},
    };
    for (const event_case& c : cases) {
        restart();
        uint64_t tcg2 = fakefw::add_tcg2(fw());
        uint64_t data = fw().alloc_firmware(0x100000);
        efi_status_t status = 0;
        run([&] { status = tpm_log_tagged_event(data, 0x100000, c.index); });
        EXPECT_EQ(status, EFI_SUCCESS);
        bytes want;
        uint32_t length = (uint32_t)c.text.size() + 1;
        put32(want, 26 + length);
        put32(want, 14);
        put16(want, 1);
        put32(want, 9);
        put32(want, 6);
        put32(want, c.id);
        put32(want, length);
        want.insert(want.end(), c.text.begin(), c.text.end());
        want.push_back(0);
        const auto& m = fakefw::tcg2_of(fw(), tcg2)->measurements;
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].event, want) << c.text;
        EXPECT_EQ(m[0].event.size(), c.index == TPM_EVENT_INITRD ? 39u : 52u);
        EXPECT_EQ(m[0].flags, 0u);
        EXPECT_EQ(m[0].data, data);
        EXPECT_EQ(m[0].length, 0x100000u);
        EXPECT_EQ(fw().console_text(), "");
    }
}

TEST_P(tpm, measurement_failures)
{
    // No protocol: quiet.
    efi_status_t status = 0;
    run([&] { status = tpm_log_tagged_event(0x1000, 16, TPM_EVENT_INITRD); });
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw().console_text(), "");

    // The firmware refuses, or the event cannot be allocated: a warning.
    restart();
    fakefw::tcg2_behaviour refusing;
    refusing.hash_status = EFI_DEVICE_ERROR;
    fakefw::add_tcg2(fw(), refusing);
    uint64_t data = fw().alloc_firmware(16);
    run([&] { status = tpm_log_tagged_event(data, 16, TPM_EVENT_LOAD_OPTIONS); });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw().console_text(),
              "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");

    restart();
    uint64_t tcg2 = fakefw::add_tcg2(fw());
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    run([&] { status = tpm_log_tagged_event(0x1000, 16, TPM_EVENT_INITRD); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fakefw::tcg2_of(fw(), tcg2)->measurements.empty());
    EXPECT_EQ(fw().console_text(),
              "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n");
}

// ---- event-log hand-over ---------------------------------------------------------

TEST_P(tpm, crypto_agile_log_with_final_events)
{
    bytes header = header_entry({{SHA1, 20}, {SHA256, 32}});
    auto two = [](uint32_t type, uint32_t event_size) {
        return tcg::agile_event(9, type, {{SHA1, 20, 1}, {SHA256, 32, 2}}, event_size, 3);
    };
    bytes first = two(13, 10), last = two(6, 39);
    fakefw::tcg2_behaviour b;
    b.tcg_2.status = EFI_SUCCESS;
    b.tcg_2.bytes = concat({header, first, last});
    b.tcg_2.last_offset = header.size() + first.size();
    uint64_t tcg2 = fakefw::add_tcg2(fw(), b);
    final_events({two(6, 0), two(6, 10)}, 2);

    kavro_efi_tpm_eventlog* t = save();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->version, 2);
    EXPECT_EQ(t->size, b.tcg_2.bytes.size());
    EXPECT_EQ(bytes(t->log, t->log + t->size), b.tcg_2.bytes);
    EXPECT_EQ(t->final_events_preboot_size, (12u + 22 + 34 + 4) * 2 + 10);
    EXPECT_EQ(fakefw::tcg2_of(fw(), tcg2)->formats_asked, (std::vector<uint32_t>{2}));
    EXPECT_EQ(fw().console_text(), "");
}

TEST_P(tpm, final_events_count)
{
    struct final_case {
        const char* name;
        std::vector<bytes> entries;
        uint64_t nr;
        uint32_t want;
    };
    const final_case cases[] = {
        {"50, 60 and 70 bytes",
         {agile_entry(6, SHA256, 32, 0), agile_entry(6, SHA256, 32, 10),
          agile_entry(6, SHA256, 32, 20)}, 3, 180},
        {"an unlisted algorithm in the second",
         {agile_entry(6, SHA256, 32, 0), agile_entry(6, SHA384, 48, 10),
          agile_entry(6, SHA256, 32, 20)}, 3, 50},
        {"a count far beyond the entries stops at the empty one",
         {agile_entry(6, SHA256, 32, 0), bytes(64, 0)}, 0x7fffffff, 50},
        {"a count that is negative as 32 bits adds nothing",
         {agile_entry(6, SHA256, 32, 0)}, 0x80000000, 0},
    };
    for (const final_case& c : cases) {
        restart();
        bytes header = header_entry({{SHA256, 32}});
        fakefw::tcg2_behaviour b;
        b.tcg_2.status = EFI_SUCCESS;
        b.tcg_2.bytes = header;
        fakefw::add_tcg2(fw(), b);
        final_events(c.entries, c.nr);
        kavro_efi_tpm_eventlog* t = save();
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->final_events_preboot_size, c.want) << c.name;
        EXPECT_EQ(t->size, 0u) << c.name; // last entry address 0
    }
}

TEST_P(tpm, log_sizes)
{
    bytes header = header_entry({{SHA256, 32}});
    bytes good = agile_entry(6, SHA256, 32, 7);
    bytes unlisted = agile_entry(6, SHA384, 48, 7);
    struct log_case {
        const char* name;
        bool agile; // else the 1.2 format alone
        bytes log;
        std::optional<uint64_t> last_offset;
        bool table;
        uint32_t size;
    };
    bytes old = concat({tcg12_entry(5), tcg12_entry(9)});
    const log_case cases[] = {
        {"1.2 only: through the last entry's event", false, old, tcg12_entry(5).size(), true,
         (uint32_t)old.size()},
        {"last entry address 0: an empty table", true, concat({header, good}), {}, true, 0},
        {"last entry with an unlisted algorithm ends the copy where it begins", true,
         concat({header, good, unlisted}), header.size() + good.size(), true,
         (uint32_t)(header.size() + good.size())},
        {"whole crypto-agile log", true, concat({header, good}), header.size(), true,
         (uint32_t)(header.size() + good.size())},
    };
    for (const log_case& c : cases) {
        restart();
        fakefw::tcg2_behaviour b;
        fakefw::tcg2_log& log = c.agile ? b.tcg_2 : b.tcg_1_2;
        log.status = EFI_SUCCESS;
        log.bytes = c.log;
        log.last_offset = c.last_offset;
        uint64_t tcg2 = fakefw::add_tcg2(fw(), b);
        // Final events count only for the crypto-agile format.
        final_events({agile_entry(6, SHA256, 32, 0)}, 1);
        kavro_efi_tpm_eventlog* t = save();
        ASSERT_EQ(t != nullptr, c.table) << c.name;
        EXPECT_EQ(t->size, c.size) << c.name;
        EXPECT_EQ(t->version, c.agile ? 2 : 1) << c.name;
        EXPECT_EQ(bytes(t->log, t->log + t->size), bytes(c.log.begin(), c.log.begin() + c.size))
            << c.name;
        EXPECT_EQ(t->final_events_preboot_size, c.agile && c.log.size() > header.size() ? 50u : 0u)
            << c.name;
        std::vector<uint32_t> asked = {2};
        if (!c.agile)
            asked.push_back(1);
        EXPECT_EQ(fakefw::tcg2_of(fw(), tcg2)->formats_asked, asked) << c.name;
    }
}

TEST_P(tpm, no_table_when_nothing_usable)
{
    // No protocol, no format answering, a last entry before the log, and a
    // block that cannot be allocated or installed.
    EXPECT_FALSE(save());

    restart();
    fakefw::add_tcg2(fw());
    EXPECT_FALSE(save());

    restart();
    fakefw::tcg2_behaviour before;
    before.tcg_2.status = EFI_SUCCESS;
    before.tcg_2.bytes = header_entry({{SHA256, 32}});
    before.tcg_2.last_raw = 0x1000;
    fakefw::add_tcg2(fw(), before);
    EXPECT_FALSE(save());
    EXPECT_EQ(fw().console_text(), "");

    restart();
    fakefw::tcg2_behaviour ok;
    ok.tcg_1_2.status = EFI_SUCCESS;
    ok.tcg_1_2.bytes = tcg12_entry(4);
    ok.tcg_1_2.last_offset = 0;
    fakefw::add_tcg2(fw(), ok);
    fw().fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(save());
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

    restart();
    fakefw::add_tcg2(fw(), ok);
    fw().fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(save()); // the block is freed (the fake's check)
    EXPECT_EQ(fw().console_text(), "");
}

// The table's u32 `size` states the log and its block is 12 + `size` bytes:
// a log larger than that is no usable log (no table, no message, no block
// asked for); one of exactly that size is asked for (and refused here, as
// too large for the fake). The last entry claims the event; its bytes are
// never read.
TEST_P(tpm, a_log_the_table_cannot_state_is_left_out)
{
    // A crypto-agile last entry comes after the log's first.
    const bytes header = header_entry({{SHA256, 32}});
    const struct {
        const char* name;
        bool agile;           // else the only entry, at offset 0, of a 1.2 log
        uint32_t event_size;  // of the last entry
        bool asked;
    } cases[] = {
        {"one byte past what the table states", false, 0xffffffffu - 12 - 32 + 1, false},
        {"the largest event", false, 0xffffffffu, false},
        {"exactly what the table states", false, 0xffffffffu - 12 - 32, true},
        // An entry of the most bytes a u32 size holds is still whole, so the
        // log runs past what the table states: no table, rather than a log
        // cut where that entry begins.
        {"a crypto-agile entry of 2^32 - 1 bytes", true, 0xffffffffu - SHA256_ENTRY_HEAD, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fakefw::tcg2_behaviour b;
        if (c.agile) {
            const bytes last = agile_entry_claiming(c.event_size);
            b.tcg_2.status = EFI_SUCCESS;
            b.tcg_2.bytes = concat({header, last});
            b.tcg_2.last_offset = header.size();
        } else {
            b.tcg_1_2.status = EFI_SUCCESS;
            b.tcg_1_2.bytes = tcg12_entry(4);
            memcpy(b.tcg_1_2.bytes.data() + offsetof(tcg_pcr_event, event_size), &c.event_size, 4);
            b.tcg_1_2.last_offset = 0;
        }
        fakefw::add_tcg2(fw(), b);
        EXPECT_FALSE(save());
        EXPECT_EQ(fw().count("AllocatePool"), c.asked ? 1u : 0u);
        EXPECT_EQ(fw().console_text(),
                  c.asked ? "EFI stub: ERROR: Unable to allocate memory for event log\r\n" : "");
    }
}

TEST_P(tpm, event_size_rejects_what_it_cannot_parse)
{
    bytes entry = agile_entry(6, SHA256, 32, 7);
    struct size_case {
        const char* name;
        bytes first;
        bytes entry;
        uint32_t want;
    };
    bytes bad_signature = header_entry({{SHA256, 32}});
    bad_signature[32] = 'X';
    bytes bad_pcr = header_entry({{SHA256, 32}});
    bad_pcr[0] = 1;
    bytes empty_entry(64, 0);
    bytes two_digests = agile_entry(6, SHA256, 32, 7);
    two_digests[8] = 2;
    const size_case cases[] = {
        {"valid", header_entry({{SHA256, 32}}), entry, 12 + 34 + 4 + 7},
        {"signature differs", bad_signature, entry, 0},
        {"first entry not on PCR 0", bad_pcr, entry, 0},
        {"count differs from the algorithm count", header_entry({{SHA256, 32}}), two_digests, 0},
        {"count below the algorithm count", header_entry({{SHA1, 20}, {SHA256, 32}}), entry, 0},
        {"algorithm rows beyond the event", header_entry({{SHA256, 32}}, 1000), entry, 0},
        {"type and size 0", header_entry({{SHA256, 32}}), agile_entry(0, SHA256, 32, 0), 0},
        // Entries whose event makes them 2^32 - 1 and 2^32 + 1 bytes long.
        {"2^32 - 1 bytes, the most a size holds", header_entry({{SHA256, 32}}),
         agile_entry_claiming(0xffffffffu - SHA256_ENTRY_HEAD), 0xffffffffu},
        {"2^32 + 1 bytes", header_entry({{SHA256, 32}}), agile_entry_claiming(0xffffffffu - SHA256_ENTRY_HEAD + 2), 0},
    };
    for (const size_case& c : cases) {
        bytes entry_copy = c.entry;
        entry_copy.resize(entry_copy.size() + 64);
        EXPECT_EQ(tcg2_event_size(entry_copy.data(), c.first.data()), c.want) << c.name;
    }
}

} // namespace
