// The module record and the module-information strings.
//
// Every module file carries one `module` record, `__this_module`, in its own
// section `.gnu.linkonce.this_module`; the build writes it (tools/modbuild)
// with the name and the init and exit relocations, and the loader uses the
// loaded copy as the live record. The loader owns every other byte.
#pragma once

#include <kavro/compiler.h>
#include <kavro/init.h>
#include <kavro/types.h>

#define MODULE_NAME_LEN 56

enum module_state {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,
};

struct module {
    int state;  // enum module_state, kept by the loader
    u8 __loader0[20];
    char name[MODULE_NAME_LEN];
    u8 __loader1[336 - 24 - MODULE_NAME_LEN];
    int (*init)(void);
    u8 __loader2[1272 - 336 - 8];
    void (*exit)(void);
    u8 __loader3[1344 - 1272 - 8];
} __kavro_aligned(64);
static_assert(sizeof(struct module) == 1344);
static_assert(alignof(struct module) == 64);
static_assert(offsetof(struct module, state) == 0);
static_assert(offsetof(struct module, name) == 24);
static_assert(offsetof(struct module, init) == 336);
static_assert(offsetof(struct module, exit) == 1272);

extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)

// One `__versions` record: the checksum of an imported symbol's interface.
struct modversion_info {
    u64 crc;
    char name[64 - 8];
};
static_assert(sizeof(struct modversion_info) == 64);

// One `__ksymtab` entry; each field is a signed offset from its own address.
struct kernel_symbol {
    s32 value_offset;
    s32 name_offset;
    s32 namespace_offset;
};
static_assert(sizeof(struct kernel_symbol) == 12);

// Module-information strings ("key=value"). The source's keys are collected
// by the build, which writes `.modinfo` in its fixed key order followed by
// the build's own keys; see tools/modbuild/README.md.
#define __MODULE_INFO(key, value)                                                                         \
    extern "C" {                                                                                          \
    static const char __kavro_unique(__kavro_modinfo_)[] __kavro_used __kavro_section(".discard.modinfo") \
        __kavro_aligned(1) = key "=" value;                                                               \
    }
#define MODULE_INFO(key, value) __MODULE_INFO(#key, value)
#define MODULE_DESCRIPTION(text) __MODULE_INFO("description", text)
#define MODULE_AUTHOR(text) __MODULE_INFO("author", text)
#define MODULE_ALIAS(text) __MODULE_INFO("alias", text)

#include <kavro/export.h>
#include <kavro/moduleparam.h>
