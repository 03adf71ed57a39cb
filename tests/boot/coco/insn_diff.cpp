// Differential test of the instruction decoder against capstone and objdump.
//
//   insn_diff random  --allow FILE --mode 32|64 --seed N --count N
//       structured random instructions (legacy prefixes, REX, every opcode
//       map, VEX2/VEX3/EVEX) against capstone: length, ModRM, displacement,
//       immediate offsets and address size;
//   insn_diff slots   --allow FILE --mode 32|64 --seed N --count N
//       the same kind of instructions against objdump;
//   insn_diff maps56  --allow FILE
//       every opcode of the EVEX maps 5 and 6 (each pp, W, vector length and
//       ModRM form) against objdump, which alone decodes them;
//   insn_diff corpus  --allow FILE [--max N] ELF...
//       every instruction objdump finds in the files (at most N per file,
//       evenly spread), each placed against an inaccessible page.
//
// Where the oracle accepts an instruction the decoder must accept it with the
// same length, unless the allow-list explains the difference; where only the
// decoder accepts, nothing is checked (it is lenient by design). Every
// instruction the decoder accepts must also decode with exactly its own
// bytes in front of an inaccessible page, and fail with -61 with one byte
// less. Exit status 0 only when nothing is left unexplained and every form
// was reached.
#include <capstone/capstone.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/boot/coco/oracle.h"

using oracle::bytes;

namespace {

// ---- structured random instructions -------------------------------------------------

struct rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    unsigned below(unsigned n) { return next() % n; }
    bool chance(unsigned pct) { return below(100) < pct; }
    uint8_t byte() { return static_cast<uint8_t>(next()); }
};

enum form { ONE_BYTE, MAP_0F, MAP_0F38, MAP_0F3A, VEX2, VEX3, EVEX, FORM_COUNT };
const char* const form_names[] = {"one-byte", "0f", "0f38", "0f3a", "vex2", "vex3", "evex"};

const uint8_t legacy_prefixes[] = {0x66, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0x67};

struct candidate {
    bytes code;  // 15 bytes
    form f;
    int map;        // VEX/EVEX map, else 0
    int nprefixes;  // distinct legacy prefixes
    bool rex;
    int mandatory;  // last of 0x66/0xf3/0xf2 as a last-prefix id (legacy) or pp
    size_t opcode_at;
};

