// Proc files and sequential-file output. The show routines of "cmdline"
// and "meminfo" are kernel text that live patches replace: they sit in the
// section `ksim_kernel_text`, 16-byte aligned, and this file is built with
// a 5-byte no-op at every function entry (see CMakeLists.txt), the site a
// patch redirects.
#include "standins/ksim/ksim_proc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <kavro/seq_file.h>

#define KSIM_KERNEL_TEXT __attribute__((section("ksim_kernel_text"), aligned(16), noinline, noipa))

extern "C" {

extern const char __start_ksim_kernel_text[], __stop_ksim_kernel_text[];

void seq_printf(struct seq_file* m, const char* fmt, ...)
{
    if (m->count >= m->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
    va_end(ap);
    // An overflow fills the buffer: the reader retries with a larger one.
    if (n < 0 || static_cast<size_t>(n) >= m->size - m->count)
        m->count = m->size;
    else
        m->count += static_cast<size_t>(n);
}

static const char ksim_command_line[] = "console=ttyS0 root=/dev/vda ro quiet";

KSIM_KERNEL_TEXT int cmdline_proc_show(struct seq_file* m, void*)
{
    seq_printf(m, "%s\n", ksim_command_line);
    return 0;
}

KSIM_KERNEL_TEXT int meminfo_proc_show(struct seq_file* m, void*)
{
    seq_printf(m, "MemTotal:       %8lu kB\n", 2097152ul);
    seq_printf(m, "MemFree:        %8lu kB\n", 1572864ul);
    seq_printf(m, "MemAvailable:   %8lu kB\n", 1835008ul);
    return 0;
}

}  // extern "C"

namespace ksim {

namespace {

using show_fn = int (*)(struct seq_file*, void*);

struct proc_file {
    const char* name;
    show_fn show;
};

// The show routines are never inlined nor analysed into their callers
// (KSIM_KERNEL_TEXT), so every read goes through their entry.
const proc_file proc_files[] = {{"cmdline", cmdline_proc_show}, {"meminfo", meminfo_proc_show}, {}};

struct kernel_symbol_entry {
    const char* name;
    const void* address;
};
const kernel_symbol_entry kernel_text_symbols[] = {
    {"cmdline_proc_show", reinterpret_cast<const void*>(cmdline_proc_show)},
    {"meminfo_proc_show", reinterpret_cast<const void*>(meminfo_proc_show)},
};

}  // namespace

int proc_read(const std::string& file, std::string* out)
{
    for (const proc_file* f = proc_files; f->name; ++f) {
        if (file != f->name)
            continue;
        for (size_t size = 4096;; size *= 2) {
            std::vector<char> buf(size);
            seq_file m{buf.data(), size, 0, nullptr};
            int r = f->show(&m, nullptr);
            if (r)
                return r;
            if (m.count < m.size) {
                out->assign(buf.data(), m.count);
                return 0;
            }
        }
    }
    return -2;
}

bool kernel_function(const char* name, uint64_t* address, uint64_t* size)
{
    // Each function of the kernel text section ends where the next one (or
    // the section) begins.
    std::vector<uint64_t> starts;
    for (const auto& k : kernel_text_symbols)
        starts.push_back(reinterpret_cast<uint64_t>(k.address));
    starts.push_back(reinterpret_cast<uint64_t>(__stop_ksim_kernel_text));
    std::sort(starts.begin(), starts.end());
    const auto lo = reinterpret_cast<uint64_t>(__start_ksim_kernel_text);
    for (const auto& k : kernel_text_symbols) {
        if (std::strcmp(k.name, name) != 0 || reinterpret_cast<uint64_t>(k.address) < lo)
            continue;
        *address = reinterpret_cast<uint64_t>(k.address);
        *size = *std::upper_bound(starts.begin(), starts.end(), *address) - *address;
        return true;
    }
    return false;
}

}  // namespace ksim
