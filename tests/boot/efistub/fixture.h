// Shared fixture of the stub's host tests: every test runs once against each
// firmware layout, on a fresh fake firmware, with the stub's state as the
// entries leave it; the fake's invariants are checked after every test.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/fakefw/fakefw.h"

class stub_test : public ::testing::TestWithParam<fakefw::layout> {
protected:
    void SetUp() override;
    void TearDown() override;
    // The stub's settings and once-per-boot state as at the start of a boot.
    void reset_stub_state();
    // A new boot: checks the fake's invariants, then a fresh fake (made on
    // next use) and a fresh stub state. For the cases of a table.
    void restart();

    // The fake, made on first use from cfg (adjust cfg before that).
    fakefw::firmware& fw();
    bool mixed() { return GetParam() == fakefw::layout::mixed32; }
    // Runs stub code as the firmware's caller (on a stack below 4 GiB in mixed32).
    void run(const std::function<void()>& fn) { fw().run(fn); }

    fakefw::config cfg;

private:
    std::unique_ptr<fakefw::firmware> fw_;
};

#define STUB_TEST_LAYOUTS(suite)                                                        \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                    \
                             ::testing::Values(fakefw::layout::native64,                 \
                                               fakefw::layout::mixed32),                 \
                             [](const auto& info) { return fakefw::layout_name(info.param); })

// UTF-16LE bytes of a string (no terminating 0 unless it holds one).
std::vector<uint8_t> utf16_bytes(const std::u16string& text);

// What the stub handed to the routines that are not part of it yet.
struct measurement {
    uint64_t size;
    uint32_t event;
    std::vector<uint8_t> bytes;
};
extern std::vector<measurement> measurements;
