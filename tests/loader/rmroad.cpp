// Real-mode road of the test loader: loads the image's real-mode part below
// 1 MiB and enters its setup in real mode, as a BIOS boot loader does,
// instead of building the page itself. Selected with the loader option
// rm=<flags>; the flags choose the loader behaviours the setup must cope with.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "tests/loader/ldr_common.h"

extern "C" {
extern const uint8_t rm_tramp_start[], rm_tramp_end[], rm_tramp_params[], rm_tramp_hook[];
[[noreturn]] void rm_road(uint32_t flags, const uint8_t* file, uint32_t file_len, const char* kcmd,
                          uint32_t load, uint32_t rd_start, uint32_t rd_len);
}

namespace {

constexpr uint32_t RM_ENABLE = 1u << 0;
constexpr uint32_t RM_NO_HEAP = 1u << 1;    // loadflags bit 7 clear
constexpr uint32_t RM_SS_OTHER = 1u << 2;   // SS != DS at entry
constexpr uint32_t RM_OLD_CMDLINE = 1u << 3; // cmd_line_ptr 0, 0xA33F record at 0x20
constexpr uint32_t RM_CMD_HIGH = 1u << 4;   // command line above 1 MiB
constexpr uint32_t RM_HOOK = 1u << 5;       // realmode_swtch set
constexpr uint32_t RM_A20_OFF = 1u << 6;    // A20 disabled before the jump

constexpr uint32_t kTramp = 0x7000;
constexpr uint16_t kSeg = 0x8000;
constexpr uint32_t kBase = uint32_t(kSeg) << 4;
constexpr uint32_t kCmdLow = 0x98000;       // above the setup segment, below the EBDA
constexpr uint32_t kCmdHigh = 0x0e000000;   // 224 MiB
constexpr uint16_t kOldCmdOff = 0x7800;     // old protocol: inside the setup segment

using tl::fail;
using tl::puthex;
using tl::puts;

size_t copy_line(uint32_t to, const char* s) {
    size_t n = 0;
    while (s[n] && n < 2047) n++;
    memcpy(reinterpret_cast<void*>(to), s, n);
    reinterpret_cast<char*>(to)[n] = 0;
    return n;
}

}  // namespace

extern "C" void rm_road(uint32_t flags, const uint8_t* file, uint32_t file_len, const char* kcmd,
                        uint32_t load, uint32_t rd_start, uint32_t rd_len) {
    setup_header h;
    memcpy(&h, file + 0x1f1, sizeof h);
    uint32_t setup_sects = h.setup_sects ? h.setup_sects : 4;
    uint32_t rm_len = (setup_sects + 1) * 512;
    if (rm_len >= file_len || rm_len > 0x8000) fail("bad real-mode part");

    memcpy(reinterpret_cast<void*>(load), file + rm_len, file_len - rm_len);
    memset(reinterpret_cast<void*>(kBase), 0, 0x10000);
    memcpy(reinterpret_cast<void*>(kBase), file, rm_len);

    h.type_of_loader = 0xff;
    h.code32_start = load;
    h.ramdisk_image = rd_start;
    h.ramdisk_size = rd_len;
    h.heap_end_ptr = (flags & RM_OLD_CMDLINE) ? kOldCmdOff - 0x200 : 0xfe00 - 0x200;
    if (flags & RM_NO_HEAP)
        h.loadflags &= ~LOADFLAG_CAN_USE_HEAP;
    else
        h.loadflags |= LOADFLAG_CAN_USE_HEAP;
    if (flags & RM_OLD_CMDLINE) {
        h.cmd_line_ptr = 0;
        uint16_t rec[2] = {0xA33F, kOldCmdOff};
        memcpy(reinterpret_cast<void*>(kBase + 0x20), rec, 4);
        copy_line(kBase + kOldCmdOff, kcmd);
    } else if (flags & RM_CMD_HIGH) {
        h.cmd_line_ptr = kCmdHigh;
        copy_line(kCmdHigh, kcmd);
    } else {
        h.cmd_line_ptr = kCmdLow;
        copy_line(kCmdLow, kcmd);
    }
    size_t tramp_len = static_cast<size_t>(rm_tramp_end - rm_tramp_start);
    if (flags & RM_HOOK)
        h.realmode_swtch = kTramp + static_cast<uint32_t>(rm_tramp_hook - rm_tramp_start); // segment 0
    memcpy(reinterpret_cast<void*>(kBase + 0x1f1), &h, sizeof h);

    memcpy(reinterpret_cast<void*>(kTramp), rm_tramp_start, tramp_len);
    uint16_t params[4];
    params[0] = kSeg;
    params[1] = (flags & RM_SS_OTHER) ? 0x7000 : kSeg;  // any other free segment
    params[2] = (flags & RM_SS_OTHER) ? 0x0ff0 : 0xfff0;
    params[3] = (flags & RM_A20_OFF) ? 1 : 0;
    memcpy(reinterpret_cast<void*>(kTramp + static_cast<uint32_t>(rm_tramp_params - rm_tramp_start)),
           params, sizeof params);

    puts("TL handoff entry=rm seg=");
    puthex(kSeg);
    puts(" flags=");
    puthex(flags);
    puts(" head=");
    puthex(load);
    puts("\n");
    reinterpret_cast<void (*)()>(kTramp)();
    fail("trampoline returned");
}
