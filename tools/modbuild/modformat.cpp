/*
 * Parses and writes symbol-version text and defines the checksum and key order that go into module
 * records. format_symvers writes the form read_symvers accepts, so one module's exports can serve
 * as another's imports. No state is kept between calls, and the two key lists are constants.
 */
#include "tools/modbuild/modformat.h"

#include <lzma.h>
#include <sstream>

#include "tools/pipeline/toolutil.h"

namespace modfmt {

uint32_t interface_crc(const std::string& name, const std::string& text)
{
    std::string s = name + "\n" + text;
    return lzma_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

symvers read_symvers(const std::string& path)
{
    auto bytes = tool::read_file(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    symvers out;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty())
            continue;
        std::istringstream ls(line);
        std::string name, crc, kind;
        ls >> name >> crc >> kind;
        char* end = nullptr;
        // Base 0 accepts the 0x prefix, and *end rejects trailing characters, as in 0x12g. The
        // separate empty test is needed because strtoul on an empty string also stops at the
        // terminator.
        unsigned long v = std::strtoul(crc.c_str(), &end, 0);
        if (name.empty() || crc.empty() || *end || v > 0xffffffffu)
            tool::fail("%s:%d: expected '<name> 0x<crc> [layout]'", path.c_str(), lineno);
        if (kind == "layout") {
            out.layout_name = name;
            out.layout_crc = static_cast<uint32_t>(v);
        } else if (!kind.empty()) {
            tool::fail("%s:%d: unknown kind '%s'", path.c_str(), lineno, kind.c_str());
        } else {
            // A name that occurs twice keeps its last checksum.
            out.crc[name] = static_cast<uint32_t>(v);
        }
    }
    return out;
}

std::string format_symvers(const symvers& s)
{
    std::string out;
    char b[32];
    if (!s.layout_name.empty()) {
        std::snprintf(b, sizeof b, "0x%08x", s.layout_crc);
        out += s.layout_name + " " + b + " layout\n";
    }
    for (const auto& [name, crc] : s.crc) {
        std::snprintf(b, sizeof b, "0x%08x", crc);
        out += name + " " + b + "\n";
    }
    return out;
}

const std::vector<std::string> source_key_order = {"alias",    "description", "parm",
                                                   "parmtype", "livepatch",   "author"};
const std::vector<std::string> build_key_order = {"srcversion", "depends", "retpoline",
                                                  "intree",     "name",    "vermagic"};

// The position in the list is the sort rank: alias gives 0 and parm gives 2, while a build key
// such as depends gives -1.
int source_key_rank(const std::string& key)
{
    for (size_t i = 0; i < source_key_order.size(); ++i)
        if (source_key_order[i] == key)
            return static_cast<int>(i);
    return -1;
}

}  // namespace modfmt
