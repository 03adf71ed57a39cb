// The live-patching facility of the stand-in kernel: patches redirect the
// entry sites of kernel and module functions, per-object callbacks run
// around each patch and unpatch, transitions complete once no task runs an
// old function. See ksim_livepatch.h for the model and its messages.
#include "standins/ksim/ksim_livepatch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include <kavro/livepatch.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_proc.h"
#include "standins/ksim/ksim_tasks.h"

// Redirects functions by overwriting the five bytes at their entry with a jump to the newest
// replacement stacked for that address, or with the original bytes when the stack is empty or
// topped by a no-op. enable and klp_disable call begin_transition, change the sites while
// gathering the code ranges tasks must leave, then call start_transition. complete_transition
// follows at once or from a retry thread that polls the tasks. klp_module_coming and
// klp_module_going apply or undo patches for one module. The state is one facility object changed
// under registry_lock(), with two atomics readable without it.
extern "C" void __fentry__(void);

namespace ksim {

namespace {

constexpr uint8_t nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
constexpr size_t max_objects = 64, max_funcs = 256, max_name = 128;
constexpr auto retry_period = std::chrono::milliseconds(5);

// One function replacement. Sites keep raw pointers to these entries, so an entry must leave its
// site's stack before the object that owns it is destroyed.
struct func_entry {
    klp_func* f = nullptr;  // null: a no-op entry added by an atomic replace
    std::string old_name;
    unsigned long sympos = 0;
    uint64_t old_addr = 0, old_size = 0;  // while the object is loaded
    uint64_t new_addr = 0, new_size = 0;  // zero for a no-op entry
    bool patched = false;
    // read_records refuses a null new_func, so a zero address marks just the entries made by
    // add_nops.
    bool nop() const { return new_addr == 0; }
};

struct object_entry {
    klp_object* obj = nullptr;  // null: added by an atomic replace (no callbacks)
    std::string name;           // empty: the kernel proper
    std::vector<std::unique_ptr<func_entry>> funcs;
    struct module* mod = nullptr;
    bool loaded = false;
    bool patched = false;
    // Set when pre_patch succeeds and cleared by post_unpatch, which pairs the post-unpatch
    // callback with a successful pre-patch step.
    bool post_unpatch_enabled = false;
    std::string label() const { return name.empty() ? "vmkavro" : name; }
};

struct patch_entry {
    klp_patch* patch = nullptr;
    std::string name;  // the patch module's
    std::vector<std::unique_ptr<object_entry>> objs;
};

// A redirected entry: its original bytes and the entries stacked on it, of
// which the last one runs.
struct site {
    // Saved when the first entry is stacked. A later patch finds a jump at the address and could
    // not recover these bytes.
    uint8_t original[5];
    uint64_t size;  // of the original function
    std::vector<func_entry*> stack;
};

struct facility {
    std::vector<std::unique_ptr<patch_entry>> patches;  // enabled or in transition, in enable order
    // Keyed by the entry address of the old function; a site is dropped when its stack empties.
    std::map<uint64_t, site> sites;
    patch_entry* transition = nullptr;
    // Direction of the current transition: true towards patched, false towards unpatched. It has
    // no meaning while transition is null.
    bool target_patched = false;
    std::vector<tasks::code_range> old_code;  // where no task may still run
    std::thread retry;
    std::atomic<bool> stop{false};
    // Tells readers without registry_lock() whether a transition is pending: the retry loop,
    // klp_in_transition and klp_wait_transition.
    std::atomic<bool> in_transition{false};
};

facility& fac()
{
    static facility* f = new facility;  // the retry thread may outlive a test
    return *f;
}

__attribute__((format(printf, 2, 3))) void say(int level, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_message(level, std::string("livepatch: ") + buf + "\n");
}

std::string module_name(const struct module* m)
{
    // A name that fills the whole array has no terminator, so the length is bounded by the array.
    return std::string(m->name, strnlen(m->name, sizeof m->name));
}

const kmod::image* image_of_record(const struct module* m)
{
    for (const auto& n : loaded_modules()) {
        const kmod::image* img = image_of(n);
        if (img && img->record == m)
            return img;
    }
    return nullptr;
}

bool marked_live_patch(const kmod::image& m)
{
    const char* p = m.modinfo;
    const char* end = p + m.modinfo_size;
    // The data is a run of NUL-terminated strings. The bounded strnlen copes with a last one that
    // lacks its NUL, and the comparison is of the whole string, so a longer value such as
    // "livepatch=Yes" does not match.
    while (p < end) {
        size_t n = strnlen(p, static_cast<size_t>(end - p));
        if (std::string(p, n) == "livepatch=Y")
            return true;
        p += n + 1;
    }
    return false;
}

// Function symbols of a loaded module.
template <class Fn> void for_each_function(const kmod::image& m, Fn fn)
{
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(m.symbols);
    // Symbol 0 is the reserved null entry of an ELF symbol table.
    for (uint32_t i = 1; i < m.symbol_count; ++i) {
        const Elf64_Sym& y = syms[i];
        if (ELF64_ST_TYPE(y.st_info) != STT_FUNC || y.st_shndx == SHN_UNDEF || y.st_shndx >= m.section_count
            || !m.sections[y.st_shndx].addr || y.st_name >= m.strtab_size)
            continue;
        // Code still mapped: init code is gone once init returned.
        uint64_t a = m.sections[y.st_shndx].addr + y.st_value;
        auto within = [&](const u8* base, uint64_t size) {
            // Subtracting the base first keeps the comparison right for a range that ends at the
            // top of the address space, where base + size would wrap.
            return base && a >= reinterpret_cast<uint64_t>(base) && a - reinterpret_cast<uint64_t>(base) < size;
        };
        if (within(m.core, m.core_size) || within(m.init, m.init_size))
            fn(m.strtab + y.st_name, a, y.st_size);
    }
}

// The old function: by name in the kernel's own table or the target's
// symbols (local ones included); `sympos` picks among same-named ones
// (0: the name must be unique).
bool find_old(const object_entry& o, const func_entry& fe, uint64_t* addr, uint64_t* size)
{
    // The kernel's table is asked by name alone, so a position above 1 cannot be honoured and
    // fails.
    if (o.name.empty())
        return fe.sympos <= 1 && kernel_function(fe.old_name.c_str(), addr, size);
    const kmod::image* m = image_of_record(o.mod);
    if (!m)
        return false;
    unsigned long count = 0;
    for_each_function(*m, [&](const char* n, uint64_t a, uint64_t s) {
        if (fe.old_name != n)
            return;
        ++count;
        // With three functions of the same name, position 2 takes the second. Position 0 notes the
        // first and goes on counting, because a second match makes the name ambiguous; the result
        // is then false although *addr was written.
        if (count == fe.sympos || (fe.sympos == 0 && count == 1)) {
            *addr = a;
            *size = s;
        }
    });
    return fe.sympos == 0 ? count == 1 : count >= fe.sympos;
}

// An entry site a redirect may replace: the 5-byte no-op of a kernel
// function, or a module function's `__fentry__` call (as built) or its
// no-op (patched), inside one aligned 8-byte word so that it changes in a
// single store.
bool entry_site(uint64_t addr)
{
    // Offsets 0 to 3 leave room for five bytes in the 8-byte word (3 + 5 = 8). From offset 4 the
    // last byte would fall in the next word.
    if ((addr & 7) > 3)
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(addr);
    if (std::memcmp(p, nop5, 5) == 0)
        return true;
    int32_t rel;
    std::memcpy(&rel, p + 1, 4);
    // 0xe8 is a near call whose displacement counts from the next instruction, addr + 5. It is
    // accepted only if it lands on __fentry__, so that no other call gets overwritten.
    return p[0] == 0xe8 && addr + 5 + static_cast<int64_t>(rel) == reinterpret_cast<uint64_t>(&__fentry__);
}

void write_site(uint64_t addr, const uint8_t bytes[5])
{
    const uintptr_t page = addr & ~uintptr_t{4095};
    // Other threads may run code on this page meanwhile: it stays executable.
    if (mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        record_violation("live patching could not make a code page writable");
        return;
    }
    // The neighbouring bytes are read and stored back unchanged. For an address ending in 2, bytes
    // 2 to 6 of the word are replaced and bytes 0, 1 and 7 keep their values.
    auto* word = reinterpret_cast<uint64_t*>(addr & ~uint64_t{7});
    uint64_t v = __atomic_load_n(word, __ATOMIC_RELAXED);
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + (addr & 7), bytes, 5);
    __atomic_store_n(word, v, __ATOMIC_SEQ_CST);
    mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_EXEC);
}

