// Work queues: the system work queue, served by one real worker thread
// that runs each work function in process context (it may sleep).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <kavro/workqueue.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_tasks.h"

struct workqueue_struct {
    const char* name;
};

namespace ksim {

namespace {

constexpr unsigned long work_pending = 1;

// `lock` guards the queue, `current`, `started` and the pending bit in each work item. The worker
// and the flushing threads wait on the same condition variable for different things, so it is
// signalled with notify_all and each waiter tests its own condition again.
struct work_queue {
    workqueue_struct record{"events"};
    std::mutex lock;
    std::condition_variable changed;  // work queued, or a work function returned
    std::deque<work_struct*> queue;
    work_struct* current = nullptr;  // the work whose function runs now
    bool started = false;
};

work_queue& wq()
{
    // Never destroyed: the worker thread outlives every test.
    static work_queue* q = new work_queue;
    return *q;
}

void worker()
{
    tasks::worker_started("kworker");
    auto& q = wq();
    std::unique_lock<std::mutex> l(q.lock);
    for (;;) {
        q.changed.wait(l, [&] { return !q.queue.empty(); });
        work_struct* w = q.queue.front();
        q.queue.pop_front();
        // Cleared before the function runs, so the work can be queued again while it is running.
        // `current` is set under the same hold of the lock, so flush_work never sees the item as
        // neither pending nor running.
        w->data &= ~work_pending;
        q.current = w;
        // Nothing reads the item after fn has been called, so a work function may free its own
        // work.
        work_func_t fn = w->func;
        // The function runs without the lock because it may itself queue or flush work.
        l.unlock();
        tasks::worker_running(true);
        call_module_entry("work queue", "work function", [&] {
            fn(w);
            return 0;
        });
        tasks::worker_running(false);
        l.lock();
        q.current = nullptr;
        q.changed.notify_all();
    }
}

}  // namespace

void workqueue_module_going(const void* base, uint64_t size)
{
    auto& q = wq();
    // Subtracting avoids computing base + size, which could wrap: with base 0x1000 and size 0x100,
    // 0x10ff is inside and 0x1100 is not.
    auto inside = [&](const work_struct* w) {
        auto a = reinterpret_cast<uintptr_t>(w), b = reinterpret_cast<uintptr_t>(base);
        return a >= b && a - b < size;
    };
    std::unique_lock<std::mutex> l(q.lock);
    for (auto it = q.queue.begin(); it != q.queue.end();)
        if (inside(*it)) {
            record_violation("work item still queued when its module went away");
            it = q.queue.erase(it);
        } else {
            ++it;
        }
    if (q.current && inside(q.current)) {
        record_violation("work function still running when its module went away");
        // A worker still held after a wake-up could not finish its function, and the wait below
        // would never end.
        tasks::lift_hold();
        q.changed.wait(l, [&] { return !q.current || !inside(q.current); });
    }
}

void workqueue_reset()
{
    // Done before taking q.lock, and also drops a hold that is armed but not yet taken.
    tasks::lift_hold();
    auto& q = wq();
    std::lock_guard<std::mutex> g(q.lock);
    if (!q.queue.empty())
        record_violation("work items still queued at reset");
    q.queue.clear();
}

}  // namespace ksim

extern "C" {

struct workqueue_struct* system_wq = &ksim::wq().record;

bool queue_work_on(int, struct workqueue_struct* q, struct work_struct* work)
{
    auto& s = ksim::wq();
    if (q != &s.record || !work || !work->func) {
        ksim::record_violation("queue_work_on with an unknown queue or an empty work item");
        return false;
    }
    std::lock_guard<std::mutex> g(s.lock);
    // A pending item is already in the queue, so it is never queued twice; the false result tells
    // the caller that nothing was added.
    if (work->data & ksim::work_pending)
        return false;
    work->data |= ksim::work_pending;
    s.queue.push_back(work);
    // The worker starts with the first queued item. It blocks on the lock until this call returns
    // and then finds the queue filled, so the early start loses no wake-up.
    if (!s.started) {
        std::thread(ksim::worker).detach();
        s.started = true;
    }
    s.changed.notify_all();
    return true;
}

bool flush_work(struct work_struct* work)
{
    ksim::might_sleep("flush_work");
    auto& s = ksim::wq();
    // A work function waiting for itself would never return. The block ends the first hold of the
    // lock, which is taken again below.
    if (ksim::tasks::on_worker()) {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.current == work) {
            ksim::record_violation("flush_work of the running work from its own function");
            return false;
        }
    }
    ksim::tasks::sleeping asleep(__builtin_frame_address(0));
    std::unique_lock<std::mutex> l(s.lock);
    bool waited = false;
    // Covers an item that is queued, running, or queued again while running. If it is none of
    // these, the loop is skipped and the result is false.
    while ((work->data & ksim::work_pending) || s.current == work) {
        waited = true;
        // Repeated before each wait, because a held worker may be the one that has to finish this
        // work.
        ksim::tasks::blocks();
        s.changed.wait(l);
    }
    return waited;
}

}  // extern "C"
