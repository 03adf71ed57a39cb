// Fuzzing of the UEFI stub against a hostile firmware, in both firmware
// layouts. The first input byte chooses the layout (bit 0) and the scenario
// (bits 1-2); the rest scripts the answers of the fake firmware
// (standins/fakefw):
//  - memory map: GetMemoryMap answers (descriptor size and count, types,
//    attributes, overlaps, ends that wrap around, sizes claimed beyond the
//    buffer, stale keys) through the random slot, leaving boot services
//    (with a pool refused) and the E820 conversion, which builds and marks
//    the unaccepted-memory table;
//  - unaccepted memory: the same road on maps rich in unaccepted memory, with
//    a table the firmware installed itself;
//  - TPM event log: logs of both formats and the final-events table, and
//    last entries that claim events far larger than the bytes given;
//  - devices: PCI option-ROM sizes and images, the handle list, and the
//    device-properties blob with the sizes its reads report.
// Every buffer the firmware hands over is an allocation of exactly the size
// its answer describes (the fake poisons the rest of the page), so
// AddressSanitizer objects to any read or write beyond it. After each input:
//  - exit_boot, failing or not, made the calls the model has in their order
//    and answered the status the model gives for the firmware's answers (the
//    firmware's own refusal, or the stub's own where it has one), with the
//    model's messages; a failure leaves boot services alive; the extension
//    node, the unaccepted-memory table, efi_info and the final map record
//    are what the model leaves at that point;
//  - unaccepted memory that runs past the top of memory is refused: in the
//    snapshot with EFI_INVALID_PARAMETER and a message naming it, in the
//    final map alone by the conversion's fatal stop, raised before any row
//    for it;
//  - the E820 table, extension node included, shows as RAM only memory the
//    final map calls usable (loader, boot-services and conventional memory
//    outside soft reservation, and unaccepted memory);
//  - the slot lies, aligned and within its bounds, inside one conventional
//    descriptor of the map the stub read, and is the one a plain count of
//    every slot picks for the seed;
//  - unaccepted memory handed on as RAM is accepted or marked in the bitmap,
//    and nothing else is accepted or newly marked;
//  - the event-log table holds exactly the log the firmware described; a log
//    larger than the table's u32 size can state gets no table, no message
//    and no pool (the fake holds logs up to a limit and refuses the copy of
//    a larger one, so large logs are described, not supplied);
//  - every setup_data node lies within its allocation, and the ROM nodes are
//    those of the devices whose ROM can be copied;
//  - the fake's own invariants hold (no call after ExitBootServices, every
//    allocation freed or handed over), and nothing was written to the early
//    console (a warning) but a stop's own text.
// Acceptance goes to a recorder: the platform behind it is not under test.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_params.h"
#include "boot/coco/unaccepted.h"
#include "boot/coco/unaccepted_efi.h"
#include "boot/efistub/device_info.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/globals.h"
#include "boot/efistub/memory.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tables.h"
#include "boot/efistub/tpm.h"
#include "standins/fakefw/devices.h"
#include "standins/fakefw/display.h"
#include "standins/fakefw/fakefw.h"
#include "standins/fakefw/media.h"
#include "tests/boot/efistub/tcg_log_bytes.h"
#include "tests/support/fatal_stop.h"
#include "tests/support/fuzz_script.h"

