// Static calls: a call site that names a trampoline `__SCT__<name>`, which
// jumps to the current target kept in the key `__SCK__<name>`. The build
// lists every call or tail jump to a trampoline in `.static_call_sites`
// (tools/modbuild), and the loader may point each such branch straight at
// the key's target.
#pragma once

#include <kavro/types.h>

struct static_call_key {
    void* func;
    unsigned long type;
};
static_assert(sizeof(struct static_call_key) == 16);
static_assert(offsetof(struct static_call_key, func) == 0);

// One `.static_call_sites` record: the branch and the key, each as an offset
// from the field's own address; the key's low bits say a tail call (1) or
// a site in init code (2).
struct static_call_site {
    s32 addr;
    s32 key;
};
static_assert(sizeof(struct static_call_site) == 8);
#define STATIC_CALL_SITE_TAIL 1
#define STATIC_CALL_SITE_INIT 2
#define STATIC_CALL_SITE_FLAGS 3