void rewrite(uint64_t addr, const site& s)
{
    // Call this after each change to the stack: it makes the code at the address match the top
    // entry. A no-op on top restores the original bytes even if older replacements lie below it.
    if (s.stack.empty() || s.stack.back()->nop()) {
        write_site(addr, s.original);
        return;
    }
    uint8_t jmp[5] = {0xe9};
    // The displacement counts from the end of the five-byte jump: from 0x1000 to 0x1800 it is
    // 0x1800 - 0x1005 = 0x7fb. It has 32 bits, so the replacement must lie within 2 GiB of the
    // site.
    int32_t rel = static_cast<int32_t>(static_cast<int64_t>(s.stack.back()->new_addr - (addr + 5)));
    std::memcpy(jmp + 1, &rel, 4);
    write_site(addr, jmp);
}

// The code that runs at a site now.
tasks::code_range running_code(uint64_t addr, const site& s)
{
    if (s.stack.empty() || s.stack.back()->nop())
        return {addr, addr + s.size};
    const func_entry* top = s.stack.back();
    return {top->new_addr, top->new_addr + top->new_size};
}

void sync_object(object_entry& o)
{
    // Objects added by add_nops have no record in the patch module, so there is nothing to mirror
    // the state into.
    if (!o.obj)
        return;
    o.obj->mod = o.name.empty() ? nullptr : o.mod;
    o.obj->patched = o.patched;
    o.obj->callbacks.post_unpatch_enabled = o.post_unpatch_enabled;
    for (auto& fe : o.funcs)
        if (fe->f) {
            // While the object is not loaded the old address means nothing, so the module sees
            // null.
            fe->f->old_func = o.loaded ? reinterpret_cast<void*>(fe->old_addr) : nullptr;
            fe->f->patched = fe->patched;
        }
}

