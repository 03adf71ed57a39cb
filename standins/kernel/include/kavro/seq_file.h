// Sequential files: the text a proc file's show routine writes for a read.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct seq_file {
    char* buf;
    size_t size;
    size_t count;  // bytes written; equal to size once the buffer overflowed
    void* priv;
};

extern "C" void seq_printf(struct seq_file* m, const char* fmt, ...) __kavro_printf(2, 3);
