// Live-patch target module "hookee_stall": its init runs a work item whose
// function a patch replaces. With block_transition set, the work function
// keeps sleeping after init returned, so it stays on the worker's stack and
// a patch replacing it cannot finish its transition until the parameter is
// cleared (or the module removed).
#include <kavro/completion.h>
#include <kavro/delay.h>
#include <kavro/jiffies.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/workqueue.h>

// How long init waits for the work function to announce itself. A patch
// that replaces the function never completes the start completion; a
// bounded wait keeps the module's load from hanging for ever then.
#define BUSYMOD_START_TIMEOUT (2 * HZ)

extern "C" {

static bool block_transition = false;

static void busymod_work_func(struct work_struct* work);
static DECLARE_WORK(work, busymod_work_func);
static DECLARE_COMPLETION(busymod_work_started);

static void busymod_work_func(struct work_struct*)
{
    pr_info("hookee_stall: %s enter\n", __func__);
    complete(&busymod_work_started);
    // Written by the parameter file or by exit: read afresh every round.
    while (__atomic_load_n(&block_transition, __ATOMIC_RELAXED))
        msleep(20);
    pr_info("hookee_stall: %s exit\n", __func__);
}

static int hookee_stall_init(void)
{
    pr_info("hookee_stall: %s\n", __func__);
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &work);
    wait_for_completion_timeout(&busymod_work_started, BUSYMOD_START_TIMEOUT);
    if (!__atomic_load_n(&block_transition, __ATOMIC_RELAXED))
        flush_work(&work);
    return 0;
}

static void hookee_stall_exit(void)
{
    __atomic_store_n(&block_transition, false, __ATOMIC_RELAXED);
    flush_work(&work);
    pr_info("hookee_stall: %s\n", __func__);
}

}  // extern "C"

module_init(hookee_stall_init);
module_exit(hookee_stall_exit);
MODULE_PARM_DESC(block_transition, "block_transition (default=false)");
module_param(block_transition, bool, 0644);
MODULE_DESCRIPTION("Livepatch test: busy target module");
