// Debug-message sites: one `_ddebug` in `__dyndbg` and one `jump_entry` in
// `__jump_table` per site, the entry's key a 64-bit place-relative
// reference to the site's switch key. A site's code is a 5-byte no-op that
// the kernel turns into a jump to the printing call when the site is
// switched on (and sets `_DPRINTK_FLAGS_PRINT` in its record).
//
// A module that prints debug messages defines KMOD_NAME (its module
// name) before including this header.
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

#define _DPRINTK_FLAGS_PRINT 0x01

#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                        \
    static struct _ddebug name __kavro_used __kavro_section("__dyndbg") \
        __kavro_aligned(8) = {KMOD_NAME, __func__, __FILE__, fmt, __LINE__, 0, 0, {0, 0, nullptr}}

// False until the kernel switches the site on: a no-op, or a jump to the
// `true` path.
static inline __attribute__((always_inline)) bool __kavro_site_on(struct static_key* key)
{
    asm goto("1: .byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
             ".pushsection __jump_table, \"aw\"\n\t.balign 8\n\t"
             ".long 1b - ., %l[on] - .\n\t.quad %c0 - .\n\t.popsection"
             :
             : "i"(key)
             :
             : on);
    return false;
on:
    return true;
}
