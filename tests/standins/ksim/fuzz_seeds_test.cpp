// The seeds of the loader fuzz target load whole in its environment, in
// both site modes: past the import and static-call checks, through
// relocation and site patching, so the fuzzer mutates inputs that reach
// them.
#include <gtest/gtest.h>
#include <sstream>

#include "tests/standins/ksim/fuzz_env.h"
#include "tests/standins/ksim/module_file.h"

namespace {

TEST(fuzz_seeds, every_seed_loads_as_built_and_patched)
{
    fuzz_env::init(KSIM_KERNEL_SYMVERS, KSIM_MODULE_DIR);
    std::istringstream seeds(KSIM_FUZZ_SEEDS);
    std::string name;
    int count = 0;
    while (seeds >> name) {
        auto f = module_file::read(std::string(KSIM_MODULE_DIR) + "/" + name + ".ko");
        ASSERT_FALSE(f.bytes.empty()) << name;
        for (bool patch : {false, true}) {
            SCOPED_TRACE(name + (patch ? " patched" : " as built"));
            kmod::env e = fuzz_env::make(patch);
            kmod::image m;
            ASSERT_EQ(kmod::load(e, f.bytes.data(), f.bytes.size(), &m), 0) << m.msg;
            // The first entry call: a 5-byte no-op once the sites are patched.
            uint64_t site;
            memcpy(&site, reinterpret_cast<const void*>(m.sections[f.index("__mcount_loc")].addr), 8);
            EXPECT_EQ(*reinterpret_cast<const uint8_t*>(site), patch ? 0x0f : 0xe8);
            kmod::release(e, &m);
        }
        ++count;
    }
    EXPECT_GT(count, 0);
}

}  // namespace