// Resolves the old functions of an object that is loaded.
int resolve(const patch_entry& p, object_entry& o)
{
    const kmod::image* own = image_of_record(p.patch->mod);
    for (auto& fe : o.funcs) {
        if (!find_old(o, *fe, &fe->old_addr, &fe->old_size)) {
            say(3, "'%s': no function '%s' in %s", p.name.c_str(), fe->old_name.c_str(), o.label().c_str());
            return -EINVAL;
        }
        // A site that is already redirected holds a jump, which entry_site would reject. Being in
        // the map shows it passed the check earlier.
        if (!fac().sites.count(fe->old_addr) && !entry_site(fe->old_addr)) {
            say(3, "'%s': '%s' in %s has no entry site", p.name.c_str(), fe->old_name.c_str(), o.label().c_str());
            return -EINVAL;
        }
        if (fe->nop())
            continue;
        bool found = false;
        if (own)
            for_each_function(*own, [&](const char*, uint64_t a, uint64_t s) {
                // A zero size is refused because new_size bounds the range that must be free of
                // tasks when the patch is later removed.
                if (a == fe->new_addr && s) {
                    fe->new_size = s;
                    found = true;
                }
            });
        if (!found) {
            say(3, "'%s': replacement of '%s' is not a function of the patch", p.name.c_str(),
                fe->old_name.c_str());
            return -EINVAL;
        }
    }
    return 0;
}

