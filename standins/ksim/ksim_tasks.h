// ksim's view of its tasks, for the live-patch transitions: which threads
// may be executing module code and where. A task is a worker thread of a
// work queue (idle, running or sleeping) or any other thread while it
// sleeps in a kernel service. A sleeping task's stack is stable from the
// frame of the service it sleeps in up to its top, and stays stable while
// a check reads it: the task cannot leave its sleep during a check.
//
// Threads that are neither (a test calling into a module) run module code
// only synchronously and are not tasks: transitions treat them as outside
// every function, which is what keeps this model simple.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ksim::tasks {

// Marks the calling thread as asleep for its lifetime; `frame` is
// __builtin_frame_address(0) of the kernel service that sleeps, so the
// return address into its caller lies within the scanned part.
class sleeping {
public:
    explicit sleeping(const void* frame);
    ~sleeping();
    sleeping(const sleeping&) = delete;
    sleeping& operator=(const sleeping&) = delete;

private:
    int saved_;
    bool temporary_;
};

// Worker threads register once and say when they run a work function.
void worker_started(const char* name);
void worker_running(bool running);
bool on_worker();

// The hold behind ksim::run_woken_first(). complete() on a worker thread
// calls hold_this_wake() under the lock its waiters wake with (so the hold
// is in place before any of them runs) and, when that took the armed hold,
// wait_while_held() after letting the lock go. Every kernel service calls
// blocks() right before its thread really waits: a task other than a
// worker that blocks lets the held worker go on (a wait that ends at once,
// its event already there, does not). lift_hold() lets it go and disarms.
// The hold's own lock is always taken last.
void arm_hold();
bool hold_this_wake();
void wait_while_held();
void blocks();
void lift_hold();

// A code range [lo, hi): a function's bytes.
struct code_range {
    uint64_t lo, hi;
};

enum class verdict {
    clear,   // no task other than the caller is inside any range
    busy,    // a task runs code that cannot be inspected now: ask again later
    inside,  // a sleeping task has a return address inside a range
};

// Looks at every task except the calling thread; `who` names the task that
// decided a verdict other than clear.
verdict check(const std::vector<code_range>& ranges, std::string* who = nullptr);

}  // namespace ksim::tasks
