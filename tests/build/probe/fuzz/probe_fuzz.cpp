#include <cstddef>
#include <cstdint>

#include "inc_marker.h"
#include "probe/root_marker.h"

// The markers stay in the binary, where the test looks for them (the
// assembly source's marker is in its own object, which the link keeps).
extern "C" __attribute__((used)) const char probe_root_marker[] = PROBE_ROOT_MARKER;
extern "C" __attribute__((used)) const char probe_inc_marker[] = PROBE_INC_MARKER;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }
