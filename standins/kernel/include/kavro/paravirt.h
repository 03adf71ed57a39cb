// Paravirtual operations: calls the kernel may redirect for the platform it
// runs on. Each call site is a 5-byte direct call to the operation's entry
// (listed below by type); `.parainstructions` records every site with its
// type and length, so the loader can verify it and point it straight at the
// operation's current implementation. The entries keep every register (the
// call sites clobber nothing but flags).
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct paravirt_patch_site {
    s32 instr_offset;  // the call, from this field
    u8 type;           // PARAVIRT_*
    u8 len;            // bytes of the site (5)
    u16 reserved;
};
static_assert(sizeof(struct paravirt_patch_site) == 8);
static_assert(offsetof(struct paravirt_patch_site, type) == 4);
static_assert(offsetof(struct paravirt_patch_site, len) == 5);

#define PARAVIRT_IRQ_DISABLE 0
#define PARAVIRT_IRQ_ENABLE 1
#define PARAVIRT_TYPES 2
#define PARAVIRT_CALL_LEN 5

extern "C" void paravirt_irq_disable(void);
extern "C" void paravirt_irq_enable(void);

// The entry of each operation type, by name (the loader finds the
// module's import of it).
#define PARAVIRT_ENTRY_NAMES {"paravirt_irq_disable", "paravirt_irq_enable"}

// Assembly text of one paravirtual call site of `type` to `entry` (numeric
// label 671 is used; the text may stand as the original of an ALTERNATIVE).
#define PARAVIRT_CALL(entry, type)                                        \
    "671:\n\tcall " #entry "\n"                                          \
    "\t.pushsection .parainstructions,\"a\",@progbits\n"                  \
    "\t.balign 4\n"                                                       \
    "\t.long 671b - .\n"                                                  \
    "\t.byte " __kavro_str(type) ", " __kavro_str(PARAVIRT_CALL_LEN) "\n" \
    "\t.short 0\n"                                                     \
    "\t.popsection\n"