// Redirects an object's functions; with `collect`, what ran before joins
// the code the transition waits for tasks to leave.
void patch_object(object_entry& o, bool collect)
{
    auto& F = fac();
    for (auto& fe : o.funcs) {
        // The bytes and size are recorded only for a fresh site; an existing one keeps what the
        // first patch saved.
        auto [it, fresh] = F.sites.try_emplace(fe->old_addr);
        site& s = it->second;
        if (fresh) {
            std::memcpy(s.original, reinterpret_cast<const void*>(fe->old_addr), 5);
            s.size = fe->old_size;
        }
        // This must come before the push, since running_code looks at the top of the stack. For a
        // first patch it yields the original function, for a second one the earlier replacement.
        if (collect)
            F.old_code.push_back(running_code(it->first, s));
        s.stack.push_back(fe.get());
        rewrite(it->first, s);
        fe->patched = true;
    }
    o.patched = true;
    sync_object(o);
}

void unpatch_object(object_entry& o, bool collect)
{
    auto& F = fac();
    for (auto& fe : o.funcs) {
        if (!fe->patched)
            continue;
        auto it = F.sites.find(fe->old_addr);
        if (it != F.sites.end()) {
            site& s = it->second;
            // A no-op entry has no code of its own that a task could be running.
            if (collect && !fe->nop())
                F.old_code.push_back({fe->new_addr, fe->new_addr + fe->new_size});
            // The entry may sit anywhere in the stack. If it was the top, rewrite switches to the
            // one below or to the original; otherwise the redirect stays as it is.
            std::erase(s.stack, fe.get());
            rewrite(it->first, s);
            // Dropping the empty site makes the next patch of this function save its bytes afresh.
            if (s.stack.empty())
                F.sites.erase(it);
        }
        fe->patched = false;
    }
    o.patched = false;
    sync_object(o);
}

int pre_patch(object_entry& o)
{
    int r = 0;
    if (o.obj && o.obj->callbacks.pre_patch)
        r = o.obj->callbacks.pre_patch(o.obj);
    // An object without a callback counts as a success, so its post-unpatch callback will still
    // run.
    o.post_unpatch_enabled = r == 0;
    sync_object(o);
    return r;
}
void post_patch(object_entry& o)
{
    if (o.obj && o.obj->callbacks.post_patch)
        o.obj->callbacks.post_patch(o.obj);
}
void pre_unpatch(object_entry& o)
{
    if (o.obj && o.obj->callbacks.pre_unpatch)
        o.obj->callbacks.pre_unpatch(o.obj);
}
void post_unpatch(object_entry& o)
{
    if (o.obj && o.obj->callbacks.post_unpatch && o.post_unpatch_enabled)
        o.obj->callbacks.post_unpatch(o.obj);
    // Cleared even if no callback ran, so a second call does nothing until pre_patch succeeds
    // again.
    o.post_unpatch_enabled = false;
    sync_object(o);
}

// Call this after unpatch_object, which needs old_addr to find the site; once the address is
// zeroed the entry could no longer be taken off its stack.
void forget(object_entry& o)
{
    o.loaded = false;
    o.mod = nullptr;
    for (auto& fe : o.funcs)
        fe->old_addr = fe->old_size = 0;
    sync_object(o);
}

// Destroys the entry, so p and its objects must not be used afterwards.
void remove_patch(patch_entry* p)
{
    auto& F = fac();
    std::erase_if(F.patches, [&](auto& q) { return q.get() == p; });
}

