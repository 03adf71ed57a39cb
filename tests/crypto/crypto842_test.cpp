// Module "842" from its real module file on ksim's crypto framework, with
// the test-only library modules 842_compress and 842_decompress, in both
// code-site modes: loading by every alias, lookup with loading on demand,
// round trips through the classic and the synchronous interface, library
// errors passed through unchanged, working-memory ownership and the
// unwinding of failed registrations and initialisations.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <kavro/sw842.h>

#include "standins/ksim/kmod_loader.h"
#include "standins/ksim/ksim_crypto.h"
#include "tests/standins/ksim/ksim_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
namespace kc = ksim::crypto;

// Each test starts with no module loaded and may leave modules behind, but no transforms; TearDown
// unloads the rest and checks that nothing remains.
class crypto842 : public ksim_test {
protected:
    // Transforms are checked first because a live one holds the module and would make the unload
    // fail.
    void TearDown() override
    {
        EXPECT_EQ(kc::live_transforms(), 0u);
        // The binding comes first since it holds a use count on both libraries. A test may have
        // unloaded some of them already, so each is looked up before it is unloaded.
        for (const char* m : {"842", "842_compress", "842_decompress"})
            if (ksim::loaded(m)) {
                EXPECT_EQ(ksim::unload(m), 0) << m;
            }
        EXPECT_TRUE(kc::registered().empty());
        expect_nothing_left();
        ksim_test::TearDown();
    }

    // Finds a symbol in a loaded module's image and returns null when the module is not loaded.
    // The caller must give the symbol's true type as T, since nothing checks the cast.
    template <class T> static T library(const char* module, const char* symbol)
    {
        const kmod::image* m = ksim::image_of(module);
        return m ? reinterpret_cast<T>(kmod::symbol_address(*m, symbol)) : nullptr;
    }
    // The working memory the compressor got in its last call.
    static void* last_wmem() { return *library<void**>("842_compress", "sw842_compress_wmem"); }
    // The classic transform's context is a single pointer to its working memory, so the first word
    // of the context is the address wanted.
    static void* wmem_of(struct crypto_tfm* tfm) { return *static_cast<void**>(crypto_tfm_ctx(tfm)); }

    static const std::vector<std::string> registered_both;
};

// Compared as a whole with kc::registered(), so the order matters too: the classic algorithm
// first, then the synchronous one with its "scomp:" prefix.
const std::vector<std::string> crypto842::registered_both = {"842-generic", "scomp:842-scomp"};

// Makes n bytes that are the same for the same seed. With runs, each value is repeated 1 to 200
// times, which compresses well; without, every byte is drawn anew. A size of 0 gives an empty
// vector.
bytes sample(size_t n, unsigned seed, bool runs)
{
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n) {
        uint8_t v = static_cast<uint8_t>(rng());
        size_t len = runs ? 1 + rng() % 200 : 1;
        // The last run is cut to fit: with n = 1000, 950 bytes present and a run of 120, only 50
        // are added.
        b.insert(b.end(), std::min(len, n - b.size()), v);
    }
    return b;
}

TEST_P(crypto842, EveryAliasLoadsTheBindingAndBothLibraries)
{
    // Each pass unloads all three modules again, so every alias has to load them from nothing.
    for (const char* alias : {"crypto-842-generic", "842-generic", "crypto-842", "842"}) {
        SCOPED_TRACE(alias);
        ASSERT_EQ(ksim::load(alias), 0) << ksim::last_error();
        EXPECT_EQ(ksim::loaded_modules(),
                  (std::vector<std::string>{"842_decompress", "842_compress", "842"}));
        EXPECT_EQ(kc::registered(), registered_both);
        EXPECT_EQ(ksim::use_count("842_compress"), 1);
        EXPECT_EQ(ksim::use_count("842_decompress"), 1);
        // The binding must go before the libraries, whose use counts of 1 come from it.
        EXPECT_EQ(ksim::unload("842"), 0);
        EXPECT_TRUE(kc::registered().empty());
        EXPECT_EQ(ksim::unload("842_compress"), 0);
        EXPECT_EQ(ksim::unload("842_decompress"), 0);
    }
}

