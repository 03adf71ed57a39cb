// ksim's module registry: the host side of the loader (memory below 2 GiB,
// protection, the symbol lookup), dependencies, parameters, init and exit,
// use counts.
#include "standins/ksim/ksim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/mman.h>

#include "standins/ksim/ksim_cpu.h"
#include "standins/ksim/ksim_internal.h"

#include <kavro/jiffies.h>
#include <kavro/printk.h>

extern "C" {
// One row of the kernel's own export table, which kernel_export() scans from first to last by
// name. The explicit pad fills the tail, so a row takes 24 bytes with 8-byte pointers.
struct ksim_export {
    const char* name;
    const void* address;
    uint32_t crc;
    uint32_t pad;
};
extern const ksim_export ksim_kernel_exports[];
extern const uint64_t ksim_kernel_export_count;
extern const uint32_t ksim_layout_crc;
extern volatile uint64_t ksim_fentry_calls, ksim_return_thunk_calls, ksim_indirect_thunk_calls;
}

namespace ksim {

namespace {

// Held through unique_ptr in the registry so its address stays fixed while the vector grows;
// load_image() and unload() keep raw pointers to it while module code runs.
struct loaded_module {
    kmod::image image;
    std::string name;
    std::vector<std::string> uses;  // modules this one imports from
    // Counts both the modules that import from this one and the references taken with
    // module_get(). unload() refuses while it is above zero.
    int users = 0;
};

struct state {
    // Recursive because module init and exit run with the lock held and may call back into
    // functions here that take it again on the same thread.
    std::recursive_mutex lock;
    config cfg;
    std::vector<std::unique_ptr<loaded_module>> modules;  // load order
    // Base address to size of each mapping env_map() handed out and env_unmap() has not yet taken
    // back; mapped_regions() reports how many remain.
    std::map<void*, u64> regions;
    // Zero means off. With 2, the next mapping brings it to 1 and succeeds, the one after brings
    // it to 0 and fails, and later ones succeed again.
    unsigned fail_map_countdown = 0;  // fail_nth_mapping()
    // Written by refuse() and cleared by reset(). A successful load leaves the previous message in
    // place.
    std::string last_error;
    // While a load runs: the modules its imports resolved against.
    std::set<std::string>* resolving_uses = nullptr;
};

state& st()
{
    static state s;
    return s;
}

loaded_module* find_module(const std::string& name)
{
    for (auto& m : st().modules)
        if (m->name == name)
            return m.get();
    return nullptr;
}

void* env_map(void*, u64 size)
{
    if (st().fail_map_countdown && --st().fail_map_countdown == 0)
        return nullptr;
    // MAP_32BIT keeps the address below 2 GiB and an anonymous mapping starts zeroed, both of
    // which the loader's `map` contract demands.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    st().regions[p] = size;
    return p;
}

void env_unmap(void*, void* p, u64 size)
{
    // The release must name the exact base and size of a mapping. On a mismatch the table entry
    // stays, so mapped_regions() keeps counting it.
    auto it = st().regions.find(p);
    if (it == st().regions.end() || it->second != size)
        record_violation("loader released a region it never mapped");
    else
        st().regions.erase(it);
    munmap(p, size);
}

bool env_protect(void*, void* p, u64 size, unsigned prot)
{
    int host = ((prot & kmod::prot_read) ? PROT_READ : 0) | ((prot & kmod::prot_write) ? PROT_WRITE : 0)
        | ((prot & kmod::prot_exec) ? PROT_EXEC : 0);
    return mprotect(p, size, host) == 0;
}

bool export_of(const loaded_module& m, const char* name, u64* address, u32* crc)
{
    for (uint64_t k = 0; k < m.image.export_count; ++k) {
        // Must stay a reference: the offsets are relative to the address of the field that holds
        // them, so a copy would give wrong results. A name_offset of 0x40 stored at 0x1000 means
        // the name is at 0x1040.
        const kernel_symbol& ks = m.image.ksymtab[k];
        const char* n = reinterpret_cast<const char*>(&ks.name_offset) + ks.name_offset;
        if (std::strcmp(n, name) == 0) {
            *address = reinterpret_cast<u64>(&ks.value_offset) + static_cast<s64>(ks.value_offset);
            *crc = m.image.kcrctab[k];
            return true;
        }
    }
    return false;
}

bool kernel_export(const char* name, u64* address, u32* crc)
{
    for (uint64_t k = 0; k < ksim_kernel_export_count; ++k)
        if (std::strcmp(ksim_kernel_exports[k].name, name) == 0) {
            *address = reinterpret_cast<u64>(ksim_kernel_exports[k].address);
            *crc = ksim_kernel_exports[k].crc;
            return true;
        }
    return false;
}

// The kernel's exports win over those of modules, and among modules the earliest loaded wins. A
// module on its way out is skipped so nothing new can bind to it. On false the outputs are left
// untouched.
bool env_resolve(void*, const char* name, u64* address, u32* crc)
{
    if (kernel_export(name, address, crc))
        return true;
    for (auto& m : st().modules)
        if (m->image.record->state != MODULE_STATE_GOING && export_of(*m, name, address, crc)) {
            // Set only while kmod::load() runs, so the later duplicate-export check in
            // load_image() adds no dependency. Being a set, it records a module once however many
            // symbols are imported from it.
            if (st().resolving_uses)
                st().resolving_uses->insert(m->name);
            return true;
        }
    return false;
}

// Built afresh for each operation so patch_sites follows the current configuration. The callbacks
// ignore their context argument and work on st() instead.
kmod::env make_env()
{
    kmod::env e{};
    e.map = env_map;
    e.unmap = env_unmap;
    e.protect = env_protect;
    e.resolve = env_resolve;
    e.vermagic = KSIM_VERMAGIC;
    e.layout_name = "module_layout";
    e.layout_crc = ksim_layout_crc;
    e.patch_sites = st().cfg.sites == site_mode::patched;
    e.cpu_has = [](void*, u16 feature) { return cpu::has_feature(feature); };
    e.paravirt_target = [](void*, u8 type) -> u64 { return cpu::paravirt_target(type); };
    return e;
}

// Returns `err` so callers can refuse in one statement. When a dependency fails, each outer
// load_named() refuses again, so last_error ends with the outermost message and the inner ones
// remain only in the log.
int refuse(const std::string& who, const std::string& why, int err)
{
    st().last_error = why;
    log_message(3, "ksim: " + who + ": " + why + "\n");
    return err;
}

// Where a module holds `size` bytes at `p` in one of its allocated
// sections; `writable` asks for writable data.
bool inside(const kmod::image& m, const void* p, uint64_t size, bool writable)
{
    const kmod::placed_section* s = kmod::section_at(m, reinterpret_cast<uint64_t>(p));
    if (!s || (writable && !(s->flags & 1)))
        return false;
    // Compares against the room left rather than adding `size` to the pointer, which could wrap.
    // With a section at 0x1000 of size 0x100, p = 0x10fe leaves 2 bytes: a bool fits, an int does
    // not.
    return s->addr + s->size - reinterpret_cast<uint64_t>(p) >= size;
}

bool string_inside(const kmod::image& m, const char* p)
{
    const kmod::placed_section* s = kmod::section_at(m, reinterpret_cast<uint64_t>(p));
    if (!s)
        return false;
    uint64_t room = s->addr + s->size - reinterpret_cast<uint64_t>(p);
    // strnlen() returns `room` when it meets no terminator, so a string running to the end of its
    // section without a NUL is refused.
    return strnlen(p, room) < room;
}

// Returns an empty string when all records pass. It must run before find_param() and
// apply_params(), which follow the name and ops pointers without checking them.
std::string check_params(const kmod::image& m)
{
    for (uint64_t k = 0; k < m.param_count; ++k) {
        const kernel_param& p = m.params[k];
        bool is_int = p.ops == &param_ops_int, is_bool = p.ops == &param_ops_bool;
        // Only the kernel's own int and bool handlers are accepted, and that test comes before the
        // size of `arg` is chosen from is_int. Permissions may use the nine mode bits only: 0644
        // passes, 01000 does not.
        if (!string_inside(m, p.name) || p.mod != m.record || !(is_int || is_bool)
            || !inside(m, p.arg, is_int ? sizeof(int) : sizeof(bool), true) || (p.perm & ~0777u))
            return "parameter record " + std::to_string(k) + " is malformed";
    }
    return "";
}

const kernel_param* find_param(const kmod::image& m, const std::string& name)
{
    for (uint64_t k = 0; k < m.param_count; ++k)
        if (name == m.params[k].name)
            return &m.params[k];
    return nullptr;
}

// Splits on whitespace, so a value cannot contain a space. It stops at the first rejected value,
// leaving earlier parameters already set; load_image() then discards the whole image.
int apply_params(const kmod::image& m, const std::string& params, std::string* why)
{
    std::istringstream in(params);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        std::string name = word.substr(0, eq);
        const kernel_param* p = find_param(m, name);
        if (!p) {
            log_message(4, std::string(m.name) + ": unknown parameter '" + name + "' ignored\n");
            continue;
        }
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        // A bare word passes null while "word=" passes an empty string, so the handler can tell
        // them apart. For "a=1 b", a receives "1" and b receives null.
        int r = p->ops->set(eq == std::string::npos ? nullptr : value.c_str(), p);
        if (r) {
            *why = "parameter " + name + ": invalid value '" + value + "'";
            return r;
        }
    }
    return 0;
}

// Clearing the list makes a second call harmless, since each use is given back once.
void drop_uses(loaded_module& m)
{
    for (const auto& u : m.uses)
        if (auto* d = find_module(u))
            --d->users;
    m.uses.clear();
}

// Until the module is listed, a failure only has to release the image, which `undo` does. After
// that, failures must also give back use counts and remove the registry entry, so those paths are
// written out separately.
int load_image(const std::vector<uint8_t>& file, const std::string& params, const std::string& what)
{
    auto& s = st();
    auto mod = std::make_unique<loaded_module>();
    std::set<std::string> uses;
    s.resolving_uses = &uses;
    kmod::env e = make_env();
    int r = kmod::load(e, file.data(), file.size(), &mod->image);
    s.resolving_uses = nullptr;
    if (r)
        return refuse(what, mod->image.msg, r);
    kmod::image& m = mod->image;
    // Copied because m.name points into the loaded image, which release() unmaps while the name is
    // still needed for the message.
    mod->name = m.name;
    auto undo = [&](const std::string& why, int err) {
        kmod::release(e, &m);
        return refuse(mod->name, why, err);
    };
    if (find_module(mod->name))
        return undo("a module of that name is already loaded", -17);
    // A symbol that the kernel or a loaded module already exports is refused, as lookups by name
    // could otherwise reach only one of the two. The new module is not listed yet, so it cannot
    // collide with itself.
    for (uint64_t k = 0; k < m.export_count; ++k) {
        const char* n = reinterpret_cast<const char*>(&m.ksymtab[k].name_offset) + m.ksymtab[k].name_offset;
        u64 a;
        u32 c;
        if (env_resolve(nullptr, n, &a, &c))
            return undo(std::string("exports duplicate symbol ") + n, -17);
    }
    std::string bad = check_params(m);
    if (!bad.empty())
        return undo(bad, -8);
    m.record->state = MODULE_STATE_UNFORMED;
    std::string why;
    r = apply_params(m, params, &why);
    if (r)
        return undo(why, r);
    // Use counts rise only after the last failure that goes through `undo`, which does not lower
    // them. The providers are still listed because the caller holds the lock.
    mod->uses.assign(uses.begin(), uses.end());
    for (const auto& u : mod->uses)
        ++find_module(u)->users;
    loaded_module* live = mod.get();
    // Moving the unique_ptr transfers ownership but not the object, so `m` and `live` stay valid.
    // Listing the module before init lets module_get() and in_module_code() find it while init
    // runs.
    s.modules.push_back(std::move(mod));
    m.record->state = MODULE_STATE_COMING;
    r = klp_module_coming(m.record);
    if (r) {
        m.record->state = MODULE_STATE_GOING;
        drop_uses(*live);
        // The name is copied because pop_back() destroys the module that owns it before refuse()
        // needs it.
        std::string name = live->name;
        kmod::release(e, &m);
        s.modules.pop_back();
        return refuse(name, "live patching refused the module with error " + std::to_string(r), r);
    }
    if (m.record->init) {
        r = call_module_entry(live->name, "init", [&] { return m.record->init(); });
        if (r) {
            // Marked as going first, so no new reference or import can reach it during teardown.
            // Any nonzero init result, positive ones included, counts as failure, and exit is not
            // called.
            m.record->state = MODULE_STATE_GOING;
            klp_module_going(m.record, m.core, m.core_size);
            workqueue_module_going(m.core, m.core_size);
            drop_uses(*live);
            std::string name = live->name;
            kmod::release(e, &m);
            s.modules.pop_back();
            return refuse(name, "init failed with error " + std::to_string(r), r);
        }
    }
    // Init code has returned by now, so its region can go. A module without an init function comes
    // through here too.
    kmod::release_init(e, &m);
    m.record->state = MODULE_STATE_LIVE;
    return 0;
}

struct index_entry {
    std::string path, name, depends;
    std::vector<std::string> aliases;
};

// Reads every module file again on each call, so changes in the directory are seen at once. A
// missing directory gives an empty index.
std::vector<index_entry> module_index()
{
    std::vector<index_entry> out;
    DIR* d = opendir(st().cfg.module_dir.c_str());
    if (!d)
        return out;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        // At least one character must precede the suffix: "a.ko" passes, ".ko" alone does not.
        if (n.size() < 4 || n.compare(n.size() - 3, 3, ".ko") != 0)
            continue;
        index_entry ie;
        ie.path = st().cfg.module_dir + "/" + n;
        std::ifstream f(ie.path, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        char msg[160];
        kmod::read_modinfo(
            b.data(), b.size(), &ie,
            [](void* ctx, const char* k, u64 kl, const char* v, u64 vl) {
                auto* e = static_cast<index_entry*>(ctx);
                std::string key(k, kl), value(v, vl);
                if (key == "name")
                    e->name = value;
                else if (key == "alias")
                    e->aliases.push_back(value);
                else if (key == "depends")
                    e->depends = value;
            },
            msg, sizeof msg);
        // A file that yielded no name is left out quietly, whatever read_modinfo() returned.
        if (!ie.name.empty())
            out.push_back(ie);
    }
    closedir(d);
    // readdir() promises no order; sorting makes the choice between files with the same name or
    // alias repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

// A file that cannot be opened gives an empty vector, which the loader then receives as a file of
// size 0.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Loads dependencies depth first, then the module itself. `chain` holds the modules whose
// dependencies are being loaded at the moment, outermost first.
int load_named(const std::string& wanted, const std::string& params, std::vector<std::string>& chain)
{
    auto index = module_index();
    const index_entry* hit = nullptr;
    // A module name takes precedence over any alias. Among equal names the last path in sorted
    // order wins, among equal aliases the first.
    for (const auto& e : index)
        if (e.name == wanted)
            hit = &e;
    for (const auto& e : index)
        if (!hit && std::find(e.aliases.begin(), e.aliases.end(), wanted) != e.aliases.end())
            hit = &e;
    if (!hit)
        return refuse(wanted, "no module of that name or alias", -2);
    // An already loaded module counts as success, and `params` is then ignored.
    if (find_module(hit->name))
        return 0;
    // If a needs b and b needs a, the chain is a, b when a comes up again, and the load ends here
    // instead of recursing forever.
    if (std::find(chain.begin(), chain.end(), hit->name) != chain.end())
        return refuse(hit->name, "modules depend on each other in a cycle", -40);
    chain.push_back(hit->name);
    index_entry entry = *hit;
    std::istringstream deps(entry.depends);
    std::string dep;
    while (std::getline(deps, dep, ','))
        if (!dep.empty()) {
            // A dependency may be given by alias and gets no parameters. If a later one fails,
            // those already loaded stay loaded: with "b,c" and c failing, b remains.
            int r = load_named(dep, "", chain);
            if (r)
                return refuse(entry.name, "dependency " + dep + " did not load", r);
        }
    chain.pop_back();
    return load_image(read_file(entry.path), params, entry.name);
}

}  // namespace

void reset(const config& c)
{
    // Module code reaches ksim through sign-extended 32-bit fields.
    if (reinterpret_cast<u64>(&_printk) >= 0x80000000u || reinterpret_cast<u64>(&jiffies) >= 0x80000000u) {
        std::fprintf(stderr, "ksim: the stand-in kernel must be linked -no-pie (below 2 GiB)\n");
        std::abort();
    }
    // Live patches go first: they hold their modules and redirect code.
    klp_reset();
    auto& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    while (!s.modules.empty()) {
        // Remove users before the modules they use.
        auto it = std::find_if(s.modules.rbegin(), s.modules.rend(), [](auto& m) { return m->users == 0; });
        // Everything left has a nonzero use count, so unload() would refuse it and the loop could
        // not progress.
        if (it == s.modules.rend())
            break;
        unload((*it)->name);
    }
    // Modules a test left referenced are dropped without their exit.
    for (auto& m : s.modules) {
        record_violation(m->name + ": still in use at reset");
        kmod::env e = make_env();
        kmod::release(e, &m->image);
    }
    s.modules.clear();
    // Replaced only after the old modules are gone, so their exit functions still run under the
    // configuration they were loaded with.
    s.cfg = c;
    s.last_error.clear();
    s.fail_map_countdown = 0;
    reset_services();
}

std::recursive_mutex& registry_lock()
{
    return st().lock;
}

const config& current_config()
{
    return st().cfg;
}

int load(const std::string& name_or_alias, const std::string& params)
{
    std::lock_guard<std::recursive_mutex> g(st().lock);
    std::vector<std::string> chain;
    return load_named(name_or_alias, params, chain);
}

// Goes straight to load_image() without reading "depends", so modules it imports from must already
// be loaded. The path stands for the module in messages until its name is known.
int load_file(const std::string& path, const std::string& params)
{
    std::lock_guard<std::recursive_mutex> g(st().lock);
    return load_image(read_file(path), params, path);
}

int load_bytes(const std::vector<uint8_t>& file, const std::string& params)
{
    std::lock_guard<std::recursive_mutex> g(st().lock);
    return load_image(file, params, "(module file)");
}

// Returns -2 when no such module is loaded and -16 while it is in use. A module without an exit
// function can still be unloaded.
int unload(const std::string& name)
{
    auto& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    loaded_module* m = find_module(name);
    if (!m)
        return -2;
    if (m->users)
        return -16;
    // Set before exit runs, so module_get() and symbol lookups already turn the module away while
    // it shuts down.
    m->image.record->state = MODULE_STATE_GOING;
    if (m->image.record->exit)
        call_module_entry(name, "exit", [&] {
            m->image.record->exit();
            return 0;
        });
    // Both are told after exit, which may still use them, and before release() unmaps the code
    // range they are given.
    klp_module_going(m->image.record, m->image.core, m->image.core_size);
    workqueue_module_going(m->image.core, m->image.core_size);
    drop_uses(*m);
    kmod::env e = make_env();
    kmod::release(e, &m->image);
    // reset() passes the module's own string as `name`, so `name` must not be read once this erase
    // has destroyed the module.
    s.modules.erase(std::find_if(s.modules.begin(), s.modules.end(), [&](auto& p) { return p.get() == m; }));
    return 0;
}

// Identifies the module by the address of its record, so an owner that is not a loaded module,
// null included, gives false. A module still in init can be referenced.
bool module_get(const struct module* owner)
{
    std::lock_guard<std::recursive_mutex> g(st().lock);
    for (auto& m : st().modules)
        if (m->image.record == owner) {
            if (owner->state == MODULE_STATE_GOING)
                return false;
            ++m->users;
            return true;
        }
    return false;
}

void module_put(const struct module* owner)
{
    std::lock_guard<std::recursive_mutex> g(st().lock);
    for (auto& m : st().modules)
        if (m->image.record == owner) {
            // The count never drops below zero; an unmatched release is recorded as a violation
            // instead.
            if (m->users == 0)
                record_violation(m->name + ": reference released that was never taken");
            else
                --m->users;
            return;
        }
    record_violation("reference released on a module that is not loaded");
}

bool in_module_code(uint64_t address)
{
    for (auto& m : st().modules)
        if (const kmod::placed_section* s = kmod::section_at(m->image, address))
            if (s->flags & 4)  // executable
                return true;
    return false;
}

bool loaded(const std::string& name)
{
    return find_module(name) != nullptr;
}

// The pointer is good only until the module is unloaded.
const kmod::image* image_of(const std::string& name)
{
    auto* m = find_module(name);
    return m ? &m->image : nullptr;
}

// -1 means not loaded, which keeps it distinct from a loaded module with no users.
int use_count(const std::string& name)
{
    auto* m = find_module(name);
    return m ? m->users : -1;
}

std::vector<std::string> loaded_modules()
{
    std::vector<std::string> out;
    for (auto& m : st().modules)
        out.push_back(m->name);
    return out;
}

std::string last_error()
{
    return st().last_error;
}

// A permission of 0 hides the parameter, giving the same -2 as a missing module or parameter.
int param_mode(const std::string& module, const std::string& param)
{
    auto* m = find_module(module);
    const kernel_param* p = m ? find_param(m->image, param) : nullptr;
    if (!p || p->perm == 0)
        return -2;
    return p->perm;
}

int param_read(const std::string& module, const std::string& param, std::string* out)
{
    int mode = param_mode(module, param);
    if (mode < 0)
        return mode;
    // One read bit for owner, group or others is enough. A parameter with mode 0200 gives -13 here
    // but can be written.
    if (!(mode & 0444))
        return -13;
    // Neither lookup can be null here, since param_mode() has just found both.
    const kernel_param* p = find_param(find_module(module)->image, param);
    char buf[4096] = {};
    int n = p->ops->get(buf, p);
    if (n < 0)
        return n;
    out->assign(buf, static_cast<size_t>(n));
    return 0;
}

int param_write(const std::string& module, const std::string& param, const std::string& value)
{
    int mode = param_mode(module, param);
    if (mode < 0)
        return mode;
    if (!(mode & 0222))
        return -13;
    const kernel_param* p = find_param(find_module(module)->image, param);
    // The handler always gets a string here, never the null that apply_params() passes for a bare
    // word.
    return p->ops->set(value.c_str(), p);
}

size_t mapped_regions()
{
    return st().regions.size();
}

// 1 fails the very next mapping and 0 cancels a pending failure.
void fail_nth_mapping(unsigned n)
{
    st().fail_map_countdown = n;
}

thunk_counts thunk_calls()
{
    return {ksim_fentry_calls, ksim_return_thunk_calls, ksim_indirect_thunk_calls};
}

void reset_thunk_counts()
{
    ksim_fentry_calls = 0;
    ksim_return_thunk_calls = 0;
    ksim_indirect_thunk_calls = 0;
}

}  // namespace ksim