// Reads the patch's static records; false when they are malformed (an
// object or function list without its terminator, a missing name or
// replacement, an over-long name).
bool read_records(klp_patch* patch, patch_entry* pe)
{
    size_t no = 0;
    // A null name with functions stands for the kernel proper; name and functions both null end
    // the list. The running count stops the walk through a list without that end.
    for (klp_object* obj = patch->objs; obj->name || obj->funcs; ++obj) {
        if (++no > max_objects || !obj->funcs || (obj->name && strnlen(obj->name, MODULE_NAME_LEN) >= MODULE_NAME_LEN))
            return false;
        auto o = std::make_unique<object_entry>();
        o->obj = obj;
        o->name = obj->name ? obj->name : "";
        size_t nf = 0;
        for (klp_func* f = obj->funcs; f->old_name || f->new_func || f->old_sympos; ++f) {
            if (++nf > max_funcs || !f->old_name || !f->new_func || strnlen(f->old_name, max_name) >= max_name)
                return false;
            auto fe = std::make_unique<func_entry>();
            fe->f = f;
            fe->old_name = f->old_name;
            fe->sympos = f->old_sympos;
            fe->new_addr = reinterpret_cast<uint64_t>(f->new_func);
            o->funcs.push_back(std::move(fe));
        }
        pe->objs.push_back(std::move(o));
    }
    return true;
}

// An atomic replace also takes over every function the earlier patches
// replace and it does not: a no-op entry runs the original again.
void add_nops(patch_entry* pe)
{
    // Runs before the new patch joins the list, so it sees the earlier patches alone.
    for (auto& old : fac().patches)
        for (auto& oo : old->objs)
            for (auto& of : oo->funcs) {
                if (of->nop())
                    continue;
                object_entry* target = nullptr;
                for (auto& o : pe->objs)
                    if (o->name == oo->name)
                        target = o.get();
                if (!target) {
                    pe->objs.push_back(std::make_unique<object_entry>());
                    target = pe->objs.back().get();
                    target->name = oo->name;
                }
                // Entries match on name and position together. The check also covers no-ops added
                // a moment ago, so a function replaced by two earlier patches gets a single no-op.
                bool covered = false;
                for (auto& fe : target->funcs)
                    covered |= fe->old_name == of->old_name && fe->sympos == of->sympos;
                if (covered)
                    continue;
                auto nop = std::make_unique<func_entry>();
                nop->old_name = of->old_name;
                nop->sympos = of->sympos;
                target->funcs.push_back(std::move(nop));
            }
}

// Null for a module that is not live. One that is still loading gets its patches from
// klp_module_coming.
struct module* live_target(const std::string& name)
{
    const kmod::image* m = image_of(name);
    return m && m->record->state == MODULE_STATE_LIVE ? m->record : nullptr;
}

// Runs once the gathered ranges are clear of tasks. Patching ends with the post-patch callbacks
// and, for an atomic replace, the removal of the other patches; unpatching ends with the
// post-unpatch callbacks and the removal of this patch.
void complete_transition()
{
    auto& F = fac();
    patch_entry* p = F.transition;
    F.transition = nullptr;
    F.old_code.clear();
    std::vector<struct module*> put;
    if (F.target_patched) {
        for (auto& o : p->objs)
            if (o->loaded && o->patched)
                post_patch(*o);
        say(6, "'%s': patching complete", p->name.c_str());
        if (p->patch->replace) {
            for (auto& q : F.patches) {
                if (q.get() == p)
                    continue;
                for (auto& o : q->objs) {
                    // The replacing patch is on top of these stacks, so taking older entries from
                    // below it changes nothing that runs, and no ranges need collecting.
                    if (o->patched)
                        unpatch_object(*o, false);
                    forget(*o);
                }
                q->patch->enabled = false;
                put.push_back(q->patch->mod);
                say(6, "'%s': replaced by '%s'", q->name.c_str(), p->name.c_str());
            }
            std::erase_if(F.patches, [&](auto& q) { return q.get() != p; });
            // The no-op entries have done their work: the original runs.
            for (auto& o : p->objs) {
                for (auto it = o->funcs.begin(); it != o->funcs.end();) {
                    func_entry* fe = it->get();
                    if (!fe->nop()) {
                        ++it;
                        continue;
                    }
                    // The older entries are gone by now. The no-op must leave the stack before it
                    // is erased, or the site would keep a dangling pointer.
                    auto s = F.sites.find(fe->old_addr);
                    if (fe->patched && s != F.sites.end()) {
                        std::erase(s->second.stack, fe);
                        rewrite(s->first, s->second);
                        if (s->second.stack.empty())
                            F.sites.erase(s);
                    }
                    it = o->funcs.erase(it);
                }
            }
            // Drops objects that existed just to hold no-op entries; objects from the patch's own
            // records stay.
            std::erase_if(p->objs, [](auto& o) { return !o->obj && o->funcs.empty(); });
        }
    } else {
        for (auto& o : p->objs)
            if (o->loaded)
                post_unpatch(*o);
        say(6, "'%s': unpatching complete", p->name.c_str());
        for (auto& o : p->objs)
            forget(*o);
        // The module pointer is taken first because remove_patch destroys p.
        put.push_back(p->patch->mod);
        remove_patch(p);
    }
    // Cleared after the callbacks and bookkeeping, so a waiter that sees false finds the work
    // done.
    F.in_transition = false;
    // References are dropped last because the records and callbacks used above belong to these
    // modules.
    for (auto* m : put)
        module_put(m);
}

