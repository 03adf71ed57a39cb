// ksim's dynamic debug: switching a module's debug sites at run time, and
// the printing call the switched-on sites reach.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include <kavro/dynamic_debug.h>
#include <kavro/netdevice.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_ports.h"

namespace ksim::dyndbg {

namespace {

// Switches a loaded module's debug sites by patching its machine code. set() pairs each record in
// __dyndbg with its __jump_table entries by key address, checks the bytes now in place, writes a
// jump or a five-byte no-op, and then brings the key and print flag into line. A switched-on site
// reaches __dynamic_netdev_dbg, which logs only if that flag is set.
const kmod::placed_section* section(const kmod::image& m, const char* name)
{
    for (uint32_t i = 0; i < m.section_count; ++i)
        if (m.sections[i].addr && std::strcmp(m.shstrtab + m.sections[i].name, name) == 0)
            return &m.sections[i];
    return nullptr;
}

bool write_code(uint8_t* at, const uint8_t bytes[5])
{
    uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~uintptr_t{4095};
    // The five bytes may straddle a page boundary: starting at page offset 4094 they need both
    // pages, so len becomes 8192.
    uintptr_t last = (reinterpret_cast<uintptr_t>(at) + 4) & ~uintptr_t{4095};
    size_t len = last - first + 4096;
    if (mprotect(reinterpret_cast<void*>(first), len, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        return false;
    std::memcpy(at, bytes, 5);
    mprotect(reinterpret_cast<void*>(first), len, PROT_READ | PROT_EXEC);
    return true;
}

}  // namespace

// Returns the number of matching sites, 0 if the module or either section is absent, or -1 if a
// patch cannot be made. An empty `format_part` matches every site.
int set(const std::string& module, const std::string& format_part, bool on)
{
    const kmod::image* m = image_of(module);
    if (!m)
        return 0;
    const auto* dd = section(*m, "__dyndbg");
    const auto* jt = section(*m, "__jump_table");
    if (!dd || !jt)
        return 0;
    auto* sites = reinterpret_cast<struct _ddebug*>(dd->addr);
    auto* jumps = reinterpret_cast<struct jump_entry*>(jt->addr);
    size_t nsites = dd->size / sizeof(struct _ddebug), njumps = jt->size / sizeof(struct jump_entry);
    int switched = 0;
    for (size_t i = 0; i < nsites; ++i) {
        struct _ddebug& d = sites[i];
        if (!format_part.empty() && !std::strstr(d.format, format_part.c_str()))
            continue;
        for (size_t j = 0; j < njumps; ++j) {
            struct jump_entry& e = jumps[j];
            // Each field holds an offset from its own address: a key field at 0x1000 holding 0x200
            // refers to 0x1200.
            auto key = reinterpret_cast<uintptr_t>(&e.key) + static_cast<uintptr_t>(e.key);
            if (key != reinterpret_cast<uintptr_t>(&d.key))
                continue;
            auto* code = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&e.code)
                                                    + static_cast<intptr_t>(e.code));
            uintptr_t target = reinterpret_cast<uintptr_t>(&e.target) + static_cast<intptr_t>(e.target);
            const uint8_t nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
            uint8_t jmp[5] = {0xe9};
            // The jump distance counts from the following instruction: from 0x1000 to 0x1080 it is
            // 0x7b.
            int32_t rel = static_cast<int32_t>(target - (reinterpret_cast<uintptr_t>(code) + 5));
            std::memcpy(jmp + 1, &rel, 4);
            if (!in_module_code(reinterpret_cast<uint64_t>(code)) || !in_module_code(target))
                return -1;
            // The bytes must match the recorded state before they are overwritten, so unexpected
            // code is left alone.
            if (std::memcmp(code, d.key.enabled ? jmp : nop5, 5) != 0)
                return -1;
            if (!write_code(code, on ? jmp : nop5))
                return -1;
        }
        d.key.enabled = on;
        d.flags = on ? (d.flags | _DPRINTK_FLAGS_PRINT) : (d.flags & ~_DPRINTK_FLAGS_PRINT);
        // Counts sites, not jumps, including those already in the requested state.
        ++switched;
    }
    return switched;
}

std::vector<std::string> sites(const std::string& module)
{
    std::vector<std::string> out;
    const kmod::image* m = image_of(module);
    const auto* dd = m ? section(*m, "__dyndbg") : nullptr;
    if (!dd)
        return out;
    auto* s = reinterpret_cast<const struct _ddebug*>(dd->addr);
    for (size_t i = 0; i < dd->size / sizeof(struct _ddebug); ++i)
        out.push_back(s[i].format);
    return out;
}

}  // namespace ksim::dyndbg

extern "C" {

void __dynamic_netdev_dbg(struct _ddebug* descriptor, const struct net_device* dev, const char* fmt, ...)
{
    if (!(descriptor->flags & _DPRINTK_FLAGS_PRINT)) {
        ksim::record_violation("debug message from a site that is switched off");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Without a device the message carries no prefix, not even the module name.
    std::string prefix = dev ? std::string(descriptor->modname) + " " + dev->name + ": " : "";
    ksim::log_message(7, prefix + text);
}

}  // extern "C"
