// The test kernel proper, running at its virtual address. Compiled for the
// kernel code model: every global is reached through sign-extended 32-bit
// absolute addresses, so a wrongly applied 32-bit list faults or reads the
// wrong bytes. It reports what the boot image handed it on COM1 as
// "TK <key>: <value>" lines, one final "TK PASS" or "TK FAIL <reason>", and
// ends QEMU through isa-debug-exit (0x31 pass, 0x33 fail at port 0xf4).
#include "boot/kernel_layout.h"
#include "tests/kernel/blob_crc.h"
#include "standins/coco_sim/coco_sim_mailbox.h"
#include "tests/kernel/tk.h"

extern "C" {
extern const uint64_t tk_reloc64_fields[] TK_HIDDEN;
extern const uint64_t tk_reloc64_count TK_HIDDEN;
extern const uint64_t tk_percpu_link_values[2] TK_HIDDEN;
extern const char tk_percpu_magic[] TK_HIDDEN;
extern const char __per_cpu_load[] TK_HIDDEN;
extern const char __per_cpu_start[] TK_HIDDEN;
extern const unsigned char tk_blob[] TK_HIDDEN;
extern const unsigned char tk_blob_end[] TK_HIDDEN;
void tk_probe_inverse(uint64_t out[2]) TK_HIDDEN;
void tk_probe_abs32(uint64_t out[3]) TK_HIDDEN;
void tk_probe_pc(uint64_t out[3]) TK_HIDDEN;

// Each row starts from b, 11 to 18, and the largest byte is 18 + 222 = 240, so nothing overflows.
// tk_main recomputes the table from its own copy of the eight steps; change both together.
unsigned char tk_data_pattern[64] TK_HIDDEN = {
#define R8(b) b, b + 37, b + 74, b + 111, b + 148, b + 185, b + 222, b + 3
    R8(11), R8(12), R8(13), R8(14), R8(15), R8(16), R8(17), R8(18)
#undef R8
};
}

// rsdp_scan.cpp: the kernel's own search for the ACPI root pointer.
extern "C" uint64_t tk_scan_rsdp() TK_HIDDEN;

namespace {

constexpr uint64_t kernel_link_vaddr = 0xffffffff81000000ull;
constexpr uint64_t kernel_phys_base = KERNEL_PHYS_BASE;
constexpr uint16_t com1 = 0x3f8;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0,%1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) { uint8_t v; asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port)); return v; }
inline void outl(uint16_t port, uint32_t v) { asm volatile("outl %0,%1" ::"a"(v), "Nd"(port)); }
inline uint32_t inl(uint16_t port) { uint32_t v; asm volatile("inl %1,%0" : "=a"(v) : "Nd"(port)); return v; }

void serial_init()
{
    outb(com1 + 1, 0);     // no interrupts
    // While this bit is set, com1 + 0 and com1 + 1 are the low and high halves of the baud
    // divisor. The write of 0x03 clears it again, which must happen before putc uses com1 as the
    // data port.
    outb(com1 + 3, 0x80);  // divisor latch
    outb(com1 + 0, 1);     // 115200
    outb(com1 + 1, 0);
    outb(com1 + 3, 0x03);  // 8N1
    outb(com1 + 2, 0xc7);
    outb(com1 + 4, 0x03);
}

void putc(char c)
{
    // Waits for the transmitter-empty bit (0x20) of the line status register, but for at most
    // 100000 polls, so an absent or stuck port slows the kernel down without hanging it. The byte
    // is written either way.
    for (int i = 0; i < 100000 && !(inb(com1 + 5) & 0x20); i++) {
    }
    outb(com1, static_cast<uint8_t>(c));
}

void puts(const char* s)
{
    while (*s)
        putc(*s++);
}

