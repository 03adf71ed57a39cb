// The C2 port devices of module "core": registration and removal, the
// attribute table with its modes, the access and enable rules, flash
// erase, reads and writes through the binary attribute at and past the
// flash end, two ports at once, and a listener that reads every attribute
// the moment a device appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "tests/drivers/misc/c2port/c2_fixture.h"

namespace {

using c2_device = c2port_test;

TEST_P(c2_device, registration_fills_the_record_and_names_the_device_by_id)
{
    c2_board& b = board(64, 8);
    // Recording starts before the registration because the `access 0` call expected below is made
    // while the port is being registered.
    b.record = true;
    c2port_device* p = add(b, "board0");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 0);
    EXPECT_STREQ(p->name, "board0");
    EXPECT_EQ(p->ops, &b.ops);
    EXPECT_EQ(p->access, 0u);
    EXPECT_EQ(p->flash_access, 0u);
    EXPECT_EQ(p->private_data, nullptr);
    EXPECT_EQ(p->dev, dev("c2port0"));
    EXPECT_EQ(dev_get_drvdata(p->dev), p);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"access 0"}));  // lines off, once
    auto log = ksim::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, 6);
    EXPECT_EQ(log[0].text, "c2port c2port0: C2 port board0 added\n");
    EXPECT_EQ(log[1].level, 6);
    EXPECT_EQ(log[1].text, "c2port c2port0: board0 flash has 8 blocks x 64 bytes (512 bytes total)\n");

    ksim::clear_log();
    remove(p);
    EXPECT_EQ(dev("c2port0"), nullptr);
    ASSERT_EQ(ksim::log().size(), 1u);
    EXPECT_EQ(ksim::log()[0].text, "c2port c2port0: C2 port board0 removed\n");

    // The lowest free id again.
    c2port_device* q = add(b, std::string(40, 'n'));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->id, 0);
    std::string name;
    // The 40-character name is cut, not refused: its first 31 characters are kept and the file
    // adds a newline, so the read returns 31 + 1 = 32 bytes.
    ASSERT_EQ(show(q, "name", &name), 32);
    EXPECT_EQ(name, std::string(31, 'n') + "\n");
}

// Registration reports failure with an error pointer, not null, so the refusals are read through
// PTR_ERR. `try_add` and `register_ops` hand back that raw result, where `add` would fail the
// test.
TEST_P(c2_device, registration_refuses_and_leaves_nothing_behind)
{
    c2_board& b = board(64, 8);
    // No ops, or any one of the five callbacks missing.
    EXPECT_EQ(PTR_ERR(register_ops("x", nullptr)), -22);
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        // Each round works on a copy with one callback cleared, so the board's own record stays
        // complete for the registrations further down.
        c2port_ops ops = b.ops;
        switch (missing) {
        case 0: ops.access = nullptr; break;
        case 1: ops.c2d_dir = nullptr; break;
        case 2: ops.c2d_get = nullptr; break;
        case 3: ops.c2d_set = nullptr; break;
        default: ops.c2ck_set = nullptr; break;
        }
        EXPECT_EQ(PTR_ERR(register_ops("x", &ops)), -22);
    }
    // No memory for the record; no id; no device: each error comes back and
    // the id stays free (the next port gets 0).
    ksim::fail_nth_allocation(1);
    EXPECT_EQ(PTR_ERR(try_add(b, "x")), -12);
    // The injected failures lie one step further into registration each time, so there is more to
    // undo: without an id the record has to be freed, and without a device both the id and the
    // record have to go.
    ksim::idr::fail_next_alloc(-28);
    EXPECT_EQ(PTR_ERR(try_add(b, "x")), -28);
    ksim::devices::fail_next_device_create(-17);
    EXPECT_EQ(PTR_ERR(try_add(b, "x")), -17);
    EXPECT_EQ(ksim::live_allocations(), 0u);
    EXPECT_EQ(ksim::idr::live_ids(), 0u);
    EXPECT_EQ(ksim::devices::count(), 0u);
    c2port_device* p = add(b, "board0");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 0);
    EXPECT_TRUE(error_lines().empty());
}

