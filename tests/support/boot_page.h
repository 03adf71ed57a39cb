// The one boot-page builder of the host suites: a zeroed, page-aligned boot
// page that is the active one while it lives (the one active before comes
// back afterwards), with a command line it owns and E820 rows appended in
// order. A page made `below_4g` lies, with its command line, where 32-bit
// address fields reach it (a mixed-mode stub, the SEV records).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "boot/boot_params.h"

struct BootPage {
    enum placement { anywhere, below_4g };

    boot_params* bp;
    std::string cmdline_storage;
    boot_params* saved;

    explicit BootPage(placement where = anywhere) : where_(where)
    {
        if (where_ == below_4g) {
            void* p = mmap(nullptr, LOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                           -1, 0);
            if (p == MAP_FAILED)
                abort();
            bp = static_cast<boot_params*>(p);
        } else {
            bp = static_cast<boot_params*>(aligned_alloc(4096, sizeof(boot_params)));
        }
        memset(bp, 0, sizeof(*bp));
        saved = active_boot_params;
        active_boot_params = bp;
    }
    ~BootPage()
    {
        if (active_boot_params == bp)
            active_boot_params = saved;
        if (where_ == below_4g)
            munmap(bp, LOW_SIZE);
        else
            free(bp);
    }
    BootPage(const BootPage&) = delete;
    BootPage& operator=(const BootPage&) = delete;

    // A page below 4 GiB keeps its copy of the text in the page after it.
    void set_cmdline(const std::string& text)
    {
        cmdline_storage = text;
        if (where_ != below_4g) {
            set_cmdline_addr(reinterpret_cast<uintptr_t>(cmdline_storage.c_str()));
            return;
        }
        if (text.size() >= LOW_SIZE - sizeof(boot_params))
            abort();
        char* low = reinterpret_cast<char*>(bp) + sizeof(boot_params);
        memcpy(low, text.c_str(), text.size() + 1);
        set_cmdline_addr(reinterpret_cast<uintptr_t>(low));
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

private:
    static constexpr size_t LOW_SIZE = 2 * 4096;
    placement where_;
};
