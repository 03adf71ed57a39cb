// ksim's task registry and the stack check of the live-patch transitions.
#include "standins/ksim/ksim_tasks.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <set>

#include "standins/ksim/ksim.h"

namespace ksim::tasks {

namespace {

enum state : int { running, idle, asleep };

struct task {
    std::string name;
    uintptr_t stack_top = 0;
    int state = running;
    uintptr_t sp = 0;  // while asleep: lowest address of the scanned part
};

struct registry {
    std::mutex lock;
    std::set<task*> all;
};

registry& reg()
{
    // Never destroyed: worker threads outlive every test.
    static registry* r = new registry;
    return *r;
}

thread_local task* self = nullptr;
thread_local bool is_worker = false;

// The worker's hold after a wake-up: armed by the test, holding while a
// worker waits in wait_while_held().
struct wake_hold {
    std::mutex lock;
    std::condition_variable lifted;
    enum { off, armed, holding } state = off;
};

wake_hold& hold()
{
    static wake_hold* h = new wake_hold;  // used by worker threads until exit
    return *h;
}

// Lets a held worker go on; `disarm` also drops a hold not yet taken.
void release(bool disarm)
{
    auto& h = hold();
    std::lock_guard<std::mutex> g(h.lock);
    if (h.state == wake_hold::holding || (disarm && h.state == wake_hold::armed)) {
        h.state = wake_hold::off;
        h.lifted.notify_all();
    }
}

uintptr_t stack_top_of_this_thread()
{
    thread_local uintptr_t top = 0;
    if (!top) {
        pthread_attr_t a;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            pthread_attr_getstack(&a, &base, &size);
            pthread_attr_destroy(&a);
        }
        top = reinterpret_cast<uintptr_t>(base) + size;
    }
    return top;
}

// Reads another thread's stack word by word: return addresses are what
// matters, and a stale value only delays a transition. The sanitizer's
// red zones on that stack are not this code's to respect.
__attribute__((no_sanitize_address, noinline)) bool stack_holds(uintptr_t from, uintptr_t top,
                                                               const std::vector<code_range>& ranges)
{
    from = (from + 7) & ~uintptr_t{7};
    for (uintptr_t p = from; p + 8 <= top; p += 8) {
        uint64_t v = *reinterpret_cast<const volatile uint64_t*>(p);
        // A return address lies after a call, never at the function's
        // first byte (where a mere pointer to the function points).
        for (const auto& r : ranges)
            if (v > r.lo && v < r.hi)
                return true;
    }
    return false;
}

}  // namespace

sleeping::sleeping(const void* frame) : saved_(running), temporary_(false)
{
    auto& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (!self) {
        self = new task;
        self->name = "thread";
        self->stack_top = stack_top_of_this_thread();
        r.all.insert(self);
        temporary_ = true;
    }
    saved_ = self->state;
    self->sp = reinterpret_cast<uintptr_t>(frame);
    self->state = asleep;
}

sleeping::~sleeping()
{
    auto& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    self->state = saved_;
    if (temporary_) {
        r.all.erase(self);
        delete self;
        self = nullptr;
    }
}

void worker_started(const char* name)
{
    auto& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    self = new task;
    self->name = name;
    self->stack_top = stack_top_of_this_thread();
    self->state = idle;
    is_worker = true;
    r.all.insert(self);
}

void worker_running(bool run)
{
    std::lock_guard<std::mutex> g(reg().lock);
    self->state = run ? running : idle;
}

bool on_worker()
{
    return is_worker;
}

void arm_hold()
{
    std::lock_guard<std::mutex> g(hold().lock);
    hold().state = wake_hold::armed;
}

bool hold_this_wake()
{
    if (!is_worker)
        return false;
    auto& h = hold();
    std::lock_guard<std::mutex> g(h.lock);
    if (h.state != wake_hold::armed)
        return false;
    h.state = wake_hold::holding;
    return true;
}

void wait_while_held()
{
    auto& h = hold();
    std::unique_lock<std::mutex> l(h.lock);
    h.lifted.wait(l, [&] { return h.state != wake_hold::holding; });
}

void blocks()
{
    if (!is_worker)
        release(false);
}

void lift_hold()
{
    release(true);
}

verdict check(const std::vector<code_range>& ranges, std::string* who)
{
    auto& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    verdict v = verdict::clear;
    for (task* t : r.all) {
        if (t == self || t->state == idle)
            continue;
        if (t->state == running) {
            if (v == verdict::clear && who)
                *who = t->name;
            v = verdict::busy;
            continue;
        }
        if (t->stack_top > t->sp && stack_holds(t->sp, t->stack_top, ranges)) {
            if (who)
                *who = t->name;
            return verdict::inside;
        }
    }
    return v;
}

}  // namespace ksim::tasks

namespace ksim {

void run_woken_first()
{
    tasks::arm_hold();
}

void resume_worker()
{
    tasks::lift_hold();
}

}  // namespace ksim
