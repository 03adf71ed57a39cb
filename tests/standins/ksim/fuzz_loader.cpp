// Fuzz target: the loader core on mutated module files. Imports resolve to
// addresses in a low page with the checksums of the real symbol-version
// files (the kernel's and the test modules'), so inputs that keep their
// records intact get through to layout, relocation and the code sites.
// Nothing loaded is ever run.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>

#include "kavro_release.h"
#include "standins/ksim/kmod_loader.h"

namespace {

std::map<std::string, uint32_t> g_crcs;
uint32_t g_layout_crc;
uint8_t* g_imports;

void read_symvers(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, crc, kind;
        ls >> name >> crc >> kind;
        if (kind == "layout")
            g_layout_crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 0));
        else if (!name.empty())
            g_crcs[name] = static_cast<uint32_t>(std::stoul(crc, nullptr, 0));
    }
}

void* map(void*, u64 size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void unmap(void*, void* p, u64 size)
{
    munmap(p, size);
}
bool protect(void*, void* p, u64 size, unsigned prot)
{
    // Never executable here: nothing loaded runs.
    return mprotect(p, size, (prot & kmod::prot_write) ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
}
bool resolve(void*, const char* name, u64* address, u32* crc)
{
    auto it = g_crcs.find(name);
    if (it == g_crcs.end())
        return false;
    *address = reinterpret_cast<u64>(g_imports) + (std::hash<std::string>{}(name) % 4000);
    *crc = it->second;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    read_symvers(KSIM_FUZZ_KERNEL_SYMVERS);
    read_symvers(std::string(KSIM_FUZZ_SYMVERS_DIR) + "/sample.symvers");
    g_imports = static_cast<uint8_t*>(map(nullptr, 4096));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kmod::env e{};
    e.map = map;
    e.unmap = unmap;
    e.protect = protect;
    e.resolve = resolve;
    e.vermagic = KAVRO_VERMAGIC;
    e.layout_name = "module_layout";
    e.layout_crc = g_layout_crc;
    e.patch_sites = size & 1;
    kmod::image m;
    // The loader reads the file in place; give it an aligned private copy.
    uint8_t* copy = static_cast<uint8_t*>(aligned_alloc(64, (size + 63) & ~size_t{63}));
    std::memcpy(copy, data, size);
    if (kmod::load(e, copy, size, &m) == 0) {
        kmod::symbol_address(m, "init_module");
        kmod::release(e, &m);
    }
    std::free(copy);
    return 0;
}
