// Fixtures for tests that watch the early console on the fake port device:
// the console record is saved and cleared for each test and put back after,
// and the real port routines come back into the I/O table.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/extract/console.h"
#include "standins/boot_platform/fake_platform.h"

// Internal to each test file, like the console record it holds.
namespace {

class FakeConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_console = early_console;
        early_console = {};
        fake_platform::ports_install();
    }
    void TearDown() override
    {
        early_console = saved_console;
        port_io_ops = {};
    }
    early_console_record saved_console;
};

// The same with a fake UART at COM1 already chosen as the serial console.
class FakeSerialConsoleTest : public FakeConsoleTest {
protected:
    void SetUp() override
    {
        FakeConsoleTest::SetUp();
        fake_platform::uart_add(0x3f8);
        early_console.serial_base = 0x3f8;
    }
    std::string serial() { return fake_platform::uart_output(0x3f8); }
};

}  // namespace
