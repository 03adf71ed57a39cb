// Alternative instructions: code the loader replaces when the running
// processor has a feature. Each `.altinstructions` record names the
// original instructions and their replacement in `.altinstr_replacement`;
// the replacement (at most as long as the original) is copied over it and
// the rest filled with no-ops. Replacements are copied as they are, so they
// hold no relative branch.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct alt_instr {
    s32 instr_offset;  // original instructions, from this field
    s32 repl_offset;   // replacement, from this field
    u16 feature;       // X86_FEATURE_*
    u8 instrlen;
    u8 replacementlen;
};
static_assert(sizeof(struct alt_instr) == 12);
static_assert(offsetof(struct alt_instr, repl_offset) == 4);
static_assert(offsetof(struct alt_instr, feature) == 8);
static_assert(offsetof(struct alt_instr, instrlen) == 10);
static_assert(offsetof(struct alt_instr, replacementlen) == 11);

// Processor features alternatives depend on.
#define X86_FEATURE_NATIVE_IRQFLAGS 0  // interrupts switched by the processor's own cli/sti

// Assembly text of one alternative: `oldinstr` in place, `newinstr` as its
// replacement when the processor has `feature`. Numeric labels 661-664 are
// used, so the text can be repeated within one function.
#define ALTERNATIVE(oldinstr, newinstr, feature)                                              \
    "661:\n\t" oldinstr "\n662:\n"                                                            \
    "\t.pushsection .altinstr_replacement,\"ax\",@progbits\n"                                 \
    "663:\n\t" newinstr "\n664:\n"                                                            \
    "\t.popsection\n"                                                                         \
    "\t.pushsection .altinstructions,\"a\",@progbits\n"                                       \
    "\t.balign 4\n"                                                                           \
    "\t.long 661b - .\n"                                                                      \
    "\t.long 663b - .\n"                                                                      \
    "\t.short " __kavro_str(feature) "\n"                                                     \
    "\t.byte 662b - 661b\n"                                                                   \
    "\t.byte 664b - 663b\n"                                                                   \
    "\t.popsection\n"
