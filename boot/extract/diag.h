// Diagnostics: framed messages on the early console, and the one fatal stop.
// Before the console is set up (and on the UEFI road, where it never is) the
// messages print nothing and the fatal stop halts silently.
#pragma once

#include <stdint.h>

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

extern "C" {
// "\n\n", the message, "\n\n"; returns.
void boot_warn(const char* msg);
// As boot_warn, then " -- System halted", then halts for ever. Its shape is
// that of an unpack error reporter, so it can be passed as one.
[[noreturn]] void boot_fatal(const char* msg);
// Formats into a 1024-byte buffer (longer text is cut to 1023 characters),
// drops one trailing line feed, then boot_fatal.
[[noreturn]] void boot_fatal_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The halt seam. The image's version loops on HLT for ever; host test builds
// link a recording fake instead. `msg` is the message boot_fatal was given
// (the fake records it; the image ignores it).
[[noreturn]] void boot_halt(const char* msg);
}

// Message texts, written once.
constexpr const char BOOT_FATAL_SUFFIX[] = " -- System halted";
constexpr int BOOT_FATAL_FMT_BUFFER_SIZE = 1024;

#pragma GCC visibility pop