// Needs registry_lock() held. True means no transition is pending any more, whether it ended here
// or earlier; a verdict other than clear leaves everything for the next try.
bool try_complete()
{
    auto& F = fac();
    if (!F.transition)
        return true;
    if (tasks::check(F.old_code) != tasks::verdict::clear)
        return false;
    complete_transition();
    return true;
}

void retry_loop()
{
    auto& F = fac();
    while (!F.stop) {
        std::this_thread::sleep_for(retry_period);
        if (!F.in_transition)
            return;
        // Only tries the lock: begin_transition joins this thread with the lock held, and a
        // blocking wait here would deadlock with it.
        std::unique_lock<std::recursive_mutex> l(registry_lock(), std::try_to_lock);
        if (!l)
            continue;
        if (try_complete())
            return;
    }
}

// Starts the transition of `p` towards patched or unpatched; the caller has
// filled old_code. Completes it at once when no task is in the way.
void start_transition()
{
    auto& F = fac();
    // The callers hold registry_lock(), so a transition with no task in the way is complete before
    // they return.
    if (try_complete())
        return;
    // Assigning to a std::thread that is still joinable would terminate the program;
    // begin_transition has already joined the last one.
    F.retry = std::thread(retry_loop);
}

// Before a new transition: the retry thread of the last one has nothing
// left to do (no transition is in progress) and ends within one period.
void begin_transition(patch_entry* p, bool patched)
{
    auto& F = fac();
    if (F.retry.joinable())
        F.retry.join();
    F.transition = p;
    F.target_patched = patched;
    F.old_code.clear();
    F.in_transition = true;
}

// Undoes this module's objects in the first `limit` patches (as when the
// module goes away).
void module_objects_going(struct module* mod, size_t limit)
{
    auto& F = fac();
    // klp_module_going passes the full count. klp_module_coming passes the index of the patch that
    // failed, so only the patches before it are undone.
    for (size_t i = 0; i < limit && i < F.patches.size(); ++i) {
        patch_entry* p = F.patches[i].get();
        for (auto& o : p->objs) {
            if (!o->loaded || o->mod != mod)
                continue;
            // For the patch in transition the pre-unpatch callback is skipped. Its object may be
            // unpatched already but still be owed post_unpatch, which complete_transition will not
            // run once forget has cleared loaded.
            if (o->patched || p == F.transition) {
                if (p != F.transition)
                    pre_unpatch(*o);
                say(6, "'%s': unpatching module '%s' as it goes", p->name.c_str(), o->name.c_str());
                if (o->patched)
                    unpatch_object(*o, false);
                post_unpatch(*o);
            }
            forget(*o);
        }
    }
}

