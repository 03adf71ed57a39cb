// Spin locks: plain, with interrupts disabled, with interrupts saved.
#pragma once

#include <kavro/types.h>

typedef struct spinlock {
    u32 locked;
    u32 owner;  // kept by the stand-in kernel's context checker
} spinlock_t;
static_assert(sizeof(spinlock_t) == 8);

// The two zeros are locked and owner in member order, so the macro has to follow changes to struct
// spinlock.
#define __SPIN_LOCK_UNLOCKED \
    {                        \
        0, 0                 \
    }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED
static inline void spin_lock_init(spinlock_t* lock)
{
    // Gives the same state as __SPIN_LOCK_UNLOCKED at run time. It overwrites without looking, so
    // a lock that is held must not be passed.
    lock->locked = 0;
    lock->owner = 0;
}

extern "C" void _raw_spin_lock(spinlock_t* lock);
extern "C" void _raw_spin_unlock(spinlock_t* lock);
extern "C" void _raw_spin_lock_irq(spinlock_t* lock);
extern "C" void _raw_spin_unlock_irq(spinlock_t* lock);
extern "C" unsigned long _raw_spin_lock_irqsave(spinlock_t* lock);
extern "C" void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);

#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)
// A macro because it assigns to the caller's variable: pass flags by name, not by address, and
// give the same value to spin_unlock_irqrestore.
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