candidate make_candidate(rng& r, bool x86_64)
{
    candidate c{};
    static const unsigned weights[FORM_COUNT] = {24, 24, 10, 10, 8, 10, 14};
    unsigned pick = r.below(100);
    int f = 0;
    while (pick >= weights[f]) {
        pick -= weights[f];
        f++;
    }
    c.f = static_cast<form>(f);
    const bool vex = c.f >= VEX2;

    // Legacy prefixes: distinct ones in random order, now and then a repeat.
    // VEX forms mostly go without (0x66/0xf2/0xf3/0xf0 in front of them are
    // invalid).
    static const unsigned npfx_weights[] = {45, 30, 12, 7, 3, 3};
    unsigned n = 0;
    if (!vex || r.chance(6)) {
        unsigned p = r.below(100);
        while (n < 5 && p >= npfx_weights[n]) {
            p -= npfx_weights[n];
            n++;
        }
    }
    bytes pfx;
    while (pfx.size() < n) {
        // The mandatory-prefix candidates come up more often.
        const uint8_t b = r.chance(50) ? legacy_prefixes[r.below(3)] : legacy_prefixes[r.below(11)];
        if (std::find(pfx.begin(), pfx.end(), b) == pfx.end())
            pfx.push_back(b);
    }
    c.nprefixes = static_cast<int>(pfx.size());
    if (!pfx.empty() && r.chance(8))
        pfx.insert(pfx.begin() + r.below(static_cast<unsigned>(pfx.size()) + 1),
                   pfx[r.below(static_cast<unsigned>(pfx.size()))]);
    for (uint8_t b : pfx) {
        if (b == 0x66)
            c.mandatory = 1;
        else if (b == 0xf3)
            c.mandatory = 2;
        else if (b == 0xf2)
            c.mandatory = 3;
    }
    c.code = pfx;
    if (x86_64 && r.chance(vex ? 3 : 30)) {
        c.rex = true;
        c.code.push_back(static_cast<uint8_t>(0x40 | r.below(16)));
        if (r.chance(4))  // a legacy prefix after REX
            c.code.push_back(legacy_prefixes[r.below(11)]);
    }

    // In 32-bit code the VEX/EVEX payload's top bits must be set, or the
    // lead byte is LES/LDS/BOUND (tried now and then).
    const bool force_top = !x86_64 && !r.chance(5);
    switch (c.f) {
    case ONE_BYTE:
        c.code.push_back(r.byte());
        break;
    case MAP_0F:
        c.code.insert(c.code.end(), {0x0f, r.byte()});
        break;
    case MAP_0F38:
        c.code.insert(c.code.end(), {0x0f, 0x38, r.byte()});
        break;
    case MAP_0F3A:
        c.code.insert(c.code.end(), {0x0f, 0x3a, r.byte()});
        break;
    case VEX2: {
        uint8_t b1 = static_cast<uint8_t>((r.below(2) << 7) | ((r.chance(70) ? 0xf : r.below(16)) << 3)
                                          | (r.below(2) << 2) | r.below(4));
        if (force_top)
            b1 |= 0xc0;
        c.map = 1;
        c.mandatory = b1 & 3;
        c.code.insert(c.code.end(), {0xc5, b1, r.byte()});
        break;
    }
    case VEX3: {
        c.map = r.chance(92) ? 1 + static_cast<int>(r.below(3)) : static_cast<int>(r.below(32));
        uint8_t b1 = static_cast<uint8_t>((r.below(8) << 5) | c.map);
        if (force_top)
            b1 |= 0xc0;
        const uint8_t b2 = static_cast<uint8_t>((r.below(2) << 7) | ((r.chance(70) ? 0xf : r.below(16)) << 3)
                                                | (r.below(2) << 2) | r.below(4));
        c.mandatory = b2 & 3;
        c.code.insert(c.code.end(), {0xc4, b1, b2, r.byte()});
        break;
    }
    case EVEX: {
        static const int maps[] = {1, 2, 3, 5, 6};
        c.map = r.chance(94) ? maps[r.below(5)] : static_cast<int>(r.below(8));
        uint8_t p0 = static_cast<uint8_t>((r.below(16) << 4) | c.map);
        if (force_top)
            p0 |= 0xc0;
        const uint8_t p1 = static_cast<uint8_t>((r.below(2) << 7) | ((r.chance(70) ? 0xf : r.below(16)) << 3)
                                                | 0x04 | r.below(4));
        const uint8_t p2 = static_cast<uint8_t>((r.chance(10) << 7) | (r.below(3) << 5) | (r.chance(20) << 4)
                                                | (r.chance(90) << 3) | r.below(8));
        c.mandatory = p1 & 3;
        c.code.insert(c.code.end(), {0x62, p0, p1, p2, r.byte()});
        break;
    }
    default:
        break;
    }
    c.opcode_at = c.code.size() - 1;
    while (c.code.size() < MAX_INSN_SIZE)
        c.code.push_back(r.byte());
    c.code.resize(MAX_INSN_SIZE);
    return c;
}

// ---- bookkeeping ------------------------------------------------------------------------

struct pending {
    bytes code;
    int oracle_len;
    std::string what;  // the failure text if the other oracle does not settle it
    std::string text;  // the oracle's reading
};

struct report {
    long compared = 0, agreed = 0, oracle_rejected = 0, guard_checked = 0;
    std::vector<pending> unexplained;  // for the other oracle
    std::map<std::string, long> allowed;
    std::map<std::string, std::vector<std::string>> examples;  // a few per allowed class
    std::vector<std::string> failures;
    long failure_count = 0;
    std::map<std::string, long> coverage;  // form buckets with oracle-accepted comparisons

