#!/usr/bin/env python3
"""Generates the instruction attribute tables from the opcode map.

Reads boot/coco/opcode_map.txt (the map's own format is described at its
top) and the attribute bit layout of boot/coco/inat.h, and writes
boot/coco/inat_tables.cpp: the primary table, the four variants of maps 0F,
0F38, 0F3A, 5 and 6, the group tables that exist, and the directory fill.

  gen_inat.py            regenerate the source
  gen_inat.py --check    regenerate in memory and compare with the committed
                         source; exit 1 with a diff when they differ
  gen_inat.py --counts   print the non-zero words of every table

Every rule of the map format is checked here: an unknown operand, encoding
or note, a form that disagrees with another form of its cell on the bytes
that follow the opcode, a group numbered out of its order of appearance, a
group cell without its group section, all stop the generation.
"""
import argparse
import difflib
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEFAULT_MAP = os.path.join(ROOT, "boot", "coco", "opcode_map.txt")
DEFAULT_HEADER = os.path.join(ROOT, "boot", "coco", "inat.h")
DEFAULT_OUTPUT = os.path.join(ROOT, "boot", "coco", "inat_tables.cpp")

MAPS = ["one-byte", "0f", "0f38", "0f3a", "5", "6"]
# Escape ids of the maps reached by escape bytes (also their VEX map numbers).
ESCAPE_IDS = {"0f": 1, "0f38": 2, "0f3a": 3}
AVX_MAPS = {"0f": 1, "0f38": 2, "0f3a": 3, "5": 5, "6": 6}
VARIANTS = {None: 0, "66": 1, "f3": 2, "f2": 3}
PREFIX_NAMES = {
    "opsize": "INAT_PFX_OPNDSZ", "rep": "INAT_PFX_REPE", "repne": "INAT_PFX_REPNE",
    "lock": "INAT_PFX_LOCK", "cs": "INAT_PFX_CS", "ds": "INAT_PFX_DS", "es": "INAT_PFX_ES",
    "fs": "INAT_PFX_FS", "gs": "INAT_PFX_GS", "ss": "INAT_PFX_SS", "addrsize": "INAT_PFX_ADDRSZ",
    "rex": "INAT_PFX_REX", "vex2": "INAT_PFX_VEX2", "vex3": "INAT_PFX_VEX3", "evex": "INAT_PFX_EVEX",
}
NOTES = {"f64", "d64", "i64", "o64", "modrm"}
MODRM_METHODS = set("CDEGMNPQRSUVW")
# Addressing methods that name no ModRM field and no immediate.
PLAIN_METHODS = set("BFHXYKT")


class MapError(Exception):
    pass


def read_layout(header):
    """The INAT_ constants of inat.h, evaluated."""
    consts = {}
    pat = re.compile(r"^\s*constexpr\s+[\w:]+\s+(INAT_\w+)\s*=\s*([^;]+);")
    with open(header) as f:
        for line in f:
            m = pat.match(line)
            if not m:
                continue
            expr = re.sub(r"\b(0x[0-9a-fA-F]+|\d+)u\b", r"\1", m.group(2))
            try:
                consts[m.group(1)] = eval(expr, {"__builtins__": {}}, dict(consts))
            except Exception as e:  # noqa: BLE001 - any failure means a broken header
                raise MapError(f"{header}: cannot evaluate {m.group(1)} = {m.group(2)}: {e}")
    needed = ["INAT_PFX_MASK", "INAT_ESC_SHIFT", "INAT_GRP_SHIFT", "INAT_IMM_SHIFT", "INAT_MODRM",
              "INAT_FORCE64", "INAT_SCNDIMM", "INAT_MOFFSET", "INAT_VARIANT", "INAT_VEXOK",
              "INAT_VEXONLY", "INAT_EVEXONLY", "INAT_IMM_BYTE", "INAT_IMM_WORD", "INAT_IMM_DWORD",
              "INAT_IMM_QWORD", "INAT_IMM_PTR", "INAT_IMM_VWORD32", "INAT_IMM_VWORD",
              "INAT_GROUP_TABLES", "INAT_GRP_MAX"] + list(PREFIX_NAMES.values())
    missing = [n for n in needed if n not in consts]
    if missing:
        raise MapError(f"{header}: missing {', '.join(missing)}")
    return consts


