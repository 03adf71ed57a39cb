// Live-patch module "hotfix_swap": replaces the kernel's show routine of
// the proc file "meminfo" with one that prints a single line; with
// `replace` set it atomically replaces the patches enabled before it.
#include <kavro/livepatch.h>
#include <kavro/module.h>
#include <kavro/seq_file.h>

extern "C" {

static int replace = 0;

static int livepatch_meminfo_proc_show(struct seq_file* m, void*)
{
    seq_printf(m, "%s: %s\n", THIS_MODULE->name, "this has been live patched");
    return 0;
}

static struct klp_func funcs[] = {
    {.old_name = "meminfo_proc_show", .new_func = (void*)livepatch_meminfo_proc_show, .old_sympos = 0},
    {},
};

static struct klp_object objs[] = {
    {.name = nullptr, .funcs = funcs, .callbacks = {}},
    {},
};

static struct klp_patch patch = {.mod = THIS_MODULE, .objs = objs, .states = nullptr, .replace = false};

static int hotfix_swap_init(void)
{
    if (replace)
        patch.replace = true;
    return klp_enable_patch(&patch);
}

// The kernel owns the patch once enabled: nothing to undo here.
static void hotfix_swap_exit(void) {}

}  // extern "C"

module_init(hotfix_swap_init);
module_exit(hotfix_swap_exit);
MODULE_PARM_DESC(replace, "replace (default=0)");
module_param(replace, int, 0644);
MODULE_DESCRIPTION("Livepatch test: atomic replace");
MODULE_INFO(livepatch, "Y");