void puthex(uint64_t v)
{
    puts("0x");
    char buf[17];
    int n = 0;
    // Digits come out lowest first and are printed backwards. The do-while makes 0 print as "0x0";
    // 64 bits need at most 16 digits.
    do {
        buf[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n)
        putc(buf[--n]);
}

void putdec(uint64_t v)
{
    char buf[21];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        putc(buf[--n]);
}

void key(const char* k)
{
    puts("TK ");
    puts(k);
    puts(": ");
}

void kv_hex(const char* k, uint64_t v)
{
    key(k);
    puthex(v);
    putc('\n');
}

template <typename T> T rd(uint64_t page, uint32_t off)
{
    return *reinterpret_cast<const volatile T*>(page + off);
}


const char* failure = nullptr;
// Keeps the first reason only. Later checks still run and report, so the order of the checks in
// tk_main decides which reason finish prints. The pointer is stored, not the text, so why must
// stay valid.
void fail_once(const char* why)
{
    if (!failure)
        failure = why;
}

[[noreturn]] void finish()
{
    if (failure) {
        puts("TK FAIL ");
        puts(failure);
        putc('\n');
        outb(0xf4, 0x33);
    } else {
        puts("TK PASS\n");
        outb(0xf4, 0x31);
    }
    // Reached when the port write did not end the machine. Interrupts are off, and the loop halts
    // again if something such as an NMI wakes the CPU.
    for (;;)
        asm volatile("cli; hlt");
}

// ---- what a UEFI stub start hands over ----------------------------------------

// E820 type of a UEFI memory type, as the stub converts it; 0: no row.
uint32_t e820_type_of(uint32_t efi_type)
{
    // Loader and boot-services memory (1 to 4) is free once boot services have ended, so it counts
    // as RAM (1) like conventional memory (7). Different EFI types can thus merge into one row in
    // report_efi.
    switch (efi_type) {
    case 1: case 2: case 3: case 4: case 7: case 15: return 1;
    case 8: return 5;
    case 9: return 3;
    case 10: return 4;
    case 14: return 7;
    case 0: case 5: case 6: case 11: case 12: case 13: return 2;
    default: return 0;
    }
}

// Row i of the E820 table: the page's 128 rows, then the extension node's.
bool e820_row(uint64_t page, uint32_t i, uint64_t* addr, uint64_t* size, uint32_t* type)
{
    uint64_t at = 0;
    if (i < 128) {
        at = page + 0x2d0 + i * 20;
    } else {
        // A node holds the link to the next at 0, its type at 8, its payload length at 12 and the
        // payload from 16. Row 130 is row 2 of the type 1 node, payload bytes 40 to 59, so that
        // node's length must be at least 60.
        for (uint64_t node = rd<uint64_t>(page, 0x250); node; node = rd<uint64_t>(node, 0))
            if (rd<uint32_t>(node, 8) == 1 && (i - 128) * 20 + 20 <= rd<uint32_t>(node, 12))
                at = node + 16 + (i - 128) * 20;
        if (!at)
            return false;
    }
    *addr = rd<uint64_t>(at, 0);
    *size = rd<uint64_t>(at, 8);
    *type = rd<uint32_t>(at, 16);
    return true;
}

// Total E820 rows: the page's count plus the extension's.
uint32_t e820_total(uint64_t page)
{
    uint32_t n = rd<uint8_t>(page, 0x1e8);
    for (uint64_t node = rd<uint64_t>(page, 0x250); node; node = rd<uint64_t>(node, 0))
        if (rd<uint32_t>(node, 8) == 1)
            n += rd<uint32_t>(node, 12) / 20;
    return n;
}

// An option-ROM node: "rom_<vendor>_<device>: pcilen=<n> crc=<crc>", the
// CRC-32 of the copy (0 when the node's length disagrees with pcilen).
void report_rom(uint64_t node)
{
    static const char digits[] = "0123456789abcdef";
    char name[] = "rom_vvvv_dddd";
    uint16_t ids[2] = {rd<uint16_t>(node, 16), rd<uint16_t>(node, 18)};
    // Vendor digits go to name[4] to name[7], device digits to name[9] to name[12]; i * 5 steps
    // over the underscore. The first shift is 12, so the highest digit comes first.
    for (int i = 0; i < 2; i++)
        for (int d = 0; d < 4; d++)
            name[4 + i * 5 + d] = digits[(ids[i] >> (12 - 4 * d)) & 0xf];
    uint64_t pcilen = rd<uint64_t>(node, 24);
    key(name);
    puts("pcilen=");
    puthex(pcilen);
    puts(" crc=");
    // The node's length counts 48 bytes of fixed fields before the ROM copy, which starts at node
    // + 64 because 16 bytes of node header come first. The copy is read only when both lengths
    // agree.
    puthex(pcilen + 48 == rd<uint32_t>(node, 12)
               ? blob_crc32(reinterpret_cast<const unsigned char*>(node + 64), pcilen)
               : 0);
    putc('\n');
}

// PCI configuration dword through the legacy ports 0xcf8/0xcfc.
uint32_t pci_config_read(unsigned dev, unsigned fn, unsigned offset)
{
    // Bit 31 enables the access and the bus number stays 0: device 2, function 0, offset 0x10
    // gives 0x80001010. The address has to be written before the data port is used.
    outl(0xcf8, 0x80000000u | dev << 11 | fn << 8 | (offset & 0xfc));
    return inl(0xcfc);
}

void pci_config_write(unsigned dev, unsigned fn, unsigned offset, uint32_t v)
{
    outl(0xcf8, 0x80000000u | dev << 11 | fn << 8 | (offset & 0xfc));
    outl(0xcfc, v);
}

// The screen_info fields a frame buffer is described by, and whether the
// frame buffer lies inside BAR 0 of the first display device on bus 0.
void report_screen(uint64_t page)
{
    kv_hex("screen_video_type", rd<uint8_t>(page, 0x0f));
    key("screen_lfb");
    putdec(rd<uint16_t>(page, 0x12));
    putc('x');
    putdec(rd<uint16_t>(page, 0x14));
    putc('-');
    putdec(rd<uint16_t>(page, 0x16));
    putc('\n');
    uint64_t base = (uint64_t(rd<uint32_t>(page, 0x3a)) << 32) | rd<uint32_t>(page, 0x18);
    uint32_t size = rd<uint32_t>(page, 0x1c);
    kv_hex("screen_lfb_base", base);
    kv_hex("screen_lfb_size", size);
    kv_hex("screen_lfb_linelength", rd<uint16_t>(page, 0x24));
    kv_hex("screen_capabilities", rd<uint32_t>(page, 0x36));
    key("screen_lfb_in_bar");
    for (unsigned dev = 0; dev < 32; dev++) {
        uint32_t id = pci_config_read(dev, 0, 0);
        // Vendor 0xffff means an empty slot; the top byte of dword 8 is the class code, 0x03 for
        // display.
        if ((id & 0xffff) == 0xffff || pci_config_read(dev, 0, 8) >> 24 != 0x03)
            continue;
        // BAR 0's size from the bits it keeps of an all-ones write.
        uint32_t bar = pci_config_read(dev, 0, 0x10);
        // Until the old value is written back two lines below, the BAR does not hold the device's
        // address, so nothing in between may touch the frame buffer.
        pci_config_write(dev, 0, 0x10, 0xffffffffu);
        uint32_t mask = pci_config_read(dev, 0, 0x10) & ~0xfu;
        pci_config_write(dev, 0, 0x10, bar);
        uint64_t bar_base = bar & ~0xfull;
        if ((bar & 0x6) == 0x4)
            bar_base |= uint64_t(pci_config_read(dev, 0, 0x14)) << 32;
        // A mask of 0xff000000 gives 0x00ffffff + 1 = 16 MiB. Widening before the addition lets a
        // mask of 0 give 4 GiB instead of wrapping to 0.
        uint64_t bar_size = uint64_t(~mask) + 1;
        bool inside = size && base >= bar_base && base + size <= bar_base + bar_size;
        puts(inside ? "yes" : "no");
        putc('\n');
        return;
    }
    puts("(no display)\n");
}

// A configuration table of the firmware's system table by GUID, 0 if absent.
uint64_t efi_table(uint64_t page, const uint8_t guid[16])
{
    // report_efi checks the loader signature before it gets here; anything but "EL32" is read with
    // the 64-bit offsets.
    const uint64_t systab = (uint64_t(rd<uint32_t>(page, 0x1d8)) << 32) | rd<uint32_t>(page, 0x1c4);
    // 32-bit firmware ("EL32"): 4-byte pointers and UINTNs, 20-byte rows.
    const bool el32 = rd<uint32_t>(page, 0x1c0) == 0x32334c45;
    const uint64_t count = el32 ? rd<uint32_t>(systab, 0x40) : rd<uint64_t>(systab, 0x68);
    const uint64_t tables = el32 ? rd<uint32_t>(systab, 0x44) : rd<uint64_t>(systab, 0x70);
    const uint32_t row = el32 ? 20 : 24;
    uint64_t found = 0;
    // The cap of 256 bounds the walk when the count is garbage. The loop goes on after a match, so
    // the last of duplicate GUIDs wins.
    for (uint64_t i = 0; i < count && i < 256; i++) {
        bool same = true;
        for (int b = 0; b < 16; b++)
            same = same && rd<uint8_t>(tables, uint32_t(i * row + b)) == guid[b];
        if (same)
            found = el32 ? rd<uint32_t>(tables, uint32_t(i * row + 16))
                         : rd<uint64_t>(tables, uint32_t(i * row + 16));
    }
    return found;
}

// The TPM event-log table {b7799cb0-eca2-4943-9667-1fae07b747fa}: its
// version and size, and in the crypto-agile format every tagged event on
// PCR 9 with its SHA-256 digest.
void report_tpm_log(uint64_t page)
{
    // A GUID's first three fields are stored little-endian, so b7799cb0 becomes b0 9c 79 b7, while
    // the last eight bytes keep the written order.
    static const uint8_t log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                         0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
    const uint64_t table = efi_table(page, log_guid);
    if (!table) {
        key("tpm_log");
        puts("(none)\n");
        return;
    }
    const uint32_t size = rd<uint32_t>(table, 0);
    const uint8_t version = rd<uint8_t>(table, 8);
    kv_hex("tpm_log_version", version);
    kv_hex("tpm_log_size", size);
    const uint64_t log = table + 9;
    // Other formats, or a log too short for the first entry's 32 fixed bytes, end the report here
    // without a tpm_tags line.
    if (version != 2 || size < 32)
        return;
    // The TCG Spec ID entry (1.2 format) lists the digest sizes.
    const uint32_t spec_id_size = rd<uint32_t>(log, 28);
    const uint64_t spec_id = log + 32;
    const uint32_t algs = rd<uint32_t>(spec_id, 24);
    // 28 fixed bytes come before the list of 4-byte algorithm entries, so three algorithms need
    // 40. Dividing avoids the overflow that algs * 4 could have.
    if (spec_id_size < 28 || algs > (spec_id_size - 28) / 4)
        return;
    uint32_t tags = 0;
    for (uint64_t off = 32 + spec_id_size; off + 12 <= size;) {
        const uint64_t e = log + off;
        const uint32_t pcr = rd<uint32_t>(e, 0), type = rd<uint32_t>(e, 4);
        const uint32_t count = rd<uint32_t>(e, 8);
        uint64_t at = 12, sha256 = 0;
        bool ok = count <= algs;
        for (uint32_t i = 0; ok && i < count; i++) {
            const uint16_t alg = rd<uint16_t>(e, uint32_t(at));
            uint32_t dsize = 0;
            // An algorithm missing from the list has no known digest size, so the start of the
            // next digest cannot be found; ok stays false and the walk ends.
            ok = false;
            for (uint32_t j = 0; j < algs; j++) {
                if (rd<uint16_t>(spec_id, 28 + j * 4) == alg) {
                    dsize = rd<uint16_t>(spec_id, 30 + j * 4);
                    ok = true;
                    break;
                }
            }
            if (alg == 0xb)
                sha256 = e + at + 2;
            // Each digest is a 2-byte identifier followed by its bytes. With SHA-1 and SHA-256, at
            // goes from 12 to 34 to 68, where the event size is read.
            at += 2 + dsize;
        }
        if (!ok || off + at + 4 > size)
            break;
        const uint32_t event_size = rd<uint32_t>(e, uint32_t(at));
        // The data of a tagged event (type 6) begins with a 4-byte tag and a 4-byte length, hence
        // the minimum of 8.
        if (pcr == 9 && type == 6 && event_size >= 8 && sha256) {
            tags++;
            key("tpm_tag");
            puthex(rd<uint32_t>(e, uint32_t(at + 4)));
            putc(' ');
            for (int b = 0; b < 32; b++) {
                const uint8_t v = rd<uint8_t>(sha256, b);
                putc("0123456789abcdef"[v >> 4]);
                putc("0123456789abcdef"[v & 15]);
            }
            putc('\n');
        }
        off += at + 4 + event_size;
    }
    kv_hex("tpm_tags", tags);
}

// The final EFI memory map converted (adjacent rows of one type merged) must
// be exactly the E820 table; and the random-seed table's size, 0 when absent.
void report_efi(uint64_t page)
{
    const uint32_t signature = rd<uint32_t>(page, 0x1c0);
    if (signature != 0x34364c45 && signature != 0x32334c45) // "EL64", "EL32"
        return;
    const uint64_t map = (uint64_t(rd<uint32_t>(page, 0x1dc)) << 32) | rd<uint32_t>(page, 0x1d0);
    const uint32_t map_size = rd<uint32_t>(page, 0x1d4);
    const uint32_t stride = rd<uint32_t>(page, 0x1c8);
    // A descriptor's fields take 40 bytes, but firmware may space them wider, so the walk steps by
    // stride. A stride of 0 would never advance; match being false keeps the loop from starting.
    bool match = stride >= 40;
    uint32_t rows = 0;
    uint64_t cur_start = 0, cur_end = 0;
    uint32_t cur_type = 0;
    // Compares the pending range with the next E820 row. The first difference clears match, which
    // ends the loop, so rows is then only a partial count.
    auto emit = [&]() {
        uint64_t a, sz;
        uint32_t t;
        if (!e820_row(page, rows, &a, &sz, &t) || a != cur_start || sz != cur_end - cur_start
            || t != cur_type)
            match = false;
        rows++;
    };
    for (uint32_t off = 0; match && off + stride <= map_size; off += stride) {
        const uint32_t type = e820_type_of(rd<uint32_t>(map, off));
        const uint64_t start = rd<uint64_t>(map, off + 8);
        const uint64_t end = start + (rd<uint64_t>(map, off + 24) << 12);
        if (!type)
            continue;
        // Conventional memory from 0x100000 to 0x200000 followed by loader data up to 0x300000 is
        // type 1 twice, so it stays one pending range and is emitted once.
        if (cur_type && type == cur_type && start == cur_end) {
            cur_end = end;
            continue;
        }
        if (cur_type)
            emit();
        cur_start = start;
        cur_end = end;
        cur_type = type;
    }
    // The last range has no successor to push it out.
    if (cur_type && match)
        emit();
    key("efi_e820");
    // Equal counts rule out further E820 rows after the last converted one.
    puts(match && rows == e820_total(page) ? "match\n" : "mismatch\n");

    // The random-seed table {1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b}.
    static const uint8_t seed_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                          0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
    const uint64_t seed = efi_table(page, seed_guid);
    kv_hex("efi_seed_size", seed ? rd<uint32_t>(seed, 0) : 0);
    report_tpm_log(page);
}

void report_page(uint64_t page, const char** cmdline_out)
{
    uint8_t loadflags = rd<uint8_t>(page, 0x211);
    kv_hex("loadflags", loadflags);
    uint64_t cmd = (uint64_t(rd<uint32_t>(page, 0xc8)) << 32) | rd<uint32_t>(page, 0x228);
    key("cmdline");
    if (cmd) {
        const char* s = reinterpret_cast<const char*>(cmd);
        *cmdline_out = s;
        // Bytes outside printable ASCII become '?', so the command line cannot split the report
        // line. Only this echo stops at 2048; tk_cmdline_value reads to the terminator.
        for (int i = 0; i < 2048 && s[i]; i++)
            putc((s[i] >= 0x20 && s[i] < 0x7f) ? s[i] : '?');
    } else {
        puts("(none)");
    }
    putc('\n');
    uint8_t n = rd<uint8_t>(page, 0x1e8);
    kv_hex("e820_entries", n);
    for (unsigned i = 0; i < n && i < 128; i++) {
        uint32_t row = 0x2d0 + i * 20;
        key("e820");
        putdec(i);
        putc(' ');
        puthex(rd<uint64_t>(page, row));
        putc(' ');
        puthex(rd<uint64_t>(page, row + 8));
        putc(' ');
        putdec(rd<uint32_t>(page, row + 16));
        putc('\n');
    }
    kv_hex("acpi_rsdp_addr", rd<uint64_t>(page, 0x70));
    kv_hex("rsdp_scan", tk_scan_rsdp());
    kv_hex("ramdisk_image", (uint64_t(rd<uint32_t>(page, 0xc0)) << 32) | rd<uint32_t>(page, 0x218));
    const uint64_t ramdisk = (uint64_t(rd<uint32_t>(page, 0xc0)) << 32) | rd<uint32_t>(page, 0x218);
    const uint64_t ramdisk_size = (uint64_t(rd<uint32_t>(page, 0xc4)) << 32) | rd<uint32_t>(page, 0x21c);
    kv_hex("ramdisk_size", ramdisk_size);
    // The CRC line is left out for a missing ramdisk or a size above 256 MiB, so a garbage size
    // does not start a very long read.
    if (ramdisk && ramdisk_size && ramdisk_size <= (256u << 20))
        kv_hex("ramdisk_crc",
               blob_crc32(reinterpret_cast<const unsigned char*>(ramdisk), ramdisk_size));
    key("screen_cursor");
    putdec(rd<uint8_t>(page, 0));
    putc(' ');
    putdec(rd<uint8_t>(page, 1));
    putc('\n');
    report_screen(page);
    key("efi_loader_signature");
    uint32_t sig = rd<uint32_t>(page, 0x1c0);
    if (sig == 0) {
        puts("(none)");
    } else {
        // The lowest byte is the first character: 0x34364c45 prints as EL64.
        for (int i = 0; i < 4; i++) {
            char c = static_cast<char>(sig >> (8 * i));
            putc((c >= 0x20 && c < 0x7f) ? c : '?');
        }
    }
    putc('\n');
    kv_hex("efi_systab", (uint64_t(rd<uint32_t>(page, 0x1d8)) << 32) | rd<uint32_t>(page, 0x1c4));
    kv_hex("efi_memmap", (uint64_t(rd<uint32_t>(page, 0x1dc)) << 32) | rd<uint32_t>(page, 0x1d0));
    kv_hex("efi_memmap_size", rd<uint32_t>(page, 0x1d4));
    kv_hex("efi_memdesc_size", rd<uint32_t>(page, 0x1c8));
    kv_hex("secure_boot", rd<uint8_t>(page, 0x1ec));
    kv_hex("cc_blob_address", rd<uint32_t>(page, 0x13c));
    uint64_t node = rd<uint64_t>(page, 0x250);
    unsigned count = 0;
    // The limit ends this loop even if the list links back to itself; a reported count of 64 may
    // therefore stand for a longer list.
    while (node && count < 64) {
        key("setup_data");
        puthex(node);
        puts(" type=");
        puthex(rd<uint32_t>(node, 8));
        puts(" len=");
        puthex(rd<uint32_t>(node, 12));
        putc('\n');
        if (rd<uint32_t>(node, 8) == 3 && rd<uint32_t>(node, 12) >= 48)
            report_rom(node);
        node = rd<uint64_t>(node, 0);
        count++;
    }
    kv_hex("setup_data_count", count);
    report_efi(page);
}

#include "tests/kernel/coco_report.inc"

}  // namespace

