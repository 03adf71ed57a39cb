// Sleeping locks.
#pragma once

#include <kavro/types.h>

struct mutex {
    u64 owner;  // kept by the stand-in kernel
    u64 state;
};

extern "C" void __mutex_init(struct mutex* lock, const char* name, void* key);
extern "C" void mutex_lock(struct mutex* lock);
extern "C" void mutex_unlock(struct mutex* lock);

#define mutex_init(m) __mutex_init((m), #m, nullptr)
