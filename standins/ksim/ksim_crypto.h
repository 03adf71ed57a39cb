// ksim's crypto framework as tests meet it: transforms of the registered
// compression algorithms, made the way a kernel user would make them.
//
// Lookup takes an algorithm name ("842") or a driver name ("842-generic"):
// among the registered algorithms of the wanted kind whose name or driver
// name matches, the one of highest priority. When none matches, the module
// with the alias "crypto-<name>" is loaded and the lookup repeated; still
// nothing gives -2. A transform holds a reference on its algorithm's module
// (`cra_module`) until it is freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kavro/crypto.h>

namespace ksim::crypto {

// A classic compression transform, or an error pointer (the result of
// `cra_init` when it fails: the transform is gone again).
struct crypto_tfm* alloc_comp(const std::string& name);
void free_comp(struct crypto_tfm* tfm);
// Call `coa_compress` / `coa_decompress` with a destination of `capacity`
// bytes; on success `out` holds what the call reported it wrote.
int compress(struct crypto_tfm* tfm, const std::vector<uint8_t>& in, size_t capacity,
             std::vector<uint8_t>* out);
int decompress(struct crypto_tfm* tfm, const std::vector<uint8_t>& in, size_t capacity,
               std::vector<uint8_t>* out);

// A synchronous compression transform with its context from `alloc_ctx`.
struct scomp_handle {
    struct crypto_scomp* tfm;
    void* ctx;
};
// 0 or a negative error number (-2: no such algorithm; the error pointer
// `alloc_ctx` gave).
int alloc_scomp(const std::string& name, scomp_handle* out);
void free_scomp(const scomp_handle& h);
int scompress(const scomp_handle& h, const std::vector<uint8_t>& in, size_t capacity,
              std::vector<uint8_t>* out);
int sdecompress(const scomp_handle& h, const std::vector<uint8_t>& in, size_t capacity,
                std::vector<uint8_t>* out);

// Driver names of the registered algorithms ("scomp:" before those of the
// synchronous kind), in registration order.
std::vector<std::string> registered();
// Transforms not yet freed.
size_t live_transforms();

// Fault injection: the next registration of that kind fails with `err`.
void fail_next_register_alg(int err);
void fail_next_register_scomp(int err);

}  // namespace ksim::crypto
