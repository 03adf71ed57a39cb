// The stub's option fuzz targets take any warning or stop for a finding: each
// ends the run, so the fuzzer keeps the input. Included by one source file of
// each of them. (The firmware target must see some stops, and catches them
// through the recording halt of standins/boot_platform instead.)
#pragma once

#include <stdio.h>
#include <stdlib.h>

extern "C" void boot_warn(const char* msg)
{
    fprintf(stderr, "unexpected warning: %s\n", msg);
    abort();
}

extern "C" void boot_halt(const char*)
{
    abort();
}

// The formatted stop (the E820 conversion's, compiled into these targets
// with the rest of the stub), unformatted: any stop is a finding here.
extern "C" void boot_fatal_fmt(const char* fmt, ...)
{
    fprintf(stderr, "unexpected fatal stop: %s\n", fmt);
    abort();
}
