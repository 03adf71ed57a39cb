// Live-patch module "hotfix_hooks_a": callbacks on the kernel proper and on
// the target modules hookee_plain and hookee_stall, which log every patch
// and unpatch step with the target's state; it also replaces hookee_stall's
// work function. Its pre-patch callbacks return `pre_patch_ret`.
#include <kavro/livepatch.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/workqueue.h>

extern "C" {

static int pre_patch_ret = 0;

static const char* const module_state[] = {
    "[MODULE_STATE_LIVE] Normal state",
    "[MODULE_STATE_COMING] Full formed, running module_init",
    "[MODULE_STATE_GOING] Going away",
    "[MODULE_STATE_UNFORMED] Still setting it up",
};

static void callback_info(const char* callback, struct module* mod)
{
    if (mod)
        pr_info("hotfix_hooks_a: %s: %s -> %s\n", callback, mod->name, module_state[mod->state]);
    else
        pr_info("hotfix_hooks_a: %s: vmkavro\n", callback);
}

static int pre_patch_callback(struct klp_object* obj)
{
    callback_info(__func__, obj->mod);
    return pre_patch_ret;
}

static void post_patch_callback(struct klp_object* obj)
{
    callback_info(__func__, obj->mod);
}

static void pre_unpatch_callback(struct klp_object* obj)
{
    callback_info(__func__, obj->mod);
}

static void post_unpatch_callback(struct klp_object* obj)
{
    callback_info(__func__, obj->mod);
}

// Replaces hookee_stall's work function; it never completes that module's
// start completion.
static void patched_work_func(struct work_struct*)
{
    pr_info("hotfix_hooks_a: %s\n", __func__);
}

static struct klp_func no_funcs[] = {{}};

static struct klp_func busymod_funcs[] = {
    {.old_name = "busymod_work_func", .new_func = (void*)patched_work_func, .old_sympos = 0},
    {},
};

#define HOOKS_A_CALLBACKS                                                                             \
    {                                                                                                 \
        .pre_patch = pre_patch_callback, .post_patch = post_patch_callback,                           \
        .pre_unpatch = pre_unpatch_callback, .post_unpatch = post_unpatch_callback,                   \
    }

static struct klp_object objs[] = {
    {.name = nullptr, .funcs = no_funcs, .callbacks = HOOKS_A_CALLBACKS},
    {.name = "hookee_plain", .funcs = no_funcs, .callbacks = HOOKS_A_CALLBACKS},
    {.name = "hookee_stall", .funcs = busymod_funcs, .callbacks = HOOKS_A_CALLBACKS},
    {},
};

static struct klp_patch patch = {.mod = THIS_MODULE, .objs = objs, .states = nullptr, .replace = false};

static int hotfix_hooks_a_init(void)
{
    return klp_enable_patch(&patch);
}

// The kernel owns the patch once enabled: nothing to undo here.
static void hotfix_hooks_a_exit(void) {}

}  // extern "C"

module_init(hotfix_hooks_a_init);
module_exit(hotfix_hooks_a_exit);
MODULE_PARM_DESC(pre_patch_ret, "pre_patch_ret (default=0)");
module_param(pre_patch_ret, int, 0644);
MODULE_DESCRIPTION("Livepatch test: livepatch demo");
MODULE_INFO(livepatch, "Y");
