// ksim: the stand-in kernel proper on the host. It loads the real module
// files (kmod_loader) below 2 GiB, links them against its own exports
// (generated from standins/kernel/exports.list) and against loaded modules,
// sets parameters, runs init and exit, and offers the kernel services the
// modules call, with a kernel log, an allocation tracker with fault
// injection, locks under a context checker and virtual time.
//
// One ksim per process: module code links against process-wide symbols.
// Tests call reset() first; everything a test loads stays until unload()
// or the next reset().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standins/ksim/kmod_loader.h"

struct mutex;

namespace ksim {

enum class site_mode { as_built, patched };

struct config {
    std::string module_dir;  // where load() finds modules by name or alias
    site_mode sites = site_mode::as_built;
};

// Unloads every module (exit runs) and clears the log, the counters, the
// allocation tracker's failures and the recorded violations.
void reset(const config& c);
const config& current_config();

// Loads a module by name or alias from the module directory, loading the
// modules its "depends" key names first. `params` is "name=value ..." (a
// bare name sets a bool parameter). Returns 0 or a negative error number;
// a refused load logs why at error level and leaves nothing behind.
int load(const std::string& name_or_alias, const std::string& params = "");
// Loads one module file (its dependencies must already be loaded).
int load_file(const std::string& path, const std::string& params = "");
int load_bytes(const std::vector<uint8_t>& file, const std::string& params = "");
// Removes a module: refused with -16 while other modules use it.
int unload(const std::string& name);

// References a kernel service holds on a module through its record (for
// example an object whose owner is `__this_module`): removal is refused
// while any is held. module_get fails for a module that is going away.
bool module_get(const struct module* owner);
void module_put(const struct module* owner);

bool loaded(const std::string& name);
// Whether `address` lies in the code of a loaded module (allocates nothing:
// usable from a fault handler).
bool in_module_code(uint64_t address);
const kmod::image* image_of(const std::string& name);
int use_count(const std::string& name);
std::vector<std::string> loaded_modules();  // in load order
std::string last_error();                   // message of the last refused load

// Parameter files: a parameter with a non-zero mode has a file with that
// mode. Reading needs a read bit, writing a write bit.
int param_mode(const std::string& module, const std::string& param);  // -2: no file
int param_read(const std::string& module, const std::string& param, std::string* out);
int param_write(const std::string& module, const std::string& param, const std::string& value);

// Kernel log.
struct log_line {
    int level;  // 0-7; 4 when the message carried no level
    std::string text;
};
std::vector<log_line> log();
void clear_log();

// Allocation tracker.
size_t live_allocations();
// The size of a live kmalloc allocation; 0 for anything else.
size_t allocation_size(const void* ptr);
size_t mapped_regions();  // module image regions currently mapped
// Fails the loader's n-th (1-based) mapping of module memory from now on,
// once; 0 switches it off.
void fail_nth_mapping(unsigned n);
// Fails the n-th (1-based) kmalloc from now on, once; 0 switches it off.
void fail_nth_allocation(unsigned n);

// Context checker: every misuse found (a sleeping call in atomic context, a
// lock left held, a bad free, ...) is recorded here.
std::vector<std::string> violations();
void record_violation(const std::string& what);
bool in_atomic();
// Whether the running thread holds the mutex.
bool mutex_held(const struct mutex* lock);

// Scheduling: the work queue's worker thread runs beside the test's thread.
// After run_woken_first(), the worker's next complete() hands the processor
// to the task it woke, as on one processor where the woken task preempts:
// the worker stops right after that call until another task blocks in a
// kernel service (a wait whose event has already come does not block) or
// the test calls resume_worker(). A reset lifts it.
void run_woken_first();
void resume_worker();

// Virtual time.
uint64_t virtual_us();
// The share of the running thread (each thread is a processor of its own:
// a busy wait passes only on the processor that waits).
uint64_t thread_virtual_us();
void advance_jiffies(unsigned long ticks);

// Calls that reached the code-site targets (none once sites are patched).
struct thunk_counts {
    uint64_t fentry, return_thunk, indirect_thunk;
};
thunk_counts thunk_calls();

}  // namespace ksim
