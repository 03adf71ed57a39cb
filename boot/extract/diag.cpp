// Diagnostics on the early console and the one fatal stop.
#include "boot/extract/diag.h"

#include <stdarg.h>

#include "boot/extract/console.h"
#include "boot/extract/format.h"

namespace {
// Both fatal stops end in boot_fatal, which prints the framed message and the suffix before
// boot_halt; formatted text is built in this static buffer first, and boot_halt receives a pointer
// to it.
char fatal_fmt_buffer[BOOT_FATAL_FMT_BUFFER_SIZE];
}

extern "C" void boot_warn(const char* msg)
{
    console_write("\n\n");
    console_write(msg);
    console_write("\n\n");
}

extern "C" void boot_fatal(const char* msg)
{
    boot_warn(msg);
    console_write(BOOT_FATAL_SUFFIX);
    boot_halt(msg);
}

extern "C" void boot_fatal_fmt(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    boot_vsnprintf(fatal_fmt_buffer, sizeof(fatal_fmt_buffer), fmt, ap);
    va_end(ap);
    size_t n = boot_strlen(fatal_fmt_buffer);
    // Testing n first keeps an empty result from indexing before the buffer.
    if (n && fatal_fmt_buffer[n - 1] == '\n')
        fatal_fmt_buffer[n - 1] = 0;
    boot_fatal(fatal_fmt_buffer);
}