class Form:
    """One line of the map: one encoding form of a cell."""

    def __init__(self, where, enc, mnemonic, operands, notes):
        self.where = where
        self.enc = enc
        self.mnemonic = mnemonic
        self.operands = operands
        self.notes = notes


def operand_attrs(form, L):
    """(ModRM, immediate codes in order, memory offset) of a form's operands."""
    modrm = "modrm" in form.notes
    imms = []
    moffset = False
    for op in form.operands:
        for alt in op.split("/"):
            if not re.match(r"^[A-Z]([a-z0-9]|$)", alt):
                continue  # a fixed register or constant: AL, rAX, DX, CL, 1
            method, size = alt[0], alt[1:]
            if method in MODRM_METHODS:
                modrm = True
            elif method == "I":
                code = {"b": L["INAT_IMM_BYTE"], "w": L["INAT_IMM_WORD"], "d": L["INAT_IMM_DWORD"],
                        "q": L["INAT_IMM_QWORD"], "z": L["INAT_IMM_VWORD32"],
                        "v": L["INAT_IMM_VWORD"]}.get(size)
                if code is None:
                    raise MapError(f"{form.where}: unknown immediate {alt}")
                imms.append(code)
            elif method == "J":
                code = {"b": L["INAT_IMM_BYTE"], "z": L["INAT_IMM_VWORD32"]}.get(size)
                if code is None:
                    raise MapError(f"{form.where}: unknown relative offset {alt}")
                imms.append(code)
            elif method == "A":
                if size != "p":
                    raise MapError(f"{form.where}: unknown far pointer {alt}")
                imms.append(L["INAT_IMM_PTR"])
            elif method == "L":
                imms.append(L["INAT_IMM_BYTE"])  # register number in immediate bits 7:4
            elif method == "O":
                moffset = True
            elif method not in PLAIN_METHODS:
                raise MapError(f"{form.where}: unknown addressing method in {alt}")
            break  # alternatives (Rv/Mw) share the method class
    return modrm, imms, moffset


def form_word(form, L):
    """The attribute bits a form contributes, without the VEX flags."""
    if form.enc == "P":
        if form.mnemonic not in PREFIX_NAMES:
            raise MapError(f"{form.where}: unknown prefix {form.mnemonic}")
        return L[PREFIX_NAMES[form.mnemonic]]
    if form.enc == "X":
        if form.mnemonic not in ESCAPE_IDS:
            raise MapError(f"{form.where}: unknown escape target {form.mnemonic}")
        return ESCAPE_IDS[form.mnemonic] << L["INAT_ESC_SHIFT"]
    modrm, imms, moffset = operand_attrs(form, L)
    word = 0
    if modrm:
        word |= L["INAT_MODRM"]
    if imms:
        if len(imms) > 2 or (len(imms) == 2 and imms[1] != L["INAT_IMM_BYTE"]):
            raise MapError(f"{form.where}: only a byte may follow the first immediate")
        word |= imms[0] << L["INAT_IMM_SHIFT"]
        if len(imms) == 2:
            word |= L["INAT_SCNDIMM"]
    if moffset:
        word |= L["INAT_MOFFSET"]
    if form.notes & {"f64", "d64"}:
        word |= L["INAT_FORCE64"]
    return word


def combine(forms, L, where):
    """The word of one table slot from the forms that share it."""
    if not forms:
        return 0
    words = {form_word(f, L) for f in forms if f.enc not in ("P",)}
    if len(words) > 1:
        raise MapError(f"{where}: forms disagree on what follows the opcode: "
                       + ", ".join(f"{f.mnemonic}={form_word(f, L):#08x}" for f in forms))
    word = 0
    for f in forms:
        word |= form_word(f, L)
    encs = {f.enc for f in forms if f.enc not in ("P", "X")}
    legacy = any("L" in e for e in encs)
    vex = any("V" in e for e in encs)
    evex = any("E" in e for e in encs)
    if vex or evex:
        word |= L["INAT_VEXOK"]
        if not legacy:
            word |= L["INAT_VEXONLY"] if vex else L["INAT_EVEXONLY"]
    return word


