// Per-cell probe of the attribute tables against objdump.
//
//   inat_probe --allow FILE
//
// For every opcode cell (every map, every mandatory prefix or VEX/EVEX pp,
// every ModRM reg of a group) it builds encodings that tell the attributes
// apart and has objdump and the decoder read them:
//   - legacy: a register ModRM, a ModRM with disp8 and one with disp32
//     (so a missing or extra ModRM, and a wrong immediate size, change the
//     length), in 64-bit and 32-bit code; in the one-byte map also with 0x66
//     and REX.W, for the operand-size dependent immediates;
//   - VEX (maps 1-3) and EVEX (maps 1, 2, 3, 5, 6): each W, vector length,
//     register and memory ModRM, with and without a mask.
// A cell fails when, for an encoding objdump accepts, the decoder rejects it
// or reads another length; when objdump accepts some VEX (EVEX) form and the
// decoder none, or the other way round ("VEX ok", "EVEX only"); and when the
// decoder rejects the legacy form of a cell (VEX only / EVEX only) that
// objdump reads as a legacy instruction. Cells listed in the allow-list
// (same format as the decoder's, tests/boot/coco/oracle.h) are reported, not
// failed; a listed cell that no longer differs fails too, so the list stays
// exact.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/boot/coco/oracle.h"

using oracle::bytes;

