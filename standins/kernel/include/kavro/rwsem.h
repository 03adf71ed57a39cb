// Read-write semaphores (sleeping locks).
#pragma once

#include <kavro/types.h>

struct rw_semaphore {
    long count;
    void* kernel;  // kept by the kernel
};

extern "C" void down_write(struct rw_semaphore* sem);
extern "C" void up_write(struct rw_semaphore* sem);
