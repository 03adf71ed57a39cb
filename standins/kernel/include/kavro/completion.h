// Completions: one side waits (sleeping) until the other signals that
// something happened. Each complete() lets one wait through.
#pragma once

#include <kavro/types.h>

struct completion {
    unsigned int done;
    u32 __pad;
    void* __waiters;  // kept by the stand-in kernel
};
static_assert(sizeof(struct completion) == 16);

#define COMPLETION_INITIALIZER(x) \
    {                             \
        0, 0, nullptr             \
    }
#define DECLARE_COMPLETION(x) struct completion x = COMPLETION_INITIALIZER(x)

static inline void init_completion(struct completion* x)
{
    x->done = 0;
}

extern "C" void complete(struct completion* x);
extern "C" void wait_for_completion(struct completion* x);
// Waits at most `timeout` ticks (HZ per second): 0 when the time ran out,
// else the ticks that were left (at least 1).
extern "C" unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout);
