// Code for the decoder's corpus, compiled for a processor with AVX-512 and
// its half-precision extension (-march=sapphirerapids) and never run: the
// compiler's own use of EVEX maps 5 and 6, masks, gathers and BMI.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void corpus_scale_f16(_Float16* d, const _Float16* s, _Float16 k, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i] = s[i] * k + d[i];
}

// The sum is kept in half precision throughout; n of 0 returns 0.
_Float16 corpus_dot_f16(const _Float16* a, const _Float16* b, size_t n)
{
    _Float16 r = 0;
    for (size_t i = 0; i < n; i++)
        r += a[i] * b[i];
    return r;
}

// The + 1 is done in half precision before widening: for 2048 it rounds back to 2048, so the
// quotient is 1.
void corpus_convert_f16(float* d, double* e, int* f, const _Float16* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        d[i] = static_cast<float>(s[i]) / static_cast<float>(s[i] + static_cast<_Float16>(1));
        e[i] = static_cast<double>(s[i]);
        f[i] = static_cast<int>(s[i]);
    }
}

void corpus_from_int_f16(_Float16* d, const int* s, const long* t, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<_Float16>(s[i]) - static_cast<_Float16>(t[i]);
}

// The comparison is false for a NaN in s[i], which then selects d[i]. With s = -4 and d = 9, x is
// -4 and the result 2.
void corpus_minmax_f16(_Float16* d, const _Float16* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const _Float16 x = s[i] < d[i] ? s[i] : d[i];
        d[i] = __builtin_sqrtf16(x > static_cast<_Float16>(0) ? x : -x);
    }
}

// Elements whose mask is not positive keep d[i], and their idx[i] is never used to read s.
void corpus_gather(int* d, const int* s, const int* idx, const int* mask, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (mask[i] > 0)
            d[i] = s[idx[i]] + (d[i] >> 3);
}

void corpus_bytes(uint8_t* d, const uint8_t* s, size_t n)
{
    // Bytes widen to int first: 5 over 3 gives 2, while 3 over 5 takes the other arm, 5 ^ 0x5a =
    // 0x5f.
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(s[i] > d[i] ? s[i] - d[i] : (d[i] ^ 0x5a));
}

uint64_t corpus_bits(const uint64_t* s, size_t n)
{
    uint64_t r = 0;
    // The | 1 keeps zero away from the count builtins, which are undefined for it, and & 63 keeps
    // the shift below the operand's width.
    for (size_t i = 0; i < n; i++)
        r += static_cast<uint64_t>(__builtin_popcountll(s[i]))
            + static_cast<uint64_t>(__builtin_ctzll(s[i] | 1)) + (s[i] >> (i & 63))
            + static_cast<uint64_t>(__builtin_clzll(s[i] | 1));
    return r;
}

// d[i] passes through an unsigned integer and loses its fraction: s = 1.5, q = 2, d = 2.7 gives 3
// + 2 = 5.
void corpus_double(double* d, const double* s, const long* q, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i] = s[i] * static_cast<double>(q[i]) + static_cast<double>(static_cast<unsigned long>(d[i]));
}
}
