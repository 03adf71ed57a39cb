// The four patch modules against the kernel and the two target modules:
// the ordered logs of every scenario (patch before and after the targets
// load, a target leaving while patched, replace, disable), the proc reads
// they replace, a transition held up by a sleeping task, and failures.
#include <chrono>

#include <kavro/livepatch.h>

#include "tests/lib/livepatch/livepatch_fixture.h"

namespace {

using lines = std::vector<std::string>;

// Each scenario drives modules through ksim and then compares the log as a whole list, so an
// extra, missing or reordered line fails as surely as a wrong one. The helpers build those
// expected lines, and each test ends by checking that nothing stays loaded.
class patches : public livepatch_test {
protected:
    // Adds the prefix and the newline, so callers pass the bare message: "enabling patch 'x'"
    // becomes "livepatch: enabling patch 'x'\n".
    static std::string lp(const std::string& text) { return "livepatch: " + text + "\n"; }
    // Expected line of a hotfix_hooks_a callback. The second argument is "vmkavro" for the kernel
    // itself, or a target's name, " -> " and one of the state texts below.
    static std::string a(const std::string& callback, const std::string& who)
    {
        return "hotfix_hooks_a: " + callback + ": " + who + "\n";
    }
    // The same line under hotfix_hooks_b's name, which lets a list show whose callbacks ran when
    // both patches are involved.
    static std::string b(const std::string& callback, const std::string& who)
    {
        return "hotfix_hooks_b: " + callback + ": " + who + "\n";
    }
    // Reads the klp_patch inside the loaded module, giving tests a view of fields such as replace
    // and objs[].mod that the log does not show. It returns null when no image of that name is
    // loaded. The pointer leads into that image, so fetch it again after a reload.
    static const klp_patch* patch_record(const std::string& module)
    {
        const kmod::image* m = ksim::image_of(module);
        // The module's internal `patch` (the compiler gives internal data
        // its C++ name even inside extern "C").
        return m ? reinterpret_cast<const klp_patch*>(kmod::symbol_address(*m, "_ZL5patch")) : nullptr;
    }
    // Returns void because gtest's ASSERT macros need that. Tests call it before unloading a patch
    // that is still enabled, as the kernel holds such a module and the unload would give -16.
    static void disable(const std::string& module)
    {
        ASSERT_EQ(ksim::klp_disable(module), 0);
        // klp_disable returning 0 does not mean that unpatching is over. The wait comes first so
        // that the enabled check and a following unload see the finished state.
        ASSERT_TRUE(ksim::klp_wait_transition(5000));
        EXPECT_FALSE(ksim::klp_enabled(module));
    }
};

// What the unpatched cmdline read gives, newline included. Getting this text back is the proof
// that a replacement is gone.
const std::string cmdline = "console=ttyS0 root=/dev/vda ro quiet\n";
// State texts that the callbacks append for a module target: live when it is already running,
// coming when the patch is applied before its init, going when it is being removed.
const std::string live = "[MODULE_STATE_LIVE] Normal state";
const std::string coming = "[MODULE_STATE_COMING] Full formed, running module_init";
const std::string going = "[MODULE_STATE_GOING] Going away";

// One patch through its whole life: enabled by loading, refused removal while enabled, then
// disabled and unloaded.
TEST_P(patches, single_replaces_the_cmdline_read_until_disabled)
{
    // Taken before the patch loads, to show later that replacing the cmdline read leaves its
    // neighbour alone.
    const std::string meminfo = proc("meminfo");
    EXPECT_EQ(proc("cmdline"), cmdline);
    ASSERT_EQ(ksim::load("hotfix_single"), 0) << ksim::last_error();
    EXPECT_TRUE(ksim::klp_enabled("hotfix_single"));
    EXPECT_EQ(proc("cmdline"), "hotfix_single: this has been live patched\n");
    EXPECT_EQ(proc("meminfo"), meminfo);
    // The kernel holds an enabled patch's module.
    EXPECT_EQ(ksim::unload("hotfix_single"), -16);

    disable("hotfix_single");
    EXPECT_EQ(proc("cmdline"), cmdline);
    ASSERT_EQ(ksim::unload("hotfix_single"), 0);
    // The refused unload leaves no trace here: "patching complete" is followed directly by
    // "unpatching started".
    EXPECT_EQ(texts(), (lines{lp("enabling patch 'hotfix_single'"), lp("'hotfix_single': patching started"),
                              lp("'hotfix_single': patching complete"), lp("'hotfix_single': unpatching started"),
                              lp("'hotfix_single': unpatching complete")}));
    expect_nothing_left();
}

// hotfix_single replaces the cmdline read and hotfix_swap the meminfo read, so the two reads
// together tell which patches are in force.
TEST_P(patches, swap_replaces_the_earlier_patch_only_when_asked)
{
    const std::string meminfo = proc("meminfo");
    const std::string patched_cmdline = "hotfix_single: this has been live patched\n";
    const std::string patched_meminfo = "hotfix_swap: this has been live patched\n";
    // The value -1 is there to show that a non-zero number other than 1 also counts as true.
    struct {
        const char* value;
        bool replace;
    } cases[] = {{"0", false}, {"1", true}, {"-1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(ksim::load("hotfix_single"), 0) << ksim::last_error();
        ASSERT_EQ(ksim::load("hotfix_swap", std::string("replace=") + c.value), 0) << ksim::last_error();
        ASSERT_NE(patch_record("hotfix_swap"), nullptr);
        EXPECT_EQ(patch_record("hotfix_swap")->replace, c.replace);
        EXPECT_EQ(proc("meminfo"), patched_meminfo);
        // With replace, loading hotfix_swap also drops the cmdline replacement, though it brings
        // none of its own, and the original text returns. With "0" both patches stay in force.
        EXPECT_EQ(proc("cmdline"), c.replace ? cmdline : patched_cmdline);
        EXPECT_EQ(ksim::klp_enabled("hotfix_single"), !c.replace);
        EXPECT_EQ(logged(6, lp("'hotfix_single': replaced by 'hotfix_swap'")), c.replace);
        // A replaced patch is already disabled and can be unloaded as it is. In the "0" round it
        // is still enabled and has to be disabled first.
        if (!c.replace)
            disable("hotfix_single");
        ASSERT_EQ(ksim::unload("hotfix_single"), 0);
        EXPECT_EQ(proc("cmdline"), cmdline);
        EXPECT_EQ(proc("meminfo"), patched_meminfo);
        disable("hotfix_swap");
        EXPECT_EQ(proc("meminfo"), meminfo);
        ASSERT_EQ(ksim::unload("hotfix_swap"), 0);
        // The log runs on across rounds. Without this, the "replaced by" line from round "1" would
        // satisfy the same check in round "-1".
        ksim::clear_log();
    }
    expect_nothing_left();
}

// The target is there first and leaves while patched. Its removal runs its own unpatch callbacks,
// so the later disable has just the vmkavro pair left to run.
TEST_P(patches, hooks_on_a_loaded_target_and_its_removal)
{
    ASSERT_EQ(ksim::load("hookee_plain"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::unload("hookee_plain"), 0);
    disable("hotfix_hooks_a");
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    // Pre-patch callbacks come before "patching started", and post-patch ones after it but before
    // "patching complete". On removal the target's exit logs first, and its unpatch callbacks then
    // see it as going.
    EXPECT_EQ(texts(), (lines{
                           "hookee_plain: hookee_plain_init\n",
                           lp("enabling patch 'hotfix_hooks_a'"),
                           a("pre_patch_callback", "vmkavro"),
                           a("pre_patch_callback", "hookee_plain -> " + live),
                           lp("'hotfix_hooks_a': patching started"),
                           a("post_patch_callback", "vmkavro"),
                           a("post_patch_callback", "hookee_plain -> " + live),
                           lp("'hotfix_hooks_a': patching complete"),
                           "hookee_plain: hookee_plain_exit\n",
                           a("pre_unpatch_callback", "hookee_plain -> " + going),
                           lp("'hotfix_hooks_a': unpatching module 'hookee_plain' as it goes"),
                           a("post_unpatch_callback", "hookee_plain -> " + going),
                           lp("'hotfix_hooks_a': unpatching started"),
                           a("pre_unpatch_callback", "vmkavro"),
                           a("post_unpatch_callback", "vmkavro"),
                           lp("'hotfix_hooks_a': unpatching complete"),
                       }));
    expect_module_lines_at_info();
    expect_nothing_left();
}

// The reverse order of loading: the enabled patch picks up a target that arrives later, and is
// disabled while that target is still running.
TEST_P(patches, hooks_on_a_target_loaded_later_run_before_its_init)
{
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::load("hookee_plain"), 0) << ksim::last_error();
    // While the target is loaded the patch object points at its record.
    const klp_patch* p = patch_record("hotfix_hooks_a");
    ASSERT_NE(p, nullptr);
    // Slot 1 is hookee_plain's. Slot 2 stays null although the patch is enabled, because enabling
    // alone does not tie an object to a module.
    EXPECT_EQ(p->objs[1].mod, ksim::image_of("hookee_plain")->record);
    EXPECT_EQ(p->objs[2].mod, nullptr);
    disable("hotfix_hooks_a");
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    ASSERT_EQ(ksim::unload("hookee_plain"), 0);
    // Both patch callbacks see the target as coming and precede its init line, so init already
    // runs patched. At the disable the same target reports live, and its later exit brings no
    // further callbacks.
    EXPECT_EQ(texts(), (lines{
                           lp("enabling patch 'hotfix_hooks_a'"),
                           a("pre_patch_callback", "vmkavro"),
                           lp("'hotfix_hooks_a': patching started"),
                           a("post_patch_callback", "vmkavro"),
                           lp("'hotfix_hooks_a': patching complete"),
                           lp("'hotfix_hooks_a': patching module 'hookee_plain' as it loads"),
                           a("pre_patch_callback", "hookee_plain -> " + coming),
                           a("post_patch_callback", "hookee_plain -> " + coming),
                           "hookee_plain: hookee_plain_init\n",
                           lp("'hotfix_hooks_a': unpatching started"),
                           a("pre_unpatch_callback", "vmkavro"),
                           a("pre_unpatch_callback", "hookee_plain -> " + live),
                           a("post_unpatch_callback", "vmkavro"),
                           a("post_unpatch_callback", "hookee_plain -> " + live),
                           lp("'hotfix_hooks_a': unpatching complete"),
                           "hookee_plain: hookee_plain_exit\n",
                       }));
    expect_nothing_left();
}

// The error set through pre_patch_ret (-19, ENODEV) comes back unchanged as the result of the
// load.
TEST_P(patches, failing_pre_patch_callback_fails_the_patch_load)
{
    EXPECT_EQ(ksim::load("hotfix_hooks_a", "pre_patch_ret=-19"), -19);
    EXPECT_FALSE(ksim::loaded("hotfix_hooks_a"));
    EXPECT_FALSE(ksim::klp_enabled("hotfix_hooks_a"));
    // The list stops before "patching started": a failed pre-patch callback means no post-patch or
    // unpatch callback follows.
    EXPECT_EQ(texts(), (lines{
                           lp("enabling patch 'hotfix_hooks_a'"),
                           a("pre_patch_callback", "vmkavro"),
                           lp("'hotfix_hooks_a': pre-patch callback of vmkavro failed with error -19"),
                           "ksim: hotfix_hooks_a: init failed with error -19\n",
                       }));
    expect_nothing_left();
}

// The patch is healthy here and the target pays for the failure: its load is refused while the
// patch stays enabled.
TEST_P(patches, failing_pre_patch_callback_fails_the_target_load)
{
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    // Set after the patch has loaded. Given at load time, the value would fail the patch itself,
    // as in the test before.
    ASSERT_EQ(ksim::param_write("hotfix_hooks_a", "pre_patch_ret", "-19"), 0);
    ksim::clear_log();
    EXPECT_EQ(ksim::load("hookee_plain"), -19);
    EXPECT_FALSE(ksim::loaded("hookee_plain"));
    // There is no hookee_plain_init line, so the refusal comes before the target's own code runs.
    EXPECT_EQ(texts(), (lines{
                           lp("'hotfix_hooks_a': patching module 'hookee_plain' as it loads"),
                           a("pre_patch_callback", "hookee_plain -> " + coming),
                           lp("'hotfix_hooks_a': pre-patch callback of hookee_plain failed with error -19"),
                           "ksim: hookee_plain: live patching refused the module with error -19\n",
                       }));
    // The refused load must not leave the patch object pointing at the record of a module that is
    // gone.
    EXPECT_EQ(patch_record("hotfix_hooks_a")->objs[1].mod, nullptr);

    // The target loads again once the callback agrees.
    ASSERT_EQ(ksim::param_write("hotfix_hooks_a", "pre_patch_ret", "0"), 0);
    ASSERT_EQ(ksim::load("hookee_plain"), 0) << ksim::last_error();
    EXPECT_TRUE(logged(6, "hookee_plain: hookee_plain_init\n"));
    ASSERT_EQ(ksim::unload("hookee_plain"), 0);
    disable("hotfix_hooks_a");
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    expect_nothing_left();
}

// A transition cannot finish while a task sleeps in a function being replaced. block_transition=1
// keeps the work function there until the test clears it.
TEST_P(patches, transition_waits_for_the_blocked_work_function)
{
    ASSERT_EQ(ksim::load("hookee_stall", "block_transition=1"), 0) << ksim::last_error();
    // Loading succeeds although the transition is still open; completion has to be checked
    // separately.
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    // The old busymod_work_func sleeps on the worker's stack.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ksim::klp_in_transition());
    EXPECT_FALSE(logged(6, a("post_patch_callback", "vmkavro")));
    // One transition at a time.
    EXPECT_EQ(ksim::klp_disable("hotfix_hooks_a"), -16);
    // The second patch fails its whole load with -16 (EBUSY), so there is nothing of it to unload
    // later.
    EXPECT_EQ(ksim::load("hotfix_hooks_b"), -16);

    ASSERT_EQ(ksim::param_write("hookee_stall", "block_transition", "0"), 0);
    ASSERT_TRUE(ksim::klp_wait_transition(5000));
    // The work function's exit line comes before the post-patch callbacks, which shows that they
    // waited for the old code to return. Of the two refusals, the first is from klp_disable and
    // the second from loading hotfix_hooks_b.
    EXPECT_EQ(texts(), (lines{
                           "hookee_stall: hookee_stall_init\n",
                           "hookee_stall: busymod_work_func enter\n",
                           lp("enabling patch 'hotfix_hooks_a'"),
                           a("pre_patch_callback", "vmkavro"),
                           a("pre_patch_callback", "hookee_stall -> " + live),
                           lp("'hotfix_hooks_a': patching started"),
                           lp("'hotfix_hooks_a': refused while a transition is in progress"),
                           lp("'hotfix_hooks_b': refused while a transition is in progress"),
                           "ksim: hotfix_hooks_b: init failed with error -16\n",
                           "hookee_stall: busymod_work_func exit\n",
                           a("post_patch_callback", "vmkavro"),
                           a("post_patch_callback", "hookee_stall -> " + live),
                           lp("'hotfix_hooks_a': patching complete"),
                       }));

    // Lets the removal be compared as a list of its own.
    ksim::clear_log();
    ASSERT_EQ(ksim::unload("hookee_stall"), 0);
    disable("hotfix_hooks_a");
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    EXPECT_EQ(texts(), (lines{
                           "hookee_stall: hookee_stall_exit\n",
                           a("pre_unpatch_callback", "hookee_stall -> " + going),
                           lp("'hotfix_hooks_a': unpatching module 'hookee_stall' as it goes"),
                           a("post_unpatch_callback", "hookee_stall -> " + going),
                           lp("'hotfix_hooks_a': unpatching started"),
                           a("pre_unpatch_callback", "vmkavro"),
                           a("post_unpatch_callback", "vmkavro"),
                           lp("'hotfix_hooks_a': unpatching complete"),
                       }));
    expect_module_lines_at_info();
    expect_nothing_left();
}

// Because the target is patched before its init, the work that init queues runs the replacement
// from the start.
TEST_P(patches, target_loaded_under_the_patch_runs_the_replacement_and_loads)
{
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    ksim::clear_log();
    // The replacement never completes the start completion: the bounded
    // wait lets the load finish anyway.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ksim::load("hookee_stall"), 0) << ksim::last_error();
    // A generous ceiling that tells a bounded wait from a hang; it does not measure the wait
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The original enter and exit lines are absent, and patched_work_func logs in their place.
    EXPECT_EQ(texts(), (lines{
                           lp("'hotfix_hooks_a': patching module 'hookee_stall' as it loads"),
                           a("pre_patch_callback", "hookee_stall -> " + coming),
                           a("post_patch_callback", "hookee_stall -> " + coming),
                           "hookee_stall: hookee_stall_init\n",
                           "hotfix_hooks_a: patched_work_func\n",
                       }));
    ASSERT_EQ(ksim::unload("hookee_stall"), 0);
    disable("hotfix_hooks_a");
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    expect_nothing_left();
}

// Replacement retires hotfix_hooks_a without a disable, so it can be unloaded straight away.
TEST_P(patches, hooks_b_replace_retires_hooks_a_without_its_callbacks)
{
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    ksim::clear_log();
    ASSERT_EQ(ksim::load("hotfix_hooks_b", "replace=1"), 0) << ksim::last_error();
    EXPECT_FALSE(ksim::klp_enabled("hotfix_hooks_a"));
    EXPECT_TRUE(ksim::klp_enabled("hotfix_hooks_b"));
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    // The retired patch no longer follows its targets.
    ASSERT_EQ(ksim::load("hookee_plain"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::unload("hookee_plain"), 0);
    disable("hotfix_hooks_b");
    ASSERT_EQ(ksim::unload("hotfix_hooks_b"), 0);
    // None of hotfix_hooks_a's unpatch callbacks appear, so cleanup placed in them would not run
    // on this path. The "replaced by" line follows the new patch's "patching complete", and
    // hookee_plain then loads and leaves with just its own two lines.
    EXPECT_EQ(texts(), (lines{
                           lp("enabling patch 'hotfix_hooks_b'"),
                           b("pre_patch_callback", "vmkavro"),
                           lp("'hotfix_hooks_b': patching started"),
                           b("post_patch_callback", "vmkavro"),
                           lp("'hotfix_hooks_b': patching complete"),
                           lp("'hotfix_hooks_a': replaced by 'hotfix_hooks_b'"),
                           "hookee_plain: hookee_plain_init\n",
                           "hookee_plain: hookee_plain_exit\n",
                           lp("'hotfix_hooks_b': unpatching started"),
                           b("pre_unpatch_callback", "vmkavro"),
                           b("post_unpatch_callback", "vmkavro"),
                           lp("'hotfix_hooks_b': unpatching complete"),
                       }));
    expect_module_lines_at_info();
    expect_nothing_left();
}

// Without the parameter, replace is false and both patches stay enabled side by side.
TEST_P(patches, hooks_b_without_replace_stacks_on_hooks_a)
{
    ASSERT_EQ(ksim::load("hotfix_hooks_a"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::load("hotfix_hooks_b"), 0) << ksim::last_error();
    EXPECT_FALSE(patch_record("hotfix_hooks_b")->replace);
    EXPECT_TRUE(ksim::klp_enabled("hotfix_hooks_a"));
    EXPECT_TRUE(ksim::klp_enabled("hotfix_hooks_b"));
    // Taken down newest first, the reverse of the loading order.
    disable("hotfix_hooks_b");
    disable("hotfix_hooks_a");
    ASSERT_EQ(ksim::unload("hotfix_hooks_b"), 0);
    ASSERT_EQ(ksim::unload("hotfix_hooks_a"), 0);
    expect_nothing_left();
}

// The refusal (-22, EINVAL) comes before any "enabling patch" line, and the cmdline read keeps its
// original text.
TEST_P(patches, module_not_marked_as_a_patch_is_refused)
{
    EXPECT_EQ(ksim::load("not_a_patch"), -22);
    EXPECT_EQ(proc("cmdline"), cmdline);
    EXPECT_EQ(texts(), (lines{lp("not_a_patch is not marked as a live patch"),
                              "ksim: not_a_patch: init failed with error -22\n"}));
    expect_nothing_left();
}

// Runs the suite with code sites as built and as patched. No test here looks at the mode, so the
// same logs are expected in both.
KSIM_BOTH_SITE_MODES(patches);

}  // namespace