LINE = re.compile(r"^(?P<cell>/[0-7]|[0-9a-f]{2})(?:\.(?P<pfx>66|f3|f2))?\s+(?P<enc>[A-Z]+)\s+"
                  r"(?P<mn>\S+)(?P<rest>(?:\s+\S+)*)\s*$")


def parse_map(path):
    """{map: {opcode: [(pfx, Form)]}}, {group id: (where, {reg: [(pfx, Form)]})}."""
    maps = {m: {} for m in MAPS}
    groups = {}
    current = None  # ("map", name) or ("group", id)
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            where = f"{os.path.basename(path)}:{lineno}"
            words = line.split()
            if words[0] == "map":
                if len(words) != 2 or words[1] not in MAPS:
                    raise MapError(f"{where}: unknown map {' '.join(words[1:])}")
                current = ("map", words[1])
                continue
            if words[0] == "group":
                if len(words) != 4 or words[2] != "at" or not words[1].isdigit():
                    raise MapError(f"{where}: expected 'group N at WHERE'")
                gid = int(words[1])
                if gid in groups:
                    raise MapError(f"{where}: group {gid} defined twice")
                groups[gid] = (words[3], {})
                current = ("group", gid)
                continue
            m = LINE.match(line)
            if not m or current is None:
                raise MapError(f"{where}: cannot read '{line.strip()}'")
            enc = m.group("enc")
            if enc not in ("P", "X") and (not enc or set(enc) - set("LVE") or len(set(enc)) != len(enc)):
                raise MapError(f"{where}: unknown encoding {enc}")
            operands, notes = [], set()
            for tok in m.group("rest").split():
                if tok in NOTES:
                    notes.add(tok)
                elif operands:
                    raise MapError(f"{where}: more than one operand list")
                else:
                    operands = tok.split(",")
            form = Form(where, enc, m.group("mn"), operands, notes)
            pfx = m.group("pfx")
            cell = m.group("cell")
            if current[0] == "map":
                if cell.startswith("/"):
                    raise MapError(f"{where}: group member outside a group")
                if current[1] == "one-byte" and pfx:
                    raise MapError(f"{where}: the one-byte map has no prefix variants")
                if enc in ("P", "X") and (pfx or current[1] not in ("one-byte", "0f")):
                    raise MapError(f"{where}: prefix or escape in the wrong place")
                maps[current[1]].setdefault(int(cell, 16), []).append((pfx, form))
            else:
                if not cell.startswith("/"):
                    raise MapError(f"{where}: a group holds /0 to /7 only")
                if enc in ("P", "X"):
                    raise MapError(f"{where}: no prefix or escape in a group")
                groups[current[1]][1].setdefault(int(cell[1:]), []).append((pfx, form))
    return maps, groups


def variant_words(entries, L, where, table_size):
    """Words of the four variants for the slots of one table."""
    out = [[0] * table_size for _ in range(4)]
    for slot, forms in entries.items():
        by_pfx = {p: [f for q, f in forms if q == p] for p in VARIANTS}
        prefixed = any(by_pfx[p] for p in ("66", "f3", "f2"))
        out[0][slot] = combine(by_pfx[None], L, f"{where} {slot:#04x}")
        if prefixed:
            out[0][slot] |= L["INAT_VARIANT"]
            for p in ("66", "f3", "f2"):
                out[VARIANTS[p]][slot] = combine(by_pfx[p], L, f"{where} {slot:#04x}.{p}")
    return out


