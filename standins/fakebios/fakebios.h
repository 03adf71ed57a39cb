// A scriptable PC for host tests of the real-mode setup: BIOS interrupt
// services answering register images, 1 MiB + 64 KiB of far memory with A20
// aliasing, a port bus (UART, keyboard controller, port 0x92, everything
// else logged), and a processor with CPUID, MSRs and toggleable EFLAGS bits.
// It implements every name of boot/setup/bios.h. Never linked into the image.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/setup/setup.h"
#include "standins/cpu_fake/cpu_fake.h"

namespace fakebios {

// Thrown by rm_pm_switch so a test can see the setup leave real mode (a halt
// goes to the recording halt of standins/boot_platform instead).
struct Switched {};

struct Disk {
    bool edd = true;             // INT 13h AH=41h answers
    uint8_t version = 0x30;
    uint16_t iface = 0x0007;
    edd_device_params params{};  // returned by AH=48h
    bool legacy_ok = true;       // AH=08h
    uint8_t ch = 0, cl = 0, dh = 0;
    bool read_ok = true;         // AH=02h
    std::array<uint8_t, 4096> sector0{};
};

enum class E820End { CarryAfterLast, EbxZeroWithLast, Endless };

struct Machine {
    static constexpr uint32_t MEM_SIZE = 0x100000 + 0x10000;
    static constexpr uint16_t SETUP_SEG = 0x1000;
    static constexpr uint32_t STATE_OFF = 0x4600;

    std::vector<uint8_t> mem = std::vector<uint8_t>(MEM_SIZE);
    bool a20 = false;
    uint16_t fs = 0, gs = 0;
    uint32_t sp = 0xfff0;
    uint32_t off_outside = 0; // rm_off of a pointer outside the segment

    // BIOS calls.
    struct Call {
        int intno;
        rm_bios_regs in;
    };
    std::vector<Call> calls;
    std::string tty; // INT 10h teletype output
    // Per-interrupt override; return true when handled.
    std::function<bool(int, const rm_bios_regs&, rm_bios_regs&)> hook;

    // INT 15h memory services.
    std::vector<boot_e820_entry> e820;
    E820End e820_end = E820End::CarryAfterLast;
    int e820_lose_sig_at = -1; // row index whose call answers without "SMAP"
    bool e820_supported = true;
    bool e801_ok = true;
    uint16_t e801_ax = 0x3c00, e801_bx = 0x100, e801_cx = 0, e801_dx = 0;
    uint16_t ext_88 = 0xfc00;
    bool a20_bios_works = false;
    uint32_t ist[4] = {0, 0, 0, 0};
    uint8_t shift_state = 0x20;
    std::vector<uint8_t> keys;
    int rtc_seconds = 0;
    int rtc_step_every = 1; // the RTC advances once per this many reads
    int rtc_reads = 0;

    // INT 13h.
    std::vector<Disk> disks; // disks[0] is 0x80

    // Ports.
    struct PortWrite {
        uint16_t port;
        uint16_t value;
        bool word;
    };
    std::vector<PortWrite> writes;
    std::map<uint16_t, uint8_t> regs;        // plain registers
    std::map<uint16_t, uint8_t> divisor;     // UART divisor latch, keyed by base+0/1
    std::map<uint16_t, std::string> tx;      // bytes sent by each UART (base port)
    bool uart_ready = true;
    uint32_t lsr_reads = 0;
    enum class Kbc { Normal, Absent, Dead } kbc = Kbc::Normal;
    bool kbc_opens_a20 = false;
    bool fast_gate_works = false;
    uint8_t port92 = 0;
    uint8_t kbc_last_cmd = 0;

    // Processor: the fake behind boot/cpu_ops.h (cpu_fake), reset with the
    // machine to a real-mode CR0 (ET only) and a processor on which AC and ID
    // toggle.
    bool cli = false;

    // Hand-over.
    uint32_t far_called = 0;
    uint32_t far_target = 0;
    uint32_t pm_entry = 0, pm_bp = 0;

    uint32_t lin(uint16_t seg, uint32_t off) const
    {
        uint32_t a = (static_cast<uint32_t>(seg) << 4) + off;
        return a20 ? a : (a & 0xfffff);
    }
    uint8_t* seg_ptr(uint16_t seg, uint32_t off) { return &mem[lin(seg, off)]; }
    uint8_t* ds_ptr(uint32_t off) { return &mem[(SETUP_SEG << 4) + off]; }

    // Writes `text` as a NUL-terminated line at linear address `addr`.
    void put_cmdline(uint32_t addr, const std::string& text);
    // Sets the page's header copy and the loaded image's header alike.
    void set_cmdline(const std::string& text, uint32_t addr = 0x20000);

    // Describes the fake processor: vendor, leaf 1 EAX/ECX/EDX, 0x80000001
    // ECX/EDX (leaf 7 present and empty).
    void set_cpu(const char* vendor, uint32_t eax1, uint32_t ecx1, uint32_t edx1, uint32_t ecx81,
                 uint32_t edx81);

    size_t count_int(int intno, int ax = -1) const;
};

Machine& machine();
// A fresh machine and a fresh setup state at segment 0x1000; the loaded
// image gets a default header (the heap allowed up to 0xfe00).
void reset();

// Typical 64-bit processor features.
constexpr uint32_t EDX1_ALL = 0x07008161 | (1u << 4) | (1u << 23);
constexpr uint32_t EDX81_LM = 1u << 29;

} // namespace fakebios