namespace {

using u128 = unsigned __int128;
using bytes = std::vector<uint8_t>;
constexpr u128 SPACE = (u128)1 << 64; // the end of the address space
constexpr u128 PHYSICAL_TOP = (u128)1 << 52; // no memory lies above 52 bits
constexpr uint64_t PAGE = 4096;
constexpr uint64_t ARENA_SIZE = 4ull << 20;

[[noreturn]] void broken(const std::string& what)
{
    fail("%s", what.c_str());
}

std::string hex(u128 v)
{
    char buf[40];
    if (v >> 64)
        snprintf(buf, sizeof buf, "0x%llx%016llx", (unsigned long long)(v >> 64),
                 (unsigned long long)v);
    else
        snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

// memcmp for n bytes, any of them none.
bool same(const void* a, const void* b, size_t n)
{
    return n == 0 || memcmp(a, b, n) == 0;
}

template <class T>
T read_at(const bytes& b, uint64_t off)
{
    T v{};
    memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// ---- ranges of the address space ------------------------------------------------

// Disjoint, sorted ranges [first, second) within [0, 2^64].
class range_set {
public:
    void add(u128 lo, u128 hi)
    {
        if (lo < hi) {
            r_.push_back({lo, hi});
            tidy_ = false;
        }
    }
    // [start, start + length) as a 64-bit end sees it: wrapping around.
    void add_wrapping(uint64_t start, u128 length)
    {
        if (length >= SPACE) {
            add(0, SPACE);
            return;
        }
        u128 end = start + length;
        if (end <= SPACE) {
            add(start, end);
        } else {
            add(start, SPACE);
            add(0, end - SPACE);
        }
    }
    const std::vector<std::pair<u128, u128>>& ranges()
    {
        tidy();
        return r_;
    }
    bool covers(u128 lo, u128 hi)
    {
        if (lo >= hi)
            return true;
        tidy();
        auto it = std::upper_bound(r_.begin(), r_.end(), lo,
                                   [](u128 v, const std::pair<u128, u128>& r) { return v < r.first; });
        return it != r_.begin() && std::prev(it)->second >= hi;
    }
    range_set intersect(range_set& o)
    {
        range_set out;
        for (const auto& a : ranges())
            for (const auto& b : o.ranges())
                out.add(std::max(a.first, b.first), std::min(a.second, b.second));
        return out;
    }
    range_set minus(range_set& o)
    {
        range_set out;
        for (auto [lo, hi] : ranges()) {
            for (const auto& b : o.ranges()) {
                if (b.second <= lo || b.first >= hi)
                    continue;
                out.add(lo, b.first);
                lo = std::max(lo, b.second);
            }
            out.add(lo, hi);
        }
        return out;
    }

private:
    void tidy()
    {
        if (tidy_)
            return;
        std::sort(r_.begin(), r_.end());
        std::vector<std::pair<u128, u128>> merged;
        for (const auto& r : r_) {
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        r_.swap(merged);
        tidy_ = true;
    }
    std::vector<std::pair<u128, u128>> r_;
    bool tidy_ = true;
};

// ---- the firmware ------------------------------------------------------------------

// What the acceptance recorder was asked to accept.
std::vector<std::pair<uint64_t, uint64_t>> accepted;
// What was written to the early console (see console_write).
std::string early_console_text;

std::unique_ptr<fakefw::firmware> start_firmware(bool native, uint64_t arena_size = ARENA_SIZE)
{
    fakefw::config cfg;
    cfg.lay = native ? fakefw::layout::native64 : fakefw::layout::mixed32;
    cfg.arena_size = arena_size;
    auto fw = std::make_unique<fakefw::firmware>(cfg);
    // What the entries establish, and the stub's settings at their start.
    firmware_native_64 = native ? 1 : 0;
    firmware_systab = efi_pointer(fw->system_table());
    stub_nosoftreserve = false;
    stub_disable_pci_dma = false;
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
    unaccepted_table = nullptr;
    uefi_sev_status = 0;
    tdx_probed = tdx_detected = 0;
    accepted.clear();
    return fw;
}

const fakefw::allocation* allocation_at(fakefw::firmware& fw, uint64_t addr)
{
    for (const fakefw::allocation& a : fw.allocations())
        if (a.addr == addr)
            return &a;
    return nullptr;
}

// The setup_data chain as the stub left it: at most `most` nodes, each
// within an allocation of its own.
std::vector<uint64_t> chain_nodes(fakefw::firmware& fw, const boot_params* bp, size_t most)
{
    std::vector<uint64_t> nodes;
    for (uint64_t node = bp->hdr.setup_data; node;) {
        if (nodes.size() == most)
            broken("the setup_data chain does not end");
        nodes.push_back(node);
        const fakefw::allocation* a = allocation_at(fw, node);
        const setup_data* n = fw.at<setup_data>(node);
        if (!a || sizeof(setup_data) + (uint64_t)n->len > a->size)
            broken("setup_data node of type " + std::to_string(n->type) + " claims " +
                   std::to_string(n->len) + " bytes, more than its allocation holds");
        node = n->next;
    }
    return nodes;
}

// A block of firmware data of exactly these bytes.
uint64_t firmware_bytes(fakefw::firmware& fw, const bytes& b)
{
    uint64_t addr = fw.alloc_firmware(b.size());
    fw.put_bytes(addr, b.data(), b.size());
    return addr;
}

// ---- memory maps ------------------------------------------------------------------

struct desc {
    uint32_t type;
    uint64_t start, pages, attribute;
};

bool usable_type(uint32_t type)
{
    return type == EfiConventionalMemory || type == EfiLoaderCode || type == EfiLoaderData ||
           type == EfiBootServicesCode || type == EfiBootServicesData;
}

// The E820 type the conversion owes a descriptor; 0: no row.
uint32_t e820_type_of(const EFI_MEMORY_DESCRIPTOR& d, bool soft_reserve)
{
    if (usable_type(d.Type))
        return soft_reserve && (d.Attribute & EFI_MEMORY_SP) ? E820_TYPE_SOFT_RESERVED : E820_TYPE_RAM;
    switch (d.Type) {
    case EfiUnacceptedMemoryType:
        return E820_TYPE_RAM;
    case EfiACPIReclaimMemory:
        return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
        return E820_TYPE_NVS;
    case EfiUnusableMemory:
        return E820_TYPE_UNUSABLE;
    case EfiPersistentMemory:
        return E820_TYPE_PMEM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_TYPE_RESERVED;
    default:
        return 0;
    }
}

// Memory the conversion may call RAM.
bool usable(const EFI_MEMORY_DESCRIPTOR& d, bool soft_reserve)
{
    return e820_type_of(d, soft_reserve) == E820_TYPE_RAM;
}

u128 length_of(const EFI_MEMORY_DESCRIPTOR& d)
{
    return (u128)d.NumberOfPages * PAGE;
}

// Weighted toward the types a slot or a row depends on.
const uint32_t MAP_TYPES[32] = {
    EfiConventionalMemory, EfiConventionalMemory, EfiConventionalMemory, EfiConventionalMemory,
    EfiConventionalMemory, EfiConventionalMemory, EfiLoaderCode,         EfiLoaderData,
    EfiBootServicesCode,   EfiBootServicesData,   EfiReservedMemoryType, EfiRuntimeServicesCode,
    EfiRuntimeServicesData, EfiUnusableMemory,    EfiACPIReclaimMemory,  EfiACPIMemoryNVS,
    EfiMemoryMappedIO,     EfiMemoryMappedIOPortSpace, EfiPalCode,       EfiPersistentMemory,
    EfiUnacceptedMemoryType, EfiUnacceptedMemoryType, EfiReservedMemoryType, EfiConventionalMemory,
    EfiConventionalMemory, EfiBootServicesData,   EfiLoaderData,         EfiReservedMemoryType,
    EfiACPIReclaimMemory,  EfiConventionalMemory, EfiUnacceptedMemoryType, EfiConventionalMemory,
};

uint64_t pick_start(fuzz_script& in, uint64_t previous_end)
{
    switch (in.u8() % 8) {
    case 0:
    case 1:
        return previous_end; // the next one up
    case 2:
        return previous_end + ((uint64_t)in.u8() + 1) * PAGE; // a gap
    case 3:
        return (uint64_t)in.u16() << 21; // on a 2 MiB boundary
    case 4:
        return in.u64(); // anywhere, aligned or not
    case 5:
        return 0 - ((uint64_t)in.u16() + 1) * PAGE; // near the top: ends that wrap
    case 6:
        return previous_end - (uint64_t)in.u8() * PAGE; // overlapping
    default:
        return (uint64_t)in.u32() << 12;
    }
}

uint64_t pick_pages(fuzz_script& in)
{
    switch (in.u8() % 6) {
    case 0:
    case 1:
        return (uint64_t)in.u8() + 1;
    case 2:
        return in.u16();
    case 3:
        return ((uint64_t)in.u8() + 1) * 512; // whole 2 MiB units
    case 4:
        return in.u64();
    default:
        return 0;
    }
}

uint64_t pick_attribute(fuzz_script& in)
{
    uint8_t a = in.u8();
    if (a == 0xff)
        return in.u64();
    uint64_t attribute = (a & 4) ? EFI_MEMORY_WB : 0;
    if (a & 1)
        attribute |= EFI_MEMORY_SP;
    if (a & 2)
        attribute |= EFI_MEMORY_MORE_RELIABLE;
    return attribute;
}

// Descriptors from the input, at most `max` of them. A record byte from 0xf0
// up is a run of one-page descriptors, free and reserved by turns, which no
// merging joins: it fills the page's 128 rows and the extension.
std::vector<desc> read_descriptors(fuzz_script& in, size_t count_limit, size_t max, bool unaccepted_rich)
{
    std::vector<desc> out;
    uint64_t end = 1ull << 20;
    for (size_t records = 0; records < count_limit && out.size() < max && !in.empty(); records++) {
        uint8_t h = in.u8();
        if (h >= 0xf0) {
            unsigned n = ((h & 0xf) + 1) * 16;
            uint32_t free_type = unaccepted_rich && (h & 1) ? EfiUnacceptedMemoryType
                                                              : EfiConventionalMemory;
            for (unsigned k = 0; k < n && out.size() < max; k++, end += PAGE)
                out.push_back({k % 2 ? (uint32_t)EfiReservedMemoryType : free_type, end, 1, 0});
            continue;
        }
        desc d;
        d.type = h < 0xe0 ? MAP_TYPES[h % 32] : in.u32();
        if (unaccepted_rich && h < 0xe0 && (h & 0x20) && usable_type(d.type))
            d.type = EfiUnacceptedMemoryType;
        d.attribute = pick_attribute(in);
        d.start = pick_start(in, end);
        d.pages = pick_pages(in);
        end = d.start + d.pages * PAGE;
        out.push_back(d);
    }
    return out;
}

// The descriptors as the firmware writes them, `stride` bytes apart (a
// stride shorter than a descriptor cuts each short).
bytes encode(const std::vector<desc>& ds, uint64_t stride)
{
    bytes out;
    for (const desc& d : ds) {
        EFI_MEMORY_DESCRIPTOR e = {d.type, 0, d.start, 0, d.pages, d.attribute};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
        uint64_t k = std::min<uint64_t>(stride, sizeof e);
        out.insert(out.end(), p, p + k);
        out.insert(out.end(), stride - k, 0x5a);
    }
    return out;
}

uint64_t pick_stride(uint8_t s)
{
    static const uint64_t usual[] = {48, 40, 56, 64};
    if (s < 0x80)
        return usual[s % 4];
    if (s < 0xe0)
        return (uint64_t)(s - 0x80) * 3; // odd ones, and ones shorter than a descriptor
    return (uint64_t)(s & 0x1f) << 32 | 48; // only the low half fits the 32-bit field
}

// The descriptors of a snapshot record as the firmware left them there: as
// many as the size it claims gives, never more than the allocation holds.
std::vector<EFI_MEMORY_DESCRIPTOR> read_record(fakefw::firmware& fw, uint64_t record)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    const fakefw::allocation* a = allocation_at(fw, record);
    if (!a || a->size < sizeof(boot_memory_map))
        return out;
    const boot_memory_map* m = fw.at<boot_memory_map>(record);
    uint64_t room = a->size - sizeof(boot_memory_map);
    uint64_t size = std::min(m->map_size, room);
    uint64_t stride = m->desc_size;
    if (stride < sizeof(EFI_MEMORY_DESCRIPTOR))
        return out;
    for (uint64_t off = 0; size - off >= stride; off += stride) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, m->map + off, sizeof d);
        out.push_back(d);
    }
    return out;
}

// ---- the slot -----------------------------------------------------------------------

struct slot_request {
    uint64_t size, align, min, max;
    uint32_t seed;
    efi_memory_type type;
};

struct slot_call {
    uint64_t address, pages;
    uint32_t type;
};

slot_request read_slot_request(fuzz_script& in, bool native)
{
    slot_request r;
    switch (in.u8() % 4) {
    case 0:
        r.size = (uint64_t)in.u16() * PAGE + in.u8();
        break;
    case 1:
        r.size = in.u32();
        break;
    case 2:
        r.size = in.u64();
        break;
    default:
        r.size = ((uint64_t)in.u8() + 1) << 21;
    }
    if (r.size == 0)
        r.size = 1;
    uint8_t a = in.u8();
    // 0 and alignments below a page stand for a page.
    r.align = a < 0xc0 ? 1ull << (12 + a % 20) : a < 0xf0 ? 0 : 1ull << (a % 64);
    r.seed = in.u32();
    r.type = in.u8() & 1 ? EfiLoaderCode : EfiLoaderData;
    switch (in.u8() % 4) {
    case 0: r.min = 0; break;
    case 1: r.min = (uint64_t)in.u32() << 12; break;
    case 2: r.min = in.u64(); break;
    default: r.min = 16ull << 20;
    }
    switch (in.u8() % 4) {
    case 0: r.max = ~0ull; break;
    case 1: r.max = 0xffffffff; break;
    case 2: r.max = in.u64(); break;
    default: r.max = (uint64_t)in.u32() << 12;
    }
    // As the stub's caller asks: 32-bit firmware places nothing above 4 GiB.
    if (!native)
        r.max = std::min<uint64_t>(r.max, 0xffffffff);
    return r;
}

// Slots of `size` bytes (whole pages) a descriptor offers: counted plainly
// from the exact bounds. Memory past the end of the address space is none,
// and no slot starts at address 0.
u128 slots_of(const EFI_MEMORY_DESCRIPTOR& d, const slot_request& r, u128 size, u128 align,
              bool soft_reserve, u128* first)
{
    if (d.Type != EfiConventionalMemory || (soft_reserve && (d.Attribute & EFI_MEMORY_SP)))
        return 0;
    u128 start = d.PhysicalStart, end = start + length_of(d);
    if (end > SPACE || end == start)
        return 0;
    u128 lo = std::max(start, (u128)r.min);
    u128 top = std::min(end, (u128)r.max + 1); // slots end by here
    if (top <= size)
        return 0;
    u128 last = (top - size) / align * align;
    u128 low = (lo + align - 1) / align * align;
    if (low > last)
        return 0;
    *first = low;
    return (last - low) / align + 1;
}

void check_slot(const slot_request& r, const std::vector<EFI_MEMORY_DESCRIPTOR>& map,
                const std::vector<slot_call>& calls, efi_status_t status, uint64_t addr,
                uint64_t unset, efi_status_t refusal)
{
    bool soft_reserve = !stub_nosoftreserve;
    u128 align = std::max<u128>(r.align, PAGE);
    u128 size = ((u128)r.size + PAGE - 1) / PAGE * PAGE;
    u128 total = 0, mirrored = 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : map) {
        u128 first;
        u128 n = slots_of(d, r, size, align, soft_reserve, &first);
        total += n;
        if (d.Attribute & EFI_MEMORY_MORE_RELIABLE)
            mirrored += n;
    }
    bool mirrored_only = mirrored != 0;
    if (mirrored_only)
        total = mirrored;
    if (total == 0) {
        if (!calls.empty() || status != EFI_OUT_OF_RESOURCES || addr != unset)
            broken("a slot was taken where the map offers none");
        return;
    }
    if (calls.size() != 1)
        broken("the map offers " + hex(total) + " slots but " + std::to_string(calls.size()) +
             " were asked for");
    const slot_call& c = calls[0];
    u128 a = c.address;
    if ((u128)c.pages * PAGE != size || c.type != (uint32_t)r.type)
        broken("slot of the wrong size or type");
    if (a % align || a < r.min || a + size - 1 > r.max)
        broken("slot " + hex(a) + " unaligned or outside its bounds");
    bool inside = false;
    for (const EFI_MEMORY_DESCRIPTOR& d : map) {
        u128 first;
        if (slots_of(d, r, size, align, soft_reserve, &first) == 0 ||
            (mirrored_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)))
            continue;
        inside = inside || (a >= d.PhysicalStart && a + size <= d.PhysicalStart + length_of(d));
    }
    if (!inside)
        broken("slot " + hex(a) + " (" + hex(size) + " bytes) lies in no suitable descriptor");
    // The pick: with more slots than 64 bits count (overlapping
    // descriptors, each counted whole), only the invariants above hold.
    if (total < SPACE) {
        u128 target = (total * r.seed) >> 32;
        u128 want = 0;
        for (const EFI_MEMORY_DESCRIPTOR& d : map) {
            if (mirrored_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE))
                continue;
            u128 first = 0;
            u128 n = slots_of(d, r, size, align, soft_reserve, &first);
            if (target < n) {
                want = first + target * align;
                break;
            }
            target -= n;
        }
        if (a != want)
            broken("slot " + hex(a) + " where the count picks " + hex(want));
    }
    if (status != refusal || addr != (refusal == EFI_SUCCESS ? c.address : unset))
        broken("the slot's status or address is not the firmware's answer");
}

