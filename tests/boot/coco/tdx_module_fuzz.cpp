// Fuzz target: the TDX guest against a hostile TDX module and hypervisor.
// The input picks what the guest does (port accesses through I/O
// hypercalls, console output, or the acceptance of a range) and then
// scripts every answer TDCALL gives through the simulated module
// (standins/tdxmodule): the TDCALL status, the hypervisor's status and
// value, garbage in every other register, refusals of a page size, and
// acceptance that made partial progress before it failed. Once the input
// runs out the module answers honestly.
//
// After each input: every hypercall was a well-formed I/O request for the
// access asked; an input read gives the hypervisor's value or 0xff on its
// failure; a refused TDCALL ends in the stop "TDVMCALL failed. TDX module
// bug?", or in the quiet halt when the stop's own output fails again, and
// nothing else stops the guest. Acceptance asks only for aligned pieces of
// the range, never again for memory already accepted; a completed range is
// tiled exactly by the accepted pieces; a failed one ends in "TDX: Failed
// to accept memory".
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "boot/coco/tdx.h"
#include "boot/coco/unaccepted.h"
#include "boot/extract/console.h"
#include "standins/boot_platform/fake_platform.h"
#include "standins/cpu_fake/cpu_fake.h"
#include "standins/tdxmodule/tdxmodule.h"
#include "tests/support/fuzz_script.h"
#include "tests/boot/coco/tdx_cpuid.h"
#include "tests/support/fatal_stop.h"

using namespace tdxmodule;