int enable(klp_patch* patch)
{
    auto& F = fac();
    const kmod::image* own = patch && patch->mod ? image_of_record(patch->mod) : nullptr;
    if (!patch || !patch->objs || !own) {
        say(3, "klp_enable_patch without a patch of a loaded module");
        return -EINVAL;
    }
    std::string name = module_name(patch->mod);
    if (!marked_live_patch(*own)) {
        say(3, "%s is not marked as a live patch", name.c_str());
        return -EINVAL;
    }
    // There is one transition slot and one list of old ranges, so a second patch has to wait.
    if (F.transition) {
        say(3, "'%s': refused while a transition is in progress", name.c_str());
        return -EBUSY;
    }
    for (auto& p : F.patches)
        if (p->patch == patch)
            return -EINVAL;
    auto pe = std::make_unique<patch_entry>();
    pe->patch = patch;
    pe->name = name;
    if (!read_records(patch, pe.get())) {
        say(3, "'%s': patch records are malformed", name.c_str());
        return -EINVAL;
    }
    if (patch->replace)
        add_nops(pe.get());
    say(6, "enabling patch '%s'", name.c_str());
    // All objects are resolved before a site is touched, so a failure here needs nothing more than
    // clearing the entries. An object whose module is absent is left unresolved and does not fail
    // the patch.
    for (auto& o : pe->objs) {
        o->mod = o->name.empty() ? nullptr : live_target(o->name);
        o->loaded = o->name.empty() || o->mod;
        int r = o->loaded ? resolve(*pe, *o) : 0;
        if (r) {
            for (auto& x : pe->objs)
                forget(*x);
            return r;
        }
        sync_object(*o);
    }
    // This reference is held while the patch is in the list and is dropped when it is unpatched,
    // replaced or reset, or when a pre-patch callback fails below.
    if (!module_get(patch->mod))
        return -ENODEV;
    patch_entry* p = pe.get();
    F.patches.push_back(std::move(pe));
    begin_transition(p, true);
    // Every pre-patch callback runs before anything is redirected, so a
    // failing one leaves no task in new code: the patch is dropped at once,
    // after the post-unpatch callbacks of the objects whose pre-patch
    // callback succeeded.
    for (auto& o : p->objs) {
        if (!o->loaded)
            continue;
        int r = pre_patch(*o);
        if (r) {
            say(3, "'%s': pre-patch callback of %s failed with error %d", name.c_str(), o->label().c_str(), r);
            for (auto& x : p->objs)
                if (x->loaded)
                    post_unpatch(*x);
            for (auto& x : p->objs)
                forget(*x);
            F.transition = nullptr;
            F.in_transition = false;
            remove_patch(p);
            module_put(patch->mod);
            return r;
        }
    }
    // Set after the pre-patch callbacks have succeeded; klp_disable ignores a patch without it.
    patch->enabled = true;
    for (auto& o : p->objs)
        if (o->loaded)
            patch_object(*o, true);
    say(6, "'%s': patching started", name.c_str());
    start_transition();
    return 0;
}

}  // namespace

int klp_module_coming(struct module* mod)
{
    auto& F = fac();
    std::string name = module_name(mod);
    // Patches are applied in enable order, so the newest ends on top of each stack, as it would
    // had the module been loaded first. No lock is taken here: the caller must hold
    // registry_lock(), under which the retry thread changes the same state.
    for (size_t i = 0; i < F.patches.size(); ++i) {
        patch_entry* p = F.patches[i].get();
        // A patch on its way out takes on no new objects.
        if (p == F.transition && !F.target_patched)
            continue;
        for (auto& o : p->objs) {
            if (o->name.empty() || o->name != name)
                continue;
            o->mod = mod;
            o->loaded = true;
            sync_object(*o);
            int r = resolve(*p, *o);
            if (!r) {
                say(6, "'%s': patching module '%s' as it loads", p->name.c_str(), name.c_str());
                r = pre_patch(*o);
                if (r)
                    say(3, "'%s': pre-patch callback of %s failed with error %d", p->name.c_str(), name.c_str(), r);
            }
            // The failing object has not been redirected, so it is only forgotten; the patches
            // before index i are taken off the module again.
            if (r) {
                forget(*o);
                module_objects_going(mod, i);
                return r;
            }
            // Nothing is collected, because the module is only now loading and no task has to
            // leave its old functions.
            patch_object(*o, false);
            // For the patch in transition, complete_transition runs this callback together with
            // those of the other objects.
            if (p != F.transition)
                post_patch(*o);
        }
    }
    return 0;
}

