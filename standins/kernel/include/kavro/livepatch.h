// Live patching: a patch module hands the kernel a static description of
// the functions it replaces, per patched object (the kernel proper, or a
// module named by `name`), with callbacks around each patch and unpatch of
// an object. The kernel owns the patch once klp_enable_patch() succeeded:
// it keeps the patch module loaded until the patch is disabled.
//
// The records live in the patch module's writable data; the members with a
// default belong to the kernel and start zeroed.
#pragma once

#include <kavro/module.h>
#include <kavro/types.h>

struct klp_object;

struct klp_func {
    const char* old_name;       // the function to replace
    void* new_func;             // its replacement
    unsigned long old_sympos;   // which of several same-named symbols (0: the only one)
    void* old_func = nullptr;   // kept by the kernel: the resolved old function
    bool patched = false;       // kept by the kernel
    bool nop = false;           // kept by the kernel
};
static_assert(sizeof(struct klp_func) == 40);
static_assert(offsetof(struct klp_func, new_func) == 8);
static_assert(offsetof(struct klp_func, old_sympos) == 16);

struct klp_callbacks {
    int (*pre_patch)(struct klp_object* obj);  // non-zero: the object is not patched
    void (*post_patch)(struct klp_object* obj);
    void (*pre_unpatch)(struct klp_object* obj);
    void (*post_unpatch)(struct klp_object* obj);
    bool post_unpatch_enabled = false;  // kept by the kernel
};
static_assert(sizeof(struct klp_callbacks) == 40);

struct klp_object {
    const char* name;  // null: the kernel proper
    struct klp_func* funcs;
    struct klp_callbacks callbacks;
    struct module* mod = nullptr;  // kept by the kernel: the target module while it is loaded
    bool patched = false;          // kept by the kernel
};
static_assert(sizeof(struct klp_object) == 72);
static_assert(offsetof(struct klp_object, funcs) == 8);
static_assert(offsetof(struct klp_object, callbacks) == 16);
static_assert(offsetof(struct klp_object, mod) == 56);

struct klp_state {
    unsigned long id;
    unsigned int version;
    void* data;
};

struct klp_patch {
    struct module* mod;  // the patch module
    struct klp_object* objs;
    struct klp_state* states;
    bool replace;  // retire every patch enabled before this one
    bool enabled = false;  // kept by the kernel
};
static_assert(sizeof(struct klp_patch) == 32);
static_assert(offsetof(struct klp_patch, objs) == 8);
static_assert(offsetof(struct klp_patch, states) == 16);
static_assert(offsetof(struct klp_patch, replace) == 24);

// Checks the patch, calls each loaded object's pre_patch callback and
// redirects its functions, then starts the transition to the patched state.
// Returns 0 or a negative error number (a failing pre_patch callback's).
extern "C" int klp_enable_patch(struct klp_patch* patch);