// ---- E820 and unaccepted memory ------------------------------------------------------

struct final_map {
    range_set usable, unaccepted, other_usable;
};

// Unaccepted memory whose end does not fit in 64 bits (2^64 itself
// included): refused before ExitBootServices, a fatal stop after it.
bool past_the_top(const EFI_MEMORY_DESCRIPTOR& d)
{
    return d.Type == EfiUnacceptedMemoryType && d.PhysicalStart + length_of(d) >= SPACE;
}

// The stub's refusal of such a descriptor.
std::string past_the_top_message(const EFI_MEMORY_DESCRIPTOR& d)
{
    char buf[160];
    snprintf(buf, sizeof buf, UNACCEPTED_PAST_TOP_FMT, (unsigned long)d.PhysicalStart,
             (unsigned long)d.NumberOfPages);
    return buf;
}

// A type the conversion writes: a row of any other type was not written.
bool written_type(uint32_t type)
{
    static const uint32_t written[] = {E820_TYPE_RAM,          E820_TYPE_RESERVED, E820_TYPE_ACPI,
                                       E820_TYPE_NVS,          E820_TYPE_UNUSABLE, E820_TYPE_PMEM,
                                       E820_TYPE_SOFT_RESERVED};
    return std::find(std::begin(written), std::end(written), type) != std::end(written);
}

// The descriptor at which the conversion runs out of rows (one needing a
// new row when the page's 128 and the extension's are all written), or the
// map's size. That descriptor is still looked at (marked, or stopped on);
// none after it is.
size_t conversion_reach(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, const e820_extension& ext)
{
    bool soft_reserve = !stub_nosoftreserve;
    uint64_t limit = E820_MAX_ENTRIES_PAGE
        + (ext.node && ext.size > sizeof(setup_data)
               ? (ext.size - sizeof(setup_data)) / sizeof(boot_e820_entry)
               : 0);
    uint64_t count = 0, end = 0;  // rows written; where the last one ends (64-bit, as written)
    uint32_t type = 0;            // the last row's type, 0 before any
    for (size_t i = 0; i < map.size(); i++) {
        uint32_t t = e820_type_of(map[i], soft_reserve);
        uint64_t size = map[i].NumberOfPages * PAGE;
        if (!t)
            continue;
        if (type == t && end == map[i].PhysicalStart) {
            end += size;
            continue;
        }
        if (count == limit)
            return i;
        count++;
        type = t;
        end = map[i].PhysicalStart + size;
    }
    return map.size();
}

// The first `count` descriptors of a final map the conversion gets to (one
// past the top stops it).
final_map model_final_map(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, size_t count = SIZE_MAX)
{
    bool soft_reserve = !stub_nosoftreserve;
    final_map m;
    for (size_t i = 0; i < map.size() && i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR& d = map[i];
        if (!usable(d, soft_reserve))
            continue;
        if (past_the_top(d))
            broken("unaccepted memory past the top of memory converted");
        m.usable.add_wrapping(d.PhysicalStart, length_of(d));
        if (d.Type != EfiUnacceptedMemoryType)
            m.other_usable.add_wrapping(d.PhysicalStart, length_of(d));
        else
            m.unaccepted.add(d.PhysicalStart, d.PhysicalStart + length_of(d));
    }
    return m;
}

// The E820 rows of the page and of the extension node, checked while the
// setup_data chain is walked: only the loader's node and the extension may
// be on it, the extension only when the page's rows are all used, and it must
// lie within its allocation.
std::vector<boot_e820_entry> e820_rows(fakefw::firmware& fw, boot_params* bp,
                                       const e820_extension& ext, uint64_t loader_node)
{
    if (bp->e820_entries > E820_MAX_ENTRIES_PAGE)
        broken("more E820 rows than the page holds");
    std::vector<boot_e820_entry> rows(bp->e820_table, bp->e820_table + bp->e820_entries);
    for (uint64_t node : chain_nodes(fw, bp, 2)) {
        if (node == loader_node)
            continue;
        if (!ext.node || node != (uint64_t)(uintptr_t)ext.node)
            broken("an unknown node on the setup_data chain: " + hex(node));
        const setup_data* n = fw.at<setup_data>(node);
        if (n->type != SETUP_DATA_E820_EXTENSION || n->len % sizeof(boot_e820_entry) ||
            sizeof(setup_data) + (uint64_t)n->len > ext.size)
            broken("the E820 extension node does not lie within its allocation");
        if (bp->e820_entries != E820_MAX_ENTRIES_PAGE)
            broken("the extension is linked with page rows unused");
        const boot_e820_entry* more = reinterpret_cast<const boot_e820_entry*>(n->data);
        rows.insert(rows.end(), more, more + n->len / sizeof(boot_e820_entry));
    }
    return rows;
}

bool bit(const uint8_t* map, uint64_t i)
{
    return map[i / 8] >> (i % 8) & 1;
}

// Where the run of bits from i on ends whose bits in `now` and in `before`
// both stay as at i. Whole bytes, and blocks of bytes, alike are stepped
// over at once: a table may hold millions of bits.
uint64_t run_end(const uint8_t* now, const uint8_t* before, uint64_t i, uint64_t bits)
{
    constexpr uint64_t BLOCK = 4096;
    static const bytes filled[2] = {bytes(BLOCK, 0), bytes(BLOCK, 0xff)};
    bool n = bit(now, i), b = bit(before, i);
    uint64_t j = i;
    while (j < bits) {
        uint64_t left = (bits - j) / 8;
        if (j % 8 == 0 && left >= BLOCK && same(now + j / 8, filled[n].data(), BLOCK) &&
            same(before + j / 8, filled[b].data(), BLOCK)) {
            j += 8 * BLOCK;
        } else if (j % 8 == 0 && left >= 1 && now[j / 8] == filled[n][0] &&
                   before[j / 8] == filled[b][0]) {
            j += 8;
        } else if (bit(now, j) == n && bit(before, j) == b) {
            j++;
        } else {
            break;
        }
    }
    return j;
}

struct firmware_unaccepted {
    uint64_t addr = 0;
    bytes bitmap; // as installed
};

void check_unaccepted(fakefw::firmware& fw, final_map& m, range_set& ram,
                      const firmware_unaccepted& given)
{
    range_set done;
    for (auto [start, end] : accepted) {
        if (start >= end)
            continue; // nothing to accept
        if (!m.unaccepted.covers(start, end))
            broken("accepted [" + hex(start) + ", " + hex(end) + "), which the map does not call unaccepted");
        done.add(start, end);
    }
    const efi_unaccepted_memory* t = unaccepted_table;
    if (t) {
        uint64_t addr = (uint64_t)(uintptr_t)t;
        const fakefw::allocation* a = allocation_at(fw, addr);
        if (!a || a->size < sizeof(efi_unaccepted_memory) ||
            (addr != given.addr && a->size - sizeof(efi_unaccepted_memory) < t->size))
            broken("the unaccepted-memory table does not lie within its allocation");
        uint64_t room = a->size - sizeof(efi_unaccepted_memory);
        const uint8_t* now = reinterpret_cast<const uint8_t*>(t->bitmap);
        bytes before = addr == given.addr ? given.bitmap : bytes(room, 0);
        // A table built here starts empty; its bits past the bitmap's size
        // (up to the whole word the pool holds) stay clear.
        for (uint64_t i = t->size; i < room && addr != given.addr; i++)
            if (now[i])
                broken("a bit set beyond the bitmap's size");
        // Runs of set bits, split where the bits before change, as memory.
        u128 unit = t->unit_size, base = t->phys_base;
        uint64_t bits = t->size * 8;
        for (uint64_t i = 0, j; i < bits; i = j) {
            j = run_end(now, before.data(), i, bits);
            if (!bit(now, i))
                continue;
            u128 lo = std::min(base + i * unit, SPACE), hi = std::min(base + j * unit, SPACE);
            done.add(lo, hi);
            if (!bit(before.data(), i) && !m.unaccepted.covers(lo, hi))
                broken("marked units [" + hex(lo) + ", " + hex(hi) + ") are not unaccepted memory");
        }
    }
    range_set handed_on = ram.intersect(m.unaccepted);
    range_set need = handed_on.minus(m.other_usable);
    for (const auto& r : need.ranges())
        if (!done.covers(r.first, r.second))
            broken("unaccepted memory [" + hex(r.first) + ", " + hex(r.second) +
                 ") handed on as RAM, neither accepted nor marked");
}

struct call_plan {
    uint8_t status = 0, grow = 0, lie = 0, key = 0;
};

// One GetMemoryMap answer as the firmware gave it: the size and stride it
// stored when the buffer was too small, the size it wrote back over a filled
// buffer (all none when it answered a status instead, which writes nothing),
// and whether that size claims more bytes than the buffer held. Each is as
// wide as the firmware's UINTN, as the stub reads it.
struct map_answer_seen {
    uint64_t size, stride, filled_size;
    bool beyond;
};

