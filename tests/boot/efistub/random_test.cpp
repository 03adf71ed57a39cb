// The random seed: which sources make the table and in what order, the
// variable deleted once read, the earlier seed merged, wiped and freed, every
// secret wiped before its memory goes back, and the warnings.
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/random.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tables.h"
#include "tests/boot/efistub/fixture.h"

namespace {

using fakefw::rng_behaviour;
using fakefw::rng_request;

class random_seed : public stub_test {};
STUB_TEST_LAYOUTS(random_seed);

const char alloc_warning[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char no_seed_warning[] =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char retaining_warning[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Setting bit 0 keeps each byte nonzero, even after the counter wraps, so wiped memory can't be
// mistaken for seed data. A start of 0x40 gives 0x41, 0x41, 0x43, 0x43 and so on.
std::vector<uint8_t> pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(start + i) | 1;
    return v;
}

enum source { RNG, VARIABLE, PREVIOUS };

// One firmware setup and its expected outcome. A zero in a failure field means that the service
// works, and an empty optional means that the RNG protocol or the earlier table is absent.
struct seed_case {
    const char* name;
    std::optional<rng_behaviour> rng;
    size_t variable_size;  // 0: no "RandomSeed"
    uint64_t read_failure; // the variable's second GetVariable (the read)
    uint64_t delete_failure;
    std::optional<size_t> previous_size; // an earlier table
    uint64_t alloc_failure;
    uint64_t install_failure;
    // Expected.
    efi_status_t status;
    // Listed in the order the parts must have in the new table, since the expected bytes are
    // joined in this order.
    std::vector<source> table; // empty: no new table
    std::vector<rng_request::kind_t> requests;
    std::string messages;
};

// The first status answers a request for the raw algorithm, the second one for the default
// algorithm.
const rng_behaviour good = {};
const rng_behaviour raw_unsupported = {EFI_UNSUPPORTED, EFI_SUCCESS};
const rng_behaviour raw_broken = {EFI_DEVICE_ERROR, EFI_SUCCESS};

// The rows pin these rules: an earlier seed is merged up to and including 512 bytes; only
// EFI_UNSUPPORTED from the raw algorithm leads to a second request; an earlier seed alone is no
// reason to build a table; and a failed allocation ends the work before the RNG is asked for
// anything.
const seed_case cases[] = {
    {"RNG only", good, 0, 0, 0, {}, 0, 0, EFI_SUCCESS, {RNG}, {rng_request::RAW}, ""},
    {"variable and earlier seed", {}, 16, 0, 0, 40, 0, 0, EFI_SUCCESS, {VARIABLE, PREVIOUS}, {}, ""},
    {"all three", good, 16, 0, 0, 40, 0, 0, EFI_SUCCESS, {RNG, VARIABLE, PREVIOUS},
     {rng_request::RAW}, ""},
    {"variable not deletable", good, 16, 0, EFI_DEVICE_ERROR, {}, 0, 0, EFI_SUCCESS, {RNG},
     {rng_request::RAW}, ""},
    {"variable unreadable", good, 16, EFI_DEVICE_ERROR, 0, {}, 0, 0, EFI_SUCCESS, {RNG},
     {rng_request::RAW}, ""},
    {"earlier seed too large", good, 0, 0, 0, 600, 0, 0, EFI_SUCCESS, {RNG}, {rng_request::RAW}, ""},
    {"earlier seed of 512", good, 0, 0, 0, 512, 0, 0, EFI_SUCCESS, {RNG, PREVIOUS},
     {rng_request::RAW}, ""},
    {"raw unsupported, default works", raw_unsupported, 0, 0, 0, {}, 0, 0, EFI_SUCCESS, {RNG},
     {rng_request::RAW, rng_request::DEFAULT}, ""},
    {"raw failing otherwise: no second try", raw_broken, 0, 0, 0, {}, 0, 0, EFI_DEVICE_ERROR, {},
     {rng_request::RAW}, no_seed_warning},
    {"no bytes at all, earlier seed kept", raw_broken, 0, 0, 0, 40, 0, 0, EFI_DEVICE_ERROR, {},
     {rng_request::RAW}, std::string(no_seed_warning) + retaining_warning},
    {"no bytes, earlier seed too large to merge kept", raw_broken, 0, 0, 0, 600, 0, 0,
     EFI_DEVICE_ERROR, {}, {rng_request::RAW}, std::string(no_seed_warning) + retaining_warning},
    {"nothing to take", {}, 0, 0, 0, {}, 0, 0, EFI_NOT_FOUND, {}, {}, ""},
    {"an earlier seed alone", {}, 0, 0, 0, 40, 0, 0, EFI_NOT_FOUND, {}, {}, ""},
    {"allocation fails", good, 16, 0, 0, 40, EFI_OUT_OF_RESOURCES, 0, EFI_OUT_OF_RESOURCES, {}, {},
     std::string(alloc_warning) + retaining_warning},
    {"installation fails", good, 16, 0, 0, 40, 0, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {},
     {rng_request::RAW}, std::string(no_seed_warning) + retaining_warning},
};

TEST_P(random_seed, sources_merge_wipe_and_delete)
{
    const std::vector<uint8_t> variable_bytes = pattern(16, 0x40);
    for (const seed_case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The firmware as the case describes it.
        if (c.rng)
            fw().add_rng(*c.rng);
        // Takes a prefix of the 16 pattern bytes, so variable_size in a case must not exceed 16.
        std::vector<uint8_t> var = std::vector<uint8_t>(variable_bytes.begin(),
                                                        variable_bytes.begin() + c.variable_size);
        fw().fail_set_variable(u"RandomSeed", KAVRO_EFI_RANDOM_SEED_TABLE_GUID, c.delete_failure);
        if (c.variable_size)
            fw().set_variable(u"RandomSeed", KAVRO_EFI_RANDOM_SEED_TABLE_GUID,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS,
                              var);
        // Failing the second call lets the first one succeed, so the routine learns that the
        // variable exists and makes room for it before the read goes wrong.
        if (c.read_failure)
            fw().fail("GetVariable", c.read_failure, 2);
        uint64_t previous = 0;
        std::vector<uint8_t> previous_bytes;
        if (c.previous_size) {
            previous_bytes = pattern(*c.previous_size, 0x90);
            // The earlier table is a 4-byte length followed by the seed, so a seed of 40 bytes
            // takes 44. If there is none, previous stays 0, which is also what the table lookup
            // below is compared with.
            previous = fw().alloc_firmware(4 + previous_bytes.size(), EfiACPIReclaimMemory);
            uint32_t size = (uint32_t)previous_bytes.size();
            fw().put_bytes(previous, &size, 4);
            fw().put_bytes(previous + 4, previous_bytes.data(), previous_bytes.size());
            fw().install_table(KAVRO_EFI_RANDOM_SEED_TABLE_GUID, previous);
        }
        if (c.alloc_failure)
            fw().fail("AllocatePool", c.alloc_failure);
        if (c.install_failure)
            fw().fail("InstallConfigurationTable", c.install_failure);

        // No case expects this value, so a routine that never ran can't pass.
        efi_status_t status = ~0ull;
        run([&] { status = install_seed_table(); });

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fw().console_text(), c.messages);
        std::vector<rng_request::kind_t> requests;
        for (size_t i = 0; i < fw().rng_requests().size(); i++) {
            requests.push_back(fw().rng_requests()[i].algorithm);
            // Each request asks for 32 bytes, including the second try with the default algorithm.
            EXPECT_EQ(fw().rng_requests()[i].length, 32u);
        }
        EXPECT_EQ(requests, c.requests);

        // The table in force and its bytes.
        uint64_t table = fw().table(KAVRO_EFI_RANDOM_SEED_TABLE_GUID);
        std::vector<uint8_t> expected;
        // Joins the parts that should have been used. With all three sources that is 32 + 16 + 40
        // = 88 bytes.
        for (source s : c.table) {
            const std::vector<uint8_t>& part =
                s == RNG ? fw().rng_output() : s == VARIABLE ? var : previous_bytes;
            expected.insert(expected.end(), part.begin(), part.end());
        }
        if (c.table.empty()) {
            // The address in force must be unchanged: the earlier table if there was one,
            // otherwise 0.
            EXPECT_EQ(table, previous) << "no new table";
        } else {
            ASSERT_NE(table, 0u);
            EXPECT_NE(table, previous);
            // The length word counts the seed bytes only, without its own 4 bytes.
            uint32_t size = 0;
            memcpy(&size, fw().bytes(table, 4).data(), 4);
            EXPECT_EQ(size, expected.size());
            EXPECT_EQ(fw().bytes(table + 4, size), expected);
            // Its pool memory survives into the running system.
            for (const auto& a : fw().allocations()) {
                if (a.addr == table) {
                    EXPECT_EQ(a.type, (uint32_t)EfiACPIReclaimMemory);
                    // The block is sized from what was found, not from what was finally used. All
                    // three sources need 4 + 32 + 16 + 40 = 92 bytes; an unreadable 16-byte
                    // variable still leaves a block of 52 whose length word says 32. An earlier
                    // seed above 512 bytes adds nothing.
                    EXPECT_EQ(a.size, 4 + 32 * (c.rng ? 1 : 0) + c.variable_size +
                                          (c.previous_size && *c.previous_size <= 512
                                               ? *c.previous_size : 0));
                }
            }
            // Variable bytes that could not be used were zeroed in place.
            if (c.variable_size && (c.read_failure || c.delete_failure)) {
                // The unused slot lies just past the counted bytes. This offset holds because the
                // cases with a read or delete failure have no earlier seed, which would otherwise
                // follow the RNG bytes here.
                EXPECT_EQ(fw().bytes(table + 4 + size, c.variable_size),
                          std::vector<uint8_t>(c.variable_size, 0));
            }
        }

        // The variable is gone once its bytes were read (even when the table
        // then could not be installed); it stays when they could not be.
        if (c.variable_size) {
            // An installation failure is left out on purpose, because the variable has been used
            // up by then. An allocation failure is included because the variable is not consumed
            // in that case.
            bool gone = !c.alloc_failure && !c.read_failure && !c.delete_failure;
            EXPECT_EQ(fw().variable_of(u"RandomSeed", KAVRO_EFI_RANDOM_SEED_TABLE_GUID).has_value(),
                      !gone);
        }

        // What went back to the firmware was wiped first.
        bool merged = std::find(c.table.begin(), c.table.end(), PREVIOUS) != c.table.end();
        bool previous_freed = false;
        for (const fakefw::freed_pool& f : fw().freed()) {
            if (f.addr == previous) {
                previous_freed = true;
                // The comparison starts after the length word, so only the seed bytes of the
                // earlier table have to be zero.
                EXPECT_EQ(std::vector<uint8_t>(f.bytes.begin() + 4, f.bytes.end()),
                          std::vector<uint8_t>(previous_bytes.size(), 0));
            } else {
                // Any other freed block must be a seed buffer given up after a failure, recognised
                // by its memory type, and it must be zero throughout, length word included.
                EXPECT_EQ(f.type, (uint32_t)EfiACPIReclaimMemory);
                EXPECT_EQ(f.bytes, std::vector<uint8_t>(f.bytes.size(), 0)) << "a secret freed unwiped";
            }
        }
        EXPECT_EQ(previous_freed, merged);
        // An earlier seed that was not merged must still be intact. This covers the failed
        // installation, where it remains the only seed that the system will get.
        if (previous && !merged) {
            EXPECT_EQ(fw().bytes(previous + 4, previous_bytes.size()), previous_bytes);
        }

        // Nothing allocated when there was nothing to take.
        if (c.status == EFI_NOT_FOUND) {
            // EFI_NOT_FOUND therefore has to be decided before any pool is requested.
            EXPECT_EQ(fw().count("AllocatePool"), 0u);
        }
    }
}

// The same firmware prints the no-seed warning at the normal level; here only the output may
// change, not the status.
TEST_P(random_seed, quiet_silences_the_warnings)
{
    stub_log_level = STUB_LOG_LEVEL_QUIET;
    fw().add_rng(raw_broken);
    efi_status_t status = ~0ull;
    run([&] { status = install_seed_table(); });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_TRUE(fw().console().empty());
}

TEST_P(random_seed, rng_bytes_come_from_the_default_algorithm)
{
    uint8_t got[8] = {};
    efi_status_t status = ~0ull;
    run([&] {
        uint8_t bytes[8] = {};
        status = get_rng_bytes(sizeof(bytes), bytes);
        memcpy(got, bytes, sizeof(bytes));
    });
    EXPECT_EQ(status, EFI_NOT_FOUND) << "no RNG protocol";

    // Raw requests fail on this firmware, so success is possible only through the default
    // algorithm.
    fw().add_rng(raw_broken);
    run([&] {
        uint8_t bytes[8] = {};
        status = get_rng_bytes(sizeof(bytes), bytes);
        memcpy(got, bytes, sizeof(bytes));
    });
    EXPECT_EQ(status, EFI_SUCCESS);
    // One request in total: the run without the protocol made none, and no raw attempt came before
    // the default one.
    ASSERT_EQ(fw().rng_requests().size(), 1u);
    EXPECT_EQ(fw().rng_requests()[0].algorithm, rng_request::DEFAULT);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 8), fw().rng_output());
}

} // namespace