// Finds "name=" as a whole word of the command line and parses its value.
bool tk_cmdline_value(const char* cmd, const char* name, uint64_t* out)
{
    if (!cmd)
        return false;
    bool found = false;
    for (const char* p = cmd; *p;) {
        while (*p == ' ')
            p++;
        const char* n = name;
        const char* q = p;
        // A match starts only at the beginning of a word and must run up to '=': tk.load is found
        // in "tk.load=1" but not in "tk.loads=1" or "xtk.load=1".
        while (*n && *q == *n) {
            n++;
            q++;
        }
        if (!*n && *q == '=') {
            q++;
            uint64_t v = 0;
            int base = 10;
            if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
                base = 16;
                q += 2;
            }
            // Parsing stops at the first character that is no digit of the base, so "name=" alone
            // yields 0 and still counts as found.
            for (;; q++) {
                int d;
                if (*q >= '0' && *q <= '9') d = *q - '0';
                else if (base == 16 && *q >= 'a' && *q <= 'f') d = *q - 'a' + 10;
                else if (base == 16 && *q >= 'A' && *q <= 'F') d = *q - 'A' + 10;
                else break;
                v = v * base + d;
            }
            *out = v;
            // There is no return here, so with a repeated name the last value wins.
            found = true;
        }
        while (*p && *p != ' ')
            p++;
    }
    return found;
}