// A message of the stub's console as the firmware receives it.
std::string stub_line(const std::string& message)
{
    std::string out = "EFI stub: ";
    for (char c : message)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// What exit_boot owes for the firmware's answers.
struct exit_expectation {
    efi_status_t status = EFI_SUCCESS;
    std::string console;
    uint64_t extension_size = 0;  // 0: no extension node
    enum { NO_TABLE, GIVEN_TABLE, BUILT_TABLE } table = NO_TABLE;
    uint64_t built_base = 0, built_size = 0, built_pool = 0;
    bool filled = false;   // efi_info describes the final map record
    bool current = false;  // ... as the record now stands
};

// exit_boot walked along the calls it made (its own, the memory-map
// routines' and the unaccepted-memory table's): each call must be the one
// the model has next, and the first that fails ends the walk with the status
// the model gives; after a failure only the release of what the stub holds
// may follow.
class exit_walk {
public:
    exit_walk(fakefw::firmware& fw, size_t first_call, const std::vector<map_answer_seen>& answers,
              size_t first_answer)
        : fw_(fw), calls_(fw.calls()), at_(first_call), answers_(answers), answer_(first_answer)
    {}

    exit_expectation run(const std::vector<uint8_t>* scratch, const firmware_unaccepted& given)
    {
        exit_expectation e;
        e.status = fetch(false);
        if (e.status)
            return e;
        if (!scratch)
            broken("exit_boot's map snapshot was never freed");
        // The snapshot holds what the firmware's last answer wrote back: its
        // size in whole strides, and nothing with a stride too short for a
        // descriptor (the stub reads none from such a map).
        const uint64_t stride = filled_->stride;
        const uint64_t n = stride < sizeof(EFI_MEMORY_DESCRIPTOR) ? 0 : filled_->filled_size / stride;
        if (n > E820_EXTENSION_THRESHOLD) {
            const uint64_t size =
                (n - E820_EXTENSION_THRESHOLD) * sizeof(boot_e820_entry) + sizeof(setup_data);
            e.status = pool(size);
            if (e.status) {
                take("FreePool");
                return e;
            }
            e.extension_size = size;
        }
        efi_status_t built = build_table(*scratch, n, stride, given, e);
        take("FreePool");
        if (built) {
            e.status = built;
            return e;
        }

        e.status = fetch(true);
        if (e.status)
            return e;
        e.filled = e.current = true;
        e.status = take("ExitBootServices").status;
        if (e.status != EFI_INVALID_PARAMETER)
            return e;
        e.status = fill();
        if (e.status) {
            e.current = false;
            return e;
        }
        e.status = take("ExitBootServices").status;
        return e;
    }

    // Every call was walked.
    void finish()
    {
        while (at_ < calls_.size() && calls_[at_].service == "OutputString")
            at_++;
        if (at_ != calls_.size())
            broken("exit_boot called " + calls_[at_].service + " after the model has it done");
    }

private:
    // The next call, which must be `service`. The console's output is
    // judged apart, as text.
    const fakefw::call_record& take(const char* service)
    {
        while (at_ < calls_.size() && calls_[at_].service == "OutputString")
            at_++;
        if (at_ == calls_.size())
            broken(std::string("exit_boot ended where the model has it call ") + service);
        const fakefw::call_record& c = calls_[at_++];
        if (c.service != service)
            broken("exit_boot called " + c.service + " where the model has it call " + service);
        return c;
    }

    const map_answer_seen& answer()
    {
        if (answer_ >= answers_.size())
            broken("a GetMemoryMap call the firmware never answered");
        return answers_[answer_++];
    }

    // AllocatePool of `size` bytes: a size the 32-bit UINTN cannot hold is
    // refused by the stub itself, without a call.
    efi_status_t pool(uint64_t size)
    {
        if (!fw_.native() && size > UINT32_MAX)
            return EFI_OUT_OF_RESOURCES;
        return take("AllocatePool").status;
    }

    // GetMemoryMap into the record; a success claiming more than the buffer
    // holds is refused.
    efi_status_t fill()
    {
        const fakefw::call_record& c = take("GetMemoryMap");
        filled_ = &answer();
        return c.status == EFI_SUCCESS && filled_->beyond ? EFI_BUFFER_TOO_SMALL : c.status;
    }

    // fetch_memory_map.
    efi_status_t fetch(bool install)
    {
        const fakefw::call_record& probe = take("GetMemoryMap");
        const map_answer_seen& a = answer();
        if (probe.status != EFI_BUFFER_TOO_SMALL)
            return EFI_LOAD_ERROR;
        efi_status_t s = pool(sizeof(boot_memory_map) + a.size + 8 * a.stride);
        if (s)
            return s;
        if (install) {
            s = take("InstallConfigurationTable").status;
            if (s) {
                take("FreePool");
                return s;
            }
        }
        s = fill();
        if (s) {
            if (install)
                take("InstallConfigurationTable");
            take("FreePool");
        }
        return s;
    }

    // build_unaccepted_table on the snapshot; a descriptor past
    // the top is refused on both paths.
    efi_status_t build_table(const std::vector<uint8_t>& scratch, uint64_t n, uint64_t stride,
                             const firmware_unaccepted& given, exit_expectation& e)
    {
        if (given.addr) {
            const efi_unaccepted_memory* t = fw_.at<efi_unaccepted_memory>(given.addr);
            uint32_t unit = t->unit_size;
            // A table whose bitmap names memory above the physical top is
            // refused like an unknown version.
            u128 end = t->phys_base + (u128)t->size * 8 * unit;
            if (t->version != UNACCEPTED_TABLE_VERSION || unit == 0 || (unit & (unit - 1))
                || end > PHYSICAL_TOP) {
                e.console = stub_line(UNACCEPTED_EFI_BAD_VERSION_MSG);
                return EFI_UNSUPPORTED;
            }
        }
        u128 lowest = SPACE, highest = 0;
        for (uint64_t i = 0; i < n; i++) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, scratch.data() + sizeof(boot_memory_map) + i * stride, sizeof d);
            if (d.Type != EfiUnacceptedMemoryType)
                continue;
            if (past_the_top(d)) {
                e.console = stub_line("ERROR: " + past_the_top_message(d));
                return EFI_INVALID_PARAMETER;
            }
            lowest = std::min<u128>(lowest, d.PhysicalStart);
            highest = std::max<u128>(highest, d.PhysicalStart + length_of(d));
        }
        if (given.addr) {
            e.table = exit_expectation::GIVEN_TABLE;
            return EFI_SUCCESS;
        }
        if (lowest == SPACE)
            return EFI_SUCCESS;
        constexpr u128 UNIT = UNACCEPTED_UNIT_SIZE;
        u128 base = lowest / UNIT * UNIT, top = (highest + UNIT - 1) / UNIT * UNIT;
        uint64_t bytes = (uint64_t)(((top - base) / UNIT + 7) / 8);
        uint64_t pool_size = sizeof(efi_unaccepted_memory) + (bytes + 7) / 8 * 8;
        efi_status_t s = pool(pool_size);
        if (s) {
            e.console = stub_line(UNACCEPTED_EFI_ALLOC_MSG);
            return s;
        }
        s = take("InstallConfigurationTable").status;
        if (s) {
            take("FreePool");
            e.console = stub_line(UNACCEPTED_EFI_INSTALL_MSG);
            return s;
        }
        e.table = exit_expectation::BUILT_TABLE;
        e.built_base = (uint64_t)base;
        e.built_size = bytes;
        e.built_pool = pool_size;
        return EFI_SUCCESS;
    }

    fakefw::firmware& fw_;
    const std::vector<fakefw::call_record>& calls_;
    size_t at_;
    const std::vector<map_answer_seen>& answers_;
    size_t answer_;
    const map_answer_seen* filled_ = nullptr;  // the answer of the last fill
};

// What exit_boot left, success or failure, before any conversion: the
// extension node, the unaccepted-memory table (unmarked yet), efi_info and
// the final map record.
void check_exit(fakefw::firmware& fw, const exit_expectation& e, const e820_extension& ext,
                const boot_params* bp, const firmware_unaccepted& given)
{
    if (e.extension_size) {
        const fakefw::allocation* a = ext.node ? allocation_at(fw, (uint64_t)(uintptr_t)ext.node) : nullptr;
        if (!a || !a->by_stub || !a->pool || a->type != EfiLoaderData || a->size != e.extension_size
            || ext.size != e.extension_size)
            broken("the E820 extension is not the node of " + std::to_string(e.extension_size)
                   + " bytes the snapshot sizes");
    } else if (ext.node || ext.size) {
        broken("an E820 extension the snapshot does not call for");
    }

    uint64_t installed = fw.table(UNACCEPTED_TABLE_EFI_GUID);
    uint64_t table = (uint64_t)(uintptr_t)unaccepted_table;
    switch (e.table) {
    case exit_expectation::NO_TABLE:
        if (table || installed != given.addr)
            broken("an unaccepted-memory table where the model leaves none");
        break;
    case exit_expectation::GIVEN_TABLE:
        if (table != given.addr || installed != given.addr)
            broken("the firmware's unaccepted-memory table is not the one in use");
        break;
    case exit_expectation::BUILT_TABLE: {
        const fakefw::allocation* a = allocation_at(fw, table);
        if (!table || installed != table || !a || !a->by_stub || a->type != EfiACPIReclaimMemory
            || a->size != e.built_pool)
            broken("the unaccepted-memory table built is not the installed pool of "
                   + std::to_string(e.built_pool) + " bytes");
        const efi_unaccepted_memory* t = unaccepted_table;
        if (t->version != UNACCEPTED_TABLE_VERSION || t->unit_size != UNACCEPTED_UNIT_SIZE
            || t->phys_base != e.built_base || t->size != e.built_size)
            broken("the unaccepted-memory table built does not span the snapshot's unaccepted memory");
        const uint8_t* bits = reinterpret_cast<const uint8_t*>(t->bitmap);
        for (uint64_t i = 0; i < e.built_pool - sizeof(efi_unaccepted_memory); i++)
            if (bits[i])
                broken("the unaccepted-memory table built is marked before the conversion");
        break;
    }
    }

    uint64_t record = fw.table(BOOT_MEMORY_MAP_TABLE_GUID);
    const efi_info& efi = bp->efi_info;
    if (!e.filled) {
        static const efi_info untouched = {};
        if (record || memcmp(&efi, &untouched, sizeof efi))
            broken("efi_info or a final map record left where the exit never fetched a final map");
        return;
    }
    if (!record)
        broken("no final map installed");
    const boot_memory_map* m = fw.at<boot_memory_map>(record);
    uint64_t descriptors = record + offsetof(boot_memory_map, map);
    uint64_t systab = (uint64_t)(uintptr_t)firmware_systab;
    if (efi.efi_loader_signature != (fw.native() ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE)
        || efi.efi_systab != (uint32_t)systab || efi.efi_systab_hi != (uint32_t)(systab >> 32)
        || efi.efi_memmap != (uint32_t)descriptors || efi.efi_memmap_hi != (uint32_t)(descriptors >> 32))
        broken("efi_info does not describe the final map record");
    if (e.current
        && (efi.efi_memdesc_size != (uint32_t)m->desc_size || efi.efi_memdesc_version != m->desc_ver
            || efi.efi_memmap_size != (uint32_t)m->map_size))
        broken("efi_info does not describe the final map as fetched last");
}