namespace {

constexpr uint64_t K4 = 0x1000;
constexpr uint64_t M2 = 0x200000;
constexpr uint64_t G1 = 0x40000000;
constexpr uint16_t COM1 = 0x3f8;

fuzz_script in;

// ---- the answers --------------------------------------------------------------------

// Hypercalls the module refused (non-zero TDCALL status), and what the
// last hypercall answered.
unsigned refused;
unsigned calls_after_second_refusal;
unsigned hypercalls;
uint64_t last_r10, last_r11;

// The port access the guest is asked for; `any` during console output,
// where the console chooses its own accesses.
struct expected_io {
    bool any;
    uint64_t size, direction, port, value;
} want_io;

// Acceptance: the range, and the pieces the module said it accepted.
uint64_t acc_start, acc_end;
std::map<uint64_t, uint64_t> accepted;  // start -> end, never overlapping
bool last_accept_failed;

void check_hypercall(const uint64_t* q)
{
    if (!vmcall_is_io(q))
        fail("hypercall that is no I/O request (rcx %#llx r10 %#llx r11 %#llx)",
             static_cast<unsigned long long>(q[RCX]), static_cast<unsigned long long>(q[R10]),
             static_cast<unsigned long long>(q[R11]));
    if (refused > 0) {
        // Only the stop's own message goes out after a refusal: the serial
        // console's status reads and its bytes.
        const bool status_read = q[R13] == TDVMCALL_IO_IN && q[R12] == 1 && q[R14] == COM1 + 5u;
        const bool byte_out = q[R13] == TDVMCALL_IO_OUT && q[R12] == 1 && q[R14] == COM1;
        check(status_read || byte_out, "the guest went on after TDCALL was refused");
        return;
    }
    if (want_io.any) {
        check((q[R12] == 1 || q[R12] == 2) && q[R13] <= 1 && q[R14] <= 0xffff, "malformed console I/O request");
        return;
    }
    check(q[R12] == want_io.size && q[R13] == want_io.direction && q[R14] == want_io.port &&
              (want_io.direction == TDVMCALL_IO_IN || q[R15] == want_io.value),
          "I/O request other than the access asked for");
}

void check_accept(const uint64_t* q)
{
    const accept_operand op = decode_accept(q[RCX]);
    if (!op.well_formed)
        fail("ill-formed acceptance operand %#llx", static_cast<unsigned long long>(q[RCX]));
    if (op.address < acc_start || op.address >= acc_end || op.size > acc_end - op.address)
        fail("acceptance of %#llx+%#llx outside the range", static_cast<unsigned long long>(op.address),
             static_cast<unsigned long long>(op.size));
    if (overlaps(accepted, op.address, op.address + op.size))
        fail("acceptance asked again for memory already accepted");
}

void script(const uint64_t* q, uint64_t* r)
{
    if (refused >= 2)
        ++calls_after_second_refusal;
    const bool vmcall = q[RAX] == LEAF_VMCALL;
    if (vmcall) {
        check_hypercall(q);
        ++hypercalls;
    } else if (q[RAX] == LEAF_ACCEPT) {
        check_accept(q);
    } else {
        fail("TDCALL leaf %#llx", static_cast<unsigned long long>(q[RAX]));
    }

    const uint8_t mode = in.u8();
    if (mode & 1) {
        static const uint64_t STATUS[5] = {0, STATUS_CALL_FAILED, STATUS_PAGE_SIZE_REFUSED, STATUS_ALREADY_ACCEPTED,
                                           STATUS_OPERAND_INVALID};
        const uint8_t sel = in.u8() % 6;
        r[RAX] = sel < 5 ? STATUS[sel] : in.u64();
    }
    if (mode & 2) {
        const uint8_t sel = in.u8();
        r[R10] = sel < 4 ? sel : in.u64();
    }
    if (mode & 4)
        r[R11] = in.u64();
    if (mode & 8) {
        // Whatever comes back in the other registers a leaf may write: a
        // hypercall returns every register it exposed to the hypervisor;
        // the TDX module's own leaves write RCX, RDX and R8-R11 at most.
        const uint64_t x = in.u64();
        static const unsigned VMCALL_OUT[] = {RCX, RDX, RBX, RSI, RDI, R8, R9, R12, R13, R14, R15};
        static const unsigned MODULE_OUT[] = {RCX, RDX, R8, R9};
        if (vmcall) {
            for (unsigned i : VMCALL_OUT)
                r[i] = x * (i + 1);
        } else {
            for (unsigned i : MODULE_OUT)
                r[i] = x * (i + 1);
            r[R10] = x ^ 0x55;
            r[R11] = ~x;
        }
    }
    if (!vmcall && (mode & 16) && r[RAX] != 0) {
        // Partial progress: part of the chunk got accepted all the same.
        // The piece must not overlap a run the module holds (its record
        // keeps runs apart) nor one the guest was told it accepted.
        const accept_operand op = decode_accept(q[RCX]);
        const uint64_t piece = op.size / 8 < K4 ? K4 : op.size / 8;
        const uint64_t s = op.address + (in.u8() % (op.size / piece)) * piece;
        if (!overlaps(module().accepted, s, s + piece) && !overlaps(accepted, s, s + piece))
            module().accepted[s] = s + piece;
    }

    if (vmcall) {
        last_r10 = r[R10];
        last_r11 = r[R11];
    } else {
        const accept_operand op = decode_accept(q[RCX]);
        last_accept_failed = r[RAX] != 0;
        if (r[RAX] == 0)
            accepted[op.address] = op.address + op.size;
    }
    if (vmcall && r[RAX] != 0)
        ++refused;
}

// ---- the guest ------------------------------------------------------------------------

void reset_guest()
{
    cpu_fake_reset();
    reset();
    module().script = script;
    tdx_call_fatal_entered = 0;
    tdx_probed = tdx_detected = 0;
    early_console = {};
    fake_platform::ports_install();
    fake_platform::uart_add(COM1);
    use_current_ports();
    cpuid_names("IntelTDX    ");

    refused = calls_after_second_refusal = hypercalls = 0;
    last_r10 = last_r11 = 0;
    want_io = {};
    accepted.clear();
    acc_start = acc_end = 0;
    last_accept_failed = false;
}

// ---- port I/O through hypercalls ------------------------------------------------------

void ports()
{
    reset_guest();
    detect_tdx();
    check(port_io_ops.in8 == tdx_in8 && port_io_ops.out8 == tdx_out8 && port_io_ops.out16 == tdx_out16,
          "trust domain not detected");
    early_console.serial_base = COM1;

    const unsigned ops = 1 + in.u8() % 8;
    const bool halted = fatal_stop_of([&] {
        for (unsigned i = 0; i < ops; ++i) {
            const uint8_t kind = in.u8() % 4;
            const unsigned before = hypercalls;
            want_io = {};
            switch (kind) {
            case 0: {
                want_io = {false, 1, TDVMCALL_IO_IN, in.u16(), 0};
                const uint8_t v = io_in8(static_cast<uint16_t>(want_io.port));
                check(v == (last_r10 == 0 ? static_cast<uint8_t>(last_r11) : 0xff),
                      "input other than the hypervisor's value, or 0xff on its failure");
                break;
            }
            case 1:
                want_io = {false, 1, TDVMCALL_IO_OUT, 0, in.u8()};
                want_io.port = in.u16();
                io_out8(static_cast<uint8_t>(want_io.value), static_cast<uint16_t>(want_io.port));
                break;
            case 2:
                want_io = {false, 2, TDVMCALL_IO_OUT, 0, in.u16()};
                want_io.port = in.u16();
                io_out16(static_cast<uint16_t>(want_io.value), static_cast<uint16_t>(want_io.port));
                break;
            default: {
                char text[9] = {};
                const unsigned n = in.u8() % 9;
                for (unsigned k = 0; k < n; ++k)
                    text[k] = static_cast<char>(0x20 + in.u8() % 0x5f);
                want_io.any = true;
                console_write(text);
                continue;
            }
            }
            check(hypercalls == before + 1, "not one hypercall per port access");
        }
    }).has_value();

    if (refused == 0) {
        check(!halted, "the guest stopped with no TDCALL refused");
        return;
    }
    check(halted, "the guest went on after TDCALL was refused");
    if (refused == 1)
        check(fake_platform::halt_message() == TDX_CALL_FATAL_MSG, "a refused TDCALL not ending in its stop");
    else
        check(fake_platform::halt_message().empty() && calls_after_second_refusal == 0,
              "a second refusal during the stop not ending in the quiet halt");
}

// ---- acceptance ---------------------------------------------------------------------------

void accept()
{
    reset_guest();
    const uint8_t flags = in.u8();
    uint64_t start = static_cast<uint64_t>(in.u32() % (1u << 22)) * K4;  // below 16 GiB
    if (flags & 1)
        start &= ~(M2 - 1);
    if (flags & 2)
        start &= ~(G1 - 1);
    uint64_t length = (in.u16() % 16385) * K4;  // up to 64 MiB
    if (flags & 4)
        length += (1 + in.u8() % 2) * G1;
    // Levels the module refuses throughout; 2 MiB pages only over small
    // ranges, or the 4 KiB fallback makes the run long.
    module().refused_levels = (flags >> 3) & (length > 16 * M2 ? 5u : 7u);
    acc_start = start;
    acc_end = start + length;

    const bool halted = fatal_stop_of([&] { accept_memory_range(acc_start, acc_end); }).has_value();
    // The simulator's record must stay sound for the checks below to mean
    // anything: the pieces this target adds keep its runs apart.
    uint64_t prev_end = 0;
    for (const auto& [s, e] : module().accepted) {
        check(s >= prev_end, "the module's record of accepted runs overlaps itself");
        prev_end = e;
    }
    if (halted) {
        check(fake_platform::halt_message() + "\n" == ACCEPT_TDX_FAILED_MSG,
              "acceptance stopped with another message");
        check(last_accept_failed, "acceptance stopped after a piece was accepted");
        return;
    }
    uint64_t at = acc_start;
    for (const auto& [s, e] : accepted) {
        check(s == at, "completed acceptance with a gap");
        at = e;
    }
    check(at == acc_end || (acc_start == acc_end && accepted.empty()), "completed acceptance short of the end");
}

} // namespace

// Not an SEV-SNP guest: only the TDX road is taken.
extern "C" bool snp_active() { return false; }
extern "C" uint64_t read_sev_status() { return 0; }
extern "C" void snp_accept_range(uint64_t, uint64_t) { fail("SEV-SNP acceptance in a trust domain"); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    in = {data, size};
    if (in.u8() % 2 == 0)
        ports();
    else
        accept();
    return 0;
}
