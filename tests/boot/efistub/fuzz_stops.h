// The stub's fuzz targets take any warning or stop for a finding: each ends
// the run, so the fuzzer keeps the input. Included by one source file of
// each target.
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
