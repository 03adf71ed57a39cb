// String routines of the kernel.
#pragma once

#include <kavro/types.h>

// Copies at most count - 1 bytes of src and a NUL into dest; returns the
// length copied, or -E2BIG (-7) when src did not fit.
extern "C" ssize_t strscpy(char* dest, const char* src, size_t count);
