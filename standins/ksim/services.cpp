// ksim's kernel services that every module may call: the kernel log,
// parameter operations, memory allocation under a tracker, spin locks and
// mutexes under a context checker, and virtual time.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <kavro/delay.h>
#include <kavro/jiffies.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_tasks.h"

namespace ksim {

namespace {

// One instance holds the state that the threads share. `lock` guards the log, the violations, the
// allocation map and fail_countdown; virtual_us is atomic, so the delay functions add to it
// without the lock. The mutex is not recursive: code that already holds it must push to
// `violations` directly, as kfree does, because record_violation would lock it again.
struct services {
    std::mutex lock;
    std::vector<log_line> log;
    std::vector<std::string> violations;
    std::map<const void*, size_t> allocations;
    unsigned fail_countdown = 0;
    std::atomic<uint64_t> virtual_us{0};
};

services& sv()
{
    // Built on first use, so a call made during static initialisation of another file also finds
    // it ready.
    static services s;
    return s;
}

// Per thread: spin locks held and whether interrupts are off (the context
// that forbids sleeping).
struct cpu_context {
    int spin_held = 0;
    bool irqs_off = false;
    uint64_t busy_us = 0;  // virtual time this thread spent waiting
};
// Being thread-local, it makes in_atomic() answer for the calling thread alone: a spin lock held
// by one thread does not forbid sleeping in another.
thread_local cpu_context ctx;

uint32_t thread_tag()
{
    // Tags start at 1 because a lock's owner field uses 0 for "no owner". A thread gets its tag at
    // its first call and keeps it.
    static std::atomic<uint32_t> next{1};
    thread_local uint32_t tag = next++;
    return tag;
}

}  // namespace

void might_sleep(const char* what)
{
    // Only records the violation; the caller carries on afterwards. Recording takes sv().lock, so
    // callers must not hold it.
    if (in_atomic())
        record_violation(std::string(what) + " called in atomic context");
}

void log_message(int level, const std::string& text)
{
    std::lock_guard<std::mutex> g(sv().lock);
    sv().log.push_back({level, text});
}

std::vector<log_line> log()
{
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard<std::mutex> g(sv().lock);
    return sv().log;
}

void clear_log()
{
    std::lock_guard<std::mutex> g(sv().lock);
    sv().log.clear();
}

void record_violation(const std::string& what)
{
    std::lock_guard<std::mutex> g(sv().lock);
    sv().violations.push_back(what);
}

std::vector<std::string> violations()
{
    std::lock_guard<std::mutex> g(sv().lock);
    return sv().violations;
}

bool in_atomic()
{
    return ctx.spin_held > 0 || ctx.irqs_off;
}

bool set_irqs_off(bool off)
{
    bool was = ctx.irqs_off;
    ctx.irqs_off = off;
    return was;
}

bool irqs_off()
{
    return ctx.irqs_off;
}

bool mutex_held(const struct mutex* lock)
{
    return __atomic_load_n(&lock->state, __ATOMIC_ACQUIRE) && lock->owner == thread_tag();
}

size_t live_allocations()
{
    std::lock_guard<std::mutex> g(sv().lock);
    return sv().allocations.size();
}

size_t allocation_size(const void* ptr)
{
    std::lock_guard<std::mutex> g(sv().lock);
    auto it = sv().allocations.find(ptr);
    // 0 means either that no live allocation starts at this address or that one does and was
    // requested with size 0.
    return it == sv().allocations.end() ? 0 : it->second;
}

void fail_nth_allocation(unsigned n)
{
    std::lock_guard<std::mutex> g(sv().lock);
    // With n = 1 the next __kmalloc fails; with n = 3 two succeed and the third fails. The counter
    // then rests at 0, which turns the failure off, so exactly one allocation fails per call.
    sv().fail_countdown = n;
}

uint64_t virtual_us()
{
    return sv().virtual_us;
}

uint64_t thread_virtual_us()
{
    return ctx.busy_us;
}

void advance_jiffies(unsigned long ticks)
{
    // Delays and sleeps advance virtual_us but not jiffies; ticks are moved separately, by this
    // call.
    jiffies = jiffies + ticks;
}

void reset_services()
{
    // These run without sv().lock and before the allocation map is emptied, so a kfree inside them
    // could take the lock and still find its block.
    reset_devices();  // device records and their attribute files
    reset_idr();
    reset_cpu();
    reset_irq();
    reset_net();
    reset_ports();
    {
        std::lock_guard<std::mutex> g(sv().lock);
        sv().log.clear();
        sv().violations.clear();
        sv().fail_countdown = 0;
        sv().virtual_us = 0;
        // Allocations a module leaked stay visible to live_allocations()
        // until the test that caused them ends; a reset forgets them.
        for (auto& [p, n] : sv().allocations)
            std::free(const_cast<void*>(p));
        sv().allocations.clear();
    }
    // Resets the calling thread's context only; other threads keep their own.
    ctx = cpu_context{};
    jiffies = 0;
    reset_thunk_counts();
    // Runs after the violations were cleared and the lock was dropped, so what it records about
    // leftover work lands in the fresh list instead of being wiped or deadlocking.
    workqueue_reset();
    reset_crypto();
    reset_regmap_irq();
    reset_rtnl();
}

int call_module_entry(const std::string& module, const char* which, const std::function<int()>& fn)
{
    // The context is checked only once fn has returned, and put right after a report, so that one
    // faulty entry does not make later calls on this thread look atomic. The result of fn is
    // passed on unchanged.
    int r = fn();
    if (ctx.spin_held) {
        record_violation(module + ": " + which + " returned holding a spin lock");
        ctx.spin_held = 0;
    }
    if (ctx.irqs_off) {
        record_violation(module + ": " + which + " returned with interrupts disabled");
        ctx.irqs_off = false;
    }
    return r;
}

}  // namespace ksim

