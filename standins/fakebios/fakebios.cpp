/*
 * Lets real-mode setup code run inside a host process by standing in for the PC around it: memory,
 * BIOS interrupts, I/O ports and segment registers. reset() builds a fresh Machine and must come
 * before anything else, since the rm_ functions all work on that one global object or on memory
 * inside it. BIOS calls arrive at rm_bios_call(), which logs them and passes them to a handler per
 * interrupt; port accesses go through rm_inb() and rm_outb(). Tests adjust the Machine's fields
 * beforehand and read its logs afterwards. A run that reaches protected mode ends with a thrown
 * Switched.
 */
#include "standins/fakebios/fakebios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "boot/extract/diag.h"

rm_state* rm_host_state = nullptr;

extern "C" {
uint32_t rm_heap_ptr;
uint32_t rm_heap_end;
}

namespace fakebios {

namespace {

// Null until the first reset(); machine() dereferences it without a check.
Machine* g_machine = nullptr;

constexpr uint32_t SMAP = 0x534d4150;
constexpr uint32_t RODATA_OFF = 0x4100;

// The first 16-byte boundary after the rm_state object: an end of 0x5001 would give 0x5010, while
// 0x5010 stays as it is.
uint32_t image_end()
{
    return (Machine::STATE_OFF + sizeof(rm_state) + 15) & ~15u;
}

// Handlers start from the caller's flags, so a path that never calls this returns the carry just
// as it came in.
void set_cf(rm_bios_regs& r, bool on)
{
    if (on)
        r.eflags |= RM_EFLAGS_CF;
    else
        r.eflags &= ~RM_EFLAGS_CF;
}

void int10(Machine& m, rm_bios_regs& r)
{
    switch (r.ah) {
    case 0x0e:
        m.tty.push_back(static_cast<char>(r.al));
        break;
    case 0x03:
        r.dx = 0x0500; // row 5, column 0
        r.cx = 0x0607;
        break;
    case 0x0f:
        // AH carried the function number on entry and now returns the column count.
        r.al = 0x03;
        r.ah = 80;
        r.bh = 0;
        break;
    default:
        break;
    }
}

void int13(Machine& m, rm_bios_regs& r)
{
    // Hard disks are numbered from 0x80, so DL 0x81 selects disks[1]. Lower numbers give a
    // negative index and end up with no disk.
    int idx = r.dl - 0x80;
    Disk* d = (idx >= 0 && idx < static_cast<int>(m.disks.size())) ? &m.disks[idx] : nullptr;
    switch (r.ah) {
    case 0x41:
        // The extension check is a handshake: the caller's 0x55aa must come back with its bytes
        // swapped, or the caller cannot tell an answer from untouched registers.
        if (d && d->edd && r.bx == 0x55aa) {
            r.bx = 0xaa55;
            r.ah = d->version;
            r.cx = d->iface;
            set_cf(r, false);
        } else {
            set_cf(r, true);
        }
        break;
    case 0x48:
        if (d) {
            std::memcpy(m.seg_ptr(r.ds, r.si), &d->params, sizeof(d->params));
            set_cf(r, false);
        } else {
            set_cf(r, true);
        }
        break;
    case 0x08:
        if (d && d->legacy_ok) {
            r.ch = d->ch;
            r.cl = d->cl;
            r.dh = d->dh;
            set_cf(r, false);
        } else {
            set_cf(r, true);
        }
        break;
    case 0x02:
        // Only the very first sector can be read: a count of one, cylinder 0 and sector 1 in CX,
        // head 0 in DH. Other requests fail with carry set.
        if (d && d->read_ok && r.al == 1 && r.cx == 1 && r.dh == 0) {
            uint32_t size = d->params.bytes_per_sector ? d->params.bytes_per_sector : 512;
            std::memcpy(m.seg_ptr(r.es, r.bx), d->sector0.data(), size);
            set_cf(r, false);
        } else {
            set_cf(r, true);
        }
        break;
    default:
        set_cf(r, true);
        break;
    }
}

void int15(Machine& m, rm_bios_regs& r)
{
    // The whole of EAX is compared, so leftover upper bits make the request miss this branch and
    // fall through to the AX switch, which ends in carry set.
    if (r.eax == 0xe820) {
        uint32_t i = r.ebx;
        if (!m.e820_supported || r.edx != SMAP || r.ecx < 20) {
            set_cf(r, true);
            return;
        }
        bool endless = m.e820_end == E820End::Endless;
        // EBX serves as the index of the entry wanted. Unless the map ends with EBX zero, the
        // caller learns of the end here, one call after the last entry; an empty map fails on the
        // first call.
        if (!endless && i >= m.e820.size()) {
            set_cf(r, true);
            return;
        }
        boot_e820_entry e{};
        // Entry i is 1 MiB of type 1 memory starting at i MiB, so index 3 starts at 0x300000. The
        // list never signals an end, and the caller has to stop by its own limit.
        if (endless)
            e = boot_e820_entry{static_cast<uint64_t>(i) << 20, 1u << 20, 1};
        else
            e = m.e820[i];
        std::memcpy(m.seg_ptr(r.es, r.di), &e, sizeof(e));
        // At the chosen index the signature is missing although carry is clear, so a caller that
        // checks only the carry would accept the entry.
        r.eax = (static_cast<int>(i) == m.e820_lose_sig_at) ? 0 : SMAP;
        r.ecx = 20;
        r.ebx = i + 1;
        // With three entries, the call for index 2 returns its entry together with EBX 0, so no
        // further call is needed.
        if (m.e820_end == E820End::EbxZeroWithLast && i + 1 == m.e820.size())
            r.ebx = 0;
        set_cf(r, false);
        return;
    }
    switch (r.ax) {
    case 0xe801:
        if (m.e801_ok) {
            r.ax = m.e801_ax;
            r.bx = m.e801_bx;
            r.cx = m.e801_cx;
            r.dx = m.e801_dx;
        }
        set_cf(r, !m.e801_ok);
        return;
    case 0x2401:
        if (m.a20_bios_works)
            m.a20 = true;
        set_cf(r, !m.a20_bios_works);
        return;
    case 0xe980:
        r.eax = m.ist[0];
        r.ebx = m.ist[1];
        r.ecx = m.ist[2];
        r.edx = m.ist[3];
        return; // carry left as it came in
    // Registers and flags both go back unchanged, so this call reports neither success nor
    // failure.
    case 0xec00:
        return;
    default:
        break;
    }
    if (r.ah == 0x88) {
        r.ax = m.ext_88; // the carry stays as the caller set it
        return;
    }
    set_cf(r, true);
}

void int16(Machine& m, rm_bios_regs& r)
{
    switch (r.ah) {
    case 0x00:
        // With no key queued this returns at once with the registers unchanged, where a real BIOS
        // would wait.
        if (!m.keys.empty()) {
            r.al = m.keys.front();
            m.keys.erase(m.keys.begin());
        }
        break;
    case 0x01:
        // Zero flag set means no key is waiting. The key is only announced, not removed; function
        // 0x00 takes it.
        if (m.keys.empty())
            r.eflags |= RM_EFLAGS_ZF;
        else
            r.eflags &= ~RM_EFLAGS_ZF;
        break;
    case 0x02:
        r.al = m.shift_state;
        break;
    default:
        break;
    }
}

void int1a(Machine& m, rm_bios_regs& r)
{
    if (r.ah == 0x02) {
        // The clock moves by reads, not by time: with rtc_step_every at 3, reads 3, 6 and 9 each
        // advance it a second. The value is a divisor and must not be 0.
        if (++m.rtc_reads % m.rtc_step_every == 0)
            m.rtc_seconds = (m.rtc_seconds + 1) % 60;
        r.dh = static_cast<uint8_t>(m.rtc_seconds);
    }
}

uint16_t uart_base(uint16_t port)
{
    // Clears the low three bits, so 0x3fd gives 0x3f8, the first of the UART's eight ports.
    return port & ~7u;
}

} // namespace

Machine& machine()
{
    return *g_machine;
}

// CR0 as the BIOS hands over: real mode, only the extension-type bit set.
constexpr unsigned long REAL_MODE_CR0 = 0x10;

// Replaces the whole machine, so pointers into the old one, including those from rm_ds_ptr(), are
// dead afterwards. The processor is reset here too, which drops any hooks a test had put into
// cpu_fake.
void reset()
{
    delete g_machine;
    g_machine = new Machine();
    Machine& m = *g_machine;
    cpu_fake_reset();
    // Has to follow cpu_fake_reset(), which sets a CR0 with protection and paging already on.
    cpu_fake.cr0 = REAL_MODE_CR0;
    cpu_fake.flags_toggle_mask = X86_FLAGS_AC | X86_FLAGS_ID;
    rm_host_state = new (m.ds_ptr(Machine::STATE_OFF)) rm_state();
    // Start and end are equal, so the heap begins empty, right behind the state object.
    rm_heap_ptr = image_end();
    rm_heap_end = image_end();

    setup_header h{};
    h.setup_sects = 0x27;
    h.boot_flag = 0xaa55;
    h.header = SETUP_HEADER_MAGIC;
    h.version = 0x020f;
    h.vid_mode = 0xffff;
    h.loadflags = LOADFLAG_LOADED_HIGH | LOADFLAG_CAN_USE_HEAP;
    h.heap_end_ptr = 0xfe00;
    h.setup_move_size = 0x8000;
    h.code32_start = 0x100000;
    std::memcpy(m.ds_ptr(RM_HDR_OFF), &h, sizeof(h));

    // A 64-bit AMD-like processor by default.
    m.set_cpu("AuthenticAMD", 0x00000f61, 0x80002001, EDX1_ALL, 0x1, 0x20100800 | EDX81_LM);
    // Low memory up to 0x9fc00, 1 KiB reserved below 0xa0000, then usable memory from 1 MiB up to
    // 0x7fe0000.
    m.e820 = {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0x100000, 0x7ee0000, 1}};
    // The BIOS data area: 80 columns, font height 16.
    m.mem[0x44a] = 80;
    m.mem[0x485] = 16;
}