namespace {

enum space { LEGACY, VEX, EVEX };
const char* const space_names[] = {"legacy", "vex", "evex"};

struct probe {
    std::string key;  // the cell, in the allow-list's notation
    space sp;
    bool x86_64;
    bytes code;
};

struct cell_result {
    // Per space: candidates objdump / the decoder accepted.
    int oracle_accepts[3] = {};
    int decoder_accepts[3] = {};
    int decoder_rejects_legacy = 0;  // -22 on a legacy form
    std::vector<std::string> problems;
};

const char* map_label(int map)
{
    switch (map) {
    case 0:
        return "one-byte";
    case 1:
        return "0f";
    case 2:
        return "0f38";
    case 3:
        return "0f3a";
    case 5:
        return "5";
    case 6:
        return "6";
    default:
        return "?";
    }
}

std::string cell_key(space sp, int map, int pfx, int op, int reg)
{
    static const char* pfx_names[] = {"", ".66", ".f3", ".f2"};
    char b[64];
    std::snprintf(b, sizeof(b), "%s %s%s %02x", space_names[sp], map_label(map), pfx_names[pfx], op);
    std::string key = b;
    if (reg >= 0)
        key += "/" + std::to_string(reg);
    return key;
}

const insn_attr_t (*escape_table(int map))[INAT_OPCODE_TABLE_SIZE]
{
    return map == 1 ? map_0f_attr_table
        : map == 2  ? map_0f38_attr_table
        : map == 3  ? map_0f3a_attr_table
        : map == 5  ? map_5_attr_table
                    : map_6_attr_table;
}

// Whether an opcode names a group (the ModRM reg field picks the member).
// Group cells carry their group id in variant 0, under every prefix and pp.
bool is_group(int map, int op)
{
    if (map == 0)
        return inat_group_id(primary_attr_table[op]) != 0;
    return inat_group_id(escape_table(map)[0][op]) != 0;
}

// Whether a legacy prefix picks a variant table for the opcode (for a group
// cell: for the member at reg).
bool picks_variant(int map, int op, int reg)
{
    const insn_attr_t cell = escape_table(map)[0][op];
    if (inat_has_variant(cell))
        return true;
    const unsigned gid = inat_group_id(cell);
    return gid && reg >= 0 && group_attr_dir[gid][0] && inat_has_variant(group_attr_dir[gid][0][reg]);
}

const bytes escapes[] = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
const uint8_t pfx_bytes[] = {0, 0x66, 0xf3, 0xf2};

// ModRM forms: register, disp8, disp32 (rm 0), and a SIB byte (base rcx,
// index 4: no index for general registers, xmm4 for a vector index).
const uint8_t modrm_forms[] = {0xc0, 0x40, 0x80, 0x04};
constexpr uint8_t SIB_BYTE = 0x21;

bytes pad(bytes b)
{
    while (b.size() < MAX_INSN_SIZE)
        b.push_back(0);
    return b;
}

void legacy_probes(std::vector<probe>& out, bool x86_64)
{
    for (int map = 0; map <= 3; map++) {
        for (int pfx = 0; pfx < 4; pfx++) {
            if (map == 0 && pfx)
                continue;  // the one-byte map has no prefix variants
            for (int op = 0; op < 256; op++) {
                if (map == 0 && (inat_prefix_class(primary_attr_table[op]) || op == 0x0f))
                    continue;  // prefixes and the escape are no instructions
                if (map == 1 && (op == 0x38 || op == 0x3a))
                    continue;
                const bool group = is_group(map, op);
                for (int reg = 0; reg < (group ? 8 : 1); reg++) {
                    // The prefix names the cell only where it picks a variant
                    // table; elsewhere it is a plain prefix of the same cell.
                    const bool variant = map && picks_variant(map, op, group ? reg : -1);
                    const std::string key = cell_key(LEGACY, map, variant ? pfx : 0, op, group ? reg : -1);
                    // In the one-byte map 0x66 and REX.W change Iz/Iv sizes.
                    std::vector<bytes> heads = {{}};
                    if (map == 0) {
                        heads.push_back({0x66});
                        if (x86_64)
                            heads.push_back({0x48});
                    } else if (pfx) {
                        heads = {{pfx_bytes[pfx]}};
                    }
                    for (const bytes& head : heads) {
                        for (uint8_t m : modrm_forms) {
                            bytes b = head;
                            b.insert(b.end(), escapes[map].begin(), escapes[map].end());
                            b.push_back(static_cast<uint8_t>(op));
                            b.push_back(static_cast<uint8_t>(m | (reg << 3)));
                            if (m == 0x04)
                                b.push_back(SIB_BYTE);
                            out.push_back({key, LEGACY, x86_64, pad(b)});
                        }
                    }
                }
            }
        }
    }
}

void avx_probes(std::vector<probe>& out)
{
    for (space sp : {VEX, EVEX}) {
        for (int map : {1, 2, 3, 5, 6}) {
            if (sp == VEX && map > 3)
                continue;
            for (int pp = 0; pp < 4; pp++) {
                for (int op = 0; op < 256; op++) {
                    const bool group = is_group(map, op);
                    for (int reg = 0; reg < (group ? 8 : 1); reg++) {
                        const std::string key = cell_key(sp, map, pp, op, group ? reg : -1);
                        for (int w = 0; w < 2; w++) {
                            for (int l = 0; l < (sp == VEX ? 2 : 3); l++) {
                                for (uint8_t m : {uint8_t{0xc1}, uint8_t{0x81}, uint8_t{0x04}}) {
                                    for (int mask = 0; mask < (sp == EVEX ? 2 : 1); mask++) {
                                        bytes b;
                                        if (sp == VEX) {
                                            b = {0xc4, static_cast<uint8_t>(0xe0 | map),
                                                 static_cast<uint8_t>((w << 7) | 0x78 | (l << 2) | pp)};
                                        } else {
                                            b = {0x62, static_cast<uint8_t>(0xf0 | map),
                                                 static_cast<uint8_t>((w << 7) | 0x7c | pp),
                                                 static_cast<uint8_t>((l << 5) | 0x08 | mask)};
                                        }
                                        // Outside groups reg 2: destination, vvvv (0)
                                        // and rm (1) all differ, as some
                                        // instructions demand.
                                        b.push_back(static_cast<uint8_t>(op));
                                        b.push_back(static_cast<uint8_t>(m | ((group ? reg : 2) << 3)));
                                        if (m == 0x04)
                                            b.push_back(SIB_BYTE);
                                        out.push_back({key, sp, true, pad(b)});
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

std::string workdir()
{
    char tmpl[] = "/tmp/inat_probe.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string allow_path;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--allow" && i + 1 < argc)
            allow_path = argv[++i];
    }
    oracle::allow_list allow;
    std::string error;
    if (allow_path.empty() || !allow.load(allow_path, &error)) {
        std::fprintf(stderr, "inat_probe: %s\n", error.empty() ? "--allow FILE is required" : error.c_str());
        return 2;
    }
    inat_fill_directories();

    std::vector<probe> probes;
    legacy_probes(probes, true);
    legacy_probes(probes, false);
    avx_probes(probes);

    // objdump reads each mode's probes in one batch.
    const std::string dir = workdir();
    std::vector<oracle::slot_result> results(probes.size());
    for (bool mode : {true, false}) {
        std::vector<bytes> codes;
        std::vector<size_t> index;
        for (size_t i = 0; i < probes.size(); i++) {
            if (probes[i].x86_64 == mode) {
                codes.push_back(probes[i].code);
                index.push_back(i);
            }
        }
        const auto r = oracle::objdump_slots(codes, mode, dir);
        for (size_t k = 0; k < r.size(); k++)
            results[index[k]] = r[k];
    }
    const std::string rm = "rm -rf '" + dir + "'";
    if (dir.rfind("/tmp/inat_probe.", 0) == 0 && std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());

    // Per cell: what each side accepted, and the lengths where both did.
    std::map<std::string, cell_result> cells;
    long compared = 0, empty_variant = 0;
    const bool empty_variant_ok = allow.classes.count("empty-variant") != 0;
    for (size_t i = 0; i < probes.size(); i++) {
        const probe& p = probes[i];
        cell_result& c = cells[p.key];
        insn in;
        const int ret =
            insn_decode(&in, p.code.data(), MAX_INSN_SIZE, p.x86_64 ? INSN_MODE_64 : INSN_MODE_32);
        const int olen = results[i].length;
        if (olen >= 0)
            c.oracle_accepts[p.sp]++;
        if (ret == 0)
            c.decoder_accepts[p.sp]++;
        if (p.sp == LEGACY && ret == INSN_ERR_INVALID)
            c.decoder_rejects_legacy++;
        if (olen < 0)
            continue;
        compared++;
        // A prefix that picks an empty variant table (the decoder reads no
        // ModRM) where objdump prints it as a plain prefix of the no-prefix
        // instruction: what the tables' extent makes of such bytes.
        if (p.sp == LEGACY && ret == 0 && in.attr == 0 && in.opcode.nbytes >= 2 && empty_variant_ok
            && (results[i].text.rfind("repz ", 0) == 0 || results[i].text.rfind("repnz ", 0) == 0
                || results[i].text.rfind("data16 ", 0) == 0)) {
            empty_variant++;
            continue;
        }
        if (ret != 0 || in.length != olen) {
            if (c.problems.size() < 2)
                c.problems.push_back(std::string(p.x86_64 ? "64" : "32") + "-bit "
                                     + oracle::hex(p.code.data(), olen) + " (" + results[i].text
                                     + "): decoder result " + std::to_string(ret) + ", length "
                                     + std::to_string(in.length));
        }
    }

    // Acceptance per cell. The attribute word has one bit for "a VEX or EVEX
    // encoding is allowed" (and VEX only / EVEX only to refuse the others),
    // so: a VEX (EVEX) form objdump reads, the decoder must accept; where
    // objdump reads neither, the decoder must accept neither; and a legacy
    // form the decoder refuses, objdump must not read.
    for (auto& [key, c] : cells) {
        if (key.rfind("vex ", 0) != 0 && !(key.rfind("evex ", 0) == 0 && (key[5] == '5' || key[5] == '6')))
            continue;
        const std::string rest = key.substr(key.find(' '));
        cell_result& v = cells["vex" + rest];
        cell_result& e = cells["evex" + rest];
        const bool ov = v.oracle_accepts[VEX] > 0, oe = e.oracle_accepts[EVEX] > 0;
        const bool dv = v.decoder_accepts[VEX] > 0, de = e.decoder_accepts[EVEX] > 0;
        if (ov && !dv)
            v.problems.push_back("objdump reads a VEX form, the decoder rejects every one");
        if (oe && !de)
            e.problems.push_back("objdump reads an EVEX form, the decoder rejects every one");
        if ((dv || de) && !ov && !oe)
            (dv ? v : e).problems.push_back("the decoder accepts VEX/EVEX forms, objdump reads none");
    }
    for (auto& [key, c] : cells) {
        if (key.rfind("legacy", 0) == 0 && c.decoder_rejects_legacy && c.oracle_accepts[LEGACY])
            c.problems.push_back("the decoder rejects a legacy form (VEX/EVEX only) that objdump reads");
    }

    long listed = 0, failed = 0, stale = 0;
    for (const auto& [key, c] : cells) {
        const bool differs = !c.problems.empty();
        std::string match;
        for (const std::string& k :
             {key, "any" + key.substr(key.find(' ')),
              key.substr(0, key.rfind('/') == std::string::npos ? key.size() : key.rfind('/'))}) {
            if (allow.cells.count(k)) {
                match = k;
                break;
            }
        }
        if (differs && !match.empty()) {
            listed++;
            continue;
        }
        if (differs) {
            failed++;
            for (const std::string& p : c.problems)
                std::printf("CELL %s: %s\n", key.c_str(), p.c_str());
        }
    }
    // Every listed cell must still differ.
    for (const auto& [k, reason] : allow.cells) {
        bool used = false;
        for (const auto& [key, c] : cells) {
            if (c.problems.empty())
                continue;
            const std::string any = "any" + key.substr(key.find(' '));
            const std::string noreg =
                key.substr(0, key.rfind('/') == std::string::npos ? key.size() : key.rfind('/'));
            if (k == key || k == any || k == noreg) {
                used = true;
                break;
            }
        }
        if (!used) {
            stale++;
            std::printf("STALE: cell %s is listed but agrees with objdump\n", k.c_str());
        }
    }
    std::printf("inat_probe: %zu encodings, %ld read by both (%ld through an empty variant), %zu cells, "
                "%ld listed differences, %ld failing, %ld stale entries\n",
                probes.size(), compared, empty_variant, cells.size(), listed, failed, stale);
    std::printf("%s\n", failed || stale ? "FAIL" : "PASS");
    return failed || stale ? 1 : 0;
}
