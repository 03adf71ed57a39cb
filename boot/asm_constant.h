// For sources compiled to assembly text only (cmake/AsmConstants.cmake):
// each use leaves a marker line there, which the build turns into
// "#define name value" in a generated header for assembly to include.
#pragma once

// %P: the bare number; %c would take a value past 2^31 for an address and
// refuse it.
#define ASM_CONSTANT(name, value) asm volatile(".ascii \"@@asm_constant " #name " %P0@@\"" : : "i"(value))