// A user asking the framework for the algorithm by either name gets the
// module loaded through its alias.
TEST_P(crypto842, LookupLoadsTheModuleOnDemand)
{
    // Nothing is loaded at this point, so the lookup itself has to bring the module in.
    struct crypto_tfm* tfm = kc::alloc_comp("842");
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    EXPECT_TRUE(ksim::loaded("842"));
    EXPECT_STREQ(tfm->__crt_alg->cra_driver_name, "842-generic");
    EXPECT_EQ(tfm->__crt_alg->cra_priority, 100);
    EXPECT_EQ(tfm->__crt_alg->cra_flags, CRYPTO_ALG_TYPE_COMPRESS);
    // Room for one pointer, the one wmem_of reads.
    EXPECT_EQ(tfm->__crt_alg->cra_ctxsize, 8u);
    // The transform holds the module.
    EXPECT_EQ(ksim::unload("842"), -16);
    // Freeing the transform drops its hold, so the unload that was refused with -16 (EBUSY) now
    // succeeds.
    kc::free_comp(tfm);
    ASSERT_EQ(ksim::unload("842"), 0);

    // The module is gone again, so the synchronous lookup must also load it on demand.
    kc::scomp_handle h;
    ASSERT_EQ(kc::alloc_scomp("842", &h), 0);
    EXPECT_STREQ(h.tfm->base.__crt_alg->cra_driver_name, "842-scomp");
    // The synchronous transform keeps nothing of its own; its working memory belongs to the
    // handle's context, h.ctx.
    EXPECT_EQ(h.tfm->base.__crt_alg->cra_ctxsize, 0u);
    kc::free_scomp(h);
    ASSERT_EQ(ksim::unload("842"), 0);

    tfm = kc::alloc_comp("842-generic");
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    kc::free_comp(tfm);
    // No module offers this one.
    EXPECT_EQ(PTR_ERR(kc::alloc_comp("843")), -ENOENT);
}

// Each transform and each context owns one 61440-byte working memory, the
// one the compressor gets; decompression needs none.
TEST_P(crypto842, WorkingMemoryPerTransformAndContext)
{
    ASSERT_EQ(ksim::load("842"), 0) << ksim::last_error();
    // Taken after the load, so that the module's own allocations do not enter the count.
    size_t before = ksim::live_allocations();
    struct crypto_tfm* a = kc::alloc_comp("842");
    struct crypto_tfm* b = kc::alloc_comp("842");
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    kc::scomp_handle h;
    ASSERT_EQ(kc::alloc_scomp("842", &h), 0);
    // One working memory for each of the two classic transforms and one for the synchronous
    // context.
    EXPECT_EQ(ksim::live_allocations(), before + 3);
    EXPECT_NE(wmem_of(a), wmem_of(b));
    EXPECT_EQ(ksim::allocation_size(wmem_of(a)), size_t{SW842_MEM_COMPRESS});
    EXPECT_EQ(ksim::allocation_size(wmem_of(b)), size_t{SW842_MEM_COMPRESS});
    EXPECT_EQ(ksim::allocation_size(h.ctx), size_t{SW842_MEM_COMPRESS});

    bytes in = sample(1000, 1, true), out;
    // The calls go b, h, a, so the expected address changes every time and a working memory shared
    // between them would show.
    ASSERT_EQ(kc::compress(b, in, 4096, &out), 0);
    EXPECT_EQ(last_wmem(), wmem_of(b));
    ASSERT_EQ(kc::scompress(h, in, 4096, &out), 0);
    EXPECT_EQ(last_wmem(), h.ctx);
    ASSERT_EQ(kc::compress(a, in, 4096, &out), 0);
    EXPECT_EQ(last_wmem(), wmem_of(a));

    kc::free_comp(a);
    kc::free_comp(b);
    kc::free_scomp(h);
    EXPECT_EQ(ksim::live_allocations(), before);
}

struct round_trip_case {
    const char* name;
    size_t size;
    bool runs;
};

