// Shared fixture: a fresh fake machine with the standard image layout, and
// builders for the boot page and the tables the tests start from.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "boot/placement/addrspace_deps.h"
#include "boot/placement/ident_map.h"
#include "boot/placement/paging.h"
#include "fake_machine.h"

class AddrSpaceTest : public ::testing::Test {
protected:
    FakeMachine m;

    // Also called again inside table-driven tests: every case starts from a
    // fresh machine.
    void SetUp() override
    {
        m = FakeMachine{};
        machine = &m;
        reset_addrspace_globals();
        install_test_image_layout(m);
    }
    void TearDown() override
    {
        cpu_fake.on_event = nullptr;
        PhysFake::uninstall();
        machine = nullptr;
    }

    uint64_t area() const { return m.pgtable_area; }

    // A boot page at `pa` with an optional command line at `cmdline_pa`.
    boot_params* make_boot_params(uint64_t pa, uint64_t cmdline_pa = 0, const char* cmdline = nullptr)
    {
        if (!m.mem.has(pa))
            m.add_region(pa, 4096);
        auto* bp = m.ptr<boot_params>(pa);
        if (cmdline) {
            if (!m.mem.has(cmdline_pa))
                m.add_region(cmdline_pa, 4096);
            char* c = m.ptr<char>(cmdline_pa);
            std::strcpy(c, cmdline);
            bp->hdr.cmd_line_ptr = static_cast<uint32_t>(cmdline_pa);
            bp->ext_cmd_line_ptr = static_cast<uint32_t>(cmdline_pa >> 32);
        }
        return bp;
    }

    // Appends a setup_data node at `pa` with `len` data bytes.
    void add_setup_data(boot_params* bp, uint64_t pa, uint32_t len)
    {
        auto* node = reinterpret_cast<setup_data*>(m.add_region(pa, 4096));
        node->len = len;
        node->type = 1;
        node->next = 0;
        uint64_t last = bp->hdr.setup_data;
        if (!last) {
            bp->hdr.setup_data = pa;
            return;
        }
        while (m.ptr<setup_data>(last)->next)
            last = m.ptr<setup_data>(last)->next;
        m.ptr<setup_data>(last)->next = pa;
    }

    // Fresh, empty boot tables in the pool (what set-up does on the 64-bit
    // road), without going through set-up.
    void init_empty_tables(int levels = 4)
    {
        if (levels == 5) {
            pgtable_l5_enabled = 1;
            pgdir_shift = 48;
            ptrs_per_p4d = 512;
        }
        table_page_pool = {area(), TABLE_POOL_SPAN, 0};
        std::memset(m.at(area()), 0, TABLE_POOL_SPAN);
        boot_mapping_info.alloc_pgt_page = take_table_page;
        boot_mapping_info.context = &table_page_pool;
        boot_mapping_info.page_flag = sme_me_mask | BOOT_LEAF_FLAGS;
        boot_mapping_info.kernpg_flag = sme_me_mask | BOOT_TABLE_FLAGS;
        boot_top_table = phys_addr_of(take_table_page(&table_page_pool));
        cpu_fake.cr3 = boot_top_table;
        if (levels == 5)
            cpu_fake.cr4 |= CR4_LA57;
    }

    int levels() const { return pgtable_l5_enabled ? 5 : 4; }

    Walk walk(uint64_t va) { return walk_tables(m, boot_top_table, va, levels(), phys_addr_mask); }

    // Every present leaf under the boot top table: va -> entry.
    std::map<uint64_t, uint64_t> leaves()
    {
        std::map<uint64_t, uint64_t> out;
        collect(boot_top_table & ~0xfffull, levels(), 0, out);
        return out;
    }

private:
    void collect(uint64_t table, int level, uint64_t va_base, std::map<uint64_t, uint64_t>& out)
    {
        const int shift = 12 + 9 * (level - 1);
        for (uint64_t i = 0; i < 512; i++) {
            const uint64_t e = m.q(table + 8 * i);
            if (!(e & 1))
                continue;
            const uint64_t va = va_base + (i << shift);
            if (level == 1 || ((level == 2 || level == 3) && (e & 0x80)))
                out[va] = e;
            else
                collect(e & phys_addr_mask & ~0xfffull, level - 1, va, out);
        }
    }
};
