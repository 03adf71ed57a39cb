// Differential fuzzing of the stub's option parser against a model built on
// the splitter's reference model (tests/boot/extract/cmdline/split_model.h): the settings
// and the "efifb:" texts handed on must be what the rules give for the first
// 2047 bytes. A failed scratch allocation must leave every setting alone. The
// fake firmware checks that the scratch copy is freed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/efistub/globals.h"
#include "boot/efistub/options.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tpm.h"
#include "standins/fakefw/fakefw.h"
#include "tests/boot/extract/cmdline/split_model.h"
#include "tests/boot/efistub/fuzz_stops.h"

namespace {

// Feeds one fuzzed command line to parse_stub_options and to model(), then aborts if the resulting
// settings differ. The parser writes to the stub's global settings, and the local
// parse_efifb_options collects its texts in handed_on; actual() gathers both into one value to
// compare. The firmware object and the globals live across inputs, so reset() has to run before
// each parse.
std::vector<std::string> handed_on;

struct settings {
    bool nokaslr = false, noinitrd = false, no5lvl = false, nochunk = false;
    bool nosoftreserve = false, pci_dma = false;
    int log_level = STUB_LOG_LEVEL_DEFAULT;
    std::vector<std::string> efifb;
    // Compares every field, including the number and order of the "efifb:" texts.
    bool operator==(const settings&) const = default;
};

settings model(const std::string& line)
{
    settings s;
    std::string text = line.substr(0, STUB_OPTIONS_MAX);
    // Leading space is skipped first, so a blank line ends the loop before any word is split.
    size_t pos = model_skip_space(text, 0);
    while (pos < text.size()) {
        split_result r = model_split(text, pos);
        pos = r.next;
        if (!r.value && r.param == "--")
            break;
        if (r.param == "nokaslr") {
            s.nokaslr = true;
        } else if (r.param == "quiet") {
            s.log_level = STUB_LOG_LEVEL_QUIET;
        } else if (r.param == "noinitrd") {
            s.noinitrd = true;
        } else if (r.param == "no5lvl") {
            s.no5lvl = true;
        } else if (r.param == "efi" && r.value) {
            // Assigned rather than only switched on, so a later "efi" value without the word turns
            // the setting off again.
            s.nochunk = model_list_contains(*r.value, "nochunk");
            s.nosoftreserve = model_list_contains(*r.value, "nosoftreserve");
            if (model_list_contains(*r.value, "disable_early_pci_dma"))
                s.pci_dma = true;
            // Tested after the enabling word, so the disabling one wins within a single value,
            // whatever their order.
            if (model_list_contains(*r.value, "no_disable_early_pci_dma"))
                s.pci_dma = false;
            if (model_list_contains(*r.value, "debug"))
                s.log_level = STUB_LOG_LEVEL_DEBUG;
        } else if (r.param == "video" && r.value && r.value->compare(0, 6, "efifb:") == 0) {
            // The text after the 6-character prefix is handed on even when it is empty.
            s.efifb.push_back(r.value->substr(6));
        }
    }
    return s;
}

settings actual()
{
    settings s;
    s.nokaslr = stub_nokaslr;
    s.noinitrd = stub_noinitrd;
    s.no5lvl = stub_no5lvl;
    s.nochunk = stub_nochunk;
    s.nosoftreserve = stub_nosoftreserve;
    s.pci_dma = stub_disable_pci_dma;
    s.log_level = stub_log_level;
    s.efifb = handed_on;
    return s;
}

void reset()
{
    stub_nokaslr = stub_noinitrd = stub_no5lvl = stub_nochunk = false;
    stub_nosoftreserve = stub_disable_pci_dma = false;
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
    handed_on.clear();
}

[[noreturn]] void fail(const char* what, const std::string& line)
{
    fprintf(stderr, "%s for:\n", what);
    // The unsigned type keeps bytes of 0x80 and above to two hex digits, where a signed char would
    // be extended.
    for (unsigned char c : line)
        fprintf(stderr, "%02x", c);
    fprintf(stderr, "\n");
    abort();
}

fakefw::firmware* fw;
bool refuse_pool;

} // namespace

void parse_efifb_options(const char* option)
{
    // Copied into a string, so the later comparison does not depend on the parser's scratch
    // memory.
    handed_on.push_back(option);
}

efi_status_t tpm_log_tagged_event(uint64_t, uint64_t, uint32_t)
{
    // Takes the place of the TPM logging function; nothing compared here depends on its result.
    return EFI_UNSUPPORTED;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fw = new fakefw::firmware();
    fw->script("AllocatePool", [](fakefw::call&) {
        // The flag is read at each call, so one script serves all inputs. An empty result lets the
        // fake allocate normally.
        return refuse_pool ? std::optional<uint64_t>(EFI_OUT_OF_RESOURCES) : std::nullopt;
    });
    firmware_native_64 = 1;
    firmware_systab = reinterpret_cast<void*>((uintptr_t)fw->system_table());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no control byte. The upper bound still leaves room for lines well past
    // the 2047-byte window.
    if (size == 0 || size > 8192)
        return 0;
    // The first byte chooses whether the scratch allocation fails.
    refuse_pool = data[0] == 0xff;
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    // A C string ends at its first zero byte, so the model must not see anything after it. Without
    // one, the whole line is kept.
    line = line.substr(0, line.find('\0'));
    // The parser reads the line where it lies, in a buffer of exactly its size.
    std::unique_ptr<char[]> buffer(new char[line.size() + 1]);
    // The extra byte is the terminator; with no slack behind it, a memory checker can catch a read
    // past the end.
    memcpy(buffer.get(), line.c_str(), line.size() + 1);

    reset();
    efi_status_t status = parse_stub_options(buffer.get());
    if (refuse_pool) {
        // Even an empty line needs the scratch copy, so a refusal has to be reported for every
        // input.
        if (status != EFI_OUT_OF_RESOURCES || !(actual() == settings{}))
            fail("a refused allocation changed something", line);
    } else if (status != EFI_SUCCESS || !(actual() == model(line))) {
        fail("parser and model differ", line);
    }
    if (memcmp(buffer.get(), line.c_str(), line.size() + 1) != 0)
        fail("the command line was changed", line);
    // Checked after each input, so a leaked block is reported with the line that caused it.
    std::vector<std::string> violations = fw->check();
    if (!violations.empty())
        fail(violations[0].c_str(), line);
    return 0;
}
