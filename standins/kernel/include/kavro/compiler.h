// Attributes of module code: where a function or object goes and what the
// build must keep. The module build pipeline (tools/modbuild) relies on the
// section names used here.
#pragma once

#define __kavro_used __attribute__((used))
#define __kavro_section(s) __attribute__((section(s)))
#define __kavro_aligned(n) __attribute__((aligned(n)))
#define __kavro_noinline __attribute__((noinline))
#define __kavro_printf(a, b) __attribute__((format(printf, a, b)))

#define __kavro_cat2(a, b) a##b
#define __kavro_cat(a, b) __kavro_cat2(a, b)
#define __kavro_str2(x) #x
#define __kavro_str(x) __kavro_str2(x)
#define __kavro_unique(prefix) __kavro_cat(prefix, __COUNTER__)

// Text of a type as the compiler spells it, at compile time: the interface
// checksum of a module's export is taken over it (tools/modbuild).
template <class T> constexpr const char* __kavro_type_sig()
{
    return __PRETTY_FUNCTION__;
}
constexpr unsigned __kavro_strlen(const char* s)
{
    unsigned n = 0;
    while (s[n])
        ++n;
    return n;
}
template <unsigned N> struct __kavro_text {
    char s[N + 1];
};
template <class T> constexpr auto __kavro_type_text()
{
    constexpr const char* sig = __kavro_type_sig<T>();
    __kavro_text<__kavro_strlen(sig)> out{};
    for (unsigned i = 0; i < __kavro_strlen(sig); ++i)
        out.s[i] = sig[i];
    return out;
}

template <class A, class B> constexpr bool __kavro_same = false;
template <class A> constexpr bool __kavro_same<A, A> = true;