TEST_P(c2_device, attribute_files_have_their_modes)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    const std::pair<const char*, int> files[] = {
        {"name", 0444},   {"flash_blocks_num", 0444}, {"flash_block_size", 0444}, {"flash_size", 0444},
        {"access", 0644}, {"reset", 0200},            {"dev_id", 0444},           {"rev_id", 0444},
        {"flash_access", 0644}, {"flash_erase", 0200}, {"flash_data", 0644},
    };
    for (const auto& [name, mode] : files)
        EXPECT_EQ(ksim::devices::mode(p->dev, name), mode) << name;
    EXPECT_EQ(ksim::devices::bin_size(p->dev, "flash_data"), 512u);
    // The file layer refuses what a mode forbids.
    EXPECT_EQ(show(p, "reset"), -13);
    EXPECT_EQ(show(p, "flash_erase"), -13);
    EXPECT_EQ(store(p, "name", "x"), -13);
    EXPECT_EQ(store(p, "dev_id", "1"), -13);

    // These values can be read while access is off, which leaves out `dev_id` and `rev_id`. The
    // flash size is derived: 8 blocks x 64 bytes = 512. The returned length counts the newline, so
    // "512\n" gives 4.
    const std::pair<const char*, const char*> values[] = {
        {"name", "board0\n"}, {"flash_blocks_num", "8\n"}, {"flash_block_size", "64\n"},
        {"flash_size", "512\n"}, {"access", "0\n"}, {"flash_access", "0\n"},
    };
    for (const auto& [name, text] : values) {
        std::string got;
        EXPECT_EQ(show(p, name, &got), static_cast<ssize_t>(std::strlen(text))) << name;
        EXPECT_EQ(got, text) << name;
    }
}

TEST_P(c2_device, access_switches_the_lines_in_order)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    b.record = true;
    // Text that is not a number is refused with -22 before any line is touched, and the stored
    // state stays 0. The empty text counts as not a number too.
    EXPECT_EQ(store(p, "access", "abc"), -22);
    EXPECT_EQ(store(p, "access", ""), -22);
    EXPECT_TRUE(b.calls.empty());
    EXPECT_EQ(p->access, 0u);

    EXPECT_EQ(store(p, "access", "1\n"), 2);
    // The clock line goes high before access is switched on, and the data line's direction is set
    // last. The list is compared as a whole, so a swapped or additional call fails the test.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"ck 1", "access 1", "dir 1"}));
    std::string v;
    show(p, "access", &v);
    EXPECT_EQ(v, "1\n");

    // Any nonzero number is meant as "on": 7 is stored as 1. The store succeeds because access was
    // switched on above; without it the result is -16, as the next test shows.
    ASSERT_EQ(store(p, "flash_access", "7"), 1);
    EXPECT_EQ(p->flash_access, 1u);
    // Calls made while flash programming was enabled are dropped, so the list then holds just what
    // switching access off does: one callback, without a clock or direction call.
    b.calls.clear();
    EXPECT_EQ(store(p, "access", "0"), 1);
    EXPECT_EQ(b.calls, (std::vector<std::string>{"access 0"}));
    EXPECT_EQ(p->access, 0u);
    EXPECT_EQ(p->flash_access, 1u);  // left as it was
}

