// Memory, string and number routines of the image, which has no runtime
// library. Most follow the usual contracts; the differences callers rely on:
//   memcmp   returns only 0 (equal) or 1 (different), never an ordering;
//   strcmp   returns the difference of the first differing bytes (unsigned);
//   strncmp  returns -1, 0 or +1;
//   memcpy   warns on a forward overlap and then copies as memmove does.
//
// Naming: in the image these are the real extern "C" memcpy, memset, ...
// that compiler-generated calls resolve to. In host builds (BOOT_HOSTED) the
// same code is compiled under a "boot_" prefix so it cannot interpose on the C
// library of a test program. The boot_ names exist in both builds, so code
// that needs exactly these semantics on the host too can call boot_memcmp and
// friends; plain memcmp means this routine in the image and the C library's
// on the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/errors.h"

#if defined(BOOT_HOSTED)
#include <string.h>
#define BOOT_LIBC_NAME(name) boot_##name
#else
#define BOOT_LIBC_NAME(name) name
#endif

// Image symbols are resolved inside the image: no GOT, no PLT.
#pragma GCC visibility push(hidden)

extern "C" {
void* BOOT_LIBC_NAME(memcpy)(void* dst, const void* src, size_t n);
void* BOOT_LIBC_NAME(memmove)(void* dst, const void* src, size_t n);
void* BOOT_LIBC_NAME(memset)(void* dst, int value, size_t n);
int BOOT_LIBC_NAME(memcmp)(const void* a, const void* b, size_t n);
size_t BOOT_LIBC_NAME(strlen)(const char* s);
size_t BOOT_LIBC_NAME(strnlen)(const char* s, size_t max);
int BOOT_LIBC_NAME(strcmp)(const char* a, const char* b);
int BOOT_LIBC_NAME(strncmp)(const char* a, const char* b, size_t n);
char* BOOT_LIBC_NAME(strchr)(const char* s, int c);
char* BOOT_LIBC_NAME(strstr)(const char* haystack, const char* needle);
}

#if !defined(BOOT_HOSTED)
// The prefixed names, for code shared with host tests.
inline void* boot_memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
inline void* boot_memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }
inline void* boot_memset(void* d, int v, size_t n) { return memset(d, v, n); }
inline int boot_memcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
inline size_t boot_strlen(const char* s) { return strlen(s); }
inline size_t boot_strnlen(const char* s, size_t m) { return strnlen(s, m); }
inline int boot_strcmp(const char* a, const char* b) { return strcmp(a, b); }
inline int boot_strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
inline char* boot_strchr(const char* s, int c) { return strchr(s, c); }
inline char* boot_strstr(const char* h, const char* n) { return strstr(h, n); }
#endif

// Number parsers. Base 0 picks 16 for "0x"/"0X" followed by a hex digit, 8
// for a leading "0", else 10; base 16 skips a leading "0x" even with no digit
// after it.

// Value of the longest digit prefix, modulo 2^64; never fails. *endp (when
// endp is not null) receives the first character not parsed.
uint64_t parse_u64_lenient(const char* s, char** endp, unsigned int base);
// As parse_u64_lenient, but a leading "-" is skipped and the result negated.
int64_t parse_s64_lenient(const char* s, char** endp, unsigned int base);
// 0 with *result set; -BOOT_EINVAL when there is no digit or anything other
// than one line feed follows the digits; -BOOT_ERANGE on overflow. *result is written
// only on success.
int parse_u64_strict(const char* s, unsigned int base, uint64_t* result);
// Skip one leading "+", then parse_u64_strict. The two are identical.
int parse_u64_plus(const char* s, unsigned int base, uint64_t* result);
int parse_ulong_plus(const char* s, unsigned int base, unsigned long* result);

#pragma GCC visibility pop