using ksim::ctx;

extern "C" {

// Kernel log: the level comes from the marker "\001<digit>" (4 without one).
int _printk(const char* fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    // The text is formatted twice, first to measure it and then to fill a string of that size. The
    // first pass uses up `ap`, so the second needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap2);
    va_end(ap2);
    int level = 4;
    // "\001" followed by "3disk\n" is logged as level 3 with text "disk\n", while the return value
    // stays 7 because it counts the two marker characters. A digit above 7 is not a marker and
    // stays in the text.
    if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
        level = text[1] - '0';
        text.erase(0, 2);
    }
    ksim::log_message(level, text);
    return n;
}

// Parameter operations.
static int param_set_int(const char* val, const kernel_param* kp)
{
    // Unlike the bool setter, a bare name without a value is refused here.
    if (!val || !*val)
        return -EINVAL;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the prefix into account: "0x10" gives 16 and "010" gives 8. One newline after
    // the number is accepted, as left by writing with echo.
    long v = std::strtol(val, &end, 0);
    if (*end == '\n')
        ++end;
    // errno catches values too large for long, the range test those too large for int, such as
    // 2147483648. The parameter keeps its old value on failure.
    if (*end || errno || v < INT32_MIN || v > INT32_MAX)
        return -EINVAL;
    *static_cast<int*>(kp->arg) = static_cast<int>(v);
    return 0;
}
static int param_get_int(char* buffer, const kernel_param* kp)
{
    return std::snprintf(buffer, 4096, "%d\n", *static_cast<int*>(kp->arg));
}
static int param_set_bool(const char* val, const kernel_param* kp)
{
    // strchr also finds the terminating zero, so the tests below check val[0] as well; otherwise
    // an empty string would count as true. "1" and "y\n" set the flag, while "10" and "yes" get
    // -EINVAL and leave it unchanged.
    bool v;
    if (!val)  // a bare name sets the flag
        v = true;
    else if (std::strchr("yY1", val[0]) && val[0] && (!val[1] || val[1] == '\n'))
        v = true;
    else if (std::strchr("nN0", val[0]) && val[0] && (!val[1] || val[1] == '\n'))
        v = false;
    else if (!std::strcmp(val, "on") || !std::strcmp(val, "on\n"))
        v = true;
    else if (!std::strcmp(val, "off") || !std::strcmp(val, "off\n"))
        v = false;
    else
        return -EINVAL;
    *static_cast<bool*>(kp->arg) = v;
    return 0;
}
static int param_get_bool(char* buffer, const kernel_param* kp)
{
    return std::snprintf(buffer, 4096, "%c\n", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}
const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
const kernel_param_ops param_ops_bool = {0, param_set_bool, param_get_bool, nullptr};

// Memory.
void* __kmalloc(size_t size, gfp_t flags)
{
    // The whole mask must be present: flags that share only some bits with GFP_KERNEL do not count
    // as a sleeping allocation.
    if ((flags & GFP_KERNEL) == GFP_KERNEL)
        ksim::might_sleep("sleeping allocation");
    {
        std::lock_guard<std::mutex> g(ksim::sv().lock);
        if (ksim::sv().fail_countdown && --ksim::sv().fail_countdown == 0)
            return nullptr;
    }
    // A zero-size request still gets a distinct block, so null means failure only. The map records
    // the requested 0.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    // The non-zero fill makes code that relies on uninitialised memory being zero misbehave
    // visibly.
    std::memset(p, (flags & __GFP_ZERO) ? 0 : 0xa5, size);
    std::lock_guard<std::mutex> g(ksim::sv().lock);
    ksim::sv().allocations[p] = size;
    return p;
}

void kfree(const void* ptr)
{
    if (!ptr)
        return;
    size_t size;
    {
        std::lock_guard<std::mutex> g(ksim::sv().lock);
        // A pointer into the middle of a block, or one already freed and not handed out again, is
        // not found; it is reported and never reaches free().
        auto it = ksim::sv().allocations.find(ptr);
        if (it == ksim::sv().allocations.end()) {
            ksim::sv().violations.push_back("kfree of memory that is not allocated");
            return;
        }
        size = it->second;
        // The entry must go before the block does. Once freed, the address can be handed to
        // another thread, whose new entry would then be erased instead.
        ksim::sv().allocations.erase(it);
    }
    std::memset(const_cast<void*>(ptr), 0x6b, size);  // poison: a use after free shows
    std::free(const_cast<void*>(ptr));
}

// Spin locks. One holder at a time across threads; taking a lock the same
// thread holds is a deadlock, reported instead of hanging.
static void spin_take(spinlock_t* lock)
{
    uint32_t me = ksim::thread_tag();
    // The owner can equal this thread's tag only if this thread stored it, so the test works
    // without holding the lock. The repeated take is not counted: of two unlocks that follow, the
    // first releases the lock and the second is reported.
    if (__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE) && lock->owner == me) {
        ksim::record_violation("spin lock taken twice by the same context");
        return;
    }
    // The exchange returns the old value, so 0 means this thread has just taken the lock.
    while (__atomic_exchange_n(&lock->locked, 1u, __ATOMIC_ACQUIRE))
        std::this_thread::yield();
    lock->owner = me;
    ++ctx.spin_held;
}
static void spin_release(spinlock_t* lock)
{
    if (!__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE) || lock->owner != ksim::thread_tag()) {
        ksim::record_violation("spin lock released by a context that does not hold it");
        return;
    }
    // The owner is cleared while the lock is still held; done after the store, it could wipe out
    // the tag of the next holder.
    lock->owner = 0;
    __atomic_store_n(&lock->locked, 0u, __ATOMIC_RELEASE);
    --ctx.spin_held;
}

