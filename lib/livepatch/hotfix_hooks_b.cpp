// Live-patch module "hotfix_hooks_b": callbacks on the kernel proper only,
// logging every patch and unpatch step; with `replace` set it atomically
// replaces the patches enabled before it.
#include <kavro/livepatch.h>
#include <kavro/module.h>
#include <kavro/printk.h>

extern "C" {

// Read once, in init: writing the parameter after loading leaves the enabled patch as it was.
static int replace = 0;

// Indexed by mod->state, so the entries must keep the order of the kernel's module state values.
static const char* const module_state[] = {
    "[MODULE_STATE_LIVE] Normal state",
    "[MODULE_STATE_COMING] Full formed, running module_init",
    "[MODULE_STATE_GOING] Going away",
    "[MODULE_STATE_UNFORMED] Still setting it up",
};

// A null mod means the object is the kernel itself, the only case that objs below sets up.
static void callback_info(const char* callback, struct module* mod)
{
    if (mod)
        pr_info("hotfix_hooks_b: %s: %s -> %s\n", callback, mod->name, module_state[mod->state]);
    else
        pr_info("hotfix_hooks_b: %s: vmkavro\n", callback);
}

// A nonzero return would make the kernel refuse the patch; 0 lets it go on.
static int pre_patch_callback(struct klp_object* obj)
{
    callback_info(__func__, obj->mod);
    return 0;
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

// The single zeroed element is the terminator, so the list is empty and the object carries
// callbacks alone.
static struct klp_func no_funcs[] = {{}};

static struct klp_object objs[] = {
    {
        .name = nullptr,
        .funcs = no_funcs,
        .callbacks =
            {
                .pre_patch = pre_patch_callback,
                .post_patch = post_patch_callback,
                .pre_unpatch = pre_unpatch_callback,
                .post_unpatch = post_unpatch_callback,
            },
    },
    {},
};

static struct klp_patch patch = {.mod = THIS_MODULE, .objs = objs, .states = nullptr, .replace = false};

static int hotfix_hooks_b_init(void)
{
    // Has to come before the enable call, which acts on the flag; a nonzero value of either sign
    // counts.
    if (replace)
        patch.replace = true;
    return klp_enable_patch(&patch);
}

// The kernel owns the patch once enabled: nothing to undo here.
static void hotfix_hooks_b_exit(void) {}

}  // extern "C"

module_init(hotfix_hooks_b_init);
module_exit(hotfix_hooks_b_exit);
MODULE_PARM_DESC(replace, "replace (default=0)");
module_param(replace, int, 0644);
MODULE_DESCRIPTION("Livepatch test: livepatch demo2");
// klp_enable_patch refuses a module without this tag.
MODULE_INFO(livepatch, "Y");