// Data compressed through one interface comes back unchanged through
// either, and both interfaces produce the same stream.
TEST_P(crypto842, RoundTripsThroughBothInterfaces)
{
    // The working memory is 61440 bytes, so the inputs of 100000 and 70000 bytes are both larger
    // than it.
    const round_trip_case cases[] = {
        {"empty", 0, false},
        {"one byte", 1, false},
        {"random", 5000, false},
        {"runs", 5000, true},
        {"larger than wmem", 100000, true},
        {"random large", 70000, false},
    };
    ASSERT_EQ(ksim::load("842"), 0) << ksim::last_error();
    struct crypto_tfm* tfm = kc::alloc_comp("842");
    ASSERT_FALSE(IS_ERR(tfm));
    kc::scomp_handle h;
    ASSERT_EQ(kc::alloc_scomp("842", &h), 0);
    unsigned seed = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = sample(c.size, seed++, c.runs);
        // Random data does not shrink and the stream adds its own overhead, so the output gets
        // extra room: 5000 bytes of input allow 5000 + 78 + 64 = 5142, and an empty input still
        // gets 64.
        size_t cap = in.size() + in.size() / 64 + 64;
        bytes classic, sync, back;
        ASSERT_EQ(kc::compress(tfm, in, cap, &classic), 0);
        ASSERT_EQ(kc::scompress(h, in, cap, &sync), 0);
        EXPECT_EQ(classic, sync);
        // Only data with runs must shrink, here to less than half; random data has no such bound.
        if (c.runs && c.size > 0) {
            EXPECT_LT(classic.size(), in.size() / 2);
        }
        // The streams are swapped on purpose: the classic interface unpacks the synchronous one's
        // output and the other way round below. The capacity is exactly the original size, so no
        // spare room is needed.
        ASSERT_EQ(kc::decompress(tfm, sync, in.size(), &back), 0);
        EXPECT_EQ(back, in);
        // Cleared so that the first result cannot pass for the second.
        back.clear();
        ASSERT_EQ(kc::sdecompress(h, classic, in.size(), &back), 0);
        EXPECT_EQ(back, in);
    }
    kc::free_comp(tfm);
    kc::free_scomp(h);
}

