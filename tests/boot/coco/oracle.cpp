#include "tests/boot/coco/oracle.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace oracle {

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", p[i]);
        s += buf;
    }
    return s;
}

// ---- allow list -----------------------------------------------------------------

namespace {

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool is_hex_byte(const std::string& s)
{
    return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0]))
        && std::isxdigit(static_cast<unsigned char>(s[1])) && !std::isupper(static_cast<unsigned char>(s[0]))
        && !std::isupper(static_cast<unsigned char>(s[1]));
}

// "SPACE MAP[.PFX] OPCODE[/REG]" into the key cell_keys() produces.
bool parse_cell(const std::string& spec, std::string* key)
{
    std::istringstream in(spec);
    std::string space, map, op, extra;
    if (!(in >> space >> map >> op) || (in >> extra))
        return false;
    if (space != "legacy" && space != "vex" && space != "evex" && space != "any")
        return false;
    std::string pfx;
    const auto dot = map.find('.');
    if (dot != std::string::npos) {
        pfx = map.substr(dot + 1);
        map.erase(dot);
        if (pfx != "66" && pfx != "f3" && pfx != "f2")
            return false;
    }
    if (map != "one-byte" && map != "0f" && map != "0f38" && map != "0f3a" && map != "5" && map != "6")
        return false;
    std::string reg;
    const auto slash = op.find('/');
    if (slash != std::string::npos) {
        reg = op.substr(slash);
        op.erase(slash);
        if (reg.size() != 2 || reg[1] < '0' || reg[1] > '7')
            return false;
    }
    if (!is_hex_byte(op))
        return false;
    *key = space + " " + map + (pfx.empty() ? "" : "." + pfx) + " " + op + reg;
    return true;
}

}  // namespace

bool allow_list::load(const std::string& path, std::string* error)
{
    std::ifstream f(path);
    if (!f) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(f, line)) {
        lineno++;
        const auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (line.empty())
            continue;
        const auto colon = line.find(':');
        const std::string head = trim(line.substr(0, colon));
        const std::string reason = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
        bool ok = !reason.empty();
        if (ok && head.rfind("allow ", 0) == 0) {
            const std::string cls = trim(head.substr(6));
            ok = !cls.empty() && cls.find(' ') == std::string::npos;
            if (ok)
                classes[cls] = reason;
        } else if (ok && head.rfind("cell ", 0) == 0) {
            std::string key;
            ok = parse_cell(head.substr(5), &key);
            if (ok)
                cells[key] = reason;
        } else {
            ok = false;
        }
        if (!ok) {
            *error = path + ":" + std::to_string(lineno) + ": cannot read '" + line
                + "' (allow CLASS : REASON, or cell SPACE MAP[.PFX] OPCODE[/REG] : REASON)";
            return false;
        }
    }
    return true;
}

// ---- decoding ---------------------------------------------------------------------

decoded decode(const uint8_t* code, size_t n, bool x86_64)
{
    uint8_t buf[MAX_INSN_SIZE] = {};
    const size_t len = n < sizeof(buf) ? n : sizeof(buf);
    std::memcpy(buf, code, len);
    decoded d;
    // Room for a whole instruction: bytes past the given ones read as zero.
    d.ret = insn_decode(&d.in, buf, MAX_INSN_SIZE, x86_64 ? INSN_MODE_64 : INSN_MODE_32);
    // The record must not point into this frame.
    d.in.kaddr = d.in.end_kaddr = d.in.next_byte = nullptr;
    return d;
}

namespace {

const char* map_name(const insn& in)
{
    static const char* vex_maps[] = {"?", "0f", "0f38", "0f3a", "4", "5", "6", "7"};
    if (insn_is_avx(&in)) {
        const int m = insn_vex_m_bits(&in);
        return m < 8 ? vex_maps[m] : "?";
    }
    if (in.opcode.nbytes == 1)
        return "one-byte";
    if (in.opcode.nbytes == 2)
        return "0f";
    return in.opcode.bytes[1] == 0x38 ? "0f38" : "0f3a";
}

bool is_legacy_prefix(uint8_t b)
{
    return inat_is_legacy_prefix(primary_attr_table[b]);
}

// Offset of the first opcode byte and the length of the legacy-prefix run.
struct layout {
    size_t prefix_start;  // after a forced-emulation marker
    size_t prefix_end;
};

layout prefix_run(const bytes& code)
{
    layout l{0, 0};
    size_t i = 0;
    if (code.size() >= 5 && code[0] == 0x0f && code[1] == 0x0b)
        i = 5;
    l.prefix_start = i;
    while (i < code.size() && is_legacy_prefix(code[i]))
        i++;
    l.prefix_end = i;
    return l;
}

int decoded_length(const bytes& code, bool x86_64)
{
    const decoded d = decode(code.data(), code.size(), x86_64);
    return d.ret == 0 ? d.in.length : -1;
}

bool has_prefix(const insn& in, uint8_t b)
{
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i] == b)
            return true;
    return false;
}