TEST_P(c2_device, operations_need_access_and_flash_access)
{
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    // Lambdas without captures convert to plain function pointers, so one table can mix shows,
    // stores and flash transfers; all of them return a byte count or a negative error.
    struct op {
        const char* name;
        ssize_t (*run)(c2port_device*);
    };
    const op needs_access[] = {
        {"reset", [](c2port_device* q) { return store(q, "reset", "1"); }},
        {"dev_id", [](c2port_device* q) { return show(q, "dev_id"); }},
        {"rev_id", [](c2port_device* q) { return show(q, "rev_id"); }},
    };
    const op needs_flash_access[] = {
        {"flash_erase", [](c2port_device* q) { return store(q, "flash_erase", "1"); }},
        {"flash_data read", [](c2port_device* q) { return read_flash(q, 0, 16); }},
        {"flash_data write", [](c2port_device* q) { return write_flash(q, 0, std::vector<uint8_t>(16, 0)); }},
    };
    for (const auto& o : needs_access)
        EXPECT_EQ(o.run(p), -16) << o.name;
    for (const auto& o : needs_flash_access)
        EXPECT_EQ(o.run(p), -16) << o.name;
    // Operations refused for missing access are silent. A message comes from the failed attempt to
    // enable flash programming, and the list below holds one line because the "x" is turned away
    // with -22 without logging.
    EXPECT_TRUE(error_lines().empty());
    EXPECT_EQ(store(p, "flash_access", "1"), -16);
    EXPECT_EQ(store(p, "flash_access", "x"), -22);
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot enable board0 flash programming\n"}));

    // Access alone opens the register files but not the flash: the three flash operations still
    // give -16, while `rev_id` can be read below.
    ASSERT_EQ(store(p, "access", "1"), 1);
    for (const auto& o : needs_flash_access)
        EXPECT_EQ(o.run(p), -16) << o.name << " with access only";
    EXPECT_TRUE(b.sim.frames.empty());  // nothing reached the wire
    std::string id;
    EXPECT_EQ(show(p, "rev_id", &id), 2);
    EXPECT_EQ(id, "2\n");
    ASSERT_EQ(store(p, "flash_access", "1"), 1);
    EXPECT_EQ(store(p, "flash_access", "0"), 1);
    EXPECT_EQ(p->flash_access, 0u);
    EXPECT_EQ(store(p, "flash_erase", "1"), -16);
}

TEST_P(c2_device, flash_data_moves_blocks_bounded_by_the_flash)
{
    c2_board& b = board(64, 8);  // 512 bytes
    c2port_device* p = add(b, "board0");
    enable(p);
    // Starting from zeros makes the erase visible, since 0xff in all 512 bytes then has to come
    // from it.
    std::fill(b.sim.flash.begin(), b.sim.flash.end(), 0x00);
    ASSERT_EQ(store(p, "flash_erase", "1"), 1);
    EXPECT_EQ(b.sim.flash, std::vector<uint8_t>(512, 0xff));

    ksim::devices::set_bin_clamp(false);  // the handlers' own bounds
    std::vector<uint8_t> data(200);
    // Steps of 7 give 200 different byte values, as 7 and 256 share no factor, so data moved to a
    // shifted offset cannot match by chance.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    // One call moves at most 128 bytes, so 200 bytes at offset 0 give 128. The flash end limits it
    // further: at 500 there are 512 - 500 = 12 bytes left. A short count is a success, not an
    // error.
    EXPECT_EQ(write_flash(p, 0, data), 128);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 128, b.sim.flash.begin()));
    // `data[128]` is 0x81, so the erased value here shows that the write stopped after 128 bytes.
    EXPECT_EQ(b.sim.flash[128], 0xff);
    EXPECT_EQ(write_flash(p, 500, data), 12);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 12, b.sim.flash.begin() + 500));

    std::vector<uint8_t> got;
    EXPECT_EQ(read_flash(p, 0, 200, &got), 128);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(read_flash(p, 500, 100, &got), 12);
    EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 12));
    EXPECT_EQ(read_flash(p, 256, 64, &got), 64);
    EXPECT_EQ(got, std::vector<uint8_t>(64, 0xff));
    // Exactly one byte too many is clamped as well (0xff changes no bit).
    EXPECT_EQ(write_flash(p, 500, std::vector<uint8_t>(13, 0xff)), 12);

    // At and past the end: reads end, writes are refused with a message.
    EXPECT_TRUE(error_lines().empty());
    // The emptied list shows that requests starting at or beyond 512 are settled without using the
    // wire. The reads return 0, like an end of file, and log nothing; the write gives -22 and one
    // message.
    b.sim.frames.clear();
    EXPECT_EQ(read_flash(p, 512, 16), 0);
    EXPECT_EQ(read_flash(p, 4000, 16), 0);
    EXPECT_EQ(write_flash(p, 512, data), -22);
    EXPECT_TRUE(b.sim.frames.empty());
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot write board0 flash\n"}));

    // Through the file layer's own bounds (the attribute's size).
    ksim::devices::set_bin_clamp(true);
    EXPECT_EQ(read_flash(p, 512, 16), 0);
    // With the clamp on, the file layer answers -27 before the handler can give its own -22. At
    // 480 there is room for 512 - 480 = 32 of the 200 bytes.
    EXPECT_EQ(write_flash(p, 512, data), -27);
    EXPECT_EQ(write_flash(p, 480, data), 32);
}

