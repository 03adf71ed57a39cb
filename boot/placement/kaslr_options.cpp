// Command-line words that restrict placement: "memmap" and "efi_fake_mem"
// ranges, the "mem" limit and 1 GiB pages held back for "hugepages".
#include "boot/extract/diag.h"
#include "boot/extract/heap.h"
#include "boot/extract/params.h"
#include "boot/extract/string.h"
#include "boot/placement/kaslr.h"
#include "boot/phys_mem.h"

// Turns the command line into limits on placement, all stored in placement_state.
// scan_placement_options splits a private copy into words and hands range lists to
// parse_avoid_list, which cuts them at commas for parse_avoid_item; an item becomes an avoided
// range, a lower limit or nothing. placement_limit must be set beforehand, because this code only
// lowers it, and the region count and 1 GiB flag carry over from word to word.
static void lower_limit(placement_state& ps, uint64_t size)
{
    if (size != 0 && size < ps.placement_limit)
        ps.placement_limit = size;
}

// Returns false when the item ends the whole value.
static bool parse_avoid_item(placement_state& ps, avoid_mode mode, char* item)
{
    // An "exactmap" item, or one without a size, ends the value.
    if (strncmp(item, "exactmap", 8) == 0)
        return false;
    // This first parse only detects missing digits, by checking whether the end pointer moved; its
    // value is discarded.
    char* digits_end;
    parse_u64_lenient(item, &digits_end, 0);
    if (digits_end == item)
        return false;

    const char* p;
    uint64_t size = parse_size_suffixed(item, &p);
    uint64_t start = 0;
    switch (*p) {
    case '#':
    case '$':
    case '!':
        start = parse_size_suffixed(p + 1, nullptr);
        break;
    case '@': {
        if (mode == AVOID_MODE_MEMMAP)
            return true;  // names usable memory: nothing to avoid
        // Only specific-purpose memory is kept apart.
        start = parse_size_suffixed(p + 1, &p);
        // An entry without an attribute, or whose attribute lacks EFI_MEMORY_SP, is accepted but
        // avoids nothing, and parsing goes on with the next item.
        if (*p != ':')
            return true;
        uint64_t attribute = 0;
        if (parse_u64_plus(p + 1, 0, &attribute) != 0 || !(attribute & EFI_MEMORY_SP))
            return true;
        break;
    }
    default:
        break;
    }

    // An item with no start part, such as a bare 4G, leaves start at 0 and caps the limit instead
    // of taking a slot.
    if (start == 0) {
        lower_limit(ps, size);
    } else {
        // There is no bounds check here: parse_avoid_list guarantees a free slot before each item.
        // The fourth range lands at index 4 + 3 = 7, the last entry.
        ps.avoid_list[AVOID_USER_FIRST + ps.avoid_region_count].start = start;
        ps.avoid_list[AVOID_USER_FIRST + ps.avoid_region_count].size = size;
        ps.avoid_region_count++;
    }
    return true;
}

void parse_avoid_list(placement_state& ps, avoid_mode mode, char* value)
{
    if (!value)
        return;
    if (ps.avoid_region_count >= AVOID_USER_MAX) {
        ps.avoid_overflow = true;
        return;
    }
    char* item = value;
    for (;;) {
        char* next = strchr(item, ',');
        if (next)
            *next++ = '\0';
        if (!parse_avoid_item(ps, mode, item)) {
            if (ps.avoid_region_count >= AVOID_USER_MAX)
                ps.avoid_overflow = true;
            return;
        }
        if (!next)
            return;
        // Checked only when another item follows, so exactly four ranges are fine. A fifth item
        // sets the overflow flag whatever it holds, and pick_kernel_location then gives up
        // physical randomization.
        if (ps.avoid_region_count >= AVOID_USER_MAX) {
            ps.avoid_overflow = true;
            return;
        }
        item = next;
    }
}

// Order on the command line matters: a count is taken only while the latest hugepagesz was 1 GiB.
// "hugepagesz=1G hugepages=2 hugepagesz=2M hugepages=512" leaves a budget of 2.
static void note_hugepage_option(placement_state& ps, const char* param, const char* value)
{
    if (strcmp(param, "hugepagesz") == 0 && value) {
        if (parse_size_suffixed(value, nullptr) == GB_PAGE_SIZE) {
            if (ps.gb_page_flag)
                boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
            ps.gb_page_flag = true;
        } else {
            ps.gb_page_flag = false;
        }
    } else if (strcmp(param, "hugepages") == 0 && value && ps.gb_page_flag) {
        ps.gb_page_budget = parse_u64_lenient(value, nullptr, 0);
    }
}

void scan_placement_options(placement_state& ps, uint64_t cmdline_addr)
{
    const char* cmdline = phys_ptr<const char>(cmdline_addr, 1);
    size_t len = strnlen(cmdline, CMDLINE_COPY_MAX);
    // The copy is needed because parsing writes NULs into the text. Anything past CMDLINE_COPY_MAX
    // characters is not seen.
    char* copy = static_cast<char*>(boot_heap_alloc((int32_t)len + 1));
    if (!copy)
        boot_fatal("Failed to allocate space for tmp_cmdline");
    memcpy(copy, cmdline, len);
    copy[len] = '\0';

    char* p = skip_whitespace(copy);
    while (*p) {
        char* param;
        char* value;
        p = split_next_param(p, &param, &value);
        if (!value && strcmp(param, "--") == 0)
            break;
        if (strcmp(param, "memmap") == 0) {
            parse_avoid_list(ps, AVOID_MODE_MEMMAP, value);
        } else if (strstr(param, "hugepages")) {
            note_hugepage_option(ps, param, value);
        } else if (strcmp(param, "mem") == 0 && value) {
            // "nopentium" is not a size; parsed as one it could read as 0 and end the scan.
            if (strcmp(value, "nopentium") == 0)
                continue;
            uint64_t size = parse_size_suffixed(value, nullptr);
            if (size == 0)
                break;  // "mem=0" ends the scan: nothing after it is honoured
            lower_limit(ps, size);
        } else if (strcmp(param, "efi_fake_mem") == 0) {
            parse_avoid_list(ps, AVOID_MODE_EFI_FAKE_MEM, value);
        }
    }
    boot_heap_free(copy);
}
