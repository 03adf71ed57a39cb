// Completions: counted events that sleeping waiters consume one by one.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include <kavro/completion.h>
#include <kavro/jiffies.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_tasks.h"

namespace ksim {

namespace {

// One lock and one wake-up for every completion: waits are rare and short.
struct completions {
    // Guards the done count of every completion.
    std::mutex lock;
    std::condition_variable done;
};

completions& cs()
{
    static completions* c = new completions;  // used by worker threads until exit
    return *c;
}

}  // namespace

}  // namespace ksim

extern "C" {

void complete(struct completion* x)
{
    auto& c = ksim::cs();
    bool held;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // UINT_MAX is sticky: it is neither raised here, where it would wrap to 0, nor lowered by
        // a waiter, so it satisfies every later wait.
        if (x->done != UINT_MAX)
            ++x->done;
        // Decided under the lock, before a waiter can see the new count. The waiting itself comes
        // after the release, as blocking with the shared lock held would stop all completions.
        held = ksim::tasks::hold_this_wake();
        // Waiters of different completions share the condition variable, so waking just one could
        // pick a thread whose own count is still 0.
        c.done.notify_all();
    }
    if (held)
        ksim::tasks::wait_while_held();
}

void wait_for_completion(struct completion* x)
{
    ksim::might_sleep("wait_for_completion");
    ksim::tasks::sleeping asleep(__builtin_frame_address(0));
    auto& c = ksim::cs();
    std::unique_lock<std::mutex> l(c.lock);
    if (!x->done)
        ksim::tasks::blocks();
    c.done.wait(l, [&] { return x->done > 0; });
    if (x->done != UINT_MAX)
        --x->done;
}

unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout)
{
    ksim::might_sleep("wait_for_completion_timeout");
    ksim::tasks::sleeping asleep(__builtin_frame_address(0));
    using clock = std::chrono::steady_clock;
    const auto tick = std::chrono::microseconds(1000000 / HZ);
    auto& c = ksim::cs();
    std::unique_lock<std::mutex> l(c.lock);
    if (!x->done)
        ksim::tasks::blocks();
    if (timeout > 24ul * 3600 * HZ) {  // longer than a test runs: no deadline
        c.done.wait(l, [&] { return x->done > 0; });
        if (x->done != UINT_MAX)
            --x->done;
        return timeout;
    }
    const auto deadline = clock::now() + tick * timeout;
    // A timeout returns 0 and consumes nothing.
    if (!c.done.wait_until(l, deadline, [&] { return x->done > 0; }))
        return 0;
    if (x->done != UINT_MAX)
        --x->done;
    // Whole ticks left, rounded down: with 4 ms ticks and a timeout of 10, success after 13 ms
    // gives 27 / 4 = 6. A success in the last tick returns 1, because 0 means timed out.
    auto left = (deadline - clock::now()) / tick;
    return left > 0 ? static_cast<unsigned long>(left) : 1;
}

}  // extern "C"