// The word of the opcode's cell in variant 0, for legacy escapes.
insn_attr_t cell_v0(const insn& in)
{
    if (insn_is_avx(&in) || in.opcode.nbytes < 2)
        return 0;
    const insn_attr_t(*t)[INAT_OPCODE_TABLE_SIZE] = in.opcode.nbytes == 2 ? map_0f_attr_table
        : in.opcode.bytes[1] == 0x38                                      ? map_0f38_attr_table
                                                                          : map_0f3a_attr_table;
    return t[0][in.opcode.bytes[in.opcode.nbytes - 1]];
}

// Whether the decoder looked the opcode up again in a prefix's table: the
// cell's word, or the word of its group member, carries the variant bit.
bool has_variant_lookup(const insn& in)
{
    const insn_attr_t cell = cell_v0(in);
    if (inat_has_variant(cell))
        return true;
    const unsigned gid = inat_group_id(cell);
    if (!gid || !in.modrm.nbytes || !group_attr_dir[gid][0])
        return false;
    return inat_has_variant(group_attr_dir[gid][0][(in.modrm.bytes[0] >> 3) & 7]);
}

}  // namespace

std::vector<std::string> cell_keys(const decoded& d)
{
    const insn& in = d.in;
    std::vector<std::string> keys;
    if (!in.opcode.nbytes)
        return keys;
    const char* space = insn_is_avx(&in) ? (insn_is_evex(&in) ? "evex" : "vex") : "legacy";
    static const char* pfx[] = {"", ".66", ".f3", ".f2"};
    // The prefix is part of the cell only where it picked a variant table:
    // always under VEX/EVEX (pp), for legacy escapes when the cell has the
    // variant bit.
    // A legacy instruction's mandatory prefix may also be one that is not
    // the last prefix; each of them names a cell.
    std::vector<int> ids;
    if (insn_is_avx(&in)) {
        ids.push_back(insn_vex_p_bits(&in));
    } else if (inat_has_variant(cell_v0(in)) || has_variant_lookup(in)) {
        ids.push_back(insn_last_prefix_id(&in));
        for (int i = 0; i < 4; i++) {
            const int id = inat_get_last_prefix_id(in.prefixes.bytes[i]);
            if (id && std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
    } else {
        ids.push_back(0);
    }
    char op[8];
    std::snprintf(op, sizeof(op), "%02x", in.opcode.bytes[in.opcode.nbytes - 1]);
    std::string reg;
    if (in.modrm.nbytes)
        reg = "/" + std::to_string((in.modrm.bytes[0] >> 3) & 7);
    for (int id : ids) {
        const std::string cell = std::string(map_name(in)) + (id >= 0 && id < 4 ? pfx[id] : "") + " " + op;
        for (const char* s : {space, "any"}) {
            if (!reg.empty())
                keys.push_back(std::string(s) + " " + cell + reg);
            keys.push_back(std::string(s) + " " + cell);
        }
    }
    return keys;
}

std::string classify(const allow_list& allow, const bytes& code, bool x86_64, int oracle_len)
{
    const decoded d = decode(code.data(), code.size(), x86_64);
    const insn& in = d.in;
    const int len = d.ret == 0 ? in.length : -1;
    auto allowed = [&](const char* cls) {
        return allow.classes.count(cls) ? std::string(cls) : std::string();
    };

    const bool opcode_is_prefix = in.opcode.nbytes
        && (is_legacy_prefix(in.opcode.bytes[0])
            || inat_is_rex_prefix(primary_attr_table[in.opcode.bytes[0]]));
    // A REX byte is taken once and only right before the opcode: a legacy
    // prefix or a second REX after it is read as the opcode.
    if (in.rex_prefix.nbytes && opcode_is_prefix)
        return allowed("rex-then-prefix");
    // At most four distinct legacy prefixes are taken; a fifth is the opcode.
    if (!in.rex_prefix.nbytes && opcode_is_prefix && in.prefixes.bytes[0] && in.prefixes.bytes[1]
        && in.prefixes.bytes[2] && in.prefixes.bytes[3])
        return allowed("fifth-prefix");
    // objdump prints the prefixes in front of WAIT as an instruction of
    // their own (WAIT may merge with a following x87 instruction).
    if (d.ret == 0 && in.opcode.nbytes == 1 && in.opcode.bytes[0] == 0x9b && len == oracle_len + 1)
        return allowed("wait-prefixes");
    // In 64-bit code force-64 wins over 0x66, so Iz/Jz stays 4 bytes.
    if (x86_64 && d.ret == 0 && has_prefix(in, 0x66) && inat_has_force64(in.attr)
        && inat_immediate_size(in.attr) == INAT_IMM_VWORD32 && len == oracle_len + 2)
        return allowed("force64-opsize");

    const layout l = prefix_run(code);
    const bool legacy_escape = !insn_is_avx(&in) && in.opcode.nbytes >= 2;
    int mandatory = 0;
    for (uint8_t b : {0x66, 0xf2, 0xf3})
        mandatory += has_prefix(in, b);
    // The last prefix picks the variant, also when it is not 0x66, 0xf3 or
    // 0xf2 itself (then no variant), where processors take the mandatory
    // prefix wherever it stands.
    if (legacy_escape && mandatory >= 1 && has_variant_lookup(in)) {
        for (uint8_t b : {0x66, 0xf2, 0xf3}) {
            bytes moved(code.begin(), code.begin() + static_cast<long>(l.prefix_end));
            moved.erase(std::remove(moved.begin() + static_cast<long>(l.prefix_start), moved.end(), b),
                        moved.end());
            if (moved.size() == l.prefix_end)
                continue;
            const size_t removed = l.prefix_end - moved.size();
            moved.insert(moved.end(), removed, b);
            moved.insert(moved.end(), code.begin() + static_cast<long>(l.prefix_end), code.end());
            if (decoded_length(moved, x86_64) == oracle_len)
                return allowed("last-prefix-variant");
        }
    }
    // A prefix selects a variant table (of the map or of the opcode's group)
    // that has nothing for this opcode, where the oracle reads the prefix as
    // not changing the instruction.
    if (legacy_escape && insn_last_prefix_id(&in) && has_variant_lookup(in)) {
        bytes plain(code.begin(), code.begin() + static_cast<long>(l.prefix_start));
        size_t removed = 0;
        for (size_t i = l.prefix_start; i < l.prefix_end; i++) {
            if (code[i] == 0x66 || code[i] == 0xf2 || code[i] == 0xf3)
                removed++;
            else
                plain.push_back(code[i]);
        }
        plain.insert(plain.end(), code.begin() + static_cast<long>(l.prefix_end), code.end());
        if (decoded_length(plain, x86_64) == oracle_len - static_cast<int>(removed))
            return allowed("empty-variant");
    }

    for (const std::string& key : cell_keys(d)) {
        if (allow.cells.count(key))
            return "cell " + key;
    }
    // Without a ModRM in the decoder's view, a cell listed by reg is matched
    // through the byte that follows the opcode.
    if (!in.modrm.nbytes && in.opcode.nbytes) {
        size_t at = l.prefix_end + in.rex_prefix.nbytes + in.vex_prefix.nbytes + in.opcode.nbytes;
        if (at < code.size()) {
            decoded copy = d;
            copy.in.modrm.nbytes = 1;
            copy.in.modrm.value = code[at];
            for (const std::string& key : cell_keys(copy)) {
                if (key.find('/') != std::string::npos && allow.cells.count(key))
                    return "cell " + key;
            }
        }
    }
    return "";
}

// ---- objdump -------------------------------------------------------------------------

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The offset of a listing line ("  1f4:\t48 83 ec 08 \tsub    rsp,0x8"), or
// false for any other line; *rest is the position after ":\t".
bool listing_offset(std::string_view line, size_t* offset, size_t* rest)
{
    size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        i++;
    size_t v = 0;
    const size_t start = i;
    while (i < line.size() && hex_digit(line[i]) >= 0)
        v = v * 16 + static_cast<size_t>(hex_digit(line[i++]));
    if (i == start || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != '\t')
        return false;
    *offset = v;
    *rest = i + 2;
    return true;
}

// The bytes and the text of a listing line, from *rest on.
bool listing_body(std::string_view line, size_t rest, bytes* code, std::string* text)
{
    code->clear();
    size_t i = rest;
    while (i + 1 < line.size() && hex_digit(line[i]) >= 0 && hex_digit(line[i + 1]) >= 0) {
        code->push_back(static_cast<uint8_t>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1])));
        i += 2;
        if (i < line.size() && line[i] == ' ')
            i++;
    }
    while (i < line.size() && line[i] == ' ')
        i++;
    if (i < line.size() && line[i] != '\t')
        return false;
    *text = i < line.size() ? trim(std::string(line.substr(i + 1))) : "";
    return !code->empty();
}

