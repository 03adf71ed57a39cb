// The simulated C2 target: pins, frame decoder, registers and the flash
// programming engine (see c2target.h).
#include "standins/c2target/c2target.h"

#include <algorithm>
#include <climits>

namespace c2sim {

namespace {

// Values of ar_ that read_register() and write_register() act on; any other address reads as 0 and
// ignores writes.
constexpr uint8_t reg_device_id = 0x00, reg_revision_id = 0x01, reg_fpctl = 0x02, reg_fpdat = 0xb4;
constexpr uint8_t cmd_erase = 0x03, cmd_block_read = 0x06, cmd_block_write = 0x07;
constexpr uint8_t answer_ok = 0x0d, answer_refused = 0x00;
constexpr uint8_t status_out_ready = 0x01, status_in_busy = 0x02;
// The reset threshold is compared with the driving processor's time, the settling time with the
// shared clock.
constexpr uint64_t reset_low_us = 20, settle_us = 25000;

}  // namespace

target::target(unsigned flash_size, const host_clock& clock) : flash(flash_size, 0xff), clock_(clock)
{
    ck_ = 0;  // the clock pin is low until the host drives it
}

// Recording is all that happens here: callers carry on after it, so each one still needs a defined
// result for the bad case.
void target::violation(const std::string& what)
{
    violations.push_back(what);
}

void target::set_access(bool on)
{
    // Since the constructor leaves ck_ at 0, the host must call set_ck(1) before its first
    // set_access(true). Raising the clock with the lines off is not a violation.
    if (on && !access_ && ck_ == 0)
        violation("lines switched on with the clock low");
    access_ = on;
}

void target::set_ck(int level)
{
    level = level ? 1 : 0;
    if (!access_) {
        if (level == 0)
            violation("clock pulsed while the port's lines are off");
        // With the lines off the level is remembered but no edge is run, so the decoder does not
        // move.
        ck_ = level;
        return;
    }
    // Setting the level the pin already has is no edge; without this test a repeated write would
    // count as another strobe.
    if (level == ck_)
        return;
    ck_ = level;
    if (level == 0)
        falling();
    else
        rising();
}

void target::set_dir(int input)
{
    if (!access_)
        violation("C2D switched while the port's lines are off");
    dir_ = input ? 1 : 0;
    // Checked here and in falling(), because either side may be the one that starts driving
    // second.
    if (host_drives() && target_drives_)
        violation("host and target drive C2D together");
}

void target::set_d(int level)
{
    if (!access_)
        violation("C2D set while the port's lines are off");
    if (dir_ != 0)
        violation("C2D set while the host does not drive it");
    d_ = level ? 1 : 0;
}

int target::get_d()
{
    if (!access_)
        violation("C2D read while the port's lines are off");
    if (dir_ == 0)
        violation("C2D read while the host drives it");
    if (!target_drives_) {
        violation("C2D read while nobody drives it");
        return 0;
    }
    return target_d_;
}

// Chooses the target's bit from the field that the previous rising edge left in field_. rising()
// then consumes the bit and moves the decoder on, so the two must alternate.
void target::falling()
{
    const uint64_t now = clock_.now_us(clock_.ctx);
    low_irqs_ok_ = clock_.irqs_off(clock_.ctx);
    // The enable count catches interrupts switched on and off again within the low phase: a count
    // of 5 here and 6 at the rising edge is a violation even if they are off at both edges.
    enables_at_low_ = clock_.irq_enables(clock_.ctx);
    if (seen_high_ && now - high_at_ < 1)
        violation("clock high phase shorter than 1 us");
    low_at_ = clock_.cpu_us(clock_.ctx);

    // What the target drives for this strobe.
    switch (field_) {
    case field::address_out:
    case field::data_out:
        target_drives_ = true;
        target_d_ = (out_ >> bit_) & 1;
        break;
    case field::wait: {
        const frame& f = frames.back();
        // The default of -1 for wait_never_on_write matches no byte, as f.value is 0 to 255.
        const bool never_ready =
            k.wait_never || (f.kind == frame_kind::data_write && f.value == k.wait_never_on_write);
        target_drives_ = true;
        // With wait_left_ at 1, the first WAIT strobe shows 0 and uses up the count, and the
        // second shows 1. The frame then records two WAIT strobes.
        ready_now_ = !never_ready && wait_left_ == 0;
        if (!ready_now_ && wait_left_)
            --wait_left_;
        target_d_ = ready_now_ ? 1 : 0;
        break;
    }
    default:
        target_drives_ = false;
        break;
    }
    if (target_drives_ && host_drives())
        violation("host and target drive C2D together");
}

void target::rising()
{
    const uint64_t now = clock_.now_us(clock_.ctx);
    const uint64_t low = clock_.cpu_us(clock_.ctx) - low_at_;
    if (!low_irqs_ok_ || !clock_.irqs_off(clock_.ctx) || clock_.irq_enables(clock_.ctx) != enables_at_low_)
        violation("interrupts enabled during a clock-low phase");
    longest_low_us = std::max(longest_low_us, low);
    high_at_ = now;
    seen_high_ = true;
    // A reset pulse returns before the decoder, so it samples no bit and counts neither as a
    // strobe nor as the shortest low phase. A low phase of 19 us is an ordinary strobe, one of 20
    // us a reset.
    if (low >= reset_low_us) {
        ++resets;
        reset();
        return;
    }
    shortest_low_us = std::min(shortest_low_us, low);
    if (low < 1)
        violation("clock low phase shorter than 1 us");
    ++strobes;

    // The bit the host drives, sampled on this edge.
    auto host_bit = [&](const char* field_name) {
        int b = d_;
        if (!host_drives()) {
            violation(std::string("host does not drive C2D in the ") + field_name + " field");
            // A bit nobody drives is taken as 0, so decoding stays in step with the clock.
            b = 0;
        }
        frames.back().host_bits.push_back(b);
        return b;
    };
    switch (field_) {
    case field::idle:  // START
        if (host_drives())
            violation("START with C2D driven by the host");
        // The later fields all write to frames.back(), so the owner must not empty frames while a
        // frame is in progress.
        frames.push_back({});
        field_ = field::ins;
        bit_ = 0;
        ins_ = 0;
        break;
    case field::ins:
        // The first bit lands in bit 0: a 0 followed by a 1 gives ins_ = 2, an address read.
        ins_ |= static_cast<unsigned>(host_bit("INS")) << bit_;
        if (++bit_ < 2)
            break;
        bit_ = 0;
        shift_ = 0;
        switch (ins_) {
        case 3:
            frames.back().kind = frame_kind::address_write;
            field_ = field::address_in;
            break;
        case 2:
            frames.back().kind = frame_kind::address_read;
            field_ = field::address_out;
            // The status is latched once for the whole frame, so its countdowns advance per
            // address read and not per bit.
            out_ = address_status();
            break;
        case 0:
            frames.back().kind = frame_kind::data_read;
            field_ = field::length;
            break;
        default:
            frames.back().kind = frame_kind::data_write;
            field_ = field::length;
            break;
        }
        break;
    case field::length:
        if (host_bit("LENGTH"))
            violation("LENGTH field other than one byte");
        if (++bit_ < 2)
            break;
        bit_ = 0;
        // A read waits before its data, a write after it, because the register access happens at
        // the end of WAIT.
        if (frames.back().kind == frame_kind::data_read) {
            field_ = field::wait;
            wait_left_ = k.wait_strobes;
        } else {
            field_ = field::data_in;
        }
        break;
    case field::address_in:
    case field::data_in:
        shift_ = static_cast<uint8_t>(shift_ | (host_bit(field_ == field::address_in ? "ADDRESS" : "DATA") << bit_));
        if (++bit_ < 8)
            break;
        bit_ = 0;
        frames.back().value = shift_;
        if (field_ == field::address_in) {
            ar_ = shift_;
            field_ = field::stop;
        } else {
            field_ = field::wait;
            wait_left_ = k.wait_strobes;
        }
        break;
    case field::address_out:
    case field::data_out:
        if (++bit_ < 8)
            break;
        bit_ = 0;
        frames.back().value = out_;
        field_ = field::stop;
        break;
    case field::wait:
        frames.back().wait_strobes++;
        // ready_now_ was set at the falling edge, so the register is accessed exactly once, on the
        // strobe that showed the host a 1.
        if (!ready_now_)
            break;
        if (frames.back().kind == frame_kind::data_read) {
            out_ = read_register();
            field_ = field::data_out;
            bit_ = 0;
        } else {
            write_register(frames.back().value);
            field_ = field::stop;
        }
        break;
    case field::stop:
        if (host_drives())
            violation("STOP with C2D driven by the host");
        frames.back().stopped = true;
        field_ = field::idle;
        break;
    }
}

// Abandons the frame, the pending byte and any flash operation. Flash contents, ar_ and the
// recorded history are kept, and programming has to be enabled again.
void target::reset()
{
    field_ = field::idle;
    bit_ = 0;
    target_drives_ = false;
    fpctl_step_ = 0;
    enabled_ = false;
    engine_ = engine::idle;
    out_pending_ = false;
    busy_left_ = 0;
}

// Has side effects: each call uses up one step of both latencies. With the default knobs, the
// first address read after a command byte returns 0x02 and the second 0x01.
uint8_t target::address_status()
{
    uint8_t s = 0;
    if (busy_left_) {
        s |= status_in_busy;
        if (!k.in_busy_stuck)
            --busy_left_;
    }
    if (out_pending_ && !k.out_ready_never) {
        if (out_delay_)
            --out_delay_;
        else
            s |= status_out_ready;
    }
    return s;
}

// There is a single output slot, so a new byte replaces one that was not read.
void target::respond(uint8_t v)
{
    out_pending_ = true;
    out_byte_ = v;
    out_delay_ = k.out_ready_reads;
}

uint8_t target::read_register()
{
    switch (ar_) {
    case reg_device_id:
        return k.device_id;
    case reg_revision_id:
        return k.revision_id;
    case reg_fpdat: {
        if (!out_pending_ || out_delay_ || k.out_ready_never) {
            violation("FPDAT read with no byte ready");
            return 0;
        }
        uint8_t v = out_byte_;
        // Cleared before respond(), which sets it again for the next byte.
        out_pending_ = false;
        // Reading the header's answer also comes through here and queues the first flash byte. For
        // a count of 2, the reads return the answer, flash[addr_] and flash[addr_ + 1]; the last
        // finds done_ equal to count_ and ends the block.
        if (engine_ == engine::reading) {  // the next byte of the block, or the end
            if (done_ < count_)
                respond(flash[addr_ + done_++]);
            else
                engine_ = engine::idle;
        }
        return v;
    }
    default:
        return 0;
    }
}

void target::write_register(uint8_t v)
{
    switch (ar_) {
    case reg_fpctl:
        if (v == 0x02) {
            fpctl_step_ = 1;
        } else if (v == 0x01 && fpctl_step_ == 1) {
            enabled_ = true;
            enabled_at_ = clock_.now_us(clock_.ctx);
            fpctl_step_ = 0;
        } else {
            // Any other value, or 0x01 without 0x02 before it, disables programming and restarts
            // the sequence.
            enabled_ = false;
            fpctl_step_ = 0;
        }
        break;
    case reg_fpdat:
        fpdat_write(v);
        break;
    default:
        break;
    }
}

void target::fpdat_write(uint8_t v)
{
    // Each byte written restarts the busy countdown, whatever state the engine is in.
    busy_left_ = k.in_busy_stuck ? UINT_MAX : k.in_busy_reads;
    switch (engine_) {
    case engine::idle: {
        const bool known = v == cmd_erase || v == cmd_block_read || v == cmd_block_write;
        const bool settled = enabled_ && clock_.now_us(clock_.ctx) - enabled_at_ >= settle_us;
        if (enabled_ && !settled)
            violation("flash command within 25 ms of enabling programming");
        uint8_t answer = known && settled ? answer_ok : answer_refused;
        if (k.command_status >= 0)
            answer = static_cast<uint8_t>(k.command_status);
        respond(answer);
        // A forced answer changes what the host reads but cannot start an unknown or unsettled
        // command; forcing a refusal keeps the engine idle.
        if (answer == answer_ok && known && settled) {
            command_ = v;
            engine_ = v == cmd_erase ? engine::erase_key : engine::header;
            step_ = 0;
        }
        break;
    }
    case engine::erase_key: {
        static const uint8_t key[3] = {0xde, 0xad, 0xa5};
        // A wrong key byte drops the command without an answer, so OutReady does not appear for
        // it.
        if (v != key[step_]) {
            engine_ = engine::idle;
            break;
        }
        if (++step_ == 3) {
            std::fill(flash.begin(), flash.end(), 0xff);
            ++erases;
            // The erase has already taken place; the knob withholds only the report.
            if (!k.finish_never)
                respond(answer_ok);
            engine_ = engine::idle;
        }
        break;
    }
    case engine::header:
        if (step_ == 0) {
            addr_ = unsigned{v} << 8;
        } else if (step_ == 1) {
            addr_ |= v;
        } else {
            // A count byte of 0 means 256. With 1024 bytes of flash, address 0x300 and count 0
            // just fit, while 0x301 is refused. This check is what keeps the later flash indexing
            // in bounds.
            count_ = v ? v : 256;
            done_ = 0;
            const bool in_range = addr_ + count_ <= flash.size();
            respond(in_range ? answer_ok : answer_refused);
            engine_ = !in_range ? engine::idle : command_ == cmd_block_read ? engine::reading : engine::writing;
        }
        ++step_;
        break;
    case engine::reading:
        violation("FPDAT written during a block read");
        engine_ = engine::idle;
        break;
    case engine::writing:
        // Writing 0x3c over 0xf0 leaves 0x30. Bytes inside the block get no answer; only the last
        // one does.
        flash[addr_ + done_] &= v;  // programming only clears bits
        if (++done_ == count_) {
            if (!k.finish_never)
                respond(answer_ok);
            engine_ = engine::idle;
        }
        break;
    }
}

}  // namespace c2sim
