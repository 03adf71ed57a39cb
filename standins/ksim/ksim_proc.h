// ksim's proc files and the functions of the kernel proper that live
// patches may replace.
#pragma once

#include <cstdint>
#include <string>

namespace ksim {

// Reads the proc file "cmdline" or "meminfo" as a task would: its show
// routine (possibly replaced by a live patch) writes the text. Returns 0,
// or -2 for a file that does not exist.
int proc_read(const std::string& file, std::string* out);

// The kernel proper's own symbol table, for live patching: the address and
// size of a kernel function whose entry can be redirected. False when the
// kernel has no such function.
bool kernel_function(const char* name, uint64_t* address, uint64_t* size);

}  // namespace ksim
