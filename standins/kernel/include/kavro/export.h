// Exports of a module: EXPORT_SYMBOL(sym) after the definition of `sym`.
//
// The source writes only one 16-byte `.export_symbol` record per export (in
// declaration order; the last 8 bytes reference the symbol) and the type of
// the symbol as text; the build derives `__ksymtab`, `__kcrctab` and
// `__ksymtab_strings` from them, and the interface checksum from the text.
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct __kavro_export_record {
    u64 reserved;
    const void* symbol;
};
static_assert(sizeof(struct __kavro_export_record) == 16);

#define EXPORT_SYMBOL(sym)                                                                            \
    extern "C" {                                                                                      \
    static const struct __kavro_export_record __export_symbol_##sym                                   \
        __kavro_used __kavro_section(".export_symbol") __kavro_aligned(8) = {0, (const void*)&(sym)}; \
    static constexpr auto __kavro_export_type_##sym __asm__("__kavro_export_type_" #sym) __kavro_used \
        __kavro_section(".discard.export_types") = __kavro_type_text<__typeof__(sym)>();              \
    }
