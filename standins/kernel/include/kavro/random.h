// The kernel's random numbers.
#pragma once

#include <kavro/types.h>

extern "C" void get_random_bytes(void* buf, size_t len);
