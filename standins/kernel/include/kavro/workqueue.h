// Work queues: a work item runs its function later in a kernel worker
// thread. Only the kernel's system work queue exists.
#pragma once

#include <kavro/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct* work);

struct work_struct {
    unsigned long data;  // kept by the stand-in kernel (pending and running bits)
    void* __queue[2];    // kept by the stand-in kernel
    work_func_t func;
};
static_assert(sizeof(struct work_struct) == 32);
static_assert(offsetof(struct work_struct, func) == 24);

struct workqueue_struct;

// A work item whose function is `f`, initialised at build time.
#define __WORK_INITIALIZER(n, f) \
    {                            \
        0, {nullptr, nullptr}, f \
    }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

// The CPU number that lets the work queue pick any CPU.
#define WORK_CPU_UNBOUND 8192

extern "C" struct workqueue_struct* system_wq;

// Queues `work` unless it is already pending; true when it was queued.
extern "C" bool queue_work_on(int cpu, struct workqueue_struct* wq, struct work_struct* work);
// Sleeps until `work` is neither pending nor running; true when it waited.
extern "C" bool flush_work(struct work_struct* work);

static inline bool queue_work(struct workqueue_struct* wq, struct work_struct* work)
{
    return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool schedule_work(struct work_struct* work)
{
    return queue_work(system_wq, work);
}
