// Busy waits and sleeps. udelay/mdelay busy-wait through __const_udelay
// with the microsecond count scaled by 2^32 / 10^6 (rounded up, 0x10c7).
#pragma once

#include <kavro/types.h>

extern "C" void __const_udelay(unsigned long xloops);
extern "C" void msleep(unsigned int msecs);

static inline void udelay(unsigned long usecs)
{
    __const_udelay(usecs * 0x10c7ul);
}
static inline void mdelay(unsigned long msecs)
{
    for (unsigned long i = 0; i < msecs; ++i)
        udelay(1000);
}
