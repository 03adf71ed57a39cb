// The one boot-page builder of the host suites: a zeroed, page-aligned boot
// page that is the active one while it lives (the one active before comes
// back afterwards), with a command line it owns and E820 rows appended in
// order.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/boot_params.h"

struct BootPage {
    boot_params* bp;
    std::string cmdline_storage;
    boot_params* saved;

    BootPage()
    {
        bp = static_cast<boot_params*>(aligned_alloc(4096, sizeof(boot_params)));
        memset(bp, 0, sizeof(*bp));
        saved = active_boot_params;
        active_boot_params = bp;
    }
    ~BootPage()
    {
        if (active_boot_params == bp)
            active_boot_params = saved;
        free(bp);
    }
    BootPage(const BootPage&) = delete;
    BootPage& operator=(const BootPage&) = delete;

    void set_cmdline(const std::string& text)
    {
        cmdline_storage = text;
        set_cmdline_addr(reinterpret_cast<uintptr_t>(cmdline_storage.c_str()));
    }
    void set_cmdline_addr(uint64_t addr)
    {
        bp->hdr.cmd_line_ptr = (uint32_t)addr;
        bp->ext_cmd_line_ptr = (uint32_t)(addr >> 32);
    }
    void add_e820(uint64_t addr, uint64_t size, uint32_t type = E820_TYPE_RAM)
    {
        boot_e820_entry& e = bp->e820_table[bp->e820_entries++];
        e.addr = addr;
        e.size = size;
        e.type = type;
    }
};
