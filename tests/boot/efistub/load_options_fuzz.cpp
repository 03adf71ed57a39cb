// Fuzzing of the load-option conversion on arbitrary bytes, against a plain
// model of the conversion: the command line is the UTF-8 of the UTF-16 text
// up to a 0 unit or a line feed (U+FFFD for unpaired surrogates, a high
// surrogate in the last unit dropped, an unpaired high surrogate just before
// the end left out), cut at unquoted white space when longer than 2047 bytes.
// The first input byte chooses whether the rest repeats past 4 KiB. Input
// that holds a whole EFI_LOAD_OPTION record is converted from its
// optional data; the model then only checks the general properties. The raw
// bytes are measured, and the load options lie in firmware memory of exactly
// their size, so any read past them is caught.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/efistub/globals.h"
#include "boot/efistub/load_options.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tpm.h"
#include "standins/fakefw/fakefw.h"
#include "tests/boot/efistub/fuzz_stops.h"

namespace {

std::vector<uint8_t> measured;
int measurements;

[[noreturn]] void fail(const char* what, const uint8_t* data, size_t size)
{
    fprintf(stderr, "%s for:\n", what);
    for (size_t i = 0; i < size; i++)
        fprintf(stderr, "%02x", data[i]);
    fprintf(stderr, "\n");
    abort();
}

void put_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xc0 | cp >> 6);
        out += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += (char)(0xe0 | cp >> 12);
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    } else {
        out += (char)(0xf0 | cp >> 18);
        out += (char)(0x80 | ((cp >> 12) & 0x3f));
        out += (char)(0x80 | ((cp >> 6) & 0x3f));
        out += (char)(0x80 | (cp & 0x3f));
    }
}

// The whole text as the count sees it, uncut, and which characters stand
// for an unpaired high surrogate (U+FFFD that the formatter leaves out when
// its three bytes end exactly at the count).
struct model_text {
    std::string utf8;
    std::vector<size_t> unpaired_high_ends;

    // The command line for a count of n bytes.
    std::string cut(size_t n) const
    {
        for (size_t end : unpaired_high_ends)
            if (end == n)
                return utf8.substr(0, n - 3);
        return utf8.substr(0, n);
    }
};

model_text model(const uint8_t* p, size_t units)
{
    model_text m;
    for (size_t i = 0; i < units; i++) {
        uint16_t u = (uint16_t)(p[2 * i] | p[2 * i + 1] << 8);
        if (u == 0 || u == '\n')
            break;
        bool high = u >= 0xd800 && u <= 0xdbff;
        if (high && i + 1 == units)
            break;
        if (high) {
            uint16_t next = (uint16_t)(p[2 * i + 2] | p[2 * i + 3] << 8);
            if (next >= 0xdc00 && next <= 0xdfff) {
                put_utf8(m.utf8, 0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
                i++;
                continue;
            }
            put_utf8(m.utf8, 0xfffd);
            m.unpaired_high_ends.push_back(m.utf8.size());
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            put_utf8(m.utf8, 0xfffd);
        } else {
            put_utf8(m.utf8, u);
        }
    }
    return m;
}

bool is_space(char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

} // namespace

void parse_efifb_options(const char*) {}

efi_status_t tpm_log_tagged_event(uint64_t data, uint64_t size, uint32_t event)
{
    if (event != TPM_EVENT_LOAD_OPTIONS)
        abort();
    const uint8_t* p = reinterpret_cast<const uint8_t*>((uintptr_t)data);
    measured.assign(p, p + size);
    measurements++;
    return EFI_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size)
{
    if (input_size == 0 || input_size > 8192)
        return 0;
    // An odd first byte repeats the rest past 4 KiB, so that lines longer
    // than the limit come up often.
    std::vector<uint8_t> options(input + 1, input + input_size);
    if ((input[0] & 1) && !options.empty())
        while (options.size() < 4200)
            options.insert(options.end(), input + 1, input + input_size);
    const uint8_t* data = options.data();
    size_t size = options.size();
    fakefw::config cfg;
    cfg.arena_size = 256 << 10;
    fakefw::firmware fw(cfg);
    firmware_native_64 = 1;
    firmware_systab = reinterpret_cast<void*>((uintptr_t)fw.system_table());
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
    load_option_warnings = {};
    measured.clear();
    measurements = 0;

    uint64_t image = fw.add_loaded_image(options);
    void* li = reinterpret_cast<void*>((uintptr_t)fw.protocol_of(image, EFI_LOADED_IMAGE_PROTOCOL_GUID));
    uint32_t out_size = 0;
    char* cmdline = load_options_to_cmdline(li, &out_size);
    if (!cmdline)
        fail("no command line", data, size);
    fw.hand_over((uint64_t)(uintptr_t)cmdline);

    if (measurements != (size ? 1 : 0) || (size && measured != std::vector<uint8_t>(data, data + size)))
        fail("the raw options were not measured as they are", data, size);
    if (out_size < 1 || out_size > STUB_CMDLINE_MAX + 1)
        fail("out size outside [1, 2048]", data, size);
    size_t len = strlen(cmdline); // within the buffer, or ASan objects
    if (len != out_size - 1 && len != out_size - 4)
        fail("text and counted size disagree", data, size);

    bool record = load_option_warnings.descriptor;
    if (!record) {
        model_text m = model(data, size / 2);
        std::string got(cmdline, len);
        size_t count = m.utf8.size();
        if (count > STUB_CMDLINE_MAX) {
            // Cut at the last unquoted white space within the limit, or to
            // nothing.
            count = 0;
            bool in_quote = false;
            for (size_t i = 0; i <= STUB_CMDLINE_MAX; i++) {
                if (m.utf8[i] == '"')
                    in_quote = !in_quote;
                else if (!in_quote && is_space(m.utf8[i]))
                    count = i;
            }
            if (fw.console_text().find("Command line is too long: truncated to " +
                                       std::to_string(count) + " bytes") == std::string::npos)
                fail("no truncation message naming the cut", data, size);
        }
        if (out_size != count + 1 || got != m.cut(count))
            fail("conversion and model differ", data, size);
    }
    std::vector<std::string> violations = fw.check();
    if (!violations.empty())
        fail(violations[0].c_str(), data, size);
    return 0;
}