// Every error of the library reaches the caller as the library gave it.
TEST_P(crypto842, LibraryErrorsPassThroughUnchanged)
{
    ASSERT_EQ(ksim::load("842"), 0) << ksim::last_error();
    // The library functions are fetched from the loaded modules and called directly, which gives
    // the answer the two interfaces are measured against. This has to follow the load, or
    // library() returns null.
    auto lib_compress =
        library<int (*)(const u8*, unsigned, u8*, unsigned*, void*)>("842_compress", "sw842_compress");
    auto lib_decompress =
        library<int (*)(const u8*, unsigned, u8*, unsigned*)>("842_decompress", "sw842_decompress");
    ASSERT_NE(lib_compress, nullptr);
    ASSERT_NE(lib_decompress, nullptr);
    struct crypto_tfm* tfm = kc::alloc_comp("842");
    ASSERT_FALSE(IS_ERR(tfm));
    kc::scomp_handle h;
    ASSERT_EQ(kc::alloc_scomp("842", &h), 0);

    bytes in = sample(3000, 3, false), good;
    ASSERT_EQ(kc::compress(tfm, in, 8192, &good), 0);
    // The three damaged streams come from one good one: a flipped bit in the first byte, a flipped
    // bit in the last byte, and only the first 100 bytes kept.
    bytes bad_magic = good;
    bad_magic[0] ^= 1;
    bytes bad_sum = good;
    bad_sum.back() ^= 0x80;
    bytes cut(good.begin(), good.begin() + 100);

    struct error_case {
        const char* name;
        bool compress;
        bytes input;
        size_t capacity;
        int expect;
    };
    // The codes are -28 (ENOSPC), -22 (EINVAL) and -74 (EBADMSG). The last case offers one byte
    // less than the data needs.
    const error_case cases[] = {
        {"compress into a small buffer", true, in, 100, -28},
        {"compress into no room at all", true, in, 4, -28},
        {"decompress bad magic", false, bad_magic, in.size(), -22},
        {"decompress bad checksum", false, bad_sum, in.size(), -74},
        {"decompress cut stream", false, cut, in.size(), -22},
        {"decompress into a small buffer", false, good, in.size() - 1, -28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the library itself answers.
        bytes dst(c.capacity + 1);
        // The library takes the length by address, so each case starts with a fresh copy of the
        // capacity.
        unsigned dlen = static_cast<unsigned>(c.capacity);
        void* wmem = wmem_of(tfm);
        int direct = c.compress ? lib_compress(c.input.data(), c.input.size(), dst.data(), &dlen, wmem)
                                : lib_decompress(c.input.data(), c.input.size(), dst.data(), &dlen);
        // Fixes the library's own answer first; the interfaces are then compared with that answer,
        // not with the table.
        EXPECT_EQ(direct, c.expect);
        if (c.compress) {
            EXPECT_EQ(kc::compress(tfm, c.input, c.capacity, nullptr), direct);
            EXPECT_EQ(kc::scompress(h, c.input, c.capacity, nullptr), direct);
        } else {
            EXPECT_EQ(kc::decompress(tfm, c.input, c.capacity, nullptr), direct);
            EXPECT_EQ(kc::sdecompress(h, c.input, c.capacity, nullptr), direct);
        }
    }
    kc::free_comp(tfm);
    kc::free_scomp(h);
}

// A working memory that cannot be had fails the transform with -12 and
// leaves nothing behind.
TEST_P(crypto842, AllocationFailureFailsTheTransform)
{
    ASSERT_EQ(ksim::load("842"), 0) << ksim::last_error();
    size_t before = ksim::live_allocations();
    // Armed only after the module is loaded, so the failure hits the transform's allocation and
    // not the load. One arming fails one allocation, which is why it is repeated before
    // alloc_scomp and the last alloc_comp succeeds.
    ksim::fail_nth_allocation(1);
    struct crypto_tfm* tfm = kc::alloc_comp("842");
    EXPECT_EQ(PTR_ERR(tfm), -ENOMEM);
    ksim::fail_nth_allocation(1);
    kc::scomp_handle h;
    EXPECT_EQ(kc::alloc_scomp("842", &h), -ENOMEM);
    EXPECT_EQ(kc::live_transforms(), 0u);
    EXPECT_EQ(ksim::live_allocations(), before);
    // A failed transform must give back its hold on the module, or the module could never be
    // unloaded.
    EXPECT_EQ(ksim::use_count("842"), 0);
    // The next one works.
    tfm = kc::alloc_comp("842");
    ASSERT_FALSE(IS_ERR(tfm));
    kc::free_comp(tfm);
}

// A failed registration is returned from init with everything registered
// before it undone.
TEST_P(crypto842, RegistrationFailureUnwinds)
{
    struct fail_case {
        const char* name;
        // Chooses which of the two registrations fails.
        bool scomp;
        int err;
    };
    const fail_case cases[] = {
        {"classic", false, -17},
        {"synchronous", true, -22},
        {"synchronous, out of memory", true, -12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arms the failure for the next registration of that kind, which happens during the load
        // below.
        if (c.scomp)
            kc::fail_next_register_scomp(c.err);
        else
            kc::fail_next_register_alg(c.err);
        // Loading must return the injected code itself, and the empty list below shows that
        // neither algorithm stayed registered.
        EXPECT_EQ(ksim::load("842"), c.err);
        EXPECT_FALSE(ksim::loaded("842"));
        EXPECT_TRUE(kc::registered().empty());
        EXPECT_TRUE(ksim::violations().empty()) << ksim::violations().front();
        // The libraries stay; the binding loads once the failure is gone.
        ASSERT_EQ(ksim::load("842"), 0) << ksim::last_error();
        EXPECT_EQ(kc::registered(), registered_both);
        // Only the binding is unloaded, so the next case runs its init again while the libraries
        // stay loaded.
        ASSERT_EQ(ksim::unload("842"), 0);
    }
}

// Instantiates the suite for both code-site modes; without an instantiation the TEST_P tests above
// would not run.
KSIM_BOTH_SITE_MODES(crypto842);

}  // namespace
