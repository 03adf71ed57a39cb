// The crypto framework: algorithm records a module registers, and the
// transforms the framework makes of them for its users.
//
// Two kinds of compression algorithm: the classic kind (`crypto_alg` with
// `cra_u.compress`), whose transform carries a per-transform context of
// `cra_ctxsize` bytes right after it (`crypto_tfm_ctx`), set up by
// `cra_init` and torn down by `cra_exit`; and the synchronous kind
// (`scomp_alg`), whose users get a context from `alloc_ctx` and hand it to
// every call. Users look algorithms up by algorithm or driver name; when
// none is registered the framework loads the module with the alias
// "crypto-<name>" and looks again. While a transform exists the module
// that owns its algorithm (`cra_module`) cannot go away.
#pragma once

#include <kavro/types.h>

struct module;
struct crypto_tfm;
struct crypto_scomp;

#define CRYPTO_MAX_ALG_NAME 128

// Algorithm types (the low four bits of `cra_flags`).
#define CRYPTO_ALG_TYPE_MASK 0xfu
#define CRYPTO_ALG_TYPE_COMPRESS 0x2u
#define CRYPTO_ALG_TYPE_SCOMPRESS 0xbu

struct compress_alg {
    int (*coa_compress)(struct crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst,
                        unsigned int* dlen);
    int (*coa_decompress)(struct crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst,
                          unsigned int* dlen);
};

struct crypto_alg {
    void* cra_list[2];  // kept by the framework
    u32 cra_flags;
    unsigned int cra_blocksize;
    unsigned int cra_ctxsize;
    unsigned int cra_alignmask;
    int cra_priority;
    int cra_refcnt;  // kept by the framework
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const void* cra_type;
    union {
        struct compress_alg compress;
    } cra_u;
    int (*cra_init)(struct crypto_tfm* tfm);
    void (*cra_exit)(struct crypto_tfm* tfm);
    void (*cra_destroy)(struct crypto_alg* alg);
    struct module* cra_module;
};

// A transform: its context follows it, aligned for any record.
struct crypto_tfm {
    u32 crt_flags;
    int node;
    struct crypto_alg* __crt_alg;
    alignas(16) void* __crt_ctx[];
};

static inline void* crypto_tfm_ctx(struct crypto_tfm* tfm)
{
    return tfm->__crt_ctx;
}

struct crypto_scomp {
    struct crypto_tfm base;
};

struct scomp_alg {
    void* (*alloc_ctx)(struct crypto_scomp* tfm);
    void (*free_ctx)(struct crypto_scomp* tfm, void* ctx);
    int (*compress)(struct crypto_scomp* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen,
                    void* ctx);
    int (*decompress)(struct crypto_scomp* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen,
                      void* ctx);
    union {
        struct crypto_alg base;
    };
};

// 0, or a negative error number (-17 when the driver name is taken, -22 for
// a record without names or of the wrong type).
extern "C" int crypto_register_alg(struct crypto_alg* alg);
extern "C" void crypto_unregister_alg(struct crypto_alg* alg);
extern "C" int crypto_register_scomp(struct scomp_alg* alg);
extern "C" void crypto_unregister_scomp(struct scomp_alg* alg);
