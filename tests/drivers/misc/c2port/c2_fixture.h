// Shared set-up of the C2 port core suites: ksim plays the board driver,
// whose five line callbacks drive a simulated C2 target microcontroller,
// and module "core" is loaded from its real module file in the site mode
// of the test's parameter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kavro/c2port.h>

#include "standins/c2target/c2target.h"
#include "standins/ksim/ksim_cpu.h"
#include "standins/ksim/ksim_device.h"
#include "tests/standins/ksim/ksim_fixture.h"

// A board: its ops record comes first, so each callback finds its board
// through the port's `ops`.
struct c2_board {
    c2port_ops ops;
    c2sim::target sim;
    std::vector<std::string> calls;  // access, dir and clock-high calls, while `record` is set
    bool record = false;
    std::vector<std::string> faults;  // board-level misuse (a line call without the port's mutex)

    c2_board(unsigned short block_size, unsigned short blocks_num);
    void clear()
    {
        calls.clear();
        sim.frames.clear();
    }
};

class c2port_test : public ksim_test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers a port for `b`; the test fails unless it succeeds.
    c2port_device* add(c2_board& b, const std::string& name);
    // The raw registration result (a record or an error pointer); `ops`
    // as given (null included).
    c2port_device* try_add(c2_board& b, const std::string& name);
    c2port_device* register_ops(const std::string& name, c2port_ops* ops);
    void remove(c2port_device* port);
    static struct device* dev(const std::string& name) { return ksim::devices::find(name); }

    // Attribute files of a port's device.
    static ssize_t show(c2port_device* p, const std::string& attr, std::string* out = nullptr);
    static ssize_t store(c2port_device* p, const std::string& attr, const std::string& text);
    static ssize_t read_flash(c2port_device* p, loff_t off, size_t count, std::vector<uint8_t>* out = nullptr);
    static ssize_t write_flash(c2port_device* p, loff_t off, const std::vector<uint8_t>& data);
    // access 1, then flash_access 1 (the usual start of programming).
    static void enable(c2port_device* p);

    static std::vector<std::string> error_lines();  // error-level log texts
    static bool patched() { return GetParam() == ksim::site_mode::patched; }

    // A board kept until the end of the test (its target's violations are
    // checked then).
    c2_board& board(unsigned short block_size, unsigned short blocks_num);

    std::vector<c2port_device*> ports;  // registered and not yet removed
    std::vector<std::unique_ptr<c2_board>> boards;
};