TEST_P(c2_device, a_flash_past_the_16_bit_address_space_is_bounded_by_it)
{
    // The board declares 128 x 1024 = 131072 bytes, but a 16-bit address reaches just 65536.
    // Offset 0x10000 is thus inside the declared flash and is still refused.
    c2_board& b = board(128, 1024);  // 128 KiB declared
    c2port_device* p = add(b, "big");
    enable(p);
    ksim::devices::set_bin_clamp(false);
    b.sim.frames.clear();
    EXPECT_EQ(write_flash(p, 0x10000, std::vector<uint8_t>(16, 0)), -22);
    // A request that crosses 0x10000 is refused whole, not shortened as at the flash end. 0xfff8 +
    // 9 = 0x10001 fails, while 0xfff8 + 8 = 0x10000 ends on the last address and goes through
    // below.
    EXPECT_EQ(write_flash(p, 0xfff8, std::vector<uint8_t>(16, 0)), -22);
    EXPECT_EQ(write_flash(p, 0xfff8, std::vector<uint8_t>(9, 0)), -22);  // one byte over
    EXPECT_EQ(read_flash(p, 0x10000, 16), -22);
    EXPECT_EQ(read_flash(p, 0xfff8, 9), -22);  // one byte over
    EXPECT_TRUE(b.sim.frames.empty());
    EXPECT_EQ(error_lines(), (std::vector<std::string>{"c2port c2port0: cannot write big flash\n",
                                                        "c2port c2port0: cannot write big flash\n",
                                                        "c2port c2port0: cannot write big flash\n",
                                                        "c2port c2port0: cannot read big flash\n",
                                                        "c2port c2port0: cannot read big flash\n"}));
    std::vector<uint8_t> data(8, 0x3c);
    EXPECT_EQ(write_flash(p, 0xfff8, data), 8);
    std::vector<uint8_t> got;
    EXPECT_EQ(read_flash(p, 0xfff8, 8, &got), 8);
    EXPECT_EQ(got, data);
}

TEST_P(c2_device, two_ports_work_side_by_side_and_each_removes_only_its_own_device)
{
    c2_board& small = board(64, 8);
    c2_board& large = board(128, 16);
    // Different ids tell the two targets apart: after the second port is removed, the first must
    // still read back 0x11, printed in decimal as 17.
    small.sim.k.device_id = 0x11;
    large.sim.k.device_id = 0x22;
    c2port_device* a = add(small, "small");
    c2port_device* c = add(large, "large");
    ASSERT_TRUE(a && c);
    EXPECT_EQ(c->id, 1);
    EXPECT_EQ(c->dev, dev("c2port1"));
    // The binary attribute's size is shared: the last registration's.
    EXPECT_EQ(ksim::devices::bin_size(a->dev, "flash_data"), 2048u);
    // The shared size of 2048 would let the file layer pass offset 512 on the small port. With the
    // clamp off, the handlers have to go by their own port: 500 leaves 12 bytes on the small one
    // and 512 is refused there, while the large one takes all 64.
    ksim::devices::set_bin_clamp(false);
    enable(a);
    enable(c);
    EXPECT_EQ(write_flash(a, 500, std::vector<uint8_t>(64, 1)), 12);
    EXPECT_EQ(write_flash(a, 512, std::vector<uint8_t>(64, 1)), -22);
    EXPECT_EQ(write_flash(c, 512, std::vector<uint8_t>(64, 2)), 64);

    // Threads on both ports at once.
    auto work = [](c2port_device* p, uint8_t fill, bool* ok) {
        *ok = true;
        // `&=` on a bool evaluates its right side even after a failure, so a round runs to its end
        // and one miss keeps the flag false. The fills differ, so bytes that crossed between the
        // ports would show in the read-back.
        for (int round = 0; round < 3; ++round) {
            *ok &= store(p, "flash_erase", "1") == 1;
            *ok &= write_flash(p, 64, std::vector<uint8_t>(32, fill)) == 32;
            std::vector<uint8_t> got;
            *ok &= read_flash(p, 64, 32, &got) == 32 && got == std::vector<uint8_t>(32, fill);
        }
    };
    // The threads write separate flags, which are read after both joins, so no lock is needed for
    // them.
    bool ok_a = false, ok_c = false;
    std::thread ta(work, a, uint8_t{0xa1}, &ok_a), tc(work, c, uint8_t{0xc3}, &ok_c);
    ta.join();
    tc.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_c);

    // Removing the second port leaves the first's device in place.
    remove(c);
    EXPECT_EQ(dev("c2port1"), nullptr);
    ASSERT_EQ(dev("c2port0"), a->dev);
    std::string id;
    EXPECT_EQ(show(a, "dev_id", &id), 3);
    EXPECT_EQ(id, "17\n");
}

