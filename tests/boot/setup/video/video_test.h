// Shared fixture of the video mode selection's host tests: the fake PC with
// a fake video adapter, the setup's state as rm_main leaves it before its
// video step, and the card table as the image starts with it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// What the BIOS teletype receives for `s`: every line feed follows a
// carriage return.
inline std::string crlf(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

#include "boot/setup/video_cards.h"
#include "standins/fakebios/fakebios.h"
#include "standins/fakevga/fakevga.h"

// Thrown when the setup waits for a key the test did not script.
struct OutOfKeys {};

inline const std::array<rm_video_card, RM_VIDEO_NCARDS>& pristine_cards()
{
    static const std::array<rm_video_card, RM_VIDEO_NCARDS> cards = [] {
        std::array<rm_video_card, RM_VIDEO_NCARDS> a;
        std::memcpy(a.data(), rm_video_cards, sizeof(rm_video_cards));
        return a;
    }();
    return cards;
}

struct VideoTest : ::testing::Test {
    fakebios::Machine* m = nullptr;

    void SetUp() override { start(fakevga::Kind::Vga); }
    void TearDown() override
    {
        EXPECT_EQ(m->off_outside, 0u) << "a BIOS buffer outside the setup segment";
    }

    void start(fakevga::Kind kind)
    {
        pristine_cards();
        fakevga::reset(kind);
        m = &fakebios::machine();
        std::memcpy(rm_video_cards, pristine_cards().data(), sizeof(rm_video_cards));
        std::memcpy(&RMS.bp.hdr, m->ds_ptr(RM_HDR_OFF), sizeof(setup_header));
        rm_heap_end = 0xfe00; // as rm_main leaves it for QEMU's loader
        // An unscripted wait for a key ends the test instead of hanging it.
        // Each batch of typed keys arrives when the menu waits with nothing
        // pending (a clock read), so it survives the menu's discarding of
        // earlier keys.
        auto video = m->hook;
        typed.clear();
        m->hook = [this, video](int intno, const rm_bios_regs& in, rm_bios_regs& r) {
            fakebios::Machine& mm = fakebios::machine();
            if (intno == 0x1a && mm.keys.empty() && !typed.empty()) {
                mm.keys.insert(mm.keys.end(), typed.front().begin(), typed.front().end());
                typed.erase(typed.begin());
            }
            if (intno == 0x16 && in.ah == 0x00 && mm.keys.empty())
                throw OutOfKeys{};
            return video(intno, in, r);
        };
    }

    fakevga::Card& card() { return fakevga::card(); }
    boot_params& bp() { return RMS.bp; }
    screen_info& si() { return RMS.bp.screen_info; }
    rm_video_state& vs() { return RMS.video; }

    std::vector<std::string> typed;
    // A batch of keys typed once the menu waits.
    void keys(const std::string& k) { typed.push_back(k); }
    void select(uint16_t vid_mode)
    {
        bp().hdr.vid_mode = vid_mode;
        rm_video_select();
    }
    // Calls the fake BIOS directly, as a loader or the firmware would have.
    void int10(uint16_t ax, uint16_t bx = 0)
    {
        rm_bios_regs r{};
        r.ax = ax;
        r.bx = bx;
        rm_bios_call(0x10, &r, nullptr);
    }
    size_t int10_count(int ax) const { return m->count_int(0x10, ax); }
    size_t mode_sets() const
    {
        size_t n = 0;
        for (const auto& c : m->calls)
            if (c.intno == 0x10 && c.in.ah == 0x00)
                n++;
        return n;
    }
    void forget_calls()
    {
        m->calls.clear();
        m->tty.clear();
    }
};
