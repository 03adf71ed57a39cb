// Routing netlink link kinds and new-link requests, pernet_ops_rwsem,
// per-CPU allocations and statistics, random bytes, time-stamping
// information and the voluntary scheduling point of the stand-in kernel
// (ksim_rtnl.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <kavro/etherdevice.h>
#include <kavro/ethtool.h>
#include <kavro/percpu.h>
#include <kavro/random.h>
#include <kavro/rtnetlink.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"
#include "standins/ksim/ksim_net.h"
#include "standins/ksim/ksim_rtnl.h"

extern "C" {
// Keeps the kinds of network link that modules register and creates or deletes devices of those
// kinds on request, along with per-CPU memory, random bytes and a scheduling point. Registering or
// unregistering a kind needs pernet_ops_rwsem and then the routing-netlink lock, taken in that
// order and released in reverse; breaches are recorded as violations. A new-link request looks up
// the kind, loading a module if it is absent, and then builds the device through the kind's
// callbacks. Kinds, per-CPU blocks and the random queue share one state object with its own
// short-held lock.
struct rw_semaphore pernet_ops_rwsem = {0, nullptr};
// The running processor's per-CPU offset; module code reads it through %gs
// (base 0 in a user process), so it is a plain global here.
unsigned long this_cpu_off = 0;
}

