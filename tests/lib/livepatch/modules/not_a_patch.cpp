// Test-only module: hands the kernel a live patch without being marked as
// a live-patch module, which the kernel must refuse.
#include <kavro/livepatch.h>
#include <kavro/module.h>
#include <kavro/seq_file.h>

extern "C" {

static int fake_cmdline_proc_show(struct seq_file* m, void*)
{
    seq_printf(m, "not a patch\n");
    return 0;
}

static struct klp_func funcs[] = {
    {.old_name = "cmdline_proc_show", .new_func = (void*)fake_cmdline_proc_show, .old_sympos = 0},
    {},
};
static struct klp_object objs[] = {{.name = nullptr, .funcs = funcs, .callbacks = {}}, {}};
static struct klp_patch patch = {.mod = THIS_MODULE, .objs = objs, .states = nullptr, .replace = false};

static int not_a_patch_init(void)
{
    return klp_enable_patch(&patch);
}

}  // extern "C"

module_init(not_a_patch_init);
MODULE_DESCRIPTION("Live-patch test: unmarked patch");