void Machine::put_cmdline(uint32_t addr, const std::string& text)
{
    std::memcpy(&mem[addr], text.c_str(), text.size() + 1);
}

void Machine::set_cmdline(const std::string& text, uint32_t addr)
{
    // Address 0 or one at 1 MiB and above is only recorded as the pointer; no text is written, so
    // such cases can be tried without backing memory.
    if (addr && addr < 0x100000)
        put_cmdline(addr, text);
    setup_header* h = reinterpret_cast<setup_header*>(ds_ptr(RM_HDR_OFF));
    h->cmd_line_ptr = addr;
    // The pointer exists twice, in the header inside the setup segment and in the copy within
    // boot_params; both are set so they agree whichever one is read.
    rm_host_state->bp.hdr.cmd_line_ptr = addr;
}

void Machine::set_cpu(const char* vendor, uint32_t eax1, uint32_t ecx1, uint32_t edx1, uint32_t ecx81,
                      uint32_t edx81)
{
    // Lookups stop at the count, so this discards all earlier CPUID entries. Extra leaves have to
    // be scripted after this call, not before.
    cpu_fake.cpuid_count = 0;
    cpu_fake_set_vendor(7, vendor);
    cpu_fake_set_cpuid(1, CPU_FAKE_ANY_SUBLEAF, eax1, 0, ecx1, edx1);
    cpu_fake_set_cpuid(7, 0, 0, 0, 0, 0);
    cpu_fake_set_cpuid(0x80000000, CPU_FAKE_ANY_SUBLEAF, 0x80000008, 0, 0, 0);
    cpu_fake_set_cpuid(0x80000001, CPU_FAKE_ANY_SUBLEAF, 0, 0, ecx81, edx81);
}

