/*
 * Emits PROBE_CONST_MARKER under the name PROBE_CONSTANT, from within a function body.
 */
#include "boot/asm_constant.h"
#include "probe/const_marker.h"

void probe_constants()
{
    ASM_CONSTANT(PROBE_CONSTANT, PROBE_CONST_MARKER);
}