void klp_module_going(struct module* mod, const void* base, uint64_t size)
{
    auto& F = fac();
    module_objects_going(mod, F.patches.size());
    // Code that went with the module cannot hold a task any more.
    auto lo = reinterpret_cast<uint64_t>(base);
    // r.lo - lo is evaluated only when r.lo is not below lo, so the unsigned difference cannot
    // wrap. Ranges outside the module stay and still hold up the transition.
    std::erase_if(F.old_code, [&](const tasks::code_range& r) { return r.lo >= lo && r.lo - lo < size; });
}

void klp_reset()
{
    auto& F = fac();
    // The thread is stopped and joined before the state is torn down, so it cannot complete a
    // transition halfway through. The flag is then lowered again for the next patch's retry
    // thread.
    F.stop = true;
    if (F.retry.joinable())
        F.retry.join();
    F.stop = false;
    std::lock_guard<std::recursive_mutex> g(registry_lock());
    // Restores the saved bytes directly, without going through the stacks and without running
    // callbacks.
    for (auto& [addr, s] : F.sites)
        write_site(addr, s.original);
    F.sites.clear();
    std::vector<struct module*> put;
    for (auto& p : F.patches) {
        for (auto& o : p->objs) {
            for (auto& fe : o->funcs)
                fe->patched = false;
            o->patched = false;
            forget(*o);
        }
        p->patch->enabled = false;
        put.push_back(p->patch->mod);
    }
    F.patches.clear();
    F.transition = nullptr;
    F.in_transition = false;
    F.old_code.clear();
    for (auto* m : put)
        module_put(m);
}

int klp_disable(const std::string& patch_module)
{
    std::lock_guard<std::recursive_mutex> g(registry_lock());
    auto& F = fac();
    patch_entry* p = nullptr;
    // The enabled test skips a patch that is already being unpatched, which stays in the list
    // until its transition completes; disabling it twice gives -EINVAL.
    for (auto& q : F.patches)
        if (q->name == patch_module && q->patch->enabled)
            p = q.get();
    if (!p)
        return -EINVAL;
    if (F.transition) {
        say(3, "'%s': refused while a transition is in progress", p->name.c_str());
        return -EBUSY;
    }
    begin_transition(p, false);
    p->patch->enabled = false;
    say(6, "'%s': unpatching started", p->name.c_str());
    // All pre-unpatch callbacks run before the first site is restored, in a loop of their own.
    for (auto& o : p->objs)
        if (o->loaded && o->patched)
            pre_unpatch(*o);
    // Collecting gathers the ranges of the replacements, which tasks must leave before the patch
    // module's reference is dropped.
    for (auto& o : p->objs)
        if (o->patched)
            unpatch_object(*o, true);
    start_transition();
    return 0;
}

bool klp_enabled(const std::string& patch_module)
{
    std::lock_guard<std::recursive_mutex> g(registry_lock());
    for (auto& q : fac().patches)
        if (q->name == patch_module)
            return q->patch->enabled;
    return false;
}

bool klp_in_transition()
{
    return fac().in_transition;
}

// Polls the atomic without the lock, so the retry thread can take it and finish. With a timeout of
// 0 it reports the present state at once.
bool klp_wait_transition(unsigned timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fac().in_transition) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ksim

extern "C" int klp_enable_patch(struct klp_patch* patch)
{
    std::lock_guard<std::recursive_mutex> g(ksim::registry_lock());
    return ksim::enable(patch);
}
