// Module parameters: one `kernel_param` record per parameter in `__param`,
// set by the loader through its `ops` before init runs.
//
//   module_param(name, int|bool, perm)   the variable `name` must exist;
//   MODULE_PARM_DESC(name, text)         the "parm" text.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct kernel_param;

struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char* val, const struct kernel_param* kp);
    int (*get)(char* buffer, const struct kernel_param* kp);
    void (*free)(void* arg);
};

struct kernel_param {
    const char* name;
    struct module* mod;
    const struct kernel_param_ops* ops;
    u16 perm;
    s8 level;
    u8 flags;
    void* arg;
};
static_assert(sizeof(struct kernel_param) == 40);
static_assert(offsetof(struct kernel_param, name) == 0);
static_assert(offsetof(struct kernel_param, mod) == 8);
static_assert(offsetof(struct kernel_param, ops) == 16);
static_assert(offsetof(struct kernel_param, perm) == 24);
static_assert(offsetof(struct kernel_param, level) == 26);
static_assert(offsetof(struct kernel_param, flags) == 27);
static_assert(offsetof(struct kernel_param, arg) == 32);

extern "C" const struct kernel_param_ops param_ops_int;
extern "C" const struct kernel_param_ops param_ops_bool;

// The parameter's type word picks both the ops and the "parmtype" text; the
// static_assert keeps the variable's type and the ops in agreement.
#define __kavro_param_ctype_int int
#define __kavro_param_ctype_bool bool

#define module_param(name, type, perm)                                                              \
    static_assert(__kavro_same<__typeof__(name), __kavro_param_ctype_##type>,                       \
                  "parameter variable type does not match");                                        \
    extern "C" {                                                                                    \
    static const char __param_str_##name[] = #name;                                                 \
    static const struct kernel_param __param_##name __kavro_used __kavro_section("__param")         \
        __kavro_aligned(8) = {__param_str_##name, &__this_module, &param_ops_##type, (perm), -1, 0, \
                              (void*)&(name)};                                                      \
    }                                                                                               \
    __MODULE_INFO("parmtype", #name ":" #type)

#define MODULE_PARM_DESC(name, text) __MODULE_INFO("parm", #name ":" text)
