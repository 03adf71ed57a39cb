// The crypto framework of the stand-in kernel: registration of classic and
// synchronous compression algorithms, lookup by name with loading by
// alias, and the transforms tests make of them (ksim_crypto.h).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include <kavro/crypto.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_crypto.h"
#include "standins/ksim/ksim_internal.h"

namespace ksim {
namespace {

// Registration and lookup stay within one kind, so a classic and a synchronous record may share a
// driver name.
enum class kind { comp, scomp };

struct entry {
    kind k;
    struct crypto_alg* alg;   // the classic record, or the synchronous record's base
    struct scomp_alg* scomp;  // the synchronous record
};

// The lock guards all the other members. It is released while modules load and while an
// algorithm's own functions run, since a loading module registers through add(), which takes it
// again.
struct framework {
    std::mutex lock;
    std::vector<entry> algs;
    std::vector<struct crypto_tfm*> tfms;
    // One-shot error for the next registration of that kind; 0 means none.
    int fail_alg = 0;
    int fail_scomp = 0;
};

framework& fw()
{
    static framework f;
    return f;
}

bool same_name(const char* field, const std::string& name)
{
    // The length test comes first because comparing with a std::string reads up to the NUL, which
    // would run past a field that has none.
    return strnlen(field, CRYPTO_MAX_ALG_NAME) < CRYPTO_MAX_ALG_NAME && name == field;
}

int add(kind k, struct crypto_alg* alg, struct scomp_alg* scomp, const char* what)
{
    might_sleep(what);
    std::lock_guard<std::mutex> g(fw().lock);
    // A reference, so that clearing it below resets the member of the right kind.
    int& fail = k == kind::comp ? fw().fail_alg : fw().fail_scomp;
    if (fail) {
        int r = fail;
        fail = 0;
        return r;
    }
    // Both names must be non-empty and end inside their fields; the strcmp below and registered()
    // depend on the terminator.
    if (strnlen(alg->cra_name, CRYPTO_MAX_ALG_NAME) == 0
        || strnlen(alg->cra_name, CRYPTO_MAX_ALG_NAME) == CRYPTO_MAX_ALG_NAME
        || strnlen(alg->cra_driver_name, CRYPTO_MAX_ALG_NAME) == 0
        || strnlen(alg->cra_driver_name, CRYPTO_MAX_ALG_NAME) == CRYPTO_MAX_ALG_NAME)
        return -EINVAL;
    // Registering the same record twice is a caller error and is recorded as a violation; a driver
    // name already taken within the kind only returns -EEXIST. Equal cra_name values are accepted,
    // and priority decides between them at lookup.
    for (const entry& e : fw().algs) {
        if (e.alg == alg) {
            record_violation(std::string(what) + " of a record that is registered already");
            return -EEXIST;
        }
        if (e.k == k && std::strcmp(e.alg->cra_driver_name, alg->cra_driver_name) == 0)
            return -EEXIST;
    }
    fw().algs.push_back({k, alg, scomp});
    return 0;
}

void remove(kind k, struct crypto_alg* alg, const char* what)
{
    might_sleep(what);
    std::lock_guard<std::mutex> g(fw().lock);
    auto& v = fw().algs;
    auto it = std::find_if(v.begin(), v.end(), [&](const entry& e) { return e.alg == alg && e.k == k; });
    if (it == v.end()) {
        record_violation(std::string(what) + " of a record that is not registered");
        return;
    }
    // Each transform still using the algorithm adds a violation, but the record is removed all the
    // same.
    for (struct crypto_tfm* t : fw().tfms)
        if (t->__crt_alg == alg)
            record_violation(std::string(what) + " while a transform uses the algorithm");
    v.erase(it);
}

// The registered algorithm of that kind and of highest priority whose name
// or driver name is `name`; null when there is none.
const entry* find_locked(kind k, const std::string& name)
{
    const entry* best = nullptr;
    // The strict comparison lets the earliest registration win a tie: of priorities 100, 200 and
    // 200, the second entry is returned.
    for (const entry& e : fw().algs)
        if (e.k == k && (same_name(e.alg->cra_name, name) || same_name(e.alg->cra_driver_name, name)))
            if (!best || e.alg->cra_priority > best->alg->cra_priority)
                best = &e;
    // Points into the vector, which registration and removal can shift, so the caller must copy
    // the entry before it releases the lock.
    return best;
}

// Looks the algorithm up, loading "crypto-<name>" when nothing matches.
int lookup(kind k, const std::string& name, entry* out)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> g(fw().lock);
            if (const entry* e = find_locked(k, name)) {
                // The module reference is taken under the same lock as the search, so the record
                // cannot be unregistered in between. The transform built from the entry owns this
                // reference, and delete_tfm() gives it back.
                if (!module_get(e->alg->cra_module))
                    return -ENOENT;
                *out = *e;
                return 0;
            }
        }
        // Runs only after the first miss and with the lock released. If the load succeeds but
        // registers no match, the second pass ends in -ENOENT.
        if (attempt == 0 && load("crypto-" + name) != 0)
            return -ENOENT;
    }
    return -ENOENT;
}