// The E820 rows the conversion wrote before it stopped: the page's rows of
// a type it gives (e820_entries is not stored yet), then the extension's.
std::vector<boot_e820_entry> rows_before_a_stop(const boot_params* bp, const e820_extension& ext)
{
    std::vector<boot_e820_entry> rows;
    for (const boot_e820_entry& r : bp->e820_table) {
        if (!written_type(r.type))
            return rows;
        rows.push_back(r);
    }
    if (!ext.node || ext.size <= sizeof(setup_data))
        return rows;
    const boot_e820_entry* more = reinterpret_cast<const boot_e820_entry*>(ext.node->data);
    uint64_t room = (ext.size - sizeof(setup_data)) / sizeof(boot_e820_entry);
    for (uint64_t i = 0; i < room && written_type(more[i].type); i++)
        rows.push_back(more[i]);
    return rows;
}

void map_scenario(fuzz_script& in, bool native, bool unaccepted_rich)
{
    auto fwp = start_firmware(native);
    fakefw::firmware& fw = *fwp;

    uint8_t flags = in.u8();
    stub_nosoftreserve = flags & 1;
    uint64_t stride = pick_stride(in.u8());
    uint64_t layout_stride = stride <= 512 ? stride : 48;
    std::vector<desc> base = read_descriptors(in, in.u8() % 65, 600, unaccepted_rich);
    slot_request request = read_slot_request(in, native);
    uint8_t allocate_answer = in.u8();
    std::vector<call_plan> plans(8);
    for (call_plan& p : plans)
        p = {in.u8(), in.u8(), in.u8(), in.u8()};
    // The pool exit_boot asks for that the firmware refuses, counted in the
    // order asked (the snapshot, the extension node, the unaccepted-memory
    // table, the final map, as far as each is asked for); 0: none. Drawn
    // among those four and none, so most inputs with the flag refuse one.
    const size_t refused_pool = (flags & 0x80) ? in.u8() % 5 : 0;

    std::vector<desc> extra = read_descriptors(in, in.u8() % 9, 8, unaccepted_rich);
    firmware_unaccepted given;
    if (flags & 2) {
        efi_unaccepted_memory head = {};
        uint8_t v = in.u8();
        head.version = v < 0xf0 ? UNACCEPTED_TABLE_VERSION : v;
        uint8_t unit = in.u8();
        head.unit_size = unit < 0x80 ? UNACCEPTED_UNIT_SIZE : unit < 0xf0 ? 1u << (unit % 32) : unit;
        head.phys_base = pick_start(in, 0);
        head.size = in.u8();
        bytes table(reinterpret_cast<uint8_t*>(&head), reinterpret_cast<uint8_t*>(&head) + sizeof head);
        for (uint64_t i = 0; i < head.size; i++)
            given.bitmap.push_back(in.u8() & in.u8()); // mostly clear
        table.insert(table.end(), given.bitmap.begin(), given.bitmap.end());
        given.addr = firmware_bytes(fw, table);
        fw.install_table(UNACCEPTED_TABLE_EFI_GUID, given.addr);
    }

    // GetMemoryMap: call i answers by plan i (later calls by the last plan):
    // the base map with a few more descriptors, a status instead, a size
    // claimed beyond what was written, or a stale key.
    size_t map_calls = 0;
    bool last_fill_ok = false;
    std::vector<map_answer_seen> answers_seen;
    fw.report_memory_map([&](uint64_t have) {
        const call_plan& p = plans[std::min(map_calls++, plans.size() - 1)];
        std::vector<desc> ds = base;
        ds.insert(ds.end(), extra.begin(), extra.begin() + std::min<size_t>(p.grow % 9, extra.size()));
        fakefw::map_answer a;
        a.desc_size = stride;
        a.descriptors = encode(ds, layout_stride);
        static const efi_status_t instead[] = {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_SUCCESS,
                                               EFI_BUFFER_TOO_SMALL};
        if (p.status >= 0xf0)
            a.status = instead[p.status % 4];
        if (p.lie == 0xff)
            a.reported_size = 1ull << 40;
        else if (p.lie >= 0xc0)
            a.reported_size = (uint64_t)std::max<int64_t>(
                0, (int64_t)a.descriptors.size() + ((int64_t)(p.lie & 0x3f) - 16) * 8);
        if (p.key >= 0xe0)
            a.key = fw.map_key() + 1 + (p.key & 0x1f);
        // Whether the stub reads this answer as a map: a success whose size
        // (as the layout stores it) fits the buffer.
        uint64_t claimed = a.reported_size.value_or(a.descriptors.size());
        if (!fw.native())
            claimed = (uint32_t)claimed;
        last_fill_ok = a.status ? *a.status == EFI_SUCCESS
                                : have >= a.descriptors.size() && claimed <= have;
        if (a.status) {
            answers_seen.push_back({0, 0, 0, false});
        } else {
            auto uintn = [&](uint64_t v) { return fw.native() ? v : (uint32_t)v; };
            answers_seen.push_back({uintn(a.descriptors.size()), uintn(a.desc_size), claimed,
                                    have >= a.descriptors.size() && claimed > have});
        }
        return a;
    });

    // The slot: AllocatePages by address is recorded and answered; the map
    // the stub read is taken from its snapshot as it is freed.
    // (The scripts stay with the fake: what they use lives as long.)
    std::vector<slot_call> calls;
    efi_status_t refusal = allocate_answer < 0xe0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> seen;
    bool watching = true;
    if (!(flags & 8)) {
        fw.script("AllocatePages", [&](fakefw::call& c) -> std::optional<uint64_t> {
            uint32_t type = c.u32();
            uint32_t memory_type = c.u32();
            uint64_t pages = c.uintn();
            uint64_t memory = c.ptr();
            if (!watching || type != AllocateAddress)
                return std::nullopt;
            uint64_t address = 0;
            if (const uint8_t* p = fw.host(memory, 8))
                memcpy(&address, p, 8);
            calls.push_back({address, pages, memory_type});
            return refusal;
        });
        fw.script("FreePool", [&](fakefw::call& c) -> std::optional<uint64_t> {
            uint64_t block = c.ptr();
            if (watching && last_fill_ok)
                seen = read_record(fw, block);
            return std::nullopt;
        });
        const uint64_t unset = 0x5a5a5000;
        uint64_t addr = unset;
        efi_status_t status = EFI_SUCCESS;
        fw.run([&] {
            status = alloc_random_slot(request.size, request.align, &addr, request.seed, request.type,
                                       request.min, request.max);
        });
        watching = false;
        if (seen)
            check_slot(request, *seen, calls, status, addr, unset, refusal);
        else if (!calls.empty())
            broken("a slot was taken from a map that was not read");
    }

    // Leaving boot services and the E820 conversion.
    boot_params* bp = fw.at<boot_params>(fw.alloc_firmware(sizeof(boot_params)));
    uint64_t loader_node = 0;
    if (flags & 4) {
        loader_node = fw.alloc_firmware(sizeof(setup_data) + 8);
        fw.at<setup_data>(loader_node)->type = SETUP_DATA_PCI_ROM;
        fw.at<setup_data>(loader_node)->len = 8;
        bp->hdr.setup_data = loader_node;
    }
    uint64_t image = fw.new_handle();
    e820_extension ext = {};
    efi_status_t status = EFI_LOAD_ERROR;
    const size_t first_call = fw.calls().size(), first_freed = fw.freed().size();
    const size_t first_answer = answers_seen.size(), console_before = fw.console_text().size();
    size_t pools_asked = 0;
    fw.script("AllocatePool", [&](fakefw::call&) -> std::optional<uint64_t> {
        if (++pools_asked == refused_pool)
            return EFI_OUT_OF_RESOURCES;
        return std::nullopt;
    });
    fw.run([&] { status = exit_boot(bp, efi_pointer(image), &ext); });
    if (ext.node)
        fw.hand_over((uint64_t)(uintptr_t)ext.node);

    // What the model gives for the answers, failure or success: the status,
    // the messages, and what is left written.
    std::optional<bytes> scratch;  // the one EfiLoaderData pool block exit_boot frees
    for (size_t i = first_freed; i < fw.freed().size() && !scratch; i++)
        if (fw.freed()[i].type == EfiLoaderData)
            scratch = fw.freed()[i].bytes;
    exit_walk walk(fw, first_call, answers_seen, first_answer);
    const exit_expectation e = walk.run(scratch ? &*scratch : nullptr, given);
    if (status != e.status)
        broken("exit_boot answered " + hex(status) + " where the model gives " + hex(e.status));
    const std::string printed = fw.console_text().substr(console_before);
    if (printed != e.console)
        broken("exit_boot printed \"" + printed + "\" where the model gives \"" + e.console + "\"");
    walk.finish();
    check_exit(fw, e, ext, bp, given);
    if (status != EFI_SUCCESS) {
        if (fw.boot_services_exited())
            broken("exit_boot failed with boot services gone");
    } else {
        if (!fw.boot_services_exited())
            broken("exit_boot succeeded with boot services alive");
        const std::vector<EFI_MEMORY_DESCRIPTOR> final_descs =
            read_record(fw, fw.table(BOOT_MEMORY_MAP_TABLE_GUID));
        // Unaccepted memory past the top in the final map alone (the
        // snapshot's was refused above) stops the boot at the conversion,
        // when the conversion gets to it.
        const size_t reach = conversion_reach(final_descs, ext);
        const size_t stop_at =
            std::find_if(final_descs.begin(), final_descs.end(), past_the_top) - final_descs.begin();
        const bool stops = stop_at < final_descs.size() && stop_at <= reach;
        efi_status_t converted = EFI_LOAD_ERROR;
        const std::optional<std::string> stop =
            fatal_stop_of([&] { converted = convert_memory_map_to_e820(bp, ext.node, ext.size); });
        final_map m = model_final_map(final_descs, stops ? stop_at : reach + 1);
        std::vector<boot_e820_entry> rows;
        if (!stops) {
            if (stop)
                broken("fatal stop: " + *stop);
            if (converted != (reach < final_descs.size() ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS))
                broken("the conversion answered " + hex(converted) + " with rows for " + std::to_string(reach)
                       + " of " + std::to_string(final_descs.size()) + " descriptors");
            rows = e820_rows(fw, bp, ext, loader_node);
        } else {
            std::string want = past_the_top_message(final_descs[stop_at]);
            want.pop_back();  // boot_fatal_fmt drops the line feed
            if (!stop)
                broken("unaccepted memory past the top of memory converted: " + want);
            if (*stop != want)
                broken("the stop for unaccepted memory past the top says \"" + *stop + "\", not \"" + want
                       + "\"");
            early_console_text.clear();  // the stop's own text
            // Rows and marks only of what came before it.
            rows = rows_before_a_stop(bp, ext);
        }
        range_set ram;
        for (const boot_e820_entry& row : rows) {
            // A row the conversion did not write shows as a type it never
            // gives.
            if (!written_type(row.type))
                broken("E820 row of type " + hex(row.type) + ", which the conversion never writes");
            if (row.type != E820_TYPE_RAM)
                continue;
            range_set one;
            one.add_wrapping(row.addr, row.size);
            for (const auto& r : one.ranges())
                if (!m.usable.covers(r.first, r.second))
                    broken("E820 RAM row [" + hex(row.addr) + ", +" + hex(row.size) +
                         ") covers memory the map does not call usable");
            // Acceptance is owed only for what lies within the address space.
            ram.add(row.addr, std::min((u128)row.addr + row.size, SPACE));
        }
        check_unaccepted(fw, m, ram, given);
    }
    std::vector<std::string> violations = fw.check();
    if (!violations.empty())
        broken(violations[0]);
}