def build(maps, groups, L):
    grp_mask = L["INAT_GRP_MASK"] if "INAT_GRP_MASK" in L else 0x1f << L["INAT_GRP_SHIFT"]
    tables = {}
    # Group references in order of first appearance, with their cells.
    order = []
    for name in ("one-byte", "0f", "0f38"):
        for op in sorted(maps[name]):
            for pfx, form in maps[name][op]:
                m = re.fullmatch(r"group(\d+)", form.mnemonic)
                if not m:
                    continue
                if pfx:
                    raise MapError(f"{form.where}: a group cell has no prefix variants")
                gid = int(m.group(1))
                if gid not in order:
                    order.append(gid)
                    if len(order) != gid:
                        raise MapError(f"{form.where}: group {gid} appears as number {len(order)}")
                if gid not in groups:
                    raise MapError(f"{form.where}: group {gid} has no section")
    for gid in groups:
        if gid not in order:
            raise MapError(f"group {gid} is named by no opcode")
    if len(order) > L["INAT_GRP_MAX"]:
        raise MapError("too many groups")

    def cell_words(name, size):
        words = variant_words(maps[name], L, f"map {name}", size)
        for op, forms in maps[name].items():
            for _, form in forms:
                m = re.fullmatch(r"group(\d+)", form.mnemonic)
                if m:
                    words[0][op] |= int(m.group(1)) << L["INAT_GRP_SHIFT"]
        return words

    primary = cell_words("one-byte", 256)[0]
    tables["primary"] = primary
    for name in ("0f", "0f38", "0f3a", "5", "6"):
        tables[name] = cell_words(name, 256)

    group_tables = []  # (gid, variant, words)
    for gid in sorted(groups):
        words = variant_words(groups[gid][1], L, f"group {gid}", 8)
        for v in range(4):
            if any(words[v]):
                group_tables.append((gid, v, words[v]))
    if len(group_tables) != L["INAT_GROUP_TABLES"]:
        raise MapError(f"{len(group_tables)} group tables, inat.h says {L['INAT_GROUP_TABLES']}")
    for gid, _, words in group_tables:
        if any(w & grp_mask for w in words):
            raise MapError(f"group {gid}: a member names a group")
    return tables, group_tables


def check_invariants(tables, group_tables, L):
    """The rules every table keeps; a broken one stops the generation."""
    vexok, vexonly, evexonly = L["INAT_VEXOK"], L["INAT_VEXONLY"], L["INAT_EVEXONLY"]
    grp_mask = 0x1f << L["INAT_GRP_SHIFT"]
    esc_mask = 0x3 << L["INAT_ESC_SHIFT"]
    all_tables = [("primary", 0, tables["primary"])]
    for name in ("0f", "0f38", "0f3a", "5", "6"):
        all_tables += [(f"map {name}", v, tables[name][v]) for v in range(4)]
    all_tables += [(f"group {g}", v, w) for g, v, w in group_tables]
    for name, v, words in all_tables:
        for i, w in enumerate(words):
            at = f"{name} variant {v} [{i:#04x}] = {w:#08x}"
            if w & (vexonly | evexonly) and not w & vexok:
                raise MapError(f"{at}: VEX only / EVEX only without VEX ok")
            if w & vexonly and w & evexonly:
                raise MapError(f"{at}: VEX only and EVEX only")
            if w & grp_mask and not w & L["INAT_MODRM"]:
                raise MapError(f"{at}: group without ModRM")
            if w & esc_mask and w != w & esc_mask:
                raise MapError(f"{at}: escape word with other bits")
            if w & L["INAT_MOFFSET"] and w != L["INAT_MOFFSET"]:
                raise MapError(f"{at}: memory-offset word with other bits")
            if w & L["INAT_PFX_MASK"] and name != "primary":
                raise MapError(f"{at}: prefix class outside the primary table")
            if v != 0 and w & (L["INAT_VARIANT"] | grp_mask):
                raise MapError(f"{at}: variant table with a variant bit or group id")


def counts(tables, group_tables):
    rows = [("primary", [sum(1 for w in tables["primary"] if w)])]
    for name in ("0f", "0f38", "0f3a", "5", "6"):
        rows.append((f"map {name}", [sum(1 for w in tables[name][v] if w) for v in range(4)]))
    rows.append(("group tables", [len(group_tables)]))
    return rows