extern "C" void tk_main(uint64_t page)
{
    // Must come before the first use of a zero-initialised global such as failure. Whatever the
    // startup code stored in .bss is lost here, so tk_early_info, read below, has to lie outside
    // it.
    for (char* p = __bss_start; p < __bss_stop; p++)
        *reinterpret_cast<volatile char*>(p) = 0;
    serial_init();
    const tk_early_state& st = tk_early_info;
    puts("\nTK hello: test kernel\n");
    // How far the kernel runs from its link address: a base of 0xffffffff9a000000 gives
    // 0x19000000.
    uint64_t voffset = st.virt_base - kernel_link_vaddr;
    kv_hex("page", page);
    kv_hex("load", st.phys_base);
    kv_hex("voffset", voffset);
    kv_hex("vbase", st.virt_base);
    const char* cmdline = nullptr;
    report_page(page, &cmdline);
    kv_hex("paging", st.paging_levels);
    key("interrupts");
    puts((st.rflags & 0x200) ? "on\n" : "off\n");
    kv_hex("idt_limit", st.idt_limit);
    uint64_t efer_lo, efer_hi;
    asm volatile("rdmsr" : "=a"(efer_lo), "=d"(efer_hi) : "c"(0xc0000080));
    kv_hex("efer", (efer_hi << 32) | efer_lo);
    kv_hex("entry_offset", reinterpret_cast<uint64_t>(&tk_main) - st.virt_base);

    // A UEFI stub started as an application fills only what it owns in its
    // own page: no header is copied there.
    const bool stub_page = rd<uint32_t>(page, 0x1c0) != 0 && rd<uint8_t>(page, 0x210) == 0x21;
    if (!stub_page && rd<uint32_t>(page, 0x202) != 0x53726448)
        fail_once("boot_params has no HdrS signature");
    if (st.map_error)
        fail_once(st.map_error == 1 ? "load or virtual base not 2 MiB aligned"
                                    : "virtual base outside the kernel map");
    if (st.phys_base < kernel_phys_base)
        fail_once("loaded below 16 MiB");
    if (voffset & 0x1fffff)
        fail_once("virtual offset not 2 MiB aligned");
    // Bit 1 of loadflags announces a randomized offset. The test goes one way: the flag with an
    // offset of 0 is accepted.
    if (!(rd<uint8_t>(page, 0x211) & 2) && voffset != 0)
        fail_once("virtual offset without the randomized flag");

    // 64-bit list: every field equals the PC-relative address of its target.
    uint64_t pc[3], abs[3];
    // PC-relative addresses within the image need no relocation and are right wherever the kernel
    // runs, which makes pc the reference for both lists.
    tk_probe_pc(pc);
    tk_probe_abs32(abs);
    const uint64_t expect64[6] = {pc[2], pc[0], pc[1], reinterpret_cast<uint64_t>(&tk_main),
                                  reinterpret_cast<uint64_t>(__bss_start),
                                  reinterpret_cast<uint64_t>(_end)};
    uint64_t n64 = tk_reloc64_count;
    // Fields are matched by index, so expect64 must keep the order of tk_reloc64_fields; fields
    // past the sixth are not compared.
    for (uint64_t i = 0; i < n64 && i < 6; i++)
        if (tk_reloc64_fields[i] != expect64[i])
            fail_once("64-bit relocation not applied");
    // The comparison above only shows that addresses agree with each other, which would also hold
    // at a wrong base. This ties them to the base recorded at startup.
    if (pc[2] != st.virt_base)
        fail_once("not running at the relocated virtual base");
    // 32-bit list: sign-extended immediates.
    for (int i = 0; i < 3; i++)
        if (abs[i] != pc[i])
            fail_once("32-bit relocation not applied");
    // Inverse list: PC-relative references to the zero-based per-CPU symbols.
    uint64_t inv[2];
    // The per-CPU symbols keep their zero-based addresses when the kernel moves, so each
    // PC-relative displacement to them must shrink by the offset. With the kernel moved up by
    // 0x19000000, an unadjusted displacement lands that far above the link value.
    tk_probe_inverse(inv);
    if (inv[0] != tk_percpu_link_values[0] || inv[1] != tk_percpu_link_values[1])
        fail_once("inverse 32-bit relocation not applied");
    // The per-CPU segment was placed after the data.
    const char* pcpu = __per_cpu_load + tk_percpu_link_values[0];
    // The segment is linked at zero, so a link value serves as an offset from its load address.
    // Three characters of the text there are sampled.
    if (pcpu[0] != 'P' || pcpu[6] != '-' || pcpu[7] != '0')
        fail_once("per-CPU segment not placed");
    // Initialised data and the padding blob arrived intact.
    for (int i = 0; i < 64; i++) {
        // Byte 14 is in row 1, column 6: 11 + 1 + 222 = 234.
        int b = 11 + i / 8;
        static const int step[8] = {0, 37, 74, 111, 148, 185, 222, 3};
        if (tk_data_pattern[i] != static_cast<unsigned char>(b + step[i % 8]))
            fail_once("initialised data damaged");
    }
    uint64_t blob_len = static_cast<uint64_t>(tk_blob_end - tk_blob);
    kv_hex("blob_size", blob_len);
    if (blob_len < 4) {
        fail_once("blob missing");
    } else {
        // The blob's last four bytes hold the CRC of everything before them, lowest byte first.
        // The top byte is cast before the shift because a promoted int would be shifted into its
        // sign bit.
        uint32_t want = tk_blob[blob_len - 4] | (tk_blob[blob_len - 3] << 8)
                        | (tk_blob[blob_len - 2] << 16) | (uint32_t(tk_blob[blob_len - 1]) << 24);
        uint32_t got = blob_crc32(tk_blob, blob_len - 4);
        kv_hex("blob_crc", got);
        if (got != want)
            fail_once("blob CRC mismatch");
    }
    uint64_t expect;
    // expect is set only when the option is present, so the && must keep this order. Without the
    // option nothing is checked.
    if (tk_cmdline_value(cmdline, "tk.voffset", &expect) && expect != voffset)
        fail_once("virtual offset differs from tk.voffset");
    if (tk_cmdline_value(cmdline, "tk.load", &expect) && expect != st.phys_base)
        fail_once("load address differs from tk.load");
    report_coco(page, cmdline, st.phys_base, st.phys_base + uint64_t(_end - _text));
    if (tk_cmdline_value(cmdline, "tk.fail", &expect))
        fail_once("requested by tk.fail");
    // Runs last, so its reason is printed only if no earlier check failed.
    if (const char* why = tk_variant_run(page, cmdline))
        fail_once(why);
    finish();
}

// Default for when no other object defines tk_variant_run; a normal definition overrides a weak
// one at link time. Null means nothing failed.
extern "C" __attribute__((weak)) const char* tk_variant_run(uint64_t, const char*)
{
    return nullptr;
}

// The compiler may emit calls to memset and memcpy even in freestanding code, so both must exist.
// Writing through volatile keeps it from turning the loop back into a call to memset itself.
extern "C" void* memset(void* d, int c, unsigned long n)
{
    volatile unsigned char* p = static_cast<unsigned char*>(d);
    while (n--)
        *p++ = static_cast<unsigned char>(c);
    return d;
}

// Copies upwards, so a destination that overlaps the source from above would get repeated bytes.
extern "C" void* memcpy(void* d, const void* s, unsigned long n)
{
    volatile unsigned char* p = static_cast<unsigned char*>(d);
    const unsigned char* q = static_cast<const unsigned char*>(s);
    while (n--)
        *p++ = *q++;
    return d;
}
