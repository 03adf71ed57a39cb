// The loader environment of the loader fuzz target, shared with the test
// that keeps its seeds loading: every export of the symbol-version files of
// a directory (the kernel's and every module's, so a module's dependencies
// resolve) at its own 16-byte slot of a low area, static-call keys holding
// a target, paravirtual operations and alternatives patched when sites are.
// Nothing loaded through it may run.
#pragma once

#include "standins/ksim/kmod_loader.h"

namespace fuzz_env {

// Reads `kernel_symvers` and every "*.symvers" of `module_dir`.
void init(const char* kernel_symvers, const char* module_dir);
kmod::env make(bool patch_sites);

}  // namespace fuzz_env
