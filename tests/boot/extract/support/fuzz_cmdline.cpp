// Fuzzes the option scanners and the console option parsers on arbitrary
// command lines (held in a heap block of exactly their length plus the NUL):
// the value scanner against a word-splitting model, the flag scanner's result
// against the word it names, and early_console_setup on fake UARTs.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/extract/cmdline.h"
#include "boot/extract/console.h"
#include "standins/boot_platform/fake_platform.h"
#include "tests/support/boot_page.h"

namespace {

bool sep(char c) { return (unsigned char)c >= 1 && (unsigned char)c <= 0x20; }

// Last "<option>=<value>" word, for options without separators or "=".
int model_value(const std::string& line, const std::string& option, std::string* value)
{
    int result = -1;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && sep(line[i]))
            i++;
        size_t start = i;
        while (i < line.size() && !sep(line[i]))
            i++;
        std::string word = line.substr(start, i - start);
        if (word.size() > option.size() && word.compare(0, option.size(), option) == 0 &&
            word[option.size()] == '=') {
            *value = word.substr(option.size() + 1);
            result = (int)value->size();
        }
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t optlen = data[0] % 8;
    int32_t bufsize = (int32_t)(data[1] % 40) - 2;
    data += 2;
    size -= 2;
    if (optlen > size)
        optlen = size;
    std::string option;
    for (size_t i = 0; i < optlen; i++) {
        char c = (char)data[i];
        option += (sep(c) || c == '=' || c == 0) ? 'o' : c;
    }
    std::vector<char> line(data + optlen, data + size);
    line.push_back(0);
    std::string text(line.data()); // up to the first NUL
    uint64_t addr = (uint64_t)(uintptr_t)line.data();

    std::vector<char> buf(bufsize > 0 ? (size_t)bufsize : 1, '\x5a');
    int v = cmdline_scan_value(addr, option.c_str(), buf.data(), bufsize);
    if (!option.empty()) {
        std::string want;
        int w = model_value(text, option, &want);
        if (v != w)
            __builtin_trap();
        if (bufsize > 0) {
            std::string stored(buf.data());
            size_t keep = w < 0 ? 0 : std::min((size_t)w, (size_t)bufsize - 1);
            if (stored != want.substr(0, keep))
                __builtin_trap();
        }
    }

    int f = cmdline_scan_flag(addr, option.c_str());
    if (f < 0 || (size_t)f > text.size())
        __builtin_trap();
    if (f > 0) {
        size_t s = (size_t)f - 1;
        if (option.empty() || text.compare(s, option.size(), option) != 0)
            __builtin_trap();
        if (s > 0 && !sep(text[s - 1]))
            __builtin_trap();
        size_t e = s + option.size();
        if (e < text.size() && !sep(text[e]))
            __builtin_trap();
    }

    // The console parsers on the same line.
    BootPage page;
    page.set_cmdline_addr(addr);
    early_console = {};
    fake_platform::ports_install();
    fake_platform::uart_add(0x3f8, (uint16_t)(size & 0xff));
    fake_platform::uart_add(0x2f8, 0);
    early_console_setup();
    if (early_console.serial_base > 0xffff)
        __builtin_trap();
    early_console = {};
    port_io_ops = {};
    return 0;
}