size_t Machine::count_int(int intno, int ax) const
{
    size_t n = 0;
    // A negative ax counts every call of that interrupt. Otherwise the full 16-bit input AX must
    // match, so printing "A" by function 0x0e is found as 0x0e41, not 0x0e00.
    for (const Call& c : calls)
        if (c.intno == intno && (ax < 0 || c.in.ax == ax))
            n++;
    return n;
}

} // namespace fakebios

using fakebios::Machine;

extern "C" {

uint32_t rm_image_end(void)
{
    return fakebios::image_end();
}

void rm_bios_call(int intno, const rm_bios_regs* in, rm_bios_regs* out)
{
    Machine& m = fakebios::machine();
    // Logged before the hook runs, so calls answered by a hook are counted as well. A hook that
    // returns true replaces the built-in handler.
    m.calls.push_back({intno, *in});
    rm_bios_regs r = *in;
    if (!(m.hook && m.hook(intno, *in, r))) {
        switch (intno) {
        case 0x10: fakebios::int10(m, r); break;
        case 0x13: fakebios::int13(m, r); break;
        case 0x15: fakebios::int15(m, r); break;
        case 0x16: fakebios::int16(m, r); break;
        case 0x1a: fakebios::int1a(m, r); break;
        default: break;
        }
    }
    // Results are written last from a local copy, so in and out may be the same object, and out
    // may be null.
    if (out)
        *out = r;
}

uint8_t rm_inb(uint16_t port)
{
    Machine& m = fakebios::machine();
    if (port == 0x64) {
        switch (m.kbc) {
        case Machine::Kbc::Absent: return 0xff;
        case Machine::Kbc::Dead: return 0x02; // input buffer never drains
        default: return 0x00;
        }
    }
    if (port == 0x92)
        return m.port92;
    if ((port & 7) == 5 && (port == 0x3fd || port == 0x2fd || port == 0x3ed || port == 0x2ed)) {
        m.lsr_reads++;
        return m.uart_ready ? 0x60 : 0x00;
    }
    uint16_t base = fakebios::uart_base(port);
    // Bit 7 of the line control register, at base + 3, switches the first two ports to the baud
    // divisor. With 0x83 in 0x3fb, ports 0x3f8 and 0x3f9 reach the divisor instead of the data and
    // interrupt registers.
    if ((port & 7) <= 1 && (m.regs[base + 3] & 0x80))
        return m.divisor[port];
    return m.regs[port];
}

void rm_outb(uint8_t v, uint16_t port)
{
    Machine& m = fakebios::machine();
    m.writes.push_back({port, v, false});
    if (port == 0x64) {
        m.kbc_last_cmd = v;
        return;
    }
    if (port == 0x60) {
        // Opening A20 this way takes two writes: command 0xd1 to port 0x64, then a byte with bit 1
        // set to port 0x60.
        if (m.kbc_last_cmd == 0xd1 && (v & 2) && m.kbc_opens_a20)
            m.a20 = true;
        return;
    }
    if (port == 0x92) {
        m.port92 = v;
        // Writing the bit as 0 later does not close the gate again; only the read-back value
        // changes.
        if ((v & 2) && m.fast_gate_works)
            m.a20 = true;
        return;
    }
    uint16_t base = fakebios::uart_base(port);
    // Returning here keeps divisor bytes out of tx, which therefore holds just the characters
    // sent.
    if ((port & 7) <= 1 && (m.regs[base + 3] & 0x80)) {
        m.divisor[port] = v;
        return;
    }
    if (port == 0x3f8 || port == 0x2f8 || port == 0x3e8 || port == 0x2e8)
        m.tx[port].push_back(static_cast<char>(v));
    m.regs[port] = v;
}

void rm_outw(uint16_t v, uint16_t port)
{
    Machine& m = fakebios::machine();
    m.writes.push_back({port, v, true});
}

uint16_t rm_get_ds(void)
{
    return Machine::SETUP_SEG;
}

uint16_t rm_get_fs(void)
{
    return fakebios::machine().fs;
}

uint16_t rm_get_gs(void)
{
    return fakebios::machine().gs;
}

void rm_set_fs(uint16_t seg)
{
    fakebios::machine().fs = seg;
}

void rm_set_gs(uint16_t seg)
{
    fakebios::machine().gs = seg;
}

static uint8_t* far(uint16_t seg, uint32_t off, uint32_t size)
{
    // An access may end exactly at the limit: two bytes at 0xfffe pass, four bytes there abort.
    if (off + size > 0x10000) {
        std::fprintf(stderr, "far access beyond the segment limit: %#x:%#x\n", seg, off);
        std::abort();
    }
    Machine& m = fakebios::machine();
    return m.seg_ptr(seg, off);
}

uint8_t rm_rdfs8(uint32_t off)
{
    return *far(fakebios::machine().fs, off, 1);
}

uint16_t rm_rdfs16(uint32_t off)
{
    uint16_t v;
    // Copied bytewise because the offset need not be aligned for the type.
    std::memcpy(&v, far(fakebios::machine().fs, off, 2), 2);
    return v;
}

uint32_t rm_rdfs32(uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, far(fakebios::machine().fs, off, 4), 4);
    return v;
}

