// ksim's id allocator: each allocator's ids live in a table ksim owns (the
// allocator record points at it while it holds ids), lowest free id first.
// A preload may sleep and leaves preemption disabled until the caller's
// idr_preload_end(); allocating with sleeping flags in atomic context and
// removing an id that is not allocated are violations.
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>

#include <kavro/idr.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_device.h"
#include "standins/ksim/ksim_internal.h"

namespace ksim::idr {

namespace {

constexpr gfp_t direct_reclaim = 0x400;  // the flag that lets an allocation sleep

struct table {
    std::map<int, void*> ids;
};

struct state {
    std::mutex lock;
    std::set<table*> tables;
    int fail_next = 0;
};

state& sv()
{
    static state s;
    return s;
}

}  // namespace

size_t live_ids()
{
    std::lock_guard<std::mutex> g(sv().lock);
    size_t n = 0;
    for (table* t : sv().tables)
        n += t->ids.size();
    return n;
}

void fail_next_alloc(int err)
{
    std::lock_guard<std::mutex> g(sv().lock);
    sv().fail_next = err;
}

}  // namespace ksim::idr

namespace ksim {

void reset_idr()
{
    std::lock_guard<std::mutex> g(idr::sv().lock);
    for (idr::table* t : idr::sv().tables)
        delete t;
    idr::sv().tables.clear();
    idr::sv().fail_next = 0;
}

}  // namespace ksim

extern "C" {

void idr_preload(gfp_t gfp_mask)
{
    if ((gfp_mask & ksim::idr::direct_reclaim) && ksim::in_atomic())
        ksim::record_violation("idr_preload with sleeping flags in atomic context");
    __atomic_add_fetch(&__preempt_count, 1, __ATOMIC_SEQ_CST);  // ended by idr_preload_end()
}

int idr_alloc(struct idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
    using namespace ksim::idr;
    if ((gfp & direct_reclaim) && ksim::in_atomic())
        ksim::record_violation("idr_alloc with sleeping flags in atomic context");
    if (start < 0)
        return -EINVAL;
    std::lock_guard<std::mutex> g(sv().lock);
    if (int err = sv().fail_next) {
        sv().fail_next = 0;
        return err;
    }
    auto* t = static_cast<table*>(idr->idr_rt);
    if (t && !sv().tables.count(t)) {
        ksim::record_violation("idr_alloc on an allocator whose table is gone");
        return -EINVAL;
    }
    long limit = end > 0 ? end : long{INT_MAX} + 1;
    long id = start;
    if (t)
        for (auto it = t->ids.lower_bound(start); it != t->ids.end() && it->first == id; ++it)
            ++id;
    if (id >= limit)
        return -ENOSPC;
    if (!t) {
        t = new table;
        sv().tables.insert(t);
        idr->idr_rt = t;
    }
    t->ids[static_cast<int>(id)] = ptr;
    return static_cast<int>(id);
}

void* idr_remove(struct idr* idr, unsigned long id)
{
    using namespace ksim::idr;
    std::lock_guard<std::mutex> g(sv().lock);
    auto* t = static_cast<table*>(idr->idr_rt);
    auto it = t && sv().tables.count(t) && id <= INT_MAX ? t->ids.find(static_cast<int>(id)) : decltype(t->ids.end()){};
    if (!t || !sv().tables.count(t) || it == t->ids.end()) {
        ksim::record_violation("idr_remove of id " + std::to_string(id) + ", which is not allocated");
        return nullptr;
    }
    void* p = it->second;
    t->ids.erase(it);
    if (t->ids.empty()) {  // an empty allocator holds no table
        sv().tables.erase(t);
        delete t;
        idr->idr_rt = nullptr;
    }
    return p;
}

}  // extern "C"
