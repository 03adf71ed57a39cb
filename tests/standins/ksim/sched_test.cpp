// ksim's work queue, completions and proc reads called directly, as module
// code calls them: pending work is queued once, flush waits for the end of
// the function, completions count, bounded waits end, and sleeping in
// atomic context is a violation.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_proc.h"

#include <kavro/completion.h>
#include <kavro/jiffies.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

namespace {

class sched : public ::testing::Test {
protected:
    void SetUp() override { ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built}); }
    void TearDown() override { ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built}); }
};

struct completion gate = COMPLETION_INITIALIZER(gate);
std::atomic<int> runs{0};

void wait_at_gate(struct work_struct*)
{
    wait_for_completion(&gate);
    ++runs;
}
void count_run(struct work_struct*)
{
    ++runs;
}

TEST_F(sched, pending_work_is_queued_once_and_flush_waits_for_it)
{
    runs = 0;
    init_completion(&gate);
    struct work_struct blocker = __WORK_INITIALIZER(blocker, wait_at_gate);
    struct work_struct counted = __WORK_INITIALIZER(counted, count_run);
    EXPECT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &blocker));
    // The worker is held by `blocker`: `counted` stays pending.
    EXPECT_TRUE(queue_work(system_wq, &counted));
    EXPECT_FALSE(queue_work(system_wq, &counted));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs, 0);

    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        complete(&gate);
    });
    EXPECT_TRUE(flush_work(&counted));
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(flush_work(&counted));  // nothing left to wait for
    EXPECT_FALSE(flush_work(&blocker));
    release.join();
    EXPECT_TRUE(ksim::violations().empty());
}

TEST_F(sched, completions_count_and_bounded_waits_end)
{
    struct completion c = COMPLETION_INITIALIZER(c);
    complete(&c);
    complete(&c);
    wait_for_completion(&c);
    EXPECT_GT(wait_for_completion_timeout(&c, HZ), 0u);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_completion_timeout(&c, msecs_to_jiffies(60)), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

    std::thread signal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        complete(&c);
    });
    unsigned long left = wait_for_completion_timeout(&c, 10 * HZ);
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 10ul * HZ);
    signal.join();
    EXPECT_TRUE(ksim::violations().empty());
}

TEST_F(sched, sleeping_calls_in_atomic_context_are_violations)
{
    DEFINE_SPINLOCK(lock);
    struct completion c = COMPLETION_INITIALIZER(c);
    struct work_struct idle = __WORK_INITIALIZER(idle, count_run);
    spin_lock(&lock);
    wait_for_completion_timeout(&c, 0);
    flush_work(&idle);
    spin_unlock(&lock);
    auto v = ksim::violations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "wait_for_completion_timeout called in atomic context");
    EXPECT_EQ(v[1], "flush_work called in atomic context");
}

TEST_F(sched, proc_files_show_the_kernel_text)
{
    std::string out;
    ASSERT_EQ(ksim::proc_read("cmdline", &out), 0);
    EXPECT_EQ(out, "console=ttyS0 root=/dev/vda ro quiet\n");
    ASSERT_EQ(ksim::proc_read("meminfo", &out), 0);
    EXPECT_EQ(out.rfind("MemTotal:", 0), 0u);
    EXPECT_EQ(ksim::proc_read("version", &out), -2);

    // The patchable show routines start with the 5-byte no-op a patch
    // redirects, and the kernel's symbol table knows their extent.
    for (const char* name : {"cmdline_proc_show", "meminfo_proc_show"}) {
        SCOPED_TRACE(name);
        uint64_t addr = 0, size = 0;
        ASSERT_TRUE(ksim::kernel_function(name, &addr, &size));
        EXPECT_EQ(addr % 16, 0u);
        EXPECT_GT(size, 5u);
        const uint8_t nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(addr), nop5, 5), 0);
    }
    uint64_t a, s;
    EXPECT_FALSE(ksim::kernel_function("seq_printf", &a, &s));
}

}  // namespace