namespace ksim {
namespace {

// Each per-CPU allocation is one tracked block with a copy per processor,
// `unit` bytes apart; a processor's offset is its number times `unit`.
constexpr size_t unit = 4096;

// The real state behind pernet_ops_rwsem, whose own fields stay unused here. The owner is left as
// it was on release, so it means something only while writer is true.
struct rwsem_state {
    std::mutex lock;
    std::condition_variable cv;
    bool writer = false;
    std::thread::id owner;
};

struct rtnl_state {
    std::mutex lock;
    std::vector<struct rtnl_link_ops*> kinds;
    int fail_register = 0;
    // Start addresses of the live blocks, which let free_percpu reject pointers that
    // __alloc_percpu_gfp did not return.
    std::set<void*> percpu;
    std::deque<uint8_t> random_queue;
    // The fixed seed, set again by reset_rtnl, makes the generated bytes repeat from run to run.
    std::mt19937 rng{12345};
    std::atomic<uint64_t> resched{0};
    int cpu = 0;
};

rtnl_state& rs()
{
    static rtnl_state s;
    return s;
}

rwsem_state& pernet()
{
    static rwsem_state s;
    return s;
}

bool pernet_held_here()
{
    std::lock_guard<std::mutex> g(pernet().lock);
    return pernet().writer && pernet().owner == std::this_thread::get_id();
}

// The state lock covers only the search. newlink goes on using the result under the
// routing-netlink lock, which unregistering a kind also requires.
struct rtnl_link_ops* find_kind(const std::string& kind)
{
    std::lock_guard<std::mutex> g(rs().lock);
    for (auto* ops : rs().kinds)
        if (kind == ops->kind)
            return ops;
    return nullptr;
}

// Only records what is missing; the caller carries on either way.
void check_both_locks(const char* what)
{
    if (!pernet_held_here())
        record_violation(std::string(what) + " without pernet_ops_rwsem held for writing");
    if (!net::rtnl_held())
        record_violation(std::string(what) + " without the routing-netlink lock");
}

// The scheduler's voluntary scheduling point.
int ksim_cond_resched(void)
{
    might_sleep("cond_resched");
    rs().resched++;
    return 0;
}

}  // namespace

void reset_rtnl()
{
    std::lock_guard<std::mutex> g(rs().lock);
    rs().kinds.clear();
    rs().fail_register = 0;
    for (void* p : rs().percpu)
        (void)p;  // the allocation tracker's reset frees the blocks
    rs().percpu.clear();
    rs().random_queue.clear();
    rs().rng.seed(12345);
    rs().resched = 0;
    rs().cpu = 0;
    this_cpu_off = 0;
    std::lock_guard<std::mutex> g2(pernet().lock);
    pernet().writer = false;
}

namespace rtnl {

std::vector<std::string> kinds()
{
    std::lock_guard<std::mutex> g(rs().lock);
    std::vector<std::string> v;
    for (auto* ops : rs().kinds)
        v.push_back(ops->kind);
    return v;
}

// Returns 0 or a negative error, and leaves the routing-netlink lock released on every path.
// *created is written only on success, while the lock still keeps the device's name stable.
int newlink(const link_request& req, std::string* created)
{
    rtnl_lock();
    struct rtnl_link_ops* ops = find_kind(req.kind);
    if (!ops) {
        // Modules load without the lock: their init takes it.
        rtnl_unlock();
        load("rtnl-link-" + req.kind);
        rtnl_lock();
        // The first lookup is out of date once the lock has been dropped, and loading may have
        // registered the kind, so it is searched for again.
        ops = find_kind(req.kind);
    }
    if (!ops) {
        rtnl_unlock();
        return -EOPNOTSUPP;
    }
    // The request's attributes.
    std::vector<uint8_t> addr_attr;
    // Indexed by attribute type, with null for an absent attribute. Only the address can be
    // present, and data stays empty.
    struct nlattr* tb[IFLA_MAX + 1] = {};
    struct nlattr* data[IFLA_MAX + 1] = {};
    if (req.has_address) {
        // The attribute is a header followed by the address, and its length counts both: a 6-byte
        // address gives 4 + 6 = 10. The length is not checked here, which leaves odd sizes for the
        // kind's validate to judge.
        addr_attr.resize(NLA_HDRLEN + req.address.size());
        auto* nla = reinterpret_cast<struct nlattr*>(addr_attr.data());
        nla->nla_len = static_cast<u16>(addr_attr.size());
        nla->nla_type = IFLA_ADDRESS;
        if (!req.address.empty())
            std::memcpy(addr_attr.data() + NLA_HDRLEN, req.address.data(), req.address.size());
        tb[IFLA_ADDRESS] = nla;
    }
    int r = ops->validate ? ops->validate(tb, data, nullptr) : 0;
    if (r) {
        rtnl_unlock();
        return r;
    }
    // Without a requested name, the kind's name plus %d serves as a pattern for a numbered device
    // name.
    std::string name = req.name.empty() ? std::string(ops->kind) + "%d" : req.name;
    struct net_device* dev =
        alloc_netdev_mqs(static_cast<int>(ops->priv_size), name.c_str(),
                         req.name.empty() ? NET_NAME_ENUM : 3 /* user */, ops->setup, 1, 1);
    if (!dev) {
        rtnl_unlock();
        return -ENOMEM;
    }
    // Set before the device is registered, because dellink and __rtnl_link_unregister recognise
    // the kind's devices by this pointer.
    dev->rtnl_link_ops = ops;
    if (tb[IFLA_ADDRESS]) {
        dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), req.address.size());
        dev->addr_assign_type = 3;  // set by the user
    }
    // A kind without its own newlink gets plain registration. On failure the device is still this
    // function's to free.
    r = ops->newlink ? ops->newlink(nullptr, dev, tb, data, nullptr) : register_netdevice(dev);
    if (r) {
        free_netdev(dev);
        rtnl_unlock();
        return r;
    }
    if (created)
        *created = dev->name;
    rtnl_unlock();
    return 0;
}

int dellink(const std::string& name)
{
    rtnl_lock();
    struct net_device* dev = net::find(name);
    if (!dev) {
        rtnl_unlock();
        return -ENODEV;
    }
    const struct rtnl_link_ops* ops = dev->rtnl_link_ops;
    // A device that was not created through a link kind cannot be deleted this way.
    if (!ops) {
        rtnl_unlock();
        return -EOPNOTSUPP;
    }
    if (ops->dellink)
        ops->dellink(dev, nullptr);
    else
        unregister_netdevice(dev);
    rtnl_unlock();
    return 0;
}

