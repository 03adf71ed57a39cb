// Records of debug-message sites: one `_ddebug` in `__dyndbg` and one
// `jump_entry` in `__jump_table` per site, the entry's key a 64-bit
// place-relative reference to the site's switch key. The macros that emit a
// site (and the kernel side that switches it) belong with the first module
// that prints debug messages.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct static_key {
    int enabled;
    int __pad;
    void* entries;
};
static_assert(sizeof(struct static_key) == 16);

struct _ddebug {
    const char* modname;
    const char* function;
    const char* filename;
    const char* format;
    unsigned int lineno : 18;
    unsigned int class_id : 6;
    unsigned int flags : 8;
    struct static_key key __kavro_aligned(8);
};
static_assert(sizeof(struct _ddebug) == 56);
static_assert(offsetof(struct _ddebug, format) == 24);
static_assert(offsetof(struct _ddebug, key) == 40);

// One switch site: offsets of the code, of the jump target and of the key,
// each from the field's own address.
struct jump_entry {
    s32 code;
    s32 target;
    s64 key;
};
static_assert(sizeof(struct jump_entry) == 16);
