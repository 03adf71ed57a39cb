// Test-only module "sample": exercises every part of the module file the
// loader handles: parameters of both types and all file modes, init and
// exit in their own sections, exports (a function and data), an indirect
// call, direct calls, a tail call, the allocator, locks and a busy wait.
#include <kavro/delay.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

extern "C" {

static int sample_count = 3;
static bool sample_flag;
static int sample_hidden = 7;

int sample_table[4] = {1, 2, 3, 5};
static void* sample_buffer;
static DEFINE_SPINLOCK(sample_lock);
static struct mutex sample_mutex;
static int sample_sum;

__attribute__((noinline)) int sample_add(int a, int b)
{
    return a + b;
}

// Called through a pointer (an indirect call through the thunk).
static int (*volatile sample_op)(int, int) = sample_add;

static __attribute__((noinline)) void sample_note(int value)
{
    pr_info("sample: note %d\n", value);
}

static int __init sample_init(void)
{
    if (sample_count < 0) {
        pr_err("sample: count %d is negative\n", sample_count);
        return -EINVAL;
    }
    sample_buffer = kzalloc(64, GFP_KERNEL);
    if (!sample_buffer)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&sample_lock, flags);
    sample_sum = sample_op(sample_count, sample_table[3]);
    spin_unlock_irqrestore(&sample_lock, flags);
    mutex_init(&sample_mutex);
    mutex_lock(&sample_mutex);
    udelay(25);
    mutex_unlock(&sample_mutex);
    sample_note(sample_sum);
    pr_info("sample: init count=%d flag=%d hidden=%d\n", sample_count, sample_flag, sample_hidden);
    return 0;
}

static void __exit sample_exit(void)
{
    kfree(sample_buffer);
    pr_info("sample: exit sum=%d\n", sample_sum);
}

}  // extern "C"

module_init(sample_init);
module_exit(sample_exit);
MODULE_PARM_DESC(sample_count, "Number to add");
module_param(sample_count, int, 0644);
MODULE_PARM_DESC(sample_flag, "A read-only flag");
module_param(sample_flag, bool, 0444);
MODULE_PARM_DESC(sample_hidden, "A parameter without a file");
module_param(sample_hidden, int, 0);
EXPORT_SYMBOL(sample_table);
EXPORT_SYMBOL(sample_add);
MODULE_ALIAS("sample-alias");
MODULE_DESCRIPTION("Loader test: sample module");
MODULE_AUTHOR("kimg project");