int change_carrier(struct net_device* dev, bool on)
{
    if (!dev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    rtnl_lock();
    int r = dev->netdev_ops->ndo_change_carrier(dev, on);
    rtnl_unlock();
    return r;
}

// Leaves *stats untouched when the driver has no such operation, so the caller should initialise
// it.
void get_stats64(struct net_device* dev, struct rtnl_link_stats64* stats)
{
    if (dev->netdev_ops->ndo_get_stats64)
        dev->netdev_ops->ndo_get_stats64(dev, stats);
}

int get_ts_info(struct net_device* dev, struct ethtool_ts_info* info)
{
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info)
        return -EOPNOTSUPP;
    return dev->ethtool_ops->get_ts_info(dev, info);
}

void fail_next_link_register(int err)
{
    std::lock_guard<std::mutex> g(rs().lock);
    rs().fail_register = err;
}

bool pernet_write_held()
{
    return pernet_held_here();
}

uint64_t cond_resched_calls()
{
    return rs().resched;
}

}  // namespace rtnl

namespace percpu {

// Moves both the number and the offset that module code adds to per-CPU pointers: processor 2
// gives 2 * 4096 = 8192, matching per_cpu_ptr. An invalid number changes nothing.
void set_cpu(int cpu)
{
    if (cpu < 0 || cpu >= nr_cpus) {
        record_violation("set_cpu of a processor that does not exist");
        return;
    }
    rs().cpu = cpu;
    this_cpu_off = static_cast<unsigned long>(cpu) * unit;
}

int current_cpu()
{
    return rs().cpu;
}

void* per_cpu_ptr(const void* ptr, int cpu)
{
    return const_cast<char*>(static_cast<const char*>(ptr)) + static_cast<size_t>(cpu) * unit;
}

size_t live()
{
    std::lock_guard<std::mutex> g(rs().lock);
    return rs().percpu.size();
}

}  // namespace percpu

namespace random {

// Queued bytes are handed out first, in order, before any generated ones, so a caller can fix what
// get_random_bytes returns.
void queue_bytes(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(rs().lock);
    rs().random_queue.insert(rs().random_queue.end(), bytes.begin(), bytes.end());
}

}  // namespace random
}  // namespace ksim

extern "C" {

// Module code reaches the scheduling point through this key's function pointer, so each call is
// checked by might_sleep and counted.
struct static_call_key __SCK__cond_resched = {reinterpret_cast<void*>(&ksim::ksim_cond_resched), 0};

void down_write(struct rw_semaphore* sem)
{
    ksim::might_sleep("down_write");
    if (sem != &pernet_ops_rwsem) {
        ksim::record_violation("down_write of a semaphore the kernel does not know");
        return;
    }
    // Taking the locks in the opposite order to rtnl_link_unregister could deadlock two threads.
    // The breach is recorded and the semaphore is still taken.
    if (ksim::net::rtnl_held())
        ksim::record_violation("pernet_ops_rwsem taken while holding the routing-netlink lock");
    auto& s = ksim::pernet();
    std::unique_lock<std::mutex> g(s.lock);
    // Waiting here would block the thread on itself forever, so a second take is reported and
    // returns. The semaphore is not counted: one up_write releases it.
    if (s.writer && s.owner == std::this_thread::get_id()) {
        ksim::record_violation("pernet_ops_rwsem taken twice");
        return;
    }
    s.cv.wait(g, [&] { return !s.writer; });
    s.writer = true;
    s.owner = std::this_thread::get_id();
}

void up_write(struct rw_semaphore* sem)
{
    if (sem != &pernet_ops_rwsem) {
        ksim::record_violation("up_write of a semaphore the kernel does not know");
        return;
    }
    if (ksim::net::rtnl_held())
        ksim::record_violation("pernet_ops_rwsem released before the routing-netlink lock");
    auto& s = ksim::pernet();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.writer || s.owner != std::this_thread::get_id()) {
        ksim::record_violation("up_write of pernet_ops_rwsem by a thread that does not hold it");
        return;
    }
    s.writer = false;
    s.cv.notify_all();
}

