// Init and exit entries of a module.
//
//   module_init(fn)  fn: int fn(void), the module's init;
//   module_exit(fn)  fn: void fn(void), the module's exit.
//
// Each macro makes the global `init_module` / `cleanup_module` an alias of
// the named function and stores one pointer to it in `.init.data` /
// `.exit.data`. Where the function itself lives is the module's choice:
// mark it __init / __exit for `.init.text` / `.exit.text`, or leave it in
// `.text`. Code in `.exit.text` carries no `__fentry__` call, so __exit also
// switches instrumentation off.
#pragma once

#include <kavro/compiler.h>

// The stand-in kernel's host side sees only the records, not these short
// names, which the C++ library uses as identifiers.
#ifndef KAVRO_HOST
#define __init __kavro_section(".init.text")
#define __exit __kavro_section(".exit.text") __attribute__((no_instrument_function))
#define __initdata __kavro_section(".init.data")
#define __read_mostly __kavro_section(".data..read_mostly")
#endif

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#define module_init(fn)                                                                          \
    extern "C" int init_module(void) __attribute__((alias(#fn), copy(fn)));                      \
    extern "C" {                                                                                 \
    static initcall_t __kavro_initcall __kavro_used __kavro_section(".init.data") = init_module; \
    }

#define module_exit(fn)                                                                             \
    extern "C" void cleanup_module(void) __attribute__((alias(#fn), copy(fn)));                     \
    extern "C" {                                                                                    \
    static exitcall_t __kavro_exitcall __kavro_used __kavro_section(".exit.data") = cleanup_module; \
    }
