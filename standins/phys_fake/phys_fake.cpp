/*
 * Translates between physical addresses and host buffers, and lets a test change memory between
 * two reads of it. phys_map() and phys_addr_of() work on the PhysFake that install() put in the
 * global pointer and otherwise treat an address as a host pointer. The watch is independent of the
 * ranges: it makes one page inaccessible, and two signal handlers share a single record. The fault
 * handler either lets one access through or calls the rewrite; the step handler closes the page
 * again after that access.
 */
#include "standins/phys_fake/phys_fake.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>

PhysFake* phys_fake;

uint8_t* PhysFake::add(uint64_t pa, uint64_t size, uint8_t fill)
{
    // Reusing a start address refills that range, which can move its bytes and leave old host
    // pointers dangling.
    Range& r = ranges[pa];
    r.pa = pa;
    r.bytes.assign(size, fill);
    return r.bytes.data();
}

uint8_t* PhysFake::host(uint64_t pa)
{
    // Finds the first range starting above pa, then steps back to the last one at or below it:
    // with ranges at 0x1000 and 0x5000, 0x1800 is looked up in the first.
    auto it = ranges.upper_bound(pa);
    if (it == ranges.begin())
        return nullptr;
    --it;
    if (pa - it->second.pa >= it->second.bytes.size())
        return nullptr;
    return it->second.bytes.data() + (pa - it->second.pa);
}

std::optional<uint64_t> PhysFake::pa_of(const void* p) const
{
    auto* b = static_cast<const uint8_t*>(p);
    for (auto& [base, r] : ranges) {
        if (b >= r.bytes.data() && b < r.bytes.data() + r.bytes.size())
            return base + (b - r.bytes.data());
    }
    return std::nullopt;
}

void PhysFake::clear()
{
    ranges.clear();
    reads.clear();
}

void PhysFake::install()
{
    phys_fake = this;
}

void PhysFake::uninstall()
{
    phys_fake = nullptr;
}

// The seam itself.

