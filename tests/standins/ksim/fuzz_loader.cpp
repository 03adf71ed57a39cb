// Fuzz target: the loader core on mutated module files, each loaded with
// its code sites as built and patched (fuzz_env.h: imports resolve, so
// inputs that keep their records intact get through to layout, relocation
// and site patching). Nothing loaded is ever run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tests/standins/ksim/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_env::init(KSIM_FUZZ_KERNEL_SYMVERS, KSIM_FUZZ_SYMVERS_DIR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loader reads the file in place; give it an aligned private copy.
    uint8_t* copy = static_cast<uint8_t*>(aligned_alloc(64, (size + 63) & ~size_t{63}));
    std::memcpy(copy, data, size);
    for (bool patch : {false, true}) {
        kmod::env e = fuzz_env::make(patch);
        kmod::image m;
        if (kmod::load(e, copy, size, &m) == 0) {
            kmod::symbol_address(m, "init_module");
            kmod::release(e, &m);
        }
    }
    std::free(copy);
    return 0;
}
