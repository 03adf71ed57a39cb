// ksim's routing netlink, link kinds and the other services software
// network devices use (per-CPU data, random bytes, time-stamping
// information, the voluntary scheduling point), as tests meet them.
//
// Link kinds: registered with `__rtnl_link_register` while the caller holds
// `pernet_ops_rwsem` for writing and then the routing-netlink lock (each is
// checked: a missing lock, the semaphore taken while holding the
// routing-netlink lock, or released before it, is a violation).
// newlink() is the stack's new-link request: with the routing-netlink lock
// held it looks the kind up; for an unknown kind it drops the lock, loads
// the module of alias "rtnl-link-<kind>" and looks again (-95 when still
// unknown); runs the kind's `validate` on the attributes; allocates the
// device (the kind's private size, the given name or "<kind>%d", one queue
// each way) with the kind's `setup`; sets an address attribute as the
// device's address (assignment type 3); and registers it (freed again when
// that fails).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kavro/ethtool.h>
#include <kavro/netdev_pcpu.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>

namespace ksim::rtnl {

std::vector<std::string> kinds();  // registered, in registration order

struct link_request {
    std::string kind;
    std::string name;              // empty: "<kind>%d"
    bool has_address = false;      // an IFLA_ADDRESS attribute
    std::vector<uint8_t> address;  // its payload (any length)
};
// 0 or a negative error number; `created` gets the new device's name.
int newlink(const link_request& req, std::string* created = nullptr);
// Removes a device the way a delete-link request does (-19: no such device).
int dellink(const std::string& name);

// The stack's calls into a device: ndo_change_carrier (-95 without it),
// ndo_get_stats64 on `stats` as given (the caller fills what the driver
// may leave alone), the time-stamping information (-95 without it).
int change_carrier(struct net_device* dev, bool on);
void get_stats64(struct net_device* dev, struct rtnl_link_stats64* stats);
int get_ts_info(struct net_device* dev, struct ethtool_ts_info* info);

// Fails the next __rtnl_link_register with `err`.
void fail_next_link_register(int err);
// Whether the running thread holds pernet_ops_rwsem for writing.
bool pernet_write_held();

// Calls of the voluntary scheduling point (the static call cond_resched).
uint64_t cond_resched_calls();

}  // namespace ksim::rtnl

namespace ksim::percpu {

// Simulated processors: per-CPU allocations have a copy for each, and the
// running processor (whose copy this_cpu_ptr() names) is the one last set.
constexpr int nr_cpus = 4;
void set_cpu(int cpu);
int current_cpu();
void* per_cpu_ptr(const void* ptr, int cpu);
size_t live();  // per-CPU allocations not yet freed

}  // namespace ksim::percpu

namespace ksim::random {

// get_random_bytes hands these out first, then pseudo-random bytes.
void queue_bytes(const std::vector<uint8_t>& bytes);

}  // namespace ksim::random
