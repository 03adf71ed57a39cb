/*
 * Exports PROBE_CONSTANT under an unmangled name; extern gives the const object external linkage.
 */
#include "probe/probe_constants.h"

extern "C" const long probe_constant = PROBE_CONSTANT;