void _raw_spin_lock(spinlock_t* lock)
{
    spin_take(lock);
}
void _raw_spin_unlock(spinlock_t* lock)
{
    spin_release(lock);
}
void _raw_spin_lock_irq(spinlock_t* lock)
{
    // The matching unlock turns interrupts on unconditionally, which would end an outer
    // interrupts-off section too early.
    if (ctx.irqs_off)
        ksim::record_violation("spin_lock_irq with interrupts already disabled");
    ctx.irqs_off = true;
    spin_take(lock);
}
void _raw_spin_unlock_irq(spinlock_t* lock)
{
    // The lock is dropped first, so interrupts_enabled() is called with this lock free and
    // interrupts marked as on.
    spin_release(lock);
    ctx.irqs_off = false;
    ksim::interrupts_enabled();
}
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock)
{
    unsigned long flags = ctx.irqs_off ? 0 : 0x200;  // the interrupt-enable flag
    ctx.irqs_off = true;
    spin_take(lock);
    return flags;
}
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
    spin_release(lock);
    // When irqsave sections nest, the outer one saves 0x200 and the inner one 0. The inner restore
    // therefore leaves interrupts off, and only the outer one makes the off-to-on change that
    // calls interrupts_enabled().
    bool was_off = ctx.irqs_off;
    ctx.irqs_off = !(flags & 0x200);
    if (was_off && !ctx.irqs_off)
        ksim::interrupts_enabled();
}

// Mutexes: sleeping locks, so taking one in atomic context is a violation.
void __mutex_init(struct mutex* lock, const char*, void*)
{
    lock->owner = 0;
    lock->state = 0;
}
void mutex_lock(struct mutex* lock)
{
    // Checked before trying the lock, so the misuse is reported even when the mutex is free. A
    // held mutex does not touch ctx, so sleeping under it stays allowed.
    ksim::might_sleep("mutex_lock");
    uint64_t me = ksim::thread_tag();
    if (__atomic_load_n(&lock->state, __ATOMIC_ACQUIRE) && lock->owner == me) {
        ksim::record_violation("mutex taken twice by the same task");
        return;
    }
    while (__atomic_exchange_n(&lock->state, uint64_t{1}, __ATOMIC_ACQUIRE))
        std::this_thread::yield();
    lock->owner = me;
}
void mutex_unlock(struct mutex* lock)
{
    if (!__atomic_load_n(&lock->state, __ATOMIC_ACQUIRE) || lock->owner != ksim::thread_tag()) {
        ksim::record_violation("mutex released by a task that does not hold it");
        return;
    }
    lock->owner = 0;
    __atomic_store_n(&lock->state, uint64_t{0}, __ATOMIC_RELEASE);
}

// Time: busy waits advance the virtual clock without waiting; sleeps wait
// for real (only worker threads sleep) and advance it too.
void __const_udelay(unsigned long xloops)
{
    // xloops = microseconds * 2^32 / 10^6 (rounded up by the caller).
    uint64_t us = (static_cast<unsigned __int128>(xloops) * 1000000u + (1ull << 31)) >> 32;
    // A 10 us delay arrives as 10 * 4295 = 42950 and comes out as 10: the added 2^31 is one half
    // before the shift, so the result is rounded to nearest. The 128-bit product keeps large
    // arguments from overflowing.
    ksim::sv().virtual_us += us;
    ctx.busy_us += us;
}

void msleep(unsigned int msecs)
{
    ksim::might_sleep("msleep");
    // While this object lives, tasks::check() scans this thread's stack from the given frame
    // upwards instead of reporting the thread as busy.
    ksim::tasks::sleeping asleep(__builtin_frame_address(0));
    // Lets a worker held after its wake-up go on before this thread sleeps; called on a worker it
    // does nothing.
    ksim::tasks::blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
    ksim::sv().virtual_us += uint64_t{msecs} * 1000;
    ctx.busy_us += uint64_t{msecs} * 1000;
}

volatile unsigned long jiffies = 0;

}  // extern "C"