void* phys_map(uint64_t pa, uint64_t len)
{
    PhysFake* m = phys_fake;
    if (m == nullptr)
        return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
    // Logged before the lookup, so addresses outside the ranges appear as well.
    if (m->log_reads)
        m->reads.push_back(pa);
    auto it = m->ranges.upper_bound(pa);
    if (it != m->ranges.begin()) {
        --it;
        PhysFake::Range& r = it->second;
        if (pa - r.pa < r.bytes.size()) {
            // Compares len with what is left, since pa + len could wrap. 17 bytes at offset 0xf0
            // of a 0x100-byte range abort.
            if (len > r.bytes.size() - (pa - r.pa)) {
                fprintf(stderr, "fake physical read of %llu bytes at %#llx runs past its range\n",
                        (unsigned long long)len, (unsigned long long)pa);
                abort();
            }
            return r.bytes.data() + (pa - r.pa);
        }
    }
    if (m->strict) {
        fprintf(stderr, "fake physical memory: access to unregistered address %#llx\n",
                (unsigned long long)pa);
        abort();
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
}

uint64_t phys_addr_of(const void* p)
{
    PhysFake* m = phys_fake;
    if (m == nullptr)
        return reinterpret_cast<uintptr_t>(p);
    if (auto pa = m->pa_of(p))
        return *pa;
    if (m->strict) {
        fprintf(stderr, "phys_addr_of: pointer %p is not in fake physical memory\n", p);
        abort();
    }
    return reinterpret_cast<uintptr_t>(p);
}

// ---- memory another party writes ----------------------------------------------

namespace {

constexpr size_t WATCH_PAGE = 4096;
constexpr greg_t EFLAGS_TF = 0x100;
constexpr greg_t PF_WRITE = 0x2;

struct watch_state {
    bool active;
    bool stepping;  // an access was let through; the trap after it protects again
    bool fired;
    uint8_t* page;
    uint8_t* addr;
    size_t len;
    uint64_t read;  // bytes of the range whose first read was let through
    void (*rewrite)(void*);
    void* ctx;
    struct sigaction old_segv, old_trap;
} watch;

// A second call does nothing. `fired` is kept so that it can be asked for after the watch has
// ended.
void watch_end()
{
    if (!watch.active)
        return;
    watch.active = false;
    mprotect(watch.page, WATCH_PAGE, PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &watch.old_segv, nullptr);
    sigaction(SIGTRAP, &watch.old_trap, nullptr);
}

void on_watch_fault(int, siginfo_t* si, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    auto* a = static_cast<uint8_t*>(si->si_addr);
    if (!watch.active || a < watch.page || a >= watch.page + WATCH_PAGE) {
        // Not the watched page: the access faults again, under the handler
        // that was there before.
        sigaction(SIGSEGV, &watch.old_segv, nullptr);
        return;
    }
    const bool write = (uc->uc_mcontext.gregs[REG_ERR] & PF_WRITE) != 0;
    const bool in_range = a >= watch.addr && a < watch.addr + watch.len;
    // One bit per byte of the range, hence the limit of 64. A wide read marks just the byte at the
    // fault address.
    const uint64_t bit = in_range ? 1ull << (a - watch.addr) : 0;
    // With bytes 0 and 4 read once, a second read of 0 fires, while a first read of 2 is let
    // through.
    if (watch.read != 0 && (write || !in_range || (watch.read & bit))) {
        mprotect(watch.page, WATCH_PAGE, PROT_READ | PROT_WRITE);
        watch.rewrite(watch.ctx);
        watch.fired = true;
        // Ending the watch leaves the page open, so the faulting instruction runs again and sees
        // the rewritten bytes.
        watch_end();
        return;
    }
    if (!write)
        watch.read |= bit;
    // Let this one access through, and trap right after it.
    mprotect(watch.page, WATCH_PAGE, PROT_READ | PROT_WRITE);
    uc->uc_mcontext.gregs[REG_EFL] |= EFLAGS_TF;
    watch.stepping = true;
}

void on_watch_step(int, siginfo_t*, void* context)
{
    auto* uc = static_cast<ucontext_t*>(context);
    if (!watch.stepping) {
        sigaction(SIGTRAP, &watch.old_trap, nullptr);
        return;
    }
    // Without this, each following instruction would trap too.
    uc->uc_mcontext.gregs[REG_EFL] &= ~EFLAGS_TF;
    watch.stepping = false;
    if (watch.active)
        mprotect(watch.page, WATCH_PAGE, PROT_NONE);
}

} // namespace

void phys_fake_watch(void* addr, size_t len, void (*rewrite)(void* ctx), void* ctx)
{
    // An earlier watch has to end first; otherwise the handlers saved below would be this code's
    // own and the original ones would be lost.
    phys_fake_unwatch();
    if (len == 0 || len > 64) {
        fprintf(stderr, "phys_fake_watch: a range of %zu bytes\n", len);
        abort();
    }
    auto* a = static_cast<uint8_t*>(addr);
    auto* page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(a) & ~(uintptr_t)(WATCH_PAGE - 1));
    if (a + len > page + WATCH_PAGE) {
        fprintf(stderr, "phys_fake_watch: the range at %p crosses its page\n", addr);
        abort();
    }
    watch = {};
    watch.page = page;
    watch.addr = a;
    watch.len = len;
    watch.rewrite = rewrite;
    watch.ctx = ctx;

    struct sigaction sa = {};
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = on_watch_fault;
    sigaction(SIGSEGV, &sa, &watch.old_segv);
    sa.sa_sigaction = on_watch_step;
    sigaction(SIGTRAP, &sa, &watch.old_trap);
    // Set before the page closes, since on_watch_fault() passes a fault on when no watch is
    // active.
    watch.active = true;
    if (mprotect(page, WATCH_PAGE, PROT_NONE) != 0) {
        perror("phys_fake_watch: mprotect");
        abort();
    }
}

void phys_fake_unwatch()
{
    watch_end();
}

bool phys_fake_watch_fired()
{
    return watch.fired;
}