struct crypto_tfm* new_tfm(struct crypto_alg* alg, size_t ctxsize)
{
    // The algorithm's context follows the transform header in a single zeroed block.
    size_t size = sizeof(struct crypto_tfm) + ctxsize;
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up to 16: 100
    // becomes 112.
    void* p = std::aligned_alloc(16, (size + 15) & ~size_t{15});
    std::memset(p, 0, size);
    auto* tfm = static_cast<struct crypto_tfm*>(p);
    tfm->__crt_alg = alg;
    std::lock_guard<std::mutex> g(fw().lock);
    fw().tfms.push_back(tfm);
    return tfm;
}

void delete_tfm(struct crypto_tfm* tfm)
{
    {
        std::lock_guard<std::mutex> g(fw().lock);
        auto& v = fw().tfms;
        // Taken off the list before it is freed, as reset_crypto() frees whatever is still listed.
        v.erase(std::remove(v.begin(), v.end(), tfm), v.end());
    }
    module_put(tfm->__crt_alg->cra_module);
    std::free(tfm);
}

int run(const std::vector<uint8_t>& in, size_t capacity, std::vector<uint8_t>* out,
        const std::function<int(const u8*, unsigned int, u8*, unsigned int*)>& fn)
{
    // The spare byte keeps buf.data() a real address when capacity is 0; the callee is told only
    // the capacity.
    std::vector<uint8_t> buf(capacity + 1);
    unsigned int dlen = static_cast<unsigned int>(capacity);
    int r = fn(in.data(), static_cast<unsigned int>(in.size()), buf.data(), &dlen);
    if (r == 0 && out) {
        // Clamping keeps the copy inside buf: with a capacity of 64 and a reported 80, 64 bytes
        // are returned. When the call fails, out is left untouched.
        if (dlen > capacity) {
            record_violation("a compression call reported more bytes than the destination holds");
            dlen = static_cast<unsigned int>(capacity);
        }
        out->assign(buf.begin(), buf.begin() + dlen);
    }
    return r;
}

}  // namespace

void reset_crypto()
{
    std::lock_guard<std::mutex> g(fw().lock);
    fw().algs.clear();
    // Frees the memory without calling exit or free_ctx functions or dropping module references,
    // so handles kept across a reset are dangling.
    for (struct crypto_tfm* t : fw().tfms)
        std::free(t);
    fw().tfms.clear();
    fw().fail_alg = fw().fail_scomp = 0;
}

namespace crypto {

// Failure comes back as an error pointer, so callers must test with IS_ERR, not against null.
struct crypto_tfm* alloc_comp(const std::string& name)
{
    entry e;
    int r = lookup(kind::comp, name, &e);
    if (r)
        return static_cast<struct crypto_tfm*>(ERR_PTR(r));
    struct crypto_tfm* tfm = new_tfm(e.alg, e.alg->cra_ctxsize);
    if (e.alg->cra_init) {
        r = e.alg->cra_init(tfm);
        // After a failed cra_init only the memory and the module reference are released; cra_exit
        // is not called.
        if (r) {
            delete_tfm(tfm);
            return static_cast<struct crypto_tfm*>(ERR_PTR(r));
        }
    }
    return tfm;
}

void free_comp(struct crypto_tfm* tfm)
{
    // The exit function must run before delete_tfm(), which drops the reference on the module that
    // contains it.
    if (tfm->__crt_alg->cra_exit)
        tfm->__crt_alg->cra_exit(tfm);
    delete_tfm(tfm);
}

int compress(struct crypto_tfm* tfm, const std::vector<uint8_t>& in, size_t capacity,
             std::vector<uint8_t>* out)
{
    return run(in, capacity, out, [&](const u8* s, unsigned int sl, u8* d, unsigned int* dl) {
        return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, s, sl, d, dl);
    });
}

