// hookee_stall's work item on the system work queue: the order of its
// messages with and without block_transition, the parameter file that
// releases a blocked work function, and removal while it is blocked.
#include <chrono>

#include "tests/lib/livepatch/livepatch_fixture.h"

namespace {

using hookee_stall = livepatch_test;

const std::string init_line = "hookee_stall: hookee_stall_init\n";
const std::string enter_line = "hookee_stall: busymod_work_func enter\n";
const std::string work_exit_line = "hookee_stall: busymod_work_func exit\n";
const std::string exit_line = "hookee_stall: hookee_stall_exit\n";

TEST_P(hookee_stall, init_returns_after_the_work_finished)
{
    // The worker stops once it has signalled the start, until the loading
    // thread blocks again: only init's wait for the work lets the function
    // end before load() returns, however the threads are timed.
    ksim::run_woken_first();
    ASSERT_EQ(ksim::load("hookee_stall"), 0) << ksim::last_error();
    // Everything is logged before load() returns: init flushed the work.
    EXPECT_EQ(texts(), (std::vector<std::string>{init_line, enter_line, work_exit_line}));
    ksim::resume_worker();  // (still held only if init did not wait)
    std::string v;
    ASSERT_EQ(ksim::param_read("hookee_stall", "block_transition", &v), 0);
    EXPECT_EQ(v, "N\n");
    EXPECT_EQ(ksim::param_mode("hookee_stall", "block_transition"), 0644);

    ASSERT_EQ(ksim::unload("hookee_stall"), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{init_line, enter_line, work_exit_line, exit_line}));
    expect_module_lines_at_info();
    expect_nothing_left();
}

TEST_P(hookee_stall, blocked_work_ends_when_the_parameter_is_cleared)
{
    ASSERT_EQ(ksim::load("hookee_stall", "block_transition=1"), 0) << ksim::last_error();
    // Init waited for the work's entry message, not for its end.
    EXPECT_EQ(texts(), (std::vector<std::string>{init_line, enter_line}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(logged(6, work_exit_line));

    // The flag is read afresh: clearing it ends the work within a few
    // 20 ms rounds.
    ASSERT_EQ(ksim::param_write("hookee_stall", "block_transition", "0"), 0);
    ASSERT_TRUE(wait_for_log(work_exit_line, 2000));
    ASSERT_EQ(ksim::unload("hookee_stall"), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{init_line, enter_line, work_exit_line, exit_line}));
    expect_nothing_left();
}

TEST_P(hookee_stall, removal_releases_the_blocked_work_before_exit_logs)
{
    ASSERT_EQ(ksim::load("hookee_stall", "block_transition=1"), 0) << ksim::last_error();
    ASSERT_EQ(ksim::unload("hookee_stall"), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{init_line, enter_line, work_exit_line, exit_line}));
    expect_module_lines_at_info();
    expect_nothing_left();
}

KSIM_BOTH_SITE_MODES(hookee_stall);

}  // namespace