int __rtnl_link_register(struct rtnl_link_ops* ops)
{
    ksim::check_both_locks("__rtnl_link_register");
    std::lock_guard<std::mutex> g(ksim::rs().lock);
    // The injected failure applies to one registration and comes before the checks of ops.
    if (int r = ksim::rs().fail_register) {
        ksim::rs().fail_register = 0;
        return r;
    }
    if (!ops->kind || (!ops->setup && !ops->alloc))
        return -EINVAL;
    // Kinds are compared by name, not by address, so a second ops with the same name is refused
    // too.
    for (auto* k : ksim::rs().kinds)
        if (std::strcmp(k->kind, ops->kind) == 0)
            return -EEXIST;
    ksim::rs().kinds.push_back(ops);
    return 0;
}

void __rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    ksim::check_both_locks("__rtnl_link_unregister");
    {
        // The lock is dropped before devices are unregistered, because their teardown may call
        // free_percpu, which takes the same non-recursive lock. Removing the kind first also keeps
        // it from being found for new links.
        std::lock_guard<std::mutex> g(ksim::rs().lock);
        auto& v = ksim::rs().kinds;
        auto it = std::find(v.begin(), v.end(), ops);
        if (it == v.end()) {
            ksim::record_violation("__rtnl_link_unregister of a kind that is not registered");
            return;
        }
        v.erase(it);
    }
    // Every device of the kind goes, the newest first.
    auto devs = ksim::net::devices();
    // devs is a local copy, so unregistering devices does not disturb the walk.
    for (auto it = devs.rbegin(); it != devs.rend(); ++it)
        if ((*it)->rtnl_link_ops == ops)
            unregister_netdevice(*it);
}

void rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    // A size of at most one unit keeps the processors' copies apart. The last test accepts only
    // powers of two: 8 & 7 is 0, but 12 & 11 is 8. As 4096 is a multiple of 16, each copy is
    // aligned as well as the first.
    if (size == 0 || size > ksim::unit || align == 0 || align > 16 || (align & (align - 1))) {
        ksim::record_violation("__alloc_percpu_gfp of an unsupported size or alignment");
        return nullptr;
    }
    void* p = __kmalloc(ksim::percpu::nr_cpus * ksim::unit, gfp | __GFP_ZERO);
    if (!p)
        return nullptr;
    if (reinterpret_cast<uintptr_t>(p) & (align - 1)) {
        ksim::record_violation("per-CPU block not aligned as asked");
    }
    std::lock_guard<std::mutex> g(ksim::rs().lock);
    ksim::rs().percpu.insert(p);
    return p;
}

void free_percpu(void* ptr)
{
    if (!ptr)
        return;
    {
        // The pointer leaves the set under the lock and is freed after it; an unknown or already
        // freed pointer is reported and not passed to kfree.
        std::lock_guard<std::mutex> g(ksim::rs().lock);
        if (!ksim::rs().percpu.erase(ptr)) {
            ksim::record_violation("free_percpu of a pointer that is not a per-CPU allocation");
            return;
        }
    }
    kfree(ptr);
}

void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes)
{
    *packets = 0;
    *bytes = 0;
    // Adds up the copies of all processors, so dev->lstats must be a live per-CPU allocation.
    for (int cpu = 0; cpu < ksim::percpu::nr_cpus; ++cpu) {
        auto* l = static_cast<const struct pcpu_lstats*>(ksim::percpu::per_cpu_ptr(dev->lstats, cpu));
        *packets += l->packets;
        *bytes += l->bytes;
    }
}

void get_random_bytes(void* buf, size_t len)
{
    auto* out = static_cast<uint8_t*>(buf);
    // Held for the whole buffer, so concurrent callers cannot split a queued sequence. If the
    // queue runs out midway, the rest comes from the generator, one draw per byte.
    std::lock_guard<std::mutex> g(ksim::rs().lock);
    for (size_t i = 0; i < len; ++i) {
        if (!ksim::rs().random_queue.empty()) {
            out[i] = ksim::rs().random_queue.front();
            ksim::rs().random_queue.pop_front();
        } else {
            out[i] = static_cast<uint8_t>(ksim::rs().rng());
        }
    }
}

int ethtool_op_get_ts_info(struct net_device* dev, struct ethtool_ts_info* info)
{
    (void)dev;
    info->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // An index of -1 says the device has no hardware clock; only software time stamps are offered.
    info->phc_index = -1;
    return 0;
}

}  // extern "C"