template <typename F> void for_each_line(const std::string& out, F&& f)
{
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        f(std::string_view(out).substr(at, end - at));
        at = end + 1;
    }
}

bool run_objdump(const std::string& cmd, std::string* out)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    return pclose(p) == 0;
}

bool is_bad(const std::string& text)
{
    return text.find("(bad)") != std::string::npos || text.empty();
}

}  // namespace

std::vector<slot_result> objdump_slots(const std::vector<bytes>& candidates, bool x86_64,
                                       const std::string& workdir)
{
    constexpr size_t slot = 32;
    std::vector<slot_result> results(candidates.size(), slot_result{-1, ""});
    const std::string path = workdir + "/slots" + (x86_64 ? "64" : "32") + ".bin";
    {
        std::ofstream f(path, std::ios::binary);
        for (const bytes& c : candidates) {
            uint8_t s[slot];
            std::memset(s, 0x90, sizeof(s));
            std::memcpy(s, c.data(), std::min(c.size(), size_t{15}));
            f.write(reinterpret_cast<const char*>(s), sizeof(s));
        }
    }
    const std::string cmd = std::string("objdump -D -w --insn-width=15 -b binary ")
        + (x86_64 ? "-m i386:x86-64 -M intel64,intel " : "-m i386 -M intel ") + path;
    std::string out;
    if (!run_objdump(cmd, &out))
        return results;
    for_each_line(out, [&](std::string_view line) {
        size_t off, rest;
        if (!listing_offset(line, &off, &rest) || off % slot || off / slot >= results.size())
            return;
        bytes code;
        std::string text;
        if (listing_body(line, rest, &code, &text) && !is_bad(text))
            results[off / slot] = {static_cast<int>(code.size()), text};
    });
    return results;
}