TEST_P(c2_device, a_listener_at_the_devices_arrival_sees_a_complete_record)
{
    std::vector<std::pair<std::string, std::string>> seen;
    // The listener is set before the board is added because it runs during registration, before
    // `add` has returned the port. The attributes can be read from that moment on, so the record
    // has to be filled in before the device appears.
    ksim::devices::set_listener([&](struct device* d) {
        for (const char* f : {"name", "flash_blocks_num", "flash_block_size", "flash_size", "access", "dev_id",
                              "rev_id", "flash_access"}) {
            std::string v;
            ssize_t n = ksim::devices::read(d, f, &v);
            // An error is kept as its number in text, so values and refusals fit one list. The two
            // ids and the flash data give -16 because access is still off.
            seen.push_back({f, n < 0 ? std::to_string(n) : v});
        }
        std::vector<uint8_t> data;
        seen.push_back({"flash_data", std::to_string(ksim::devices::bin_read(d, "flash_data", 0, 16, &data))});
    });
    c2_board& b = board(64, 8);
    c2port_device* p = add(b, "board0");
    ASSERT_NE(p, nullptr);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"name", "board0\n"}, {"flash_blocks_num", "8\n"}, {"flash_block_size", "64\n"},
        {"flash_size", "512\n"}, {"access", "0\n"},        {"dev_id", "-16"},
        {"rev_id", "-16"},       {"flash_access", "0\n"},  {"flash_data", "-16"},
    };
    EXPECT_EQ(seen, want);
    // The lambda refers to the local `seen`, so it is taken out before the test returns; a later
    // device arrival would otherwise write to a vector that no longer exists.
    ksim::devices::set_listener(nullptr);
}

TEST_P(c2_device, a_reschedule_due_at_the_id_preload_runs_through_the_static_call)
{
    c2_board& b = board(64, 8);
    // The request has to be pending before `add`, so that it is due when the id preload allows
    // preemption again. It leads to one call, and a preempt depth of 0 afterwards shows that
    // disabling and enabling were balanced.
    ksim::cpu::request_resched();
    c2port_device* p = add(b, "board0");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ksim::cpu::schedule_calls(), 1u);
    EXPECT_EQ(ksim::cpu::preempt_depth(), 0);
    c2_board& b2 = board(64, 8);
    add(b2, "board1");  // no reschedule pending: no call
    EXPECT_EQ(ksim::cpu::schedule_calls(), 1u);
}

TEST_P(c2_device, the_module_owns_its_class_from_init_to_exit)
{
    const device_class* cls = ksim::devices::find_class("c2port");
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(cls->dev_groups, nullptr);
    EXPECT_EQ(ksim::unload("core"), 0);
    EXPECT_EQ(ksim::devices::find_class("c2port"), nullptr);

    ksim::clear_log();
    ksim::devices::fail_next_class_create(-12);
    // A failing class creation becomes the module's load error, and the module does not stay
    // loaded. The banner is logged before the class is attempted, so the error line comes second.
    EXPECT_EQ(ksim::load("core"), -12);
    EXPECT_FALSE(ksim::loaded("core"));
    auto log = ksim::log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].level, 6);
    EXPECT_EQ(log[0].text.rfind("Silicon Labs C2 port support v. 0.51.0", 0), 0u);
    EXPECT_EQ(log[1].level, 3);
    EXPECT_EQ(log[1].text, "c2port: failed to allocate class\n");
}

// Runs the tests above in both site modes; the fixture takes the mode from the test's parameter.
KSIM_BOTH_SITE_MODES(c2_device);

}  // namespace
