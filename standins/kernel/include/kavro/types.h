// Fixed-width types and the few language helpers every module and the
// stand-in kernel share. Modules are built -nostdinc, so nothing here may
// come from a hosted library.
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef unsigned long size_t;
typedef long ssize_t;
typedef unsigned int gfp_t;

#ifndef NULL
#define NULL nullptr
#endif

// Allocation flags (the values the module Parts pass).
#define GFP_KERNEL 0xcc0u
#define GFP_ATOMIC 0x820u
#define GFP_NOWAIT 0x800u
#define __GFP_ZERO 0x100u

// Negative error numbers returned by kernel services and module code.
// (Guarded: the stand-in kernel's host side also sees the C library's.)
#ifndef EIO
#define EIO 5
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef ENODATA
#define ENODATA 61
#endif
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
#ifndef EADDRNOTAVAIL
#define EADDRNOTAVAIL 99
#endif

// A pointer that carries a negative error number in the top 4095 values of
// the address space.
#define MAX_ERRNO 4095
static inline void* ERR_PTR(long error)
{
    return (void*)error;
}
static inline long PTR_ERR(const void* ptr)
{
    return (long)ptr;
}
static inline bool IS_ERR(const void* ptr)
{
    return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO;
}

#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
