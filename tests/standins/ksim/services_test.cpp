// ksim's kernel services called directly, as module code calls them: the
// log levels, the parameter operations, the allocation tracker with fault
// injection, the context checker of locks and sleeps, and virtual time.
#include <gtest/gtest.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"

#include <kavro/delay.h>
#include <kavro/jiffies.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

namespace {

// Fixture whose full reset runs both before and after a test, so neither a failed ASSERT nor a
// test that leaves a lock held passes its violations, log or clock on to the next one.
class services : public ::testing::Test {
protected:
    void SetUp() override { ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built}); }
    void TearDown() override { ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built}); }
    // Takes a copy of the violations first, because the reset that follows wipes the list. The
    // reset is the same one SetUp uses, so other simulator state goes with it: read counters or
    // logs before calling this.
    static std::vector<std::string> violations_and_clear()
    {
        auto v = ksim::violations();
        ksim::reset({KSIM_MODULE_DIR, ksim::site_mode::as_built});
        return v;
    }
};

TEST_F(services, log_levels_come_from_the_marker)
{
    // The level is a string literal pasted in front of the format, so it arrives as part of the
    // text. The expectations below require it to be turned into `level` and left out of `text`.
    _printk(KERN_ERR "broken %d\n", 7);
    _printk(KERN_INFO "fine\n");
    _printk("no level\n");
    auto log = ksim::log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].level, 3);
    EXPECT_EQ(log[0].text, "broken 7\n");
    EXPECT_EQ(log[1].level, 6);
    // A message without a marker still gets a level, 4, and its text stays whole.
    EXPECT_EQ(log[2].level, 4);
    EXPECT_EQ(log[2].text, "no level\n");
}

TEST_F(services, parameter_operations)
{
    int i = 0;
    bool b = false;
    kernel_param ip{"i", nullptr, &param_ops_int, 0644, -1, 0, &i};
    kernel_param bp{"b", nullptr, &param_ops_bool, 0644, -1, 0, &b};
    // Row order matters, because all rows write the same `i`. The refused rows expect 5, the value
    // that "5\n" stored just before them, which shows that a failed set leaves the variable alone.
    // 2147483648 is one more than a 32-bit int holds, and "0x10" gives 16 because the prefix picks
    // the base.
    struct {
        const char* text;
        int result;
        int value;
    } ints[] = {{"42", 0, 42},          {"-7", 0, -7}, {"0x10", 0, 16}, {"5\n", 0, 5},
                {"2147483648", -22, 5}, {"", -22, 5},  {"4x", -22, 5},  {nullptr, -22, 5}};
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_EQ(param_ops_int.set(c.text, &ip), c.result);
        EXPECT_EQ(i, c.value);
    }
    // Here too a refused row expects the value of the row before it: "2" and "yes" return -22 and
    // `b` keeps the true set by the null row. Null means true for a bool, whereas the int
    // operation refuses it.
    struct {
        const char* text;
        int result;
        bool value;
    } bools[] = {{"Y", 0, true},  {"n", 0, false},    {"1", 0, true},   {"off", 0, false}, {"on", 0, true},
                 {"0", 0, false}, {nullptr, 0, true}, {"2", -22, true}, {"yes", -22, true}};
    for (const auto& c : bools) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_EQ(param_ops_bool.set(c.text, &bp), c.result);
        EXPECT_EQ(b, c.value);
    }
    char buf[4096];
    // The count excludes the terminating zero: '5' and the newline make 2. The values read back
    // are those the two tables left behind, 5 and true.
    EXPECT_EQ(param_ops_int.get(buf, &ip), 2);
    EXPECT_STREQ(buf, "5\n");
    EXPECT_EQ(param_ops_bool.get(buf, &bp), 2);
    EXPECT_STREQ(buf, "Y\n");
}