// ---- the TPM event log ---------------------------------------------------------------

// TCG algorithm identifiers and their digest sizes.
const std::pair<uint16_t, uint16_t> ALGORITHMS[] = {
    {0x4, 20}, {0xb, 32}, {0xc, 48}, {0xd, 64}, {0x12, 32}};

using tcg::alg_list;

// The first entry of a crypto-agile log, with the digest algorithms it
// lists; flag bits spoil one of its checks each.
bytes header_entry(fuzz_script& in, alg_list& listed)
{
    uint8_t f = in.u8();
    unsigned n = f % 5;
    for (unsigned k = 0; k < n; k++) {
        uint8_t a = in.u8();
        std::pair<uint16_t, uint16_t> alg = ALGORITHMS[a % 5];
        if (a >= 0xf0)
            alg = {in.u16(), (uint16_t)(in.u8() % 80)};
        listed.push_back(alg);
    }
    int flipped = (f & 0x40) ? in.u8() % 16 : -1; // a signature byte
    bytes event = tcg::algorithms_event(listed, (f & 0x80) ? in.u8() : n);
    if (flipped >= 0)
        event[flipped] ^= 1;
    bytes e = tcg::pcr_event((f & 0x20) ? 1 : 0, (f & 0x10) ? 4 : EV_NO_ACTION, 0, event);
    if (f & 0x08)
        e[8 + in.u8() % 20] = 1;
    if (f & 0x04) { // claims less than the rows take
        uint32_t size = (uint32_t)event.size();
        size -= in.u8() % (size + 1);
        memcpy(&e[offsetof(tcg_pcr_event, event_size)], &size, sizeof size);
    }
    return e;
}

// A crypto-agile entry: digests of listed algorithms (or of others), an
// event of some size.
bytes agile_entry(fuzz_script& in, const alg_list& listed)
{
    uint8_t f = in.u8();
    uint32_t pcr = in.u8() % 24;
    uint32_t type = (f & 1) ? 0 : EV_NO_ACTION + 1 + in.u8();
    uint32_t count = (f & 0x80) ? in.u8() % 6 : (uint32_t)listed.size();
    std::vector<tcg::digest> digests;
    for (uint32_t k = 0; k < count; k++) {
        uint8_t g = in.u8();
        std::pair<uint16_t, uint16_t> alg = {in.u16(), (uint16_t)(in.u8() % 64)};
        if (g < 0xe0 && !listed.empty())
            alg = listed[g % listed.size()];
        digests.push_back({alg.first, alg.second, (uint8_t)(0xd0 + k)});
    }
    uint32_t event_size = (f & 0x20) ? 0 : (f & 0x40) ? in.u16() : in.u8() % 64;
    return tcg::agile_event(pcr, type, digests, event_size, 0xe5);
}

bytes tcg12_entry(fuzz_script& in)
{
    uint32_t pcr = in.u8() % 24;
    uint32_t type = in.u8();
    return tcg::pcr_event(pcr, type, 0xd2, bytes(in.u8(), 0xe6));
}

// What a parser of the crypto-agile format needs to find an entry's size:
// the digest sizes from the log's first entry, then the entry's fields. The
// bytes it looks at in each buffer are recorded in that buffer's `reach`, and
// a buffer shorter than that is extended with zeros (the firmware's buffers
// are then made exactly as long as the parse needs).
class agile_parser {
public:
    struct buffer {
        bytes data;
        uint64_t reach = 0;
    };
    explicit agile_parser(buffer& log) : log_(log) {}
    bool too_big = false;

    // Every entry claimed has at least its 12-byte header.
    uint32_t size(buffer& b, uint64_t entry)
    {
        std::optional<uint64_t> event_size_at = event_at(b, entry);
        if (!event_size_at)
            return 0;
        uint64_t at = *event_size_at;
        uint32_t event_size = read_at<uint32_t>(b.data, at);
        if (event_size == 0 && read_at<uint32_t>(b.data, entry + 4) == 0)
            return 0;
        u128 size = at + 4 + (u128)event_size - entry;
        return size > 0xffffffffu ? 0 : (uint32_t)size;
    }

    // Where the entry's event size lies, past its digests; none when the
    // entry cannot be parsed that far.
    std::optional<uint64_t> event_at(buffer& b, uint64_t entry)
    {
        need(b, entry + sizeof(tcg_pcr_event2_head));
        if (too_big || !header_ok())
            return std::nullopt;
        if (read_at<uint32_t>(b.data, entry + 8) != num_algs_)
            return std::nullopt;
        uint64_t at = entry + sizeof(tcg_pcr_event2_head);
        for (uint32_t k = 0; k < num_algs_; k++) {
            need(b, at + 2);
            if (too_big)
                return std::nullopt;
            uint16_t alg = read_at<uint16_t>(b.data, at);
            auto it = std::find_if(rows_.begin(), rows_.end(),
                                   [&](const auto& row) { return row.first == alg; });
            if (it == rows_.end())
                return std::nullopt;
            at += 2 + it->second;
        }
        need(b, at + 4);
        if (too_big)
            return std::nullopt;
        return at;
    }

    // The log's first entry as far as a parse reads it; 0 before any parse.
    uint64_t header_reach() const { return header_reach_; }

    // The most log the fake holds and copies: the input may describe a
    // larger one (a last entry claiming a large event), whose bytes are then
    // not supplied, and whose copy the firmware refuses to allocate.
    static constexpr uint64_t LIMIT = ARENA_SIZE / 8;
    void need(buffer& b, uint64_t end)
    {
        if (end > LIMIT) {
            too_big = true;
            end = LIMIT;
        }
        b.reach = std::max(b.reach, end);
        if (b.data.size() < end)
            b.data.resize(end, 0);
    }

private:
    // The first entry: TCG 1.2 format, PCR 0, EV_NO_ACTION, a zero digest,
    // and a first event whose algorithm rows lie within it.
    bool header_ok()
    {
        if (checked_)
            return ok_;
        checked_ = true;
        need(log_, sizeof(tcg_pcr_event));
        const bytes& d = log_.data;
        uint32_t event_size = read_at<uint32_t>(d, 28);
        static const uint8_t zero[20] = {};
        if (read_at<uint32_t>(d, 0) != 0 || read_at<uint32_t>(d, 4) != EV_NO_ACTION ||
            memcmp(d.data() + 8, zero, 20) || event_size < 28)
            return false;
        need(log_, sizeof(tcg_pcr_event) + 28);
        if (memcmp(log_.data.data() + 32, tcg::LOG_SIGNATURE, sizeof tcg::LOG_SIGNATURE))
            return false;
        num_algs_ = read_at<uint32_t>(log_.data, 32 + 24);
        if (num_algs_ == 0 || 28 + 4 * (uint64_t)num_algs_ > event_size)
            return false;
        need(log_, 32 + 28 + 4 * (uint64_t)num_algs_);
        for (uint32_t k = 0; k < num_algs_; k++)
            rows_.push_back({read_at<uint16_t>(log_.data, 60 + 4 * k),
                             read_at<uint16_t>(log_.data, 62 + 4 * k)});
        header_reach_ = 32 + 28 + 4 * (uint64_t)num_algs_;
        ok_ = true;
        return true;
    }

    buffer& log_;
    uint64_t header_reach_ = 0;
    bool checked_ = false, ok_ = false;
    uint32_t num_algs_ = 0;
    alg_list rows_;
};

// The last entry: none (address 0), one of the entries, or any offset into
// the log or a little past it.
std::optional<uint64_t> pick_last(fuzz_script& in, const std::vector<uint64_t>& starts, uint64_t size)
{
    uint8_t s = in.u8();
    if (s == 0)
        return std::nullopt;
    if (s < 0xe0)
        return starts[s % starts.size()];
    return in.u16() % (size + 64);
}

