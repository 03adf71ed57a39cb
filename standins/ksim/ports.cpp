// ksim's port I/O emulation for module code (see ksim_ports.h).
#include "standins/ksim/ksim_ports.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <ucontext.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_internal.h"

namespace ksim::ports {

namespace {

// Carries out x86 port instructions that faulted in module code by decoding them from the saved
// registers and passing the access to a simulated device. Each access is split into bytes, and
// each byte goes to the attached range that holds its port, or is recorded as a violation. The
// results go back into the saved registers. reset_ports registers the emulator and drops all
// ranges, so devices must be attached after it.
struct range {
    unsigned count;
    device dev;
};
std::map<unsigned, range>& ranges()
{
    static std::map<unsigned, range> r;
    return r;
}
std::atomic<uint64_t> n_accesses{0};
// Per thread, so in_port_access answers only for the caller: it is true inside a device callback
// that an emulated instruction triggered.
thread_local bool emulating = false;

uint8_t port_read(unsigned port)
{
    n_accesses++;
    auto& r = ranges();
    // upper_bound finds the first range that starts above the port, so the one before it is the
    // only candidate. With base 0x40 and count 4, port 0x43 gives offset 3 and matches, while 0x44
    // gives 4 and does not.
    auto it = r.upper_bound(port);
    if (it != r.begin()) {
        --it;
        if (port - it->first < it->second.count && it->second.dev.read)
            return it->second.dev.read(port - it->first);
    }
    record_violation("read of port " + std::to_string(port) + " that no device claims");
    return 0xff;
}

void port_write(unsigned port, uint8_t value)
{
    n_accesses++;
    auto& r = ranges();
    auto it = r.upper_bound(port);
    if (it != r.begin()) {
        --it;
        if (port - it->first < it->second.count && it->second.dev.write) {
            it->second.dev.write(port - it->first, value);
            return;
        }
    }
    record_violation("write of port " + std::to_string(port) + " that no device claims");
}

// in al/ax/eax from an 8-bit immediate or dx; out likewise. Wider accesses
// are byte accesses at consecutive ports.
bool emulate(greg_t* g)
{
    const auto* ip = reinterpret_cast<const uint8_t*>(g[REG_RIP]);
    unsigned len = 0, width = 1;
    if (ip[0] == 0x66) {
        width = 2;
        len = 1;
    }
    uint8_t op = ip[len];
    unsigned port;
    switch (op) {
    case 0xe4:
    case 0xe5:
    case 0xe6:
    case 0xe7:
        port = ip[len + 1];
        len += 2;
        break;
    case 0xec:
    case 0xed:
    case 0xee:
    case 0xef:
        port = static_cast<uint16_t>(g[REG_RDX]);
        len += 1;
        break;
    default:
        return false;
    }
    // An even opcode is a byte access even after a 0x66 prefix. An odd one is 4 bytes wide, or 2
    // with the prefix: 66 ed reads two ports into ax and is 2 bytes long.
    if (!(op & 1))
        width = 1;
    else if (width == 1)
        width = 4;
    bool in = !(op & 2);
    uint64_t rax = static_cast<uint64_t>(g[REG_RAX]);
    if (in) {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v |= uint64_t{port_read(port + i)} << (8 * i);
        uint64_t mask = width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1;
        rax = width == 4 ? v : ((rax & ~mask) | v);  // a 32-bit write clears the top half
    } else {
        for (unsigned i = 0; i < width; ++i)
            port_write(port + i, static_cast<uint8_t>(rax >> (8 * i)));
    }
    g[REG_RAX] = static_cast<greg_t>(rax);
    g[REG_RIP] += len;
    return true;
}

// The emulator the fault handler offers module faults: in and out
// instructions, with the access marked as under way while it runs.
bool emulate_port_access(greg_t* g)
{
    emulating = true;
    bool done = emulate(g);
    emulating = false;
    return done;
}

}  // namespace

void attach(unsigned base, unsigned count, device dev)
{
    ranges()[base] = {count, std::move(dev)};
}

void detach(unsigned base)
{
    ranges().erase(base);
}

uint64_t accesses()
{
    return n_accesses;
}

}  // namespace ksim::ports

namespace ksim {

bool in_port_access()
{
    return ports::emulating;
}

void reset_ports()
{
    add_fault_emulator(ports::emulate_port_access);
    ports::ranges().clear();
    ports::n_accesses = 0;
}

}  // namespace ksim