TEST_F(services, allocation_tracker_and_fault_injection)
{
    // Counting starts at this call and the failure hits once: `a` succeeds, `b` is the second
    // allocation and gets null, `c` succeeds again.
    ksim::fail_nth_allocation(2);
    void* a = kmalloc(10, GFP_KERNEL);
    void* b = kmalloc(10, GFP_KERNEL);
    void* c = kzalloc(10, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    ASSERT_NE(c, nullptr);
    // Index 9 is the last of the 10 bytes, so the zeroing has to cover the whole request.
    EXPECT_EQ(static_cast<unsigned char*>(c)[9], 0);
    // The failed request is not counted as live.
    EXPECT_EQ(ksim::live_allocations(), 2u);
    kfree(a);
    kfree(c);
    kfree(nullptr);
    EXPECT_EQ(ksim::live_allocations(), 0u);
    EXPECT_TRUE(ksim::violations().empty());
    int not_allocated;
    // The address of a local was never handed out by the allocator. The tracker records a
    // violation and returns, so the test can go on.
    kfree(&not_allocated);
    EXPECT_EQ(violations_and_clear(), std::vector<std::string>{"kfree of memory that is not allocated"});
}

TEST_F(services, context_checker)
{
    DEFINE_SPINLOCK(lock);
    struct mutex m;
    mutex_init(&m);

    // Sleeping is fine in process context, atomic allocation anywhere.
    mutex_lock(&m);
    // Holding a mutex does not make the context atomic, so an allocation that may sleep is allowed
    // here.
    void* p = kmalloc(8, GFP_KERNEL);
    mutex_unlock(&m);
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    void* q = kmalloc(8, GFP_ATOMIC);
    spin_unlock_irqrestore(&lock, flags);
    kfree(p);
    kfree(q);
    EXPECT_TRUE(ksim::violations().empty());
    EXPECT_FALSE(ksim::in_atomic());

    // The lambdas capture nothing, which lets them convert to plain function pointers; the lock
    // and the mutex therefore come in as arguments.
    struct {
        const char* name;
        void (*misuse)(spinlock_t*, struct mutex*);
        const char* violation;
    } cases[] = {
        {"mutex under a spin lock",
         [](spinlock_t* l, struct mutex* mx) {
             spin_lock(l);
             mutex_lock(mx);
             mutex_unlock(mx);
             spin_unlock(l);
         },
         "mutex_lock called in atomic context"},
        {"sleeping allocation with interrupts off",
         [](spinlock_t* l, struct mutex*) {
             spin_lock_irq(l);
             kfree(kmalloc(8, GFP_KERNEL));
             spin_unlock_irq(l);
         },
         "sleeping allocation called in atomic context"},
        {"sleep under a spin lock",
         [](spinlock_t* l, struct mutex*) {
             spin_lock(l);
             // A sleep of zero milliseconds still counts: the call itself is the violation, not
             // the time it takes.
             msleep(0);
             spin_unlock(l);
         },
         "msleep called in atomic context"},
        {"spin lock taken twice",
         [](spinlock_t* l, struct mutex*) {
             spin_lock(l);
             // The second lock by the same context is recorded and returns instead of spinning
             // forever, which lets the case run on to its unlock.
             spin_lock(l);
             spin_unlock(l);
         },
         "spin lock taken twice by the same context"},
        {"unlock of a free spin lock", [](spinlock_t* l, struct mutex*) { spin_unlock(l); },
         "spin lock released by a context that does not hold it"},
        {"mutex released twice",
         [](spinlock_t*, struct mutex* mx) {
             mutex_lock(mx);
             mutex_unlock(mx);
             mutex_unlock(mx);
         },
         "mutex released by a task that does not hold it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases leave the lock or mutex out of balance, so both are set up afresh before the
        // next one.
        spin_lock_init(&lock);
        mutex_init(&m);
        c.misuse(&lock, &m);
        auto v = violations_and_clear();
        ASSERT_FALSE(v.empty());
        // One misuse may record more than one violation, so the first is compared. The ASSERT
        // above guards `front()`, which is undefined on an empty vector.
        EXPECT_EQ(v.front(), c.violation);
    }
}

TEST_F(services, irqsave_nests_and_restores)
{
    DEFINE_SPINLOCK(a);
    DEFINE_SPINLOCK(b);
    unsigned long fa, fb;
    spin_lock_irqsave(&a, fa);
    // `fb` saves the state with interrupts already off, while `fa` saved them on. Restoring `fb`
    // must therefore leave them off; interrupts come back with `fa`, so the releases go in reverse
    // order.
    spin_lock_irqsave(&b, fb);
    spin_unlock_irqrestore(&b, fb);
    EXPECT_TRUE(ksim::in_atomic());  // still under a, interrupts still off
    spin_unlock_irqrestore(&a, fa);
    EXPECT_FALSE(ksim::in_atomic());
    EXPECT_TRUE(ksim::violations().empty());
}

TEST_F(services, entries_must_return_in_process_context)
{
    // Static storage lets the lambdas below use the locks without a capture. There are two because
    // the first entry returns with its lock still held.
    static DEFINE_SPINLOCK(first);
    static DEFINE_SPINLOCK(second);
    ksim::call_module_entry("m", "init", [] {
        spin_lock(&first);
        return 0;
    });
    EXPECT_EQ(violations_and_clear(), std::vector<std::string>{"m: init returned holding a spin lock"});
    ksim::call_module_entry("m", "exit", [] {
        unsigned long f;
        // One call breaks two rules, the held lock and the disabled interrupts, and they are
        // reported in that order. Returning 0 does not excuse the entry.
        spin_lock_irqsave(&second, f);
        (void)f;
        return 0;
    });
    EXPECT_EQ(violations_and_clear(),
              (std::vector<std::string>{"m: exit returned holding a spin lock",
                                        "m: exit returned with interrupts disabled"}));
}

TEST_F(services, busy_waits_advance_virtual_time_only)
{
    udelay(1);
    EXPECT_EQ(ksim::virtual_us(), 1u);
    udelay(25);
    mdelay(10);
    // The waits add up in microseconds: 1 + 25 + 10 * 1000 = 10026, and the 2 ms sleep below
    // brings it to 12026.
    EXPECT_EQ(ksim::virtual_us(), 10026u);
    msleep(2);
    EXPECT_EQ(ksim::virtual_us(), 12026u);
    ksim::advance_jiffies(200);
    // Exactly 200 means that the 12 ms of waiting before it added nothing to jiffies.
    EXPECT_EQ(jiffies, 200u);
}

}  // namespace
