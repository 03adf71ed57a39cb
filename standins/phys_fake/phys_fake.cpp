#include "standins/phys_fake/phys_fake.h"

#include <stdio.h>
#include <stdlib.h>

PhysFake* phys_fake;

uint8_t* PhysFake::add(uint64_t pa, uint64_t size, uint8_t fill)
{
    Range& r = ranges[pa];
    r.pa = pa;
    r.bytes.assign(size, fill);
    return r.bytes.data();
}

uint8_t* PhysFake::host(uint64_t pa)
{
    auto it = ranges.upper_bound(pa);
    if (it == ranges.begin())
        return nullptr;
    --it;
    if (pa - it->second.pa >= it->second.bytes.size())
        return nullptr;
    return it->second.bytes.data() + (pa - it->second.pa);
}

std::optional<uint64_t> PhysFake::pa_of(const void* p) const
{
    auto* b = static_cast<const uint8_t*>(p);
    for (auto& [base, r] : ranges) {
        if (b >= r.bytes.data() && b < r.bytes.data() + r.bytes.size())
            return base + (b - r.bytes.data());
    }
    return std::nullopt;
}

void PhysFake::clear()
{
    ranges.clear();
    reads.clear();
}

void PhysFake::install()
{
    phys_fake = this;
}

void PhysFake::uninstall()
{
    phys_fake = nullptr;
}

// The seam itself.

void* phys_map(uint64_t pa, uint64_t len)
{
    PhysFake* m = phys_fake;
    if (m == nullptr)
        return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
    if (m->log_reads)
        m->reads.push_back(pa);
    auto it = m->ranges.upper_bound(pa);
    if (it != m->ranges.begin()) {
        --it;
        PhysFake::Range& r = it->second;
        if (pa - r.pa < r.bytes.size()) {
            if (len > r.bytes.size() - (pa - r.pa)) {
                fprintf(stderr, "fake physical read of %llu bytes at %#llx runs past its range\n",
                        (unsigned long long)len, (unsigned long long)pa);
                abort();
            }
            return r.bytes.data() + (pa - r.pa);
        }
    }
    if (m->strict) {
        fprintf(stderr, "fake physical memory: access to unregistered address %#llx\n",
                (unsigned long long)pa);
        abort();
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
}

uint64_t phys_addr_of(const void* p)
{
    PhysFake* m = phys_fake;
    if (m == nullptr)
        return reinterpret_cast<uintptr_t>(p);
    if (auto pa = m->pa_of(p))
        return *pa;
    if (m->strict) {
        fprintf(stderr, "phys_addr_of: pointer %p is not in fake physical memory\n", p);
        abort();
    }
    return reinterpret_cast<uintptr_t>(p);
}
