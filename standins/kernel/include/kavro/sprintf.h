// Formatted text into and out of buffers.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

extern "C" int sprintf(char* buf, const char* fmt, ...) __kavro_printf(2, 3);
extern "C" int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