bool objdump_file(const std::string& path, bool x86_64, std::vector<listed_insn>* out, std::string* error)
{
    const std::string cmd = std::string("objdump -d -w --insn-width=15 ")
        + (x86_64 ? "-M intel64,intel " : "-M intel ") + "'" + path + "'";
    std::string text;
    if (!run_objdump(cmd, &text)) {
        *error = "objdump failed on " + path;
        return false;
    }
    for_each_line(text, [&](std::string_view line) {
        size_t off, rest;
        bytes code;
        std::string t;
        if (listing_offset(line, &off, &rest) && listing_body(line, rest, &code, &t) && !is_bad(t))
            out->push_back({code, t});
    });
    return true;
}

// ---- guard page ----------------------------------------------------------------------

guard_page::guard_page()
{
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
        munmap(base_, 2 * page_);
        base_ = nullptr;
    }
}

guard_page::~guard_page()
{
    if (base_)
        munmap(base_, 2 * page_);
}

const uint8_t* guard_page::place(const uint8_t* code, size_t n)
{
    uint8_t* at = base_ + page_ - n;
    std::memcpy(at, code, n);
    return at;
}

std::string check_against_guard(guard_page& g, const uint8_t* code, size_t n, bool x86_64)
{
    const insn_mode mode = x86_64 ? INSN_MODE_64 : INSN_MODE_32;
    insn in;
    const uint8_t* at = g.place(code, n);
    int ret = insn_decode(&in, at, static_cast<int>(n), mode);
    if (ret != 0 || in.length != n)
        return "with its " + std::to_string(n) + " bytes: result " + std::to_string(ret) + ", length "
            + std::to_string(in.length);
    at = g.place(code, n - 1);
    ret = insn_decode(&in, at, static_cast<int>(n) - 1, mode);
    if (ret != INSN_ERR_NODATA)
        return "with one byte less: result " + std::to_string(ret);
    return "";
}

}  // namespace oracle
