/*
 * Gives the module loader an environment that needs no running kernel: memory comes from mmap and
 * imports resolve to invented addresses. init has to run before make, because it reads the
 * checksums and then gives each export name a slot in one mapped area. make only bundles the
 * callbacks with the layout checksum found so far. The tables are global, so every environment
 * made in the process shares them.
 */
#include "tests/standins/ksim/fuzz_env.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>

#include <kavro/static_call.h>

#include "kavro_release.h"

namespace fuzz_env {

namespace {

std::map<std::string, uint32_t> g_crcs;
std::map<std::string, u64> g_slots;  // export name -> its slot's address
uint32_t g_layout_crc;
uint8_t* g_area;
constexpr u64 slot_size = 16;

void read_symvers(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name, crc, kind;
        ls >> name >> crc >> kind;
        // The layout checksum is kept apart from the exports, as make hands it over in a field of
        // its own. Base 0 lets stoul accept a 0x prefix.
        if (kind == "layout")
            g_layout_crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 0));
        else if (!name.empty())
            g_crcs[name] = static_cast<uint32_t>(std::stoul(crc, nullptr, 0));
    }
}

void* map(void*, u64 size)
{
    // MAP_32BIT keeps the mapping in the low 2 GiB, within reach of sign-extended 32-bit
    // addresses.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void unmap(void*, void* p, u64 size)
{
    munmap(p, size);
}
bool protect(void*, void* p, u64 size, unsigned prot)
{
    // Never executable: nothing loaded runs.
    return mprotect(p, size, (prot & kmod::prot_write) ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
}
// The first slot stands for every function a key or paravirtual operation
// points at; exports take the slots after it.
u64 fake_function()
{
    return reinterpret_cast<u64>(g_area);
}
bool resolve(void*, const char* name, u64* address, u32* crc)
{
    // A name that is in no symbol-version file is refused. For a known one the slot lookup cannot
    // fail after init, which gives every name in g_crcs a slot.
    auto it = g_crcs.find(name);
    if (it == g_crcs.end())
        return false;
    *address = g_slots.at(name);
    *crc = it->second;
    return true;
}
bool cpu_has(void*, u16)
{
    return true;
}
u64 paravirt_target(void*, u8)
{
    return fake_function();
}

}  // namespace

void init(const char* kernel_symvers, const char* module_dir)
{
    read_symvers(kernel_symvers);
    for (const auto& f : std::filesystem::directory_iterator(module_dir))
        if (f.path().extension() == ".symvers")
            read_symvers(f.path());
    // One slot more than there are exports, because slot 0 is the shared fake function: three
    // exports take 4 * 16 = 64 bytes.
    g_area = static_cast<uint8_t*>(map(nullptr, (g_crcs.size() + 1) * slot_size));
    u64 next = slot_size;
    for (const auto& [name, crc] : g_crcs) {
        g_slots[name] = reinterpret_cast<u64>(g_area) + next;
        // A static-call key is data that gets read for its target, so its slot needs a real
        // pointer. Other slots keep the zeros of the fresh mapping.
        if (name.rfind("__SCK__", 0) == 0) {
            static_call_key key{reinterpret_cast<void*>(fake_function()), 0};
            std::memcpy(g_area + next, &key, sizeof key);
        }
        next += slot_size;
    }
}

kmod::env make(bool patch_sites)
{
    kmod::env e{};
    e.map = map;
    e.unmap = unmap;
    e.protect = protect;
    e.resolve = resolve;
    e.vermagic = KAVRO_VERMAGIC;
    e.layout_name = "module_layout";
    e.layout_crc = g_layout_crc;
    e.patch_sites = patch_sites;
    e.cpu_has = cpu_has;
    e.paravirt_target = paravirt_target;
    return e;
}

}  // namespace fuzz_env
