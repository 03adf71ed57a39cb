// The simulated TDX module.
#include "standins/tdxmodule/tdxmodule.h"

namespace tdxmodule {
namespace {

// Answers guest TDCALLs from one global state that also holds the injectors and the records.
// tdcall_sim_execute counts the call and passes the register array to execute, which overwrites it
// in place with the answer, by way of vmcall or accept unless an injector steps in. Tests set up
// the state first and read the records afterwards.
state the_module;

void vmcall(uint64_t* r)
{
    state& m = the_module;
    if (!vmcall_is_io(r)) {
        ++m.bad_vmcalls;
        r[R10] = HV_STATUS_INVALID;
        r[RAX] = 0;
        return;
    }
    io_call io = {r[R12], r[R13], r[R14], r[R15]};
    // Logged before hv_status is looked at, so a request the hypervisor fails is recorded too,
    // though it never reaches the device.
    m.ios.push_back(io);
    uint16_t port = (uint16_t)io.port;
    uint64_t read = 0;
    if (m.hv_status == 0) {
        if (io.direction == 0 && io.size == 1)
            read = m.ports.in8 ? m.ports.in8(port) : 0xff;
        else if (io.direction == 1 && io.size == 1 && m.ports.out8)
            m.ports.out8((uint8_t)io.value, port);
        else if (io.direction == 1 && io.size == 2 && m.ports.out16)
            m.ports.out16((uint16_t)io.value, port);
        else
            ++m.bad_vmcalls;
    }
    r[RAX] = 0;
    r[R10] = m.hv_status;
    r[R11] = read;
}

void accept(uint64_t* r)
{
    state& m = the_module;
    const accept_operand op = decode_accept(r[RCX]);
    const unsigned level = op.level;
    const uint64_t address = op.address;
    uint64_t status = 0;
    if (!op.well_formed) {
        ++m.misaligned;
        status = STATUS_OPERAND_INVALID;
    } else {
        const uint64_t size = op.size;
        // Checked before the overlap, so a refused level neither counts as a double acceptance nor
        // changes the map.
        if (m.refused_levels & (1u << level)) {
            status = STATUS_PAGE_SIZE_REFUSED;
        } else if (overlaps(m.accepted, address, address + size)) {
            ++m.double_accepts;
            status = STATUS_ALREADY_ACCEPTED;
        } else {
            // With rcx 0x200001 (level 1) this stores 0x200000 -> 0x400000. The overlap check
            // above keeps the runs disjoint, which overlaps() relies on.
            m.accepted[address] = address + size;
        }
    }
    m.accepts.push_back({address, level, status});
    r[RAX] = status;
    r[RCX] = r[RDX] = r[R8] = r[R9] = r[R10] = r[R11] = 0;
}

void execute(uint64_t* r)
{
    state& m = the_module;
    // The order matters: raw bypasses the injectors, and fail_next counts down even while
    // tdcall_fails is set.
    if (m.raw) {
        m.raw(r);
        return;
    }
    if (m.fail_next) {
        --m.fail_next;
        r[RAX] = STATUS_CALL_FAILED;
        return;
    }
    if (m.tdcall_fails) {
        r[RAX] = STATUS_CALL_FAILED;
        return;
    }
    switch (r[RAX]) {
    case LEAF_VMCALL:
        vmcall(r);
        break;
    case LEAF_ACCEPT:
        accept(r);
        break;
    default:
        r[RAX] = STATUS_OPERAND_INVALID;
    }
}

} // namespace

bool overlaps(const std::map<uint64_t, uint64_t>& runs, uint64_t start, uint64_t end)
{
    // As runs are disjoint, only the last one starting at or before start can reach past it. Ends
    // are exclusive: [0x1000, 0x2000) does not overlap a query from 0x2000.
    auto it = runs.upper_bound(start);
    if (it != runs.begin() && std::prev(it)->second > start)
        return true;
    return it != runs.end() && it->first < end;
}

state& module() { return the_module; }

void reset() { the_module = state{}; }

// Copies the pointers, so call it after reset(), which clears them, and again when port_io_ops
// changes.
void use_current_ports()
{
    the_module.ports.in8 = port_io_ops.in8;
    the_module.ports.out8 = port_io_ops.out8;
    the_module.ports.out16 = port_io_ops.out16;
}

bool is_accepted(uint64_t start, uint64_t end)
{
    // Runs are stored as accepted, one per call; walk them in order.
    uint64_t at = start;
    auto it = the_module.accepted.upper_bound(at);
    if (it != the_module.accepted.begin())
        --it;
    // With runs [0x1000, 0x2000) and [0x2000, 0x3000), a query [0x1800, 0x2800) moves at to
    // 0x2000, then 0x3000. A gap ends the walk; an empty range counts as accepted.
    for (; at < end && it != the_module.accepted.end(); ++it) {
        if (it->first > at)
            return false;
        if (it->second > at)
            at = it->second;
    }
    return at >= end;
}

uint64_t accepted_bytes()
{
    uint64_t n = 0;
    for (auto& [s, e] : the_module.accepted)
        n += e - s;
    return n;
}

} // namespace tdxmodule

extern "C" void tdcall_sim_execute(uint64_t* r)
{
    using namespace tdxmodule;
    state& m = the_module;
    ++m.tdcalls;
    // Copied because execute overwrites r, while script needs the registers as the guest loaded
    // them.
    uint64_t request[NREGS];
    for (unsigned i = 0; i < NREGS; ++i)
        request[i] = r[i];
    execute(r);
    if (m.script)
        m.script(request, r);
}