    void allow(const std::string& cls, const std::string& example)
    {
        allowed[cls]++;
        auto& e = examples[cls];
        if (e.size() < 3)
            e.push_back(example);
    }
    void fail(const std::string& what)
    {
        failure_count++;
        if (failures.size() < 60)
            failures.push_back(what);
    }
    int finish(const char* what, const std::vector<std::string>& required_coverage)
    {
        std::printf(
            "%s: %ld compared, %ld agreed, %ld rejected by the oracle, %ld placed against the guard page\n",
            what, compared, agreed, oracle_rejected, guard_checked);
        for (const auto& [cls, n] : allowed) {
            std::printf("  allowed %-40s %ld\n", cls.c_str(), n);
            for (const std::string& e : examples[cls])
                std::printf("      e.g. %s\n", e.c_str());
        }
        long cells = 0;
        for (const auto& [bucket, n] : coverage) {
            if (bucket.rfind("cell ", 0) == 0)
                cells++;
            else
                std::printf("  reached %-40s %ld\n", bucket.c_str(), n);
        }
        if (cells)
            std::printf("  reached %ld opcode cells\n", cells);
        bool ok = failure_count == 0;
        for (const std::string& b : required_coverage) {
            if (coverage[b] == 0) {
                std::printf("NOT REACHED: %s\n", b.c_str());
                ok = false;
            }
        }
        for (const std::string& f : failures)
            std::printf("DIVERGENCE: %s\n", f.c_str());
        if (failure_count > static_cast<long>(failures.size()))
            std::printf("... %ld divergences in all\n", failure_count);
        std::printf("%s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }
};

// Compares one instruction the oracle read as `oracle_len` bytes; what the
// allow-list does not explain waits for the other oracle.
void compare(report& rep, const oracle::allow_list& allow, const bytes& code, bool x86_64, int oracle_len,
             const std::string& oracle_text)
{
    rep.compared++;
    const oracle::decoded d = oracle::decode(code.data(), code.size(), x86_64);
    if (d.ret == 0 && d.in.length == oracle_len) {
        rep.agreed++;
        return;
    }
    const size_t shown = std::min(code.size(), size_t(oracle_len > 0 ? oracle_len : 15));
    const std::string what = std::string(x86_64 ? "64" : "32") + "-bit " + oracle::hex(code.data(), shown)
        + (shown < code.size() ? " | " + oracle::hex(code.data() + shown, code.size() - shown)
                               : std::string())
        + ": oracle " + std::to_string(oracle_len) + " bytes (" + oracle_text + "), decoder result "
        + std::to_string(d.ret) + " length " + std::to_string(d.in.length);
    const std::string cls = oracle::classify(allow, code, x86_64, oracle_len);
    if (!cls.empty()) {
        rep.allow(cls, what);
        return;
    }
    rep.unexplained.push_back({code, oracle_len, what, oracle_text});
}

// Lengths capstone gives (-1: rejected).
std::vector<int> capstone_lengths(const std::vector<bytes>& codes, bool x86_64)
{
    std::vector<int> out(codes.size(), -1);
    csh h;
    if (cs_open(CS_ARCH_X86, x86_64 ? CS_MODE_64 : CS_MODE_32, &h) != CS_ERR_OK)
        return out;
    for (size_t i = 0; i < codes.size(); i++) {
        cs_insn* ci = nullptr;
        const size_t n = cs_disasm(h, codes[i].data(), codes[i].size(), 0, 1, &ci);
        if (n == 1)
            out[i] = static_cast<int>(ci->size);
        if (n)
            cs_free(ci, n);
    }
    cs_close(&h);
    return out;
}

std::string workdir();
void remove_workdir(const std::string& dir);

// The mnemonic of an objdump reading, past the prefixes it prints as words.
std::string mnemonic(const std::string& text)
{
    static const std::set<std::string> prefixes = {
        "data16", "data32", "addr16", "addr32", "repz",    "repnz", "rep",   "lock",   "cs",    "ds",
        "es",     "fs",     "gs",     "ss",     "notrack", "bnd",   "{vex}", "{vex3}", "{evex}"};
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(" \t", at);
        const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty() && !prefixes.count(word) && word.rfind("rex", 0) != 0)
            return word;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

// objdump reads some VEX/EVEX opcodes the same whatever VEX.pp says, where
// the manual defines them for one pp only (and the processor raises #UD for
// the others). The decoder follows the manual and rejects the others: such
// a divergence is shown by objdump reading the bytes with the decoder's pp
// as the same instruction.
void settle_ignored_pp(report& rep, const oracle::allow_list& allow, bool x86_64)
{
    if (!allow.classes.count("objdump-ignores-pp"))
        return;
    std::vector<bytes> variants;
    std::vector<size_t> owner;
    for (size_t i = 0; i < rep.unexplained.size(); i++) {
        const pending& p = rep.unexplained[i];
        const oracle::decoded d = oracle::decode(p.code.data(), p.code.size(), x86_64);
        if (d.ret != INSN_ERR_INVALID || !insn_is_avx(&d.in))
            continue;
        const size_t lead = d.in.emulate_prefix_size + d.in.prefixes.nbytes + d.in.rex_prefix.nbytes;
        const size_t pp_at = lead + (d.in.vex_prefix.nbytes == 2 ? 1 : 2);
        for (uint8_t pp = 0; pp < 4; pp++) {
            bytes v = p.code;
            v[pp_at] = static_cast<uint8_t>((v[pp_at] & ~3) | pp);
            if (v == p.code)
                continue;
            const oracle::decoded dv = oracle::decode(v.data(), v.size(), x86_64);
            if (dv.ret == 0 && dv.in.length == p.oracle_len) {
                variants.push_back(v);
                owner.push_back(i);
            }
        }
    }
    if (variants.empty())
        return;
    const std::string dir = workdir();
    const auto results = oracle::objdump_slots(variants, x86_64, dir);
    remove_workdir(dir);
    std::vector<bool> settled(rep.unexplained.size(), false);
    for (size_t k = 0; k < variants.size(); k++) {
        const pending& p = rep.unexplained[owner[k]];
        if (!settled[owner[k]] && results[k].length == p.oracle_len && !mnemonic(p.text).empty()
            && mnemonic(results[k].text) == mnemonic(p.text)) {
            settled[owner[k]] = true;
            rep.allow("objdump-ignores-pp", p.what);
        }
    }
    std::vector<pending> rest;
    for (size_t i = 0; i < rep.unexplained.size(); i++)
        if (!settled[i])
            rest.push_back(rep.unexplained[i]);
    rep.unexplained = rest;
}

// A divergence from one oracle that the other oracle settles in the
// decoder's favour (it reads the same bytes with the decoder's length) is a
// fault of the first oracle; the rest fail.
void settle(report& rep, const oracle::allow_list& allow, bool x86_64, bool other_is_objdump)
{
    if (!other_is_objdump)
        settle_ignored_pp(rep, allow, x86_64);
    std::vector<bytes> codes;
    for (const pending& p : rep.unexplained)
        codes.push_back(p.code);
    std::vector<int> lengths;
    if (other_is_objdump) {
        const std::string dir = workdir();
        for (const auto& r : oracle::objdump_slots(codes, x86_64, dir))
            lengths.push_back(r.length);
        remove_workdir(dir);
    } else {
        lengths = capstone_lengths(codes, x86_64);
    }
    const bool agree_ok = allow.classes.count("second-oracle-agrees") != 0;
    const bool reject_ok = allow.classes.count("capstone-alone-accepts") != 0;
    for (size_t i = 0; i < rep.unexplained.size(); i++) {
        const oracle::decoded d = oracle::decode(codes[i].data(), codes[i].size(), x86_64);
        if (agree_ok && d.ret == 0 && lengths[i] == d.in.length)
            rep.allow(std::string("second-oracle-agrees (") + (other_is_objdump ? "objdump" : "capstone")
                          + ")",
                      rep.unexplained[i].what);
        // Bytes objdump calls invalid do not make a capstone divergence
        // (never the other way round: capstone lacks many instructions).
        else if (reject_ok && other_is_objdump && lengths[i] < 0)
            rep.allow("capstone-alone-accepts", rep.unexplained[i].what);
        else
            rep.fail(rep.unexplained[i].what);
    }
    rep.unexplained.clear();
}

// Every instruction the decoder accepts, against the guard page.
void guard_check(report& rep, oracle::guard_page& guard, const bytes& code, bool x86_64)
{
    const oracle::decoded d = oracle::decode(code.data(), code.size(), x86_64);
    if (d.ret != 0)
        return;
    rep.guard_checked++;
    const std::string err = oracle::check_against_guard(guard, code.data(), d.in.length, x86_64);
    if (!err.empty())
        rep.fail("guard page: " + oracle::hex(code.data(), d.in.length) + ": " + err);
}

std::string cell_bucket(int map, int pp, int op)
{
    char b[40];
    std::snprintf(b, sizeof(b), "cell map %d pp %d op %02x", map, pp, op);
    return b;
}

std::string bucket_of(const candidate& c)
{
    std::string b = form_names[c.f];
    if (c.map && c.f != VEX2)
        b += " map " + std::to_string(c.map);
    return b;
}

std::vector<std::string> prefix_buckets(const candidate& c)
{
    std::vector<std::string> b = {std::to_string(c.nprefixes) + " legacy prefixes"};
    if (c.rex)
        b.push_back("rex");
    static const char* names[] = {"", "mandatory 66", "mandatory f3", "mandatory f2"};
    if (c.mandatory && c.f >= MAP_0F)
        b.push_back(std::string(c.f >= VEX2 ? "pp: " : "") + names[c.mandatory]);
    return b;
}

// Fields capstone reports, for an instruction both read with the same length.
std::string compare_fields(const cs_x86& x, const insn& in)
{
    const int modrm_at = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes
        + in.vex_prefix.nbytes + in.opcode.nbytes;
    const int disp_at = modrm_at + in.modrm.nbytes + in.sib.nbytes;
    bool opsize_prefixed = insn_is_avx(&in) ? insn_vex_p_bits(&in) == 1 : false;
    for (int i = 0; i < 4; i++)
        opsize_prefixed |= in.prefixes.bytes[i] == 0x66;
    if (x.encoding.modrm_offset && (!in.modrm.nbytes || x.encoding.modrm_offset != modrm_at))
        return "ModRM at " + std::to_string(x.encoding.modrm_offset);
    if (x.encoding.disp_size) {
        if (inat_has_moffset(in.attr)) {
            if (in.moffset1.nbytes + in.moffset2.nbytes != x.encoding.disp_size)
                return "memory offset of " + std::to_string(x.encoding.disp_size);
        } else if (x.encoding.disp_offset != disp_at ||
                   // capstone sizes the displacement by the operand size
                   // after 0x66 (also VEX/EVEX pp 1); only its offset is then
                   // reliable.
                   (!opsize_prefixed && in.displacement.nbytes != x.encoding.disp_size)) {
            return "displacement of " + std::to_string(x.encoding.disp_size) + " at "
                + std::to_string(x.encoding.disp_offset);
        }
    }
    const int imm_bytes = inat_has_moffset(in.attr) ? 0 : in.immediate.nbytes + in.immediate2.nbytes;
    // capstone gives the offset of the last of two immediates (ENTER, and
    // the selector of a far pointer).
    const bool two_immediates =
        inat_has_second_immediate(in.attr) || inat_immediate_size(in.attr) == INAT_IMM_PTR;
    if (x.encoding.imm_size && !two_immediates && x.encoding.imm_offset != in.length - imm_bytes)
        return "immediate at " + std::to_string(x.encoding.imm_offset);
    if (x.addr_size && x.addr_size != in.addr_bytes)
        return "address size " + std::to_string(x.addr_size);
    return "";
}

std::vector<std::string> required_random_coverage(bool with_maps56)
{
    std::vector<std::string> r = {"one-byte",
                                  "0f",
                                  "0f38",
                                  "0f3a",
                                  "vex2",
                                  "vex3 map 1",
                                  "vex3 map 2",
                                  "vex3 map 3",
                                  "evex map 1",
                                  "evex map 2",
                                  "evex map 3",
                                  "0 legacy prefixes",
                                  "1 legacy prefixes",
                                  "2 legacy prefixes",
                                  "3 legacy prefixes",
                                  "4 legacy prefixes",
                                  "mandatory 66",
                                  "mandatory f3",
                                  "mandatory f2",
                                  "pp: mandatory 66",
                                  "pp: mandatory f3",
                                  "pp: mandatory f2"};
    if (with_maps56) {
        r.push_back("evex map 5");
        r.push_back("evex map 6");
    }
    return r;
}

int run_random(const oracle::allow_list& allow, bool x86_64, uint64_t seed, long count)
{
    csh h;
    if (cs_open(CS_ARCH_X86, x86_64 ? CS_MODE_64 : CS_MODE_32, &h) != CS_ERR_OK)
        return 2;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    oracle::guard_page guard;
    if (!guard.ok())
        return 2;
    report rep;
    rng r{seed * 0x9e3779b97f4a7c15ull + 1};
    for (long i = 0; i < count; i++) {
        const candidate c = make_candidate(r, x86_64);
        guard_check(rep, guard, c.code, x86_64);
        cs_insn* ci = nullptr;
        const size_t n = cs_disasm(h, c.code.data(), c.code.size(), 0, 1, &ci);
        if (n != 1) {
            rep.oracle_rejected++;
            if (n)
                cs_free(ci, n);
            continue;
        }
        rep.coverage[bucket_of(c)]++;
        for (const std::string& b : prefix_buckets(c))
            rep.coverage[b]++;
        const long before = rep.agreed;
        compare(rep, allow, c.code, x86_64, ci->size, std::string(ci->mnemonic) + " " + ci->op_str);
        if (rep.agreed > before) {
            const oracle::decoded d = oracle::decode(c.code.data(), c.code.size(), x86_64);
            const std::string diff = compare_fields(ci->detail->x86, d.in);
            if (!diff.empty()) {
                const std::string cls = oracle::classify(allow, c.code, x86_64, -1);
                if (!cls.empty())
                    rep.allow(cls + " (fields)",
                              oracle::hex(c.code.data(), ci->size) + ": capstone has " + diff);
                else
                    rep.fail(std::string(x86_64 ? "64" : "32") + "-bit "
                             + oracle::hex(c.code.data(), ci->size) + " (" + ci->mnemonic + " " + ci->op_str
                             + "): capstone has " + diff);
            }
        }
        cs_free(ci, n);
    }
    cs_close(&h);
    settle(rep, allow, x86_64, true);
    return rep.finish(x86_64 ? "random, 64-bit, capstone" : "random, 32-bit, capstone",
                      required_random_coverage(false));
}

std::string workdir()
{
    char tmpl[] = "/tmp/insn_diff.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

void remove_workdir(const std::string& dir)
{
    const std::string cmd = "rm -rf '" + dir + "'";
    if (dir.rfind("/tmp/insn_diff.", 0) == 0 && std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Batches of candidates through objdump.
int run_slots(const oracle::allow_list& allow, bool x86_64, const std::vector<candidate>& cands,
              const char* what, const std::vector<std::string>& required)
{
    oracle::guard_page guard;
    if (!guard.ok())
        return 2;
    report rep;
    const std::string dir = workdir();
    std::vector<bytes> codes;
    for (const auto& c : cands)
        codes.push_back(c.code);
    const auto results = oracle::objdump_slots(codes, x86_64, dir);
    remove_workdir(dir);
    for (size_t i = 0; i < cands.size(); i++) {
        guard_check(rep, guard, cands[i].code, x86_64);
        if (results[i].length < 0) {
            rep.oracle_rejected++;
            continue;
        }
        rep.coverage[bucket_of(cands[i])]++;
        for (const std::string& b : prefix_buckets(cands[i]))
            rep.coverage[b]++;
        if (cands[i].f >= VEX2)
            rep.coverage[cell_bucket(cands[i].map, cands[i].mandatory, cands[i].code[cands[i].opcode_at])]++;
        compare(rep, allow, cands[i].code, x86_64, results[i].length, results[i].text);
    }
    settle(rep, allow, x86_64, false);
    return rep.finish(what, required);
}

int run_random_slots(const oracle::allow_list& allow, bool x86_64, uint64_t seed, long count)
{
    rng r{seed * 0x9e3779b97f4a7c15ull + 7};
    std::vector<candidate> cands;
    for (long i = 0; i < count; i++)
        cands.push_back(make_candidate(r, x86_64));
    return run_slots(allow, x86_64, cands, x86_64 ? "random, 64-bit, objdump" : "random, 32-bit, objdump",
                     required_random_coverage(true));
}

// Every opcode of maps 5 and 6 in every pp, W, vector length and a spread of
// ModRM forms (register, SIB, disp8, disp32, RIP-relative).
int run_maps56(const oracle::allow_list& allow)
{
    rng r{0x5eed5656};
    std::vector<candidate> cands;
    const uint8_t modrms[][3] = {
        {0xc1, 0, 0}, {0x04, 0x24, 0}, {0x44, 0x24, 0x10}, {0x80, 0, 0}, {0x05, 0, 0}};
    for (int map : {5, 6}) {
        for (int pp = 0; pp < 4; pp++) {
            for (int op = 0; op < 256; op++) {
                for (int w = 0; w < 2; w++) {
                    for (int ll = 0; ll < 3; ll++) {
                        for (const auto& m : modrms) {
                            candidate c{};
                            c.f = EVEX;
                            c.map = map;
                            c.mandatory = pp;
                            c.code = {0x62, static_cast<uint8_t>(0xf0 | map),
                                      static_cast<uint8_t>((w << 7) | 0x7c | pp),
                                      static_cast<uint8_t>((ll << 5) | 0x08), static_cast<uint8_t>(op)};
                            c.opcode_at = 4;
                            const uint8_t reg = static_cast<uint8_t>(r.below(8) << 3);
                            c.code.push_back(static_cast<uint8_t>(m[0] | reg));
                            if (m[0] == 0x04 || m[0] == 0x44)
                                c.code.push_back(m[1]);
                            while (c.code.size() < MAX_INSN_SIZE)
                                c.code.push_back(r.byte());
                            cands.push_back(c);
                        }
                    }
                }
            }
        }
    }
    // Every instruction of the two maps must have been read by objdump at
    // least once: the variant-0 words that only say "look at the prefix's
    // table" name none.
    std::vector<std::string> required = {"evex map 5", "evex map 6", "pp: mandatory 66", "pp: mandatory f3",
                                         "pp: mandatory f2"};
    for (int map : {5, 6}) {
        const insn_attr_t(*t)[INAT_OPCODE_TABLE_SIZE] = map == 5 ? map_5_attr_table : map_6_attr_table;
        for (int pp = 0; pp < 4; pp++)
            for (int op = 0; op < 256; op++)
                if (t[pp][op] & ~INAT_VARIANT)
                    required.push_back(cell_bucket(map, pp, op));
    }
    return run_slots(allow, true, cands, "EVEX maps 5 and 6, objdump", required);
}

bool elf_is_64(const std::string& path, bool* is64)
{
    std::ifstream f(path, std::ios::binary);
    char ident[5];
    if (!f.read(ident, 5)
        || std::memcmp(ident,
                       "\x7f"
                       "ELF",
                       4)
            != 0)
        return false;
    *is64 = ident[4] == 2;
    return true;
}

int run_corpus(const oracle::allow_list& allow, const std::vector<std::string>& files, long max_per_file)
{
    oracle::guard_page guard;
    if (!guard.ok())
        return 2;
    report rep;
    int found = 0;
    for (const std::string& path : files) {
        bool is64 = false;
        if (!elf_is_64(path, &is64)) {
            std::printf("skipping %s: not an ELF file here\n", path.c_str());
            continue;
        }
        std::vector<oracle::listed_insn> list;
        std::string error;
        if (!oracle::objdump_file(path, is64, &list, &error)) {
            rep.fail(error);
            continue;
        }
        found++;
        const size_t stride = max_per_file > 0 && list.size() > static_cast<size_t>(max_per_file)
            ? list.size() / static_cast<size_t>(max_per_file)
            : 1;
        long n = 0;
        for (size_t i = 0; i < list.size(); i += stride) {
            const oracle::listed_insn& li = list[i];
            if (li.code.empty() || li.code.size() > MAX_INSN_SIZE)
                continue;
            // objdump lists a prefix on its own line when it cannot belong to
            // what follows (a REX before another prefix, say), and the bytes
            // of an instruction cut off by the section's end as ".byte": no
            // instruction.
            if (mnemonic(li.text).empty() || mnemonic(li.text)[0] == '.') {
                rep.oracle_rejected++;
                continue;
            }
            n++;
            rep.compared++;
            rep.guard_checked++;
            const std::string err = oracle::check_against_guard(guard, li.code.data(), li.code.size(), is64);
            if (err.empty()) {
                rep.agreed++;
                continue;
            }
            const std::string cls = oracle::classify(allow, li.code, is64, static_cast<int>(li.code.size()));
            if (!cls.empty()) {
                rep.allow(cls, path + ": " + oracle::hex(li.code) + " (" + li.text + "): " + err);
                continue;
            }
            rep.unexplained.push_back({li.code, static_cast<int>(li.code.size()),
                                       path + ": " + oracle::hex(li.code) + " (" + li.text + "): " + err,
                                       li.text});
        }
        settle(rep, allow, is64, false);
        rep.coverage[std::string(is64 ? "64-bit: " : "32-bit: ") + path] = n;
        std::printf("%s: %ld instructions (%zu listed)\n", path.c_str(), n, list.size());
    }
    if (!found)
        rep.fail("no file of the corpus could be read");
    return rep.finish("system binaries, objdump", {});
}

int usage()
{
    std::fprintf(stderr,
                 "usage: insn_diff random|slots --allow FILE --mode 32|64 --seed N --count N\n"
                 "       insn_diff maps56 --allow FILE\n"
                 "       insn_diff corpus --allow FILE [--max N] ELF...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    std::string allow_path;
    bool x86_64 = true;
    uint64_t seed = 1;
    long count = 10000, max_per_file = 0;
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--allow")
            allow_path = value();
        else if (a == "--mode")
            x86_64 = value() == "64";
        else if (a == "--seed")
            seed = std::stoull(value());
        else if (a == "--count")
            count = std::stol(value());
        else if (a == "--max")
            max_per_file = std::stol(value());
        else if (a.rfind("--", 0) == 0)
            return usage();
        else
            files.push_back(a);
    }
    oracle::allow_list allow;
    std::string error;
    if (allow_path.empty() || !allow.load(allow_path, &error)) {
        std::fprintf(stderr, "insn_diff: %s\n", error.empty() ? "--allow is required" : error.c_str());
        return 2;
    }
    inat_fill_directories();
    if (cmd == "random")
        return run_random(allow, x86_64, seed, count);
    if (cmd == "slots")
        return run_random_slots(allow, x86_64, seed, count);
    if (cmd == "maps56")
        return run_maps56(allow);
    if (cmd == "corpus")
        return run_corpus(allow, files, max_per_file);
    return usage();
}