void tpm_scenario(fuzz_script& in, bool native)
{
    auto fwp = start_firmware(native);
    fakefw::firmware& fw = *fwp;
    uint8_t flags = in.u8();
    bool agile_answers = flags & 1, old_answers = flags & 2, final_events = flags & 4;
    bool refuse_pool = flags & 8, refuse_install = flags & 0x10, no_tcg2 = flags & 0x40;

    // The crypto-agile log, the final-events entries, the TCG 1.2 log.
    alg_list listed;
    agile_parser::buffer agile, events;
    agile.data = header_entry(in, listed);
    std::vector<uint64_t> starts = {0};
    for (unsigned n = in.u8() % 6; n; n--) {
        starts.push_back(agile.data.size());
        bytes e = agile_entry(in, listed);
        agile.data.insert(agile.data.end(), e.begin(), e.end());
    }
    std::optional<uint64_t> agile_last = pick_last(in, starts, agile.data.size());
    uint8_t nr_sel = in.u8();
    unsigned generated = in.u8() % 5;
    for (unsigned n = generated; n; n--) {
        bytes e = agile_entry(in, listed);
        events.data.insert(events.data.end(), e.begin(), e.end());
    }
    uint64_t nr_events = nr_sel < 0xc0 ? generated + nr_sel % 3 : nr_sel < 0xe0 ? in.u32() : in.u64();
    bytes old;
    std::vector<uint64_t> old_starts;
    for (unsigned n = in.u8() % 5 + 1; n; n--) {
        old_starts.push_back(old.size());
        bytes e = tcg12_entry(in);
        old.insert(old.end(), e.begin(), e.end());
    }
    std::optional<uint64_t> old_last = pick_last(in, old_starts, old.size());
    if (flags & 0x20)
        agile.data.clear(); // answered, with the log at address 0
    // The last entry may claim an event of any size, whose bytes the input
    // does not spell out: a log size around the most the fake holds, around
    // the most the stub's table can state, or anywhere.
    std::optional<uint64_t> claimed_log;
    if (flags & 0x80) {
        uint8_t c = in.u8();
        int64_t delta = (int8_t)in.u8();
        switch (c % 4) {
        case 0:
            claimed_log = agile_parser::LIMIT + delta;
            break;
        case 1:
            claimed_log = 0xffffffffull - sizeof(kavro_efi_tpm_eventlog) + delta;
            break;
        case 2:
            claimed_log = in.u32();
            break;
        default:
            claimed_log = 0x1ffffffffull;  // the largest event size
        }
    }

    // The model: the format that answers with a log, the bytes the copy
    // takes, the final events counted. The firmware's buffers then hold at
    // least, and the final-events table exactly, what the parse needs.
    int version = agile_answers && !agile.data.empty() ? 2 : old_answers ? 1 : 0;
    uint64_t log_size = 0;
    uint32_t final_size = 0;
    // The event size a last entry claims for the log to end at claimed_log
    // (clamped to what 32 bits hold).
    auto claim = [&](bytes& log, uint64_t event_size_at) {
        u128 event = *claimed_log > event_size_at + 4 ? *claimed_log - (event_size_at + 4) : 0;
        uint32_t v = (uint32_t)std::min<u128>(event, 0xffffffffu);
        memcpy(log.data() + event_size_at, &v, sizeof v);
    };
    if (version == 2) {
        agile_parser parser(agile);
        if (agile_last) {
            std::optional<uint64_t> at = parser.event_at(agile, *agile_last);
            // (Never into the first entry, whose fields every parse reads.)
            if (claimed_log && at && *at >= parser.header_reach())
                claim(agile.data, *at);
            log_size = *agile_last + parser.size(agile, *agile_last);
        }
        if (final_events)
            for (int32_t n = (int32_t)nr_events; n > 0; n--) {
                uint32_t s = parser.size(events, final_size);
                if (s == 0)
                    break;
                final_size += s;
            }
        // A parse reaching beyond what the fake holds: not a log it can serve.
        if (parser.too_big)
            return;
        if (log_size <= agile_parser::LIMIT)
            agile.data.resize(std::max<uint64_t>(agile.data.size(), log_size), 0);
        events.data.resize(events.reach);
    } else if (version == 1 && old_last) {
        uint64_t last = *old_last;
        old.resize(std::max<uint64_t>(old.size(), last + sizeof(tcg_pcr_event)), 0);
        if (claimed_log)
            claim(old, last + offsetof(tcg_pcr_event, event_size));
        log_size = last + sizeof(tcg_pcr_event) + read_at<uint32_t>(old, last + 28);
        if (log_size <= agile_parser::LIMIT)
            old.resize(std::max<uint64_t>(old.size(), log_size), 0);
    }

    if (!no_tcg2) {
        fakefw::tcg2_behaviour b;
        b.tcg_2.status = agile_answers ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
        b.tcg_2.bytes = agile.data;
        b.tcg_2.last_offset = agile_last;
        b.tcg_1_2.status = old_answers ? EFI_SUCCESS : EFI_DEVICE_ERROR;
        b.tcg_1_2.bytes = old;
        b.tcg_1_2.last_offset = old_last;
        fakefw::add_tcg2(fw, b);
    }
    if (final_events) {
        bytes table = tcg::final_events_table(nr_events, events.data);
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, firmware_bytes(fw, table));
    }
    if (refuse_pool)
        fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    // A copy larger than the fake holds the log for is refused, as firmware
    // short of memory does.
    fw.script("AllocatePool", [](fakefw::call& c) -> std::optional<uint64_t> {
        c.u32();
        if (c.uintn() > sizeof(kavro_efi_tpm_eventlog) + agile_parser::LIMIT)
            return EFI_OUT_OF_RESOURCES;
        return std::nullopt;
    });
    if (refuse_install)
        fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);

    fw.run([] { save_tpm_event_log(); });

    // A log goes to the kernel in a table whose u32 `size` states
    // it and whose pool block is 12 + `size` bytes. A log too large for that
    // is no usable log: no table and no message, and no block is asked for.
    // A copy that cannot be allocated is reported; one that cannot be
    // installed is freed quietly.
    bool usable_log = !no_tcg2 && version != 0;
    bool statable = log_size <= 0xffffffffull - sizeof(kavro_efi_tpm_eventlog);
    bool pool_refused = refuse_pool || log_size > agile_parser::LIMIT;
    bool want = usable_log && statable && !pool_refused && !refuse_install;
    std::string want_console = usable_log && statable && pool_refused
        ? stub_line("ERROR: Unable to allocate memory for event log\n")
        : "";
    size_t want_pools = usable_log && statable ? 1 : 0;
    uint64_t table = fw.table(TPM_EVENT_LOG_TABLE_GUID);
    if (table)
        fw.hand_over(table);
    if (fw.count("AllocatePool") != want_pools)
        broken("a log of " + hex(log_size) + " bytes took " + std::to_string(fw.count("AllocatePool"))
               + " AllocatePool calls; the model gives " + std::to_string(want_pools));
    if (fw.console_text() != want_console)
        broken("a log of " + hex(log_size) + " bytes printed \"" + fw.console_text()
               + "\" where the model gives \"" + want_console + "\"");
    if (!table && want)
        broken("no event-log table where the log is usable");
    if (table && !want)
        broken("an event-log table where none should be");
    if (table) {
        const kavro_efi_tpm_eventlog* t = fw.at<kavro_efi_tpm_eventlog>(table);
        const fakefw::allocation* a = allocation_at(fw, table);
        const bytes& log = version == 2 ? agile.data : old;
        if (!a || a->size != sizeof(kavro_efi_tpm_eventlog) + log_size)
            broken("event-log table of the wrong allocation size");
        if (t->version != version || t->size != log_size || t->final_events_preboot_size != final_size)
            broken("event-log table: version " + std::to_string(t->version) + " size " +
                 std::to_string(t->size) + " final " + std::to_string(t->final_events_preboot_size) +
                 "; the model gives " + std::to_string(version) + " " + std::to_string(log_size) +
                 " " + std::to_string(final_size));
        if (!same(t->log, log.data(), log_size))
            broken("event-log table does not hold the log");
    }
    std::vector<std::string> violations = fw.check();
    if (!violations.empty())
        broken(violations[0]);
}

// ---- devices ---------------------------------------------------------------------------

struct rom_device {
    fakefw::pci_device device;
    uint64_t rom_size;
    uint64_t handle = 0;
};

// The first device may have a ROM of the whole 16 MiB the stub copies; the
// fake's memory holds that and its copy once, with the smaller ROMs of the
// others.
constexpr uint64_t DEVICES_ARENA_SIZE = 2 * PCI_ROM_MAX_SIZE + (8ull << 20);

rom_device read_device(fuzz_script& in, bool first)
{
    rom_device r;
    fakefw::pci_device& d = r.device;
    uint8_t s = in.u8();
    switch (s % 8) {
    case 0: r.rom_size = 0; break;
    case 1: r.rom_size = 1; break;
    case 2: r.rom_size = (uint64_t)in.u8() + 1; break;
    case 3: r.rom_size = in.u16(); break;
    case 4: r.rom_size = PCI_ROM_MAX_SIZE + 1 + in.u8(); break;
    case 5: r.rom_size = in.u64(); break;
    case 6: r.rom_size = (uint64_t)in.u16() * 4; break;
    default: r.rom_size = first ? PCI_ROM_MAX_SIZE - in.u8() : ((uint64_t)in.u8() + 1) << 9;
    }
    if (r.rom_size <= PCI_ROM_MAX_SIZE && !(first && s % 8 == 7))
        r.rom_size %= 256 << 10;
    d.rom_null = s & 0x80;
    // An image of exactly the size claimed; a claim past the limit keeps a
    // one-byte image, which the stub must not read.
    if (r.rom_size <= PCI_ROM_MAX_SIZE) {
        // A pattern that repeats every 4093 bytes, written fast for 16 MiB.
        constexpr size_t PERIOD = 4093;
        d.rom.resize(r.rom_size);
        for (size_t i = 0; i < d.rom.size() && i < PERIOD; i++)
            d.rom[i] = (uint8_t)(i * 7 + s);
        for (size_t done = PERIOD; done < d.rom.size(); done *= 2)
            memcpy(d.rom.data() + done, d.rom.data(), std::min(done, d.rom.size() - done));
    } else {
        d.rom = {0x55};
        d.rom_size = r.rom_size;
    }
    d.vendor_id = in.u16();
    d.device_id = in.u16();
    uint8_t answers = in.u8();
    if (answers & 3) {
        d.read_status = EFI_DEVICE_ERROR;
        d.failing_read_offset = (answers & 3) == 1 ? 0 : (answers & 3) == 2 ? 2 : -1;
    }
    if (answers & 4)
        d.location_status = EFI_UNSUPPORTED;
    d.segment = in.u8();
    d.bus = in.u8();
    d.device = in.u8() % 32;
    d.function = in.u8() % 8;
    return r;
}