void rm_wrfs8(uint32_t off, uint8_t v)
{
    *far(fakebios::machine().fs, off, 1) = v;
}

void rm_wrfs16(uint32_t off, uint16_t v)
{
    std::memcpy(far(fakebios::machine().fs, off, 2), &v, 2);
}

void rm_wrfs32(uint32_t off, uint32_t v)
{
    std::memcpy(far(fakebios::machine().fs, off, 4), &v, 4);
}

uint32_t rm_rdgs32(uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, far(fakebios::machine().gs, off, 4), 4);
    return v;
}

void* rm_ds_ptr(uint32_t off)
{
    if (off >= 0x10000) {
        std::fprintf(stderr, "setup offset %#x beyond the segment\n", off);
        std::abort();
    }
    return fakebios::machine().ds_ptr(off);
}

uint16_t rm_off(const void* p)
{
    Machine& m = fakebios::machine();
    const uint8_t* base = m.ds_ptr(0);
    const uint8_t* q = static_cast<const uint8_t*>(p);
    if (q >= base && q < base + 0x10000)
        return static_cast<uint16_t>(q - base);
    // The setup's read-only tables live outside the fake memory; they stand
    // at a fixed place of the fake segment.
    if (q >= rm_gdt && q < rm_gdt + sizeof(rm_gdt))
        return static_cast<uint16_t>(fakebios::RODATA_OFF + (q - rm_gdt));
    // 0xffff is also the offset of the segment's last byte, so the counter is what tells a failed
    // conversion apart.
    m.off_outside++;
    return 0xffff;
}

uint32_t rm_get_sp(void)
{
    return fakebios::machine().sp;
}

void rm_cli(void)
{
    fakebios::machine().cli = true;
}

void rm_pause(void)
{
}

// The setup's halt ends in the recording halt of standins/boot_platform,
// where the host suites' one fatal-stop catcher takes it.
void rm_halt(void)
{
    boot_halt("");
}

void rm_call_far(uint32_t seg_off)
{
    Machine& m = fakebios::machine();
    // Nothing is executed and control returns to the caller; only the latest target is kept, along
    // with the number of calls.
    m.far_called++;
    m.far_target = seg_off;
}

void rm_pm_switch(uint32_t entry, uint32_t boot_params_linear)
{
    Machine& m = fakebios::machine();
    m.pm_entry = entry;
    m.pm_bp = boot_params_linear;
    // Stands for a jump that does not return: the exception unwinds the setup code to whoever
    // started it. The entry point and parameter address are stored first so they can be read after
    // the catch.
    throw fakebios::Switched{};
}

} // extern "C"
