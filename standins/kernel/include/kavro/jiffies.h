// The tick counter.
#pragma once

extern "C" volatile unsigned long jiffies;