int decompress(struct crypto_tfm* tfm, const std::vector<uint8_t>& in, size_t capacity,
               std::vector<uint8_t>* out)
{
    return run(in, capacity, out, [&](const u8* s, unsigned int sl, u8* d, unsigned int* dl) {
        return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, s, sl, d, dl);
    });
}

namespace {
struct scomp_alg* scomp_of(const scomp_handle& h)
{
    // The transform stores only the address of the embedded base, so subtracting the offset of
    // base recovers the enclosing scomp_alg. This holds only for transforms made by alloc_scomp().
    return reinterpret_cast<struct scomp_alg*>(reinterpret_cast<char*>(h.tfm->base.__crt_alg)
                                               - offsetof(struct scomp_alg, base));
}
}  // namespace

int alloc_scomp(const std::string& name, scomp_handle* out)
{
    entry e;
    int r = lookup(kind::scomp, name, &e);
    if (r)
        return r;
    // The cast, and freeing through &tfm->base later, require base to be at the start of
    // crypto_scomp.
    auto* tfm = reinterpret_cast<struct crypto_scomp*>(new_tfm(e.alg, e.alg->cra_ctxsize));
    void* ctx = e.scomp->alloc_ctx(tfm);
    // Only an error pointer counts as failure; a null context is passed on to the algorithm as it
    // is. On failure out is not written.
    if (IS_ERR(ctx)) {
        delete_tfm(&tfm->base);
        return static_cast<int>(PTR_ERR(ctx));
    }
    *out = {tfm, ctx};
    return 0;
}

void free_scomp(const scomp_handle& h)
{
    // The context goes first, because scomp_of() reads the transform that delete_tfm() frees.
    scomp_of(h)->free_ctx(h.tfm, h.ctx);
    delete_tfm(&h.tfm->base);
}

int scompress(const scomp_handle& h, const std::vector<uint8_t>& in, size_t capacity,
              std::vector<uint8_t>* out)
{
    return run(in, capacity, out, [&](const u8* s, unsigned int sl, u8* d, unsigned int* dl) {
        return scomp_of(h)->compress(h.tfm, s, sl, d, dl, h.ctx);
    });
}

int sdecompress(const scomp_handle& h, const std::vector<uint8_t>& in, size_t capacity,
                std::vector<uint8_t>* out)
{
    return run(in, capacity, out, [&](const u8* s, unsigned int sl, u8* d, unsigned int* dl) {
        return scomp_of(h)->decompress(h.tfm, s, sl, d, dl, h.ctx);
    });
}

std::vector<std::string> registered()
{
    std::lock_guard<std::mutex> g(fw().lock);
    std::vector<std::string> v;
    // Names come in registration order, and a classic algorithm has no prefix.
    for (const entry& e : fw().algs)
        v.push_back((e.k == kind::scomp ? "scomp:" : "") + std::string(e.alg->cra_driver_name));
    return v;
}

size_t live_transforms()
{
    std::lock_guard<std::mutex> g(fw().lock);
    return fw().tfms.size();
}

void fail_next_register_alg(int err)
{
    std::lock_guard<std::mutex> g(fw().lock);
    // Handed to the caller of the next registration unchanged, so it should be a negative error
    // number; 0 cancels a pending one.
    fw().fail_alg = err;
}

void fail_next_register_scomp(int err)
{
    std::lock_guard<std::mutex> g(fw().lock);
    fw().fail_scomp = err;
}

}  // namespace crypto
}  // namespace ksim

extern "C" {

int crypto_register_alg(struct crypto_alg* alg)
{
    return ksim::add(ksim::kind::comp, alg, nullptr, "crypto_register_alg");
}

void crypto_unregister_alg(struct crypto_alg* alg)
{
    ksim::remove(ksim::kind::comp, alg, "crypto_unregister_alg");
}

int crypto_register_scomp(struct scomp_alg* alg)
{
    // The address of the embedded base identifies the record, so unregistering must pass the same
    // scomp_alg.
    return ksim::add(ksim::kind::scomp, &alg->base, alg, "crypto_register_scomp");
}

void crypto_unregister_scomp(struct scomp_alg* alg)
{
    ksim::remove(ksim::kind::scomp, &alg->base, "crypto_unregister_scomp");
}

}  // extern "C"