def emit(tables, group_tables, map_rel):
    out = []
    w = out.append
    w("// Generated by tools/inat/gen_inat.py from " + map_rel + ". Do not edit:")
    w("// change the map and run the generator (CTest checks that this file is current).")
    w('#include "boot/coco/inat.h"')
    w("")

    def table_body(words, indent):
        lines = []
        for row in range(0, len(words), 8):
            cells = ", ".join(f"0x{x:06x}" for x in words[row:row + 8])
            lines.append(f"{indent}/* {row:02x} */ {cells},")
        return lines

    w("const insn_attr_t primary_attr_table[INAT_OPCODE_TABLE_SIZE] = {")
    out.extend(table_body(tables["primary"], "    "))
    w("};")
    for name in ("0f", "0f38", "0f3a", "5", "6"):
        w("")
        w(f"const insn_attr_t map_{name}_attr_table[INAT_VARIANTS][INAT_OPCODE_TABLE_SIZE] = {{")
        for v, label in enumerate(("no prefix", "0x66", "0xf3", "0xf2")):
            w(f"    {{ // variant {v}: {label}")
            out.extend(table_body(tables[name][v], "        "))
            w("    },")
        w("};")
    w("")
    w("const insn_attr_t group_attr_tables[INAT_GROUP_TABLES][INAT_GROUP_TABLE_SIZE] = {")
    for i, (gid, v, words) in enumerate(group_tables):
        cells = ", ".join(f"0x{x:06x}" for x in words)
        w(f"    /* {i:2d}: group {gid:2d} variant {v} */ {{{cells}}},")
    w("};")
    w("")
    w("const insn_attr_t* escape_attr_dir[INAT_ESC_MAX + 1][INAT_VARIANTS];")
    w("const insn_attr_t* avx_attr_dir[INAT_AVX_MAP_MAX + 1][INAT_VARIANTS];")
    w("const insn_attr_t* group_attr_dir[INAT_GRP_MAX + 1][INAT_VARIANTS];")
    w("")
    w("void inat_fill_directories()")
    w("{")
    for name, esc in ESCAPE_IDS.items():
        for v in range(4):
            w(f"    escape_attr_dir[{esc}][{v}] = map_{name}_attr_table[{v}];")
    for name, m in AVX_MAPS.items():
        for v in range(4):
            w(f"    avx_attr_dir[{m}][{v}] = map_{name}_attr_table[{v}];")
    for i, (gid, v, _) in enumerate(group_tables):
        w(f"    group_attr_dir[{gid}][{v}] = group_attr_tables[{i}];")
    w("}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--map", default=DEFAULT_MAP)
    ap.add_argument("--header", default=DEFAULT_HEADER)
    ap.add_argument("--output", default=DEFAULT_OUTPUT)
    ap.add_argument("--check", action="store_true", help="compare instead of writing")
    ap.add_argument("--counts", action="store_true", help="print the non-zero words per table")
    args = ap.parse_args()
    try:
        layout = read_layout(args.header)
        maps, groups = parse_map(args.map)
        tables, group_tables = build(maps, groups, layout)
        check_invariants(tables, group_tables, layout)
    except MapError as e:
        print(f"gen_inat: {e}", file=sys.stderr)
        return 2
    if args.counts:
        for name, c in counts(tables, group_tables):
            print(f"{name}: {', '.join(map(str, c))}")
        return 0
    map_rel = os.path.relpath(os.path.abspath(args.map), ROOT)
    text = emit(tables, group_tables, map_rel)
    if args.check:
        try:
            with open(args.output) as f:
                current = f.read()
        except OSError as e:
            print(f"gen_inat: {e}", file=sys.stderr)
            return 1
        if current != text:
            sys.stdout.writelines(difflib.unified_diff(
                current.splitlines(True), text.splitlines(True), args.output, "regenerated"))
            print(f"gen_inat: {args.output} is not what {map_rel} gives; rerun the generator",
                  file=sys.stderr)
            return 1
        return 0
    with open(args.output, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
