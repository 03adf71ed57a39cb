// The stub's option parser (see options.h).
#include "boot/efistub/options.h"

#include "boot/efistub/fwcall.h"
#include "boot/efistub/settings.h"
#include "boot/extract/params.h"
#include "boot/extract/string.h"
#include "boot/efistub/graphics.h"

namespace {

// Walks a bounded private copy of the command line and turns the words it knows into global
// settings. parse_stub_options splits the copy word by word, passes an "efi=" list to
// apply_efi_value and the rest of a "video=efifb:" value to the graphics parser. Unknown words are
// passed over. Settings are written as the words come, so "quiet efi=debug" ends at the debug log
// level and "efi=debug quiet" at the quiet one.
constexpr char EFIFB_PREFIX[] = "efifb:";
// sizeof counts the terminator: 7 - 1 = 6, so the comparison accepts a value that goes on after
// the colon.
constexpr size_t EFIFB_PREFIX_LEN = sizeof(EFIFB_PREFIX) - 1;

bool is(const char* param, const char* word)
{
    return boot_strcmp(param, word) == 0;
}

// One "efi=" value. nochunk and nosoftreserve hold only for the last value;
// the bus-master pair and debug keep what an earlier value set.
void apply_efi_value(const char* list)
{
    // A plain assignment: in "efi=nochunk efi=debug" the second list sets stub_nochunk back to
    // false.
    stub_nochunk = option_list_contains(list, "nochunk");
    stub_nosoftreserve = option_list_contains(list, "nosoftreserve");
    if (option_list_contains(list, "disable_early_pci_dma"))
        stub_disable_pci_dma = true;
    // Tested after its opposite, so a list holding both words leaves the setting false.
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        stub_disable_pci_dma = false;
    if (option_list_contains(list, "debug"))
        stub_log_level = STUB_LOG_LEVEL_DEBUG;
}

} // namespace

efi_status_t parse_stub_options(const char* cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;

    size_t n = boot_strnlen(cmdline, STUB_OPTIONS_MAX);
    char* copy = nullptr;
    efi_status_t status = bs_allocate_pool(EfiLoaderData, n + 1, reinterpret_cast<void**>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    boot_memcpy(copy, cmdline, n);
    // The length scan may have stopped at the limit, before the terminator of a longer line, so
    // the copy needs its own.
    copy[n] = 0;

    char* cursor = skip_whitespace(copy);
    while (*cursor) {
        char* param;
        char* value;
        cursor = split_next_param(cursor, &param, &value);
        if (!value && is(param, "--"))
            break;
        if (is(param, "nokaslr"))
            stub_nokaslr = true;
        else if (is(param, "quiet"))
            stub_log_level = STUB_LOG_LEVEL_QUIET;
        else if (is(param, "noinitrd"))
            stub_noinitrd = true;
        else if (is(param, "no5lvl"))
            stub_no5lvl = true;
        else if (is(param, "efi") && value)
            apply_efi_value(value);
        else if (is(param, "video") && value &&
                 boot_strncmp(value, EFIFB_PREFIX, EFIFB_PREFIX_LEN) == 0)
            parse_efifb_options(value + EFIFB_PREFIX_LEN);
    }

    bs_free_pool(copy);
    return EFI_SUCCESS;
}
