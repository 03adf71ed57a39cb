// Live-patch module "hotfix_single": replaces the kernel's show routine of
// the proc file "cmdline" with one that prints a single line.
#include <kavro/livepatch.h>
#include <kavro/module.h>
#include <kavro/seq_file.h>

extern "C" {

static int livepatch_cmdline_proc_show(struct seq_file* m, void*)
{
    seq_printf(m, "%s: %s\n", THIS_MODULE->name, "this has been live patched");
    return 0;
}

static struct klp_func funcs[] = {
    {.old_name = "cmdline_proc_show", .new_func = (void*)livepatch_cmdline_proc_show, .old_sympos = 0},
    {},
};

static struct klp_object objs[] = {
    {.name = nullptr, .funcs = funcs, .callbacks = {}},
    {},
};

static struct klp_patch patch = {.mod = THIS_MODULE, .objs = objs, .states = nullptr, .replace = false};

static int hotfix_single_init(void)
{
    return klp_enable_patch(&patch);
}

// The kernel owns the patch once enabled: nothing to undo here.
static void hotfix_single_exit(void) {}

}  // extern "C"

module_init(hotfix_single_init);
module_exit(hotfix_single_exit);
MODULE_DESCRIPTION("Livepatch test: livepatch module");
MODULE_INFO(livepatch, "Y");