// A size a firmware reports instead of the true one, by a selector: the
// true size mostly, else a little more or less, or far more.
uint64_t reported(uint8_t sel, uint64_t truth, uint64_t unit)
{
    if (sel < 0xc0)
        return truth;
    if (sel == 0xff)
        return 0xffffffffu;
    int64_t delta = (int64_t)(sel & 0x1f) - 16;
    if (sel & 0x20)
        return (uint64_t)std::max<int64_t>(0, (int64_t)truth + delta); // odd sizes
    return (uint64_t)std::max<int64_t>(0, (int64_t)truth + delta * (int64_t)unit);
}

void devices_scenario(fuzz_script& in, bool native)
{
    auto fwp = start_firmware(native, DEVICES_ARENA_SIZE);
    fakefw::firmware& fw = *fwp;
    uint8_t flags = in.u8();

    boot_params* bp = fw.at<boot_params>(fw.alloc_firmware(sizeof(boot_params)));
    uint64_t loader_node = 0;
    if (flags & 1) {
        loader_node = fw.alloc_firmware(sizeof(setup_data));
        fw.at<setup_data>(loader_node)->type = SETUP_DATA_E820_EXTENSION;
        bp->hdr.setup_data = loader_node;
    }
    std::vector<rom_device> devices(in.u8() % 5);
    for (rom_device& r : devices) {
        r = read_device(in, &r == &devices[0]);
        r.handle = fakefw::add_pci_device(fw, r.device);
    }

    // LocateHandle for the PCI handles: the sizing answer and the listing
    // answer, each with the size it reports.
    uint8_t locate_sel[2] = {in.u8(), in.u8()};
    size_t locate_calls = 0;
    uint64_t capacity = 0, listed = 0; // the stub's buffer, the bytes the listing claims
    bool listing_ok = false;
    fw.script("LocateHandle", [&](fakefw::call& c) -> std::optional<uint64_t> {
        c.u32();
        uint64_t protocol = c.ptr();
        c.ptr();
        uint64_t size_addr = c.ptr();
        uint64_t buffer = c.ptr();
        const efi_guid_t* guid = protocol ? fw.at<efi_guid_t>(protocol) : nullptr;
        if (!guid || memcmp(guid, &EFI_PCI_IO_PROTOCOL_GUID, sizeof *guid) || !size_addr ||
            devices.empty() || locate_calls >= 2)
            return std::nullopt;
        uint8_t sel = locate_sel[locate_calls++];
        uint64_t needed = devices.size() * fw.word();
        uint64_t have = fw.load_word(size_addr);
        uint64_t claim = reported(sel, needed, fw.word());
        if (!buffer || have < needed) {
            fw.store_word(size_addr, claim);
            return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < devices.size(); i++)
            fw.store_word(buffer + i * fw.word(), devices[i].handle);
        fw.store_word(size_addr, claim);
        capacity = have;
        listed = claim;
        listing_ok = true;
        return EFI_SUCCESS;
    });

    // The properties protocol and its read_all answers.
    bool properties = flags & 2;
    uint64_t version = (flags & 4) ? in.u32() : APPLE_PROPERTIES_PROTOCOL_VERSION;
    struct read_plan {
        uint16_t blob;
        uint8_t size_sel, status_sel;
    };
    std::vector<read_plan> read_plans(6);
    for (read_plan& p : read_plans)
        p = {in.u16(), in.u8(), in.u8()};
    struct read_done {
        uint64_t buffer;
        uint32_t have;
        bytes written;
        efi_status_t status;
    };
    std::vector<read_done> reads;
    if (properties) {
        fakefw::properties_behaviour pb;
        pb.version = version;
        fakefw::add_properties(fw, pb);
        fw.script("Properties.ReadAll", [&](fakefw::call& c) -> std::optional<uint64_t> {
            c.ptr();
            uint64_t buffer = c.ptr();
            uint64_t size_addr = c.ptr();
            uint8_t* size_p = size_addr ? fw.host(size_addr, 4) : nullptr;
            if (!size_p)
                return EFI_INVALID_PARAMETER;
            const read_plan& p = read_plans[std::min(reads.size(), read_plans.size() - 1)];
            uint32_t have;
            memcpy(&have, size_p, 4);
            uint32_t claim = (uint32_t)reported(p.size_sel, p.blob, 1);
            read_done r = {buffer, have, {}, EFI_BUFFER_TOO_SMALL};
            if (buffer && have >= p.blob) {
                r.written.resize(p.blob);
                for (size_t i = 0; i < r.written.size(); i++)
                    r.written[i] = (uint8_t)(i + reads.size());
                fw.put_bytes(buffer, r.written.data(), r.written.size());
                r.status = p.status_sel < 0xe0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
            }
            memcpy(size_p, &claim, 4);
            reads.push_back(r);
            return r.status;
        });
    }

    fw.run([&] {
        attach_pci_option_roms(bp);
        if (properties)
            attach_apple_properties(bp);
    });

    // The ROM nodes the stub owes: those of the handles listed, in order,
    // whose ROM is 1 byte to 16 MiB with an image, whose IDs and location
    // could be read. A listing claiming more than the buffer holds is read
    // only as far as the buffer goes, and its unwritten tail names no device.
    std::vector<const rom_device*> owed;
    if (listing_ok) {
        uint64_t n = std::min({listed, capacity, devices.size() * fw.word()}) / fw.word();
        for (uint64_t i = 0; i < n; i++) {
            const fakefw::pci_device& d = devices[i].device;
            bool image = !d.rom_null && devices[i].rom_size >= 1 && devices[i].rom_size <= PCI_ROM_MAX_SIZE;
            bool reads_ok = d.read_status == EFI_SUCCESS;
            if (image && reads_ok && d.location_status == EFI_SUCCESS)
                owed.push_back(&devices[i]);
        }
    }
    const std::vector<uint64_t> nodes = chain_nodes(fw, bp, 17);
    for (uint64_t node : nodes)
        if (node != loader_node)
            fw.hand_over(node);
    size_t at = loader_node ? 1 : 0;
    for (const rom_device* r : owed) {
        if (at >= nodes.size())
            broken("a ROM node is missing");
        const pci_setup_rom* rom = fw.at<pci_setup_rom>(nodes[at++]);
        const fakefw::pci_device& d = r->device;
        if (rom->data.type != SETUP_DATA_PCI_ROM || rom->pcilen != r->rom_size ||
            rom->data.len != 48 + r->rom_size || rom->vendor != d.vendor_id ||
            rom->devid != d.device_id || rom->segment != d.segment || rom->bus != d.bus ||
            rom->device != d.device || rom->function != d.function ||
            !same(rom->romdata, d.rom.data(), r->rom_size))
            broken("a ROM node does not describe its device");
    }
    // Then the properties node, if any: the blob of the last read that
    // succeeded, never longer than its node.
    const read_done* last = reads.empty() ? nullptr : &reads.back();
    bool honest = last && last->buffer && last->status == EFI_SUCCESS &&
                  reported(read_plans[std::min(reads.size() - 1, read_plans.size() - 1)].size_sel,
                           last->written.size(), 1) <= last->have;
    if (at < nodes.size()) {
        const setup_data* n = fw.at<setup_data>(nodes[at++]);
        if (n->type != SETUP_DATA_APPLE_PROPERTIES || !last || last->status != EFI_SUCCESS ||
            nodes[at - 1] + sizeof(setup_data) != last->buffer)
            broken("an unexpected node on the setup_data chain");
        if (!same(n->data, last->written.data(), std::min<size_t>(n->len, last->written.size())))
            broken("the properties node does not hold the blob read");
    } else if (honest && properties && version == APPLE_PROPERTIES_PROTOCOL_VERSION) {
        broken("no properties node after a successful read");
    }
    if (at != nodes.size())
        broken("more nodes on the setup_data chain than owed");
    std::vector<std::string> violations = fw.check();
    if (!violations.empty())
        broken(violations[0]);
}

} // namespace

// ---- the platform behind acceptance, and the fatal stops -----------------------------

extern "C" bool tdx_cpuid_says_tdx()
{
    return true;
}

extern "C" bool tdx_accept_range(uint64_t start, uint64_t end)
{
    accepted.push_back({start, end});
    return true;
}

extern "C" bool snp_active()
{
    return false;
}

extern "C" void snp_accept_range(uint64_t, uint64_t)
{
    broken("SEV-SNP acceptance in a TDX guest");
}

extern "C" uint64_t read_sev_status()
{
    return 0;
}

// The early console, which the stub's road never sets up: the fatal stops
// (boot/extract/diag.cpp) and any warning write to it. A stop the scenario
// does not catch ends the run in the halt seam (standins/boot_platform); text
// left here is a warning, a finding too.
extern "C" void console_write(const char* s)
{
    early_console_text += s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 16384)
        return 0;
    early_console_text.clear();
    struct warnings_are_findings {
        ~warnings_are_findings()
        {
            if (!early_console_text.empty())
                broken("the early console was written: " + early_console_text);
        }
    } at_the_end;
    fuzz_script in{data + 1, size - 1};
    bool native = !(data[0] & 1);
    switch ((data[0] >> 1) & 3) {
    case 0:
        map_scenario(in, native, false);
        break;
    case 1:
        map_scenario(in, native, true);
        break;
    case 2:
        tpm_scenario(in, native);
        break;
    default:
        devices_scenario(in, native);
    }
    return 0;
}
