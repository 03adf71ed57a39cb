// A simulated C2 target microcontroller, seen from its two pins: the clock
// C2CK, which only the host drives, and the data line C2D, which either
// side drives in turn. The host (through a board's line callbacks) changes
// the pins; the target reacts to clock edges as the C2 interface defines:
//
//   - a strobe is a falling then a rising edge of C2CK; the target samples
//     C2D on the rising edge and drives its own bits from the falling edge
//     on, until the next falling edge;
//   - a frame is START (C2D released), INS (2 bits, least significant
//     first: 11 address write, 10 address read, 00 data read, 01 data
//     write), for data frames LENGTH (2 bits, 00 = one byte), the 8-bit
//     address or data field (least significant first), for data frames a
//     WAIT field in which the target drives C2D low until it is ready and
//     then high, and STOP (C2D released);
//   - C2CK held low for 20 us or more resets the target.
//
// Behind the interface: the address register, the device and revision ids,
// the flash programming control FPCTL (programming is enabled by 0x02 then
// 0x01, and usable 25 ms later) and the programming engine behind FPDAT
// (commands 0x03 device erase with the key de ad a5, 0x06 block read and
// 0x07 block write with address high, address low and count; answers 0x0d
// to a command it takes), whose InBusy (0x02) and OutReady (0x01) bits an
// address read returns. Flash programming only clears bits; erasing sets
// every byte to 0xff.
//
// Everything the host does wrong is recorded in `violations`: line
// discipline (both sides driving C2D, C2D driven at START or STOP, read
// while nobody drives it), clock timing (a low or high phase shorter than
// 1 us), interrupts not disabled throughout a clock-low phase, activity
// while the port's lines are off, commands the protocol does not allow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace c2sim {

// Where the target gets the time and the host processor's interrupt state.
// `now_us` is the time everyone shares; `cpu_us`, `irqs_off` and
// `irq_enables` belong to the processor that is driving the pins (a
// clock-low phase is measured on it, so other processors' waits do not
// stretch it).
struct host_clock {
    void* ctx;
    uint64_t (*now_us)(void* ctx);
    uint64_t (*cpu_us)(void* ctx);
    bool (*irqs_off)(void* ctx);
    uint64_t (*irq_enables)(void* ctx);  // enables so far (a change means one happened)
};

enum class frame_kind { unknown, address_write, address_read, data_read, data_write };

// One frame as the target saw it.
struct frame {
    frame_kind kind = frame_kind::unknown;
    std::vector<int> host_bits;  // every bit the host drove, in clock order
    uint8_t value = 0;           // the address or data byte moved
    unsigned wait_strobes = 0;   // strobes of the WAIT field
    bool stopped = false;        // ended by a STOP strobe
};

// Behaviour knobs (faults and latencies); defaults are a healthy target.
struct knobs {
    uint8_t device_id = 0x16;
    uint8_t revision_id = 0x02;
    bool wait_never = false;        // never ready in a WAIT field
    int wait_never_on_write = -1;   // >= 0: never ready in the WAIT field of a data write of this byte
    unsigned wait_strobes = 1;      // WAIT strobes with C2D low before ready
    bool in_busy_stuck = false;     // InBusy never clears
    unsigned in_busy_reads = 1;     // address reads showing InBusy after a byte is written to FPDAT
    bool out_ready_never = false;   // OutReady never shows
    unsigned out_ready_reads = 1;   // address reads before a pending byte shows OutReady
    int command_status = -1;        // >= 0: the answer to every flash command instead of the engine's
    bool finish_never = false;      // an erase or block write never reports that it finished
};

struct target {
    target(unsigned flash_size, const host_clock& clock);

    // The pins, as the board's callbacks drive and read them.
    void set_access(bool on);
    void set_ck(int level);
    void set_dir(int input);  // 0: the host drives C2D; 1: it releases it
    void set_d(int level);
    int get_d();

    knobs k;
    std::vector<uint8_t> flash;
    std::vector<frame> frames;
    std::vector<std::string> violations;
    unsigned resets = 0;
    unsigned erases = 0;
    uint64_t strobes = 0;
    uint64_t shortest_low_us = UINT64_MAX;  // shortest ordinary clock-low phase
    uint64_t longest_low_us = 0;            // longest clock-low phase, resets included
    bool programming_enabled() const { return enabled_; }
    uint8_t address_register() const { return ar_; }

private:
    enum class field { idle, ins, length, address_out, address_in, data_out, data_in, wait, stop };
    enum class engine { idle, erase_key, header, reading, writing };

    void violation(const std::string& what);
    void falling();
    void rising();
    void reset();
    bool host_drives() const { return access_ && dir_ == 0; }
    uint8_t address_status();
    uint8_t read_register();
    void write_register(uint8_t v);
    void fpdat_write(uint8_t v);
    void respond(uint8_t v);

    host_clock clock_;
    // Pins.
    bool access_ = false;
    int ck_ = 1, dir_ = 1, d_ = 0;
    bool target_drives_ = false;
    int target_d_ = 0;
    uint64_t low_at_ = 0, high_at_ = 0, enables_at_low_ = 0;  // low_at_ in processor time
    bool low_irqs_ok_ = true, seen_high_ = false;
    // Frame decoder.
    field field_ = field::idle;
    unsigned bit_ = 0;
    unsigned ins_ = 0;
    uint8_t shift_ = 0;
    uint8_t out_ = 0;  // byte the target sends in the current field
    bool ready_now_ = false;
    unsigned wait_left_ = 0;
    // Registers and the programming engine.
    uint8_t ar_ = 0;
    int fpctl_step_ = 0;
    bool enabled_ = false;
    uint64_t enabled_at_ = 0;
    engine engine_ = engine::idle;
    uint8_t command_ = 0;
    unsigned step_ = 0;
    unsigned addr_ = 0, count_ = 0, done_ = 0;
    bool out_pending_ = false;
    uint8_t out_byte_ = 0;
    unsigned out_delay_ = 0, busy_left_ = 0;
};

}  // namespace c2sim
