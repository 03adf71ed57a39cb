// One builder for the boot page of the support tests: a zeroed page made the
// active one for the test's lifetime, with a command line it owns.
#pragma once

#include <cstring>
#include <string>

#include "boot/boot_params.h"

struct test_boot_page {
    alignas(16) boot_params bp;
    std::string cmdline_storage;
    boot_params* saved;

    test_boot_page()
    {
        std::memset(&bp, 0, sizeof(bp));
        saved = active_boot_params;
        active_boot_params = &bp;
    }
    ~test_boot_page() { active_boot_params = saved; }
    test_boot_page(const test_boot_page&) = delete;
    test_boot_page& operator=(const test_boot_page&) = delete;

    void set_cmdline(const std::string& text)
    {
        cmdline_storage = text;
        set_cmdline_addr((uint64_t)(uintptr_t)cmdline_storage.c_str());
    }
    void set_cmdline_addr(uint64_t addr)
    {
        bp.hdr.cmd_line_ptr = (uint32_t)addr;
        bp.ext_cmd_line_ptr = (uint32_t)(addr >> 32);
    }
};
