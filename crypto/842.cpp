// 842 compression binding (module "842"): offers the compression calls of
// the library modules 842_compress and 842_decompress to the crypto
// framework, once as a classic compression algorithm ("842-generic") and
// once as a synchronous one ("842-scomp"). The module only owns the
// compressor's working memory: one per classic transform, one per
// synchronous context.
#include <kavro/crypto.h>
#include <kavro/init.h>
#include <kavro/module.h>
#include <kavro/slab.h>
#include <kavro/sw842.h>

extern "C" {

// Forwards compression and decompression to the sw842 library under two registrations that differ
// in who holds the working memory. A classic transform keeps a pointer to it in its own context,
// from crypto842_init to crypto842_exit, while the synchronous interface gets the memory from
// alloc_ctx and hands it back on each call. Both paths share one allocator and one release
// function. Compression writes to that memory, so two compressions must not use the same one at
// once; decompression needs none.
struct crypto842_ctx {
    void* wmem;  // the compressor's working memory
};

// Reports failure as an error pointer, never as null, so callers must test the result with IS_ERR.
// The transform argument is unused, which lets the classic path pass null.
static void* crypto842_alloc_ctx(struct crypto_scomp* tfm)
{
    (void)tfm;
    void* ctx = kmalloc(SW842_MEM_COMPRESS, GFP_KERNEL);
    if (!ctx)
        return ERR_PTR(-ENOMEM);
    return ctx;
}

static int crypto842_init(struct crypto_tfm* tfm)
{
    // The context lies inside the transform, in the space that cra_ctxsize reserves.
    struct crypto842_ctx* ctx = static_cast<struct crypto842_ctx*>(crypto_tfm_ctx(tfm));
    ctx->wmem = crypto842_alloc_ctx(nullptr);
    if (IS_ERR(ctx->wmem))
        return -ENOMEM;
    return 0;
}

// Counterpart of crypto842_alloc_ctx for both interfaces; it must get the pointer that function
// returned.
static void crypto842_free_ctx(struct crypto_scomp* tfm, void* ctx)
{
    (void)tfm;
    kfree(ctx);
}

static void crypto842_exit(struct crypto_tfm* tfm)
{
    struct crypto842_ctx* ctx = static_cast<struct crypto842_ctx*>(crypto_tfm_ctx(tfm));
    crypto842_free_ctx(nullptr, ctx->wmem);
}

// Takes the working memory from the transform, so crypto842_init must have succeeded before. The
// library's result is returned unchanged.
static int crypto842_compress(struct crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst,
                              unsigned int* dlen)
{
    struct crypto842_ctx* ctx = static_cast<struct crypto842_ctx*>(crypto_tfm_ctx(tfm));
    return sw842_compress(src, slen, dst, dlen, ctx->wmem);
}

// Here the working memory arrives as `ctx`; the transform is not consulted.
static int crypto842_scompress(struct crypto_scomp* tfm, const u8* src, unsigned int slen, u8* dst,
                               unsigned int* dlen, void* ctx)
{
    (void)tfm;
    return sw842_compress(src, slen, dst, dlen, ctx);
}

static int crypto842_decompress(struct crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst,
                                unsigned int* dlen)
{
    (void)tfm;
    return sw842_decompress(src, slen, dst, dlen);
}

// The signature requires a context, but the library's decompressor takes no working memory.
static int crypto842_sdecompress(struct crypto_scomp* tfm, const u8* src, unsigned int slen, u8* dst,
                                 unsigned int* dlen, void* ctx)
{
    (void)tfm;
    (void)ctx;
    return sw842_decompress(src, slen, dst, dlen);
}

static struct crypto_alg alg = {
    .cra_list = {},
    .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .cra_blocksize = 0,
    .cra_ctxsize = sizeof(struct crypto842_ctx),
    .cra_alignmask = 0,
    .cra_priority = 100,
    .cra_refcnt = 0,
    .cra_name = "842",
    .cra_driver_name = "842-generic",
    .cra_type = nullptr,
    .cra_u = {.compress = {.coa_compress = crypto842_compress, .coa_decompress = crypto842_decompress}},
    .cra_init = crypto842_init,
    .cra_exit = crypto842_exit,
    .cra_destroy = nullptr,
    .cra_module = THIS_MODULE,
};

// No transform context is reserved (cra_ctxsize is 0) and there is no init or exit hook: alloc_ctx
// and free_ctx do that work. The algorithm name equals the classic one's, and the driver name
// tells them apart.
static struct scomp_alg scomp = {
    .alloc_ctx = crypto842_alloc_ctx,
    .free_ctx = crypto842_free_ctx,
    .compress = crypto842_scompress,
    .decompress = crypto842_sdecompress,
    .base =
        {
            .cra_list = {},
            .cra_flags = 0,
            .cra_blocksize = 0,
            .cra_ctxsize = 0,
            .cra_alignmask = 0,
            .cra_priority = 100,
            .cra_refcnt = 0,
            .cra_name = "842",
            .cra_driver_name = "842-scomp",
            .cra_type = nullptr,
            .cra_u = {},
            .cra_init = nullptr,
            .cra_exit = nullptr,
            .cra_destroy = nullptr,
            .cra_module = THIS_MODULE,
        },
};

static int __init crypto842_mod_init(void)
{
    int ret = crypto_register_alg(&alg);
    if (ret)
        return ret;
    ret = crypto_register_scomp(&scomp);
    // Both registrations stand or neither does: if the second fails, the first is withdrawn, since
    // a module whose init fails is unloaded and must leave no pointer to `alg` behind.
    if (ret) {
        crypto_unregister_alg(&alg);
        return ret;
    }
    return 0;
}

static void __exit crypto842_mod_exit(void)
{
    crypto_unregister_alg(&alg);
    crypto_unregister_scomp(&scomp);
}

}  // extern "C"

module_init(crypto842_mod_init);
module_exit(crypto842_mod_exit);
MODULE_DESCRIPTION("842 Software Compression Algorithm");
MODULE_ALIAS("crypto-842-generic");
MODULE_ALIAS("842-generic");
MODULE_ALIAS("crypto-842");
MODULE_ALIAS("842");
