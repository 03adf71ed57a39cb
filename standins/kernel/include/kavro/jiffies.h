// The tick counter and its rate.
#pragma once

// Ticks per second.
#define HZ 250

extern "C" volatile unsigned long jiffies;

static inline unsigned long msecs_to_jiffies(unsigned int msecs)
{
    return (msecs * (unsigned long)HZ + 999) / 1000;
}
