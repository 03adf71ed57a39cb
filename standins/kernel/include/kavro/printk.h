// The kernel log. Every message starts with a level marker (the byte 0x01
// and a digit); each call with a constant format also records a `pi_entry`
// and a pointer to it in `.printk_index`.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

struct pi_entry {
    const char* fmt;
    const char* func;
    const char* file;
    u32 line;
    const char* level;
    const char* subsys_fmt_prefix;
};
static_assert(sizeof(struct pi_entry) == 48);
static_assert(offsetof(struct pi_entry, line) == 24);
static_assert(offsetof(struct pi_entry, level) == 32);

extern "C" int _printk(const char* fmt, ...) __kavro_printf(1, 2);

#define __printk_index(_fmt, _level)                                                                        \
    ({                                                                                                      \
        static const struct pi_entry __pi = {_fmt, __func__, __FILE__, __LINE__, _level, nullptr};          \
        static const struct pi_entry* const __pi_ptr __kavro_used __kavro_section(".printk_index") = &__pi; \
        (void)__pi_ptr;                                                                                     \
    })

// fmt carries its own level marker.
#define printk(fmt, ...)              \
    ({                                \
        __printk_index(fmt, nullptr); \
        _printk(fmt, ##__VA_ARGS__);  \
    })

#define __pr_level(level, fmt, ...)        \
    ({                                     \
        __printk_index(level fmt, level);  \
        _printk(level fmt, ##__VA_ARGS__); \
    })
#define pr_err(fmt, ...) __pr_level(KERN_ERR, fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) __pr_level(KERN_WARNING, fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) __pr_level(KERN_NOTICE, fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) __pr_level(KERN_INFO, fmt, ##__VA_ARGS__)
