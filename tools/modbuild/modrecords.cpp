// modrecords <mod.o> --name <name> --vermagic <text> --symvers <file>...
//            [--depends <a,b>] [--source <file>]... -o <mod.mod.S> --exports <mod.symvers>
//
// Reads a module's linked object and writes the records the build adds to it
// (assembled and linked after it): `__versions` (one record per undefined
// symbol, checksums from the symbol-version files, then the layout record),
// the module record `__this_module`, the whole `.modinfo` (the source's keys
// in their fixed order, then the build's), the export tables, the notes, the
// unwind header and the type-information blob. Also writes the module's own
// symbol-version file for modules that import from it.
#include <algorithm>
#include <cstring>
#include <elf.h>
#include <lzma.h>
#include <set>
#include <string>
#include <vector>

#include <kavro/module.h>

#include "tools/modbuild/modformat.h"
#include "tools/pipeline/toolutil.h"

namespace {

// The object is the one positional argument. Only depends and sources may stay empty; main rejects
// a run that lacks any of the others.
struct options {
    std::string object, name, vermagic, depends, out, exports;
    std::vector<std::string> symvers, sources;
};

// Writes the bytes as decimal numbers, so quotes, backslashes and control characters need no
// escaping. "ab" with nul set becomes .byte 97,98,0. An empty string gives .byte 0 with nul set
// and no directive at all without it, as there would be no operand to write.
std::string bytes_directive(const std::string& s, bool nul)
{
    std::string out = "\t.byte ";
    char b[8];
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed. The
        // longest piece is a comma and three digits, which fits the buffer.
        std::snprintf(b, sizeof b, "%s%u", i ? "," : "", static_cast<unsigned char>(s[i]));
        out += b;
    }
    if (nul)
        out += s.empty() ? "0" : ",0";
    if (s.empty() && !nul)
        return "";
    return out + "\n";
}

// Returns the first section of that name, or null. The pointer refers into f.sections and is valid
// only while f is alive and unchanged.
const tool::elf_section* find_section(const tool::elf_file& f, const std::string& name)
{
    for (const auto& s : f.sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::string section_bytes(const tool::elf_file& f, const tool::elf_section& s)
{
    // A NOBITS section occupies no space in the file, so its contents are made up as zeros rather
    // than read from its offset.
    if (s.type == SHT_NOBITS)
        return std::string(s.size, '\0');
    // The offset is tested first so that the subtraction cannot wrap.
    if (s.offset > f.bytes.size() || s.size > f.bytes.size() - s.offset)
        tool::fail("%s: section %s lies outside the file", f.path.c_str(), s.name.c_str());
    return std::string(reinterpret_cast<const char*>(f.bytes.data() + s.offset), s.size);
}

// Relocations applying to section index `target`, as (offset, symbol index).
std::vector<std::pair<uint64_t, uint32_t>> relocations_for(const tool::elf_file& f, size_t target)
{
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto& s : f.sections) {
        // For a RELA section, info holds the index of the section its entries patch.
        if (s.type != SHT_RELA || s.info != target)
            continue;
        std::string b = section_bytes(f, s);
        for (size_t off = 0; off + sizeof(Elf64_Rela) <= b.size(); off += sizeof(Elf64_Rela)) {
            Elf64_Rela r;
            std::memcpy(&r, b.data() + off, sizeof r);
            out.emplace_back(r.r_offset, static_cast<uint32_t>(ELF64_R_SYM(r.r_info)));
        }
    }
    return out;
}

// Builds a 23-character fingerprint from the contents of the source files. The order of the files
// matters, their paths do not enter it.
std::string srcversion(const std::vector<std::string>& sources)
{
    std::string all;
    for (const auto& s : sources) {
        auto b = tool::read_file(s);
        all.append(b.begin(), b.end());
        // The separator makes file boundaries count, so moving text from the end of one file to
        // the start of the next changes the result.
        all.push_back('\0');
    }
    const auto* p = reinterpret_cast<const uint8_t*>(all.data());
    char b[40];
    // Sixteen digits of CRC-64 and eight of CRC-32 make 24 characters, of which the first 23 are
    // returned. With no sources the checksums are 0 and the seed itself, giving sixteen zeros
    // followed by 00005EE.
    std::snprintf(b, sizeof b, "%016llX%08X", static_cast<unsigned long long>(lzma_crc64(p, all.size(), 0)),
                  lzma_crc32(p, all.size(), 0x5eed));
    return std::string(b, 23);
}

}  // namespace

// Gathers and checks imports, source keys and exports first, then builds the whole assembly text
// in S, and only at the end hands both outputs to one output_set. A check that fails therefore
// stops the run before any output is added.
int main(int argc, char** argv)
{
    tool::set_tool_name("modrecords");
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and advances the loop's own index, so a value is not
        // examined again as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                tool::fail("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--name")
            o.name = next();
        else if (a == "--vermagic")
            o.vermagic = next();
        else if (a == "--symvers")
            o.symvers.push_back(next());
        else if (a == "--depends")
            o.depends = next();
        else if (a == "--source")
            o.sources.push_back(next());
        else if (a == "-o")
            o.out = next();
        else if (a == "--exports")
            o.exports = next();
        else if (o.object.empty() && a[0] != '-')
            o.object = a;
        else
            tool::fail("unknown argument %s", a.c_str());
    }
    if (o.object.empty() || o.name.empty() || o.vermagic.empty() || o.out.empty() || o.exports.empty()
        || o.symvers.empty())
        tool::fail("usage: modrecords <mod.o> --name N --vermagic V --symvers F... -o OUT --exports F");
    // A name of exactly MODULE_NAME_LEN is refused too, which leaves at least one zero byte after
    // the name in the record.
    if (o.name.size() >= MODULE_NAME_LEN)
        tool::fail("module name '%s' does not fit the module record", o.name.c_str());

    tool::elf_file f(o.object);
    if (f.e_type != ET_REL)
        tool::fail("%s: not a relocatable object", o.object.c_str());

    // Checksums the module may import, from the kernel and its dependencies.
    std::map<std::string, uint32_t> known;
    std::string layout_name;
    uint32_t layout_crc = 0;
    for (const auto& p : o.symvers) {
        auto sv = modfmt::read_symvers(p);
        // Files are merged in command-line order: when two give the same symbol, the later
        // checksum replaces the earlier. The layout record follows the same rule.
        for (const auto& [n, c] : sv.crc)
            known[n] = c;
        if (!sv.layout_name.empty()) {
            layout_name = sv.layout_name;
            layout_crc = sv.layout_crc;
        }
    }
    if (layout_name.empty())
        tool::fail("no symbol-version file names the layout record");

    // Imports: every undefined symbol, in symbol-table order.
    std::vector<std::string> imports;
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (size_t i = 1; i < f.symbols.size(); ++i) {
        const auto& s = f.symbols[i];
        // __this_module is defined by the record written below, so a reference to it is not an
        // import and needs no checksum.
        if (s.shndx != SHN_UNDEF || s.name.empty() || s.name == "__this_module")
            continue;
        if (!known.count(s.name))
            tool::fail("%s: '%s' is exported neither by the kernel nor by a listed module", o.name.c_str(),
                       s.name.c_str());
        // Refusing a name that fills the field keeps the padding in the version record at one zero
        // byte or more.
        if (s.name.size() >= sizeof(modversion_info::name))
            tool::fail("%s: import '%s' is too long for a version record", o.name.c_str(), s.name.c_str());
        imports.push_back(s.name);
    }

    // Source keys, ordered by key (stable within a key).
    std::vector<std::pair<int, std::string>> keys;
    if (const auto* mi = find_section(f, ".discard.modinfo")) {
        std::string b = section_bytes(f, *mi);
        size_t pos = 0;
        while (pos < b.size()) {
            size_t end = b.find('\0', pos);
            if (end == std::string::npos)
                tool::fail("%s: unterminated module-information string", o.name.c_str());
            std::string kv = b.substr(pos, end - pos);
            pos = end + 1;
            // Consecutive NULs, such as padding between strings, produce empty pieces that carry
            // no key.
            if (kv.empty())
                continue;
            size_t eq = kv.find('=');
            // The key ends at the first '=', so the value may contain more of them. A string
            // without '=' gets rank -1 and is rejected like an unknown key.
            int rank = eq == std::string::npos ? -1 : modfmt::source_key_rank(kv.substr(0, eq));
            if (rank < 0)
                tool::fail("%s: module-information string '%s' has no source key", o.name.c_str(),
                           kv.c_str());
            keys.emplace_back(rank, kv);
        }
    }
    // Only the rank is compared, so strings in the order author, parm A, parm B, alias come out as
    // alias, parm A, parm B, author.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Exports: the `.export_symbol` records in declaration order.
    struct export_entry {
        std::string name;
        uint32_t crc;
    };
    std::vector<export_entry> exports;
    for (size_t si = 0; si < f.sections.size(); ++si) {
        if (f.sections[si].name != ".export_symbol")
            continue;
        auto rel = relocations_for(f, si);
        // Pairs sort by offset first, which restores the order of the records whatever order the
        // relocations are stored in.
        std::sort(rel.begin(), rel.end());
        for (const auto& [off, sym] : rel) {
            // Only a relocation 8 bytes into a 16-byte slot names the exported object: offset 0x18
            // is taken, 0x10 is skipped.
            if (off % 16 != 8)
                continue;
            if (sym >= f.symbols.size())
                tool::fail("%s: export record refers to a missing symbol", o.name.c_str());
            const auto& s = f.symbols[sym];
            if (s.shndx == SHN_UNDEF || s.bind != STB_GLOBAL)
                tool::fail("%s: exported '%s' is not a global definition", o.name.c_str(), s.name.c_str());
            std::string type_sym = "__kavro_export_type_" + s.name;
            const tool::elf_symbol* ts = nullptr;
            for (const auto& t : f.symbols)
                if (t.name == type_sym && t.shndx != SHN_UNDEF)
                    ts = &t;
            // The index test also turns away reserved indices such as SHN_ABS, which do not refer
            // to an entry of the section table.
            if (!ts || ts->shndx >= f.sections.size())
                tool::fail("%s: export '%s' has no type text", o.name.c_str(), s.name.c_str());
            std::string b = section_bytes(f, f.sections[ts->shndx]);
            // In a relocatable object a symbol's value is its offset within its section, so it can
            // index the section's bytes directly.
            if (ts->value > b.size() || ts->size > b.size() - ts->value || ts->size == 0)
                tool::fail("%s: type text of '%s' is malformed", o.name.c_str(), s.name.c_str());
            std::string text = b.substr(ts->value, ts->size);
            // Cuts the text at its first NUL, so the terminator and anything after it stay out of
            // the checksum.
            text.resize(std::strlen(text.c_str()));
            exports.push_back({s.name, modfmt::interface_crc(s.name, text)});
        }
    }

    std::string S = "/* Generated by modrecords for module " + o.name + ". */\n";
    // __versions
    S += "\t.section __versions,\"a\",@progbits\n\t.balign 32\n";
    // Emits one record: the checksum widened to 8 bytes, then the name padded with zeros to the
    // full width of its field. Both name and padding must add up to that width, or the records
    // after it would be misplaced.
    auto version = [&](const std::string& n, uint32_t crc) {
        char b[64];
        std::snprintf(b, sizeof b, "\t.quad 0x%08x\n", crc);
        S += b + bytes_directive(n, false);
        S += "\t.zero " + std::to_string(sizeof(modversion_info::name) - n.size()) + "\n";
    };
    // The import check above guarantees that known holds each of these names, so the lookup does
    // not create a zero entry.
    for (const auto& n : imports)
        version(n, known[n]);
    version(layout_name, layout_crc);

    // The module record.
    bool has_init = f.symbol("init_module").has_value();
    bool has_exit = f.symbol("cleanup_module").has_value();
    S += "\t.section .gnu.linkonce.this_module,\"aw\",@progbits\n\t.balign 64\n"
         "\t.globl __this_module\n\t.type __this_module, @object\n\t.size __this_module, "
        + std::to_string(sizeof(module)) + "\n__this_module:\n";
    // From here to the end of the record the gaps and fields must total sizeof(module), the size
    // declared for the symbol. Each gap is the distance to the next field minus what was just
    // written, which relies on name, init and exit lying in that order.
    S += "\t.zero " + std::to_string(offsetof(module, name)) + "\n" + bytes_directive(o.name, false);
    S += "\t.zero " + std::to_string(MODULE_NAME_LEN - o.name.size()) + "\n";
    S +=
        "\t.zero " + std::to_string(offsetof(module, init) - offsetof(module, name) - MODULE_NAME_LEN) + "\n";
    // Naming the function leaves a relocation for its address; a module without one gets a zero
    // pointer.
    S += std::string("\t.quad ") + (has_init ? "init_module" : "0") + "\n";
    S += "\t.zero " + std::to_string(offsetof(module, exit) - offsetof(module, init) - 8) + "\n";
    S += std::string("\t.quad ") + (has_exit ? "cleanup_module" : "0") + "\n";
    S += "\t.zero " + std::to_string(sizeof(module) - offsetof(module, exit) - 8) + "\n";

    // .modinfo: source keys, then the build's in their fixed order.
    S += "\t.section .modinfo,\"a\",@progbits\n";
    for (const auto& [rank, kv] : keys)
        S += bytes_directive(kv, true);
    std::vector<std::string> tail = {"srcversion=" + srcversion(o.sources),
                                     "depends=" + o.depends,
                                     "retpoline=Y",
                                     "intree=Y",
                                     "name=" + o.name,
                                     "vermagic=" + o.vermagic};
    for (const auto& kv : tail)
        S += bytes_directive(kv, true);

    // Export tables.
    modfmt::symvers own;
    if (!exports.empty()) {
        // Sorts indices instead of the exports themselves, because the string labels are numbered
        // by declaration index. For exports b, a the order is 1, 0: the first table entry is a and
        // refers to .Lkstrtab_1.
        std::vector<size_t> order(exports.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return exports[a].name < exports[b].name; });
        // After sorting, equal names are neighbours, so comparing adjacent pairs finds every
        // duplicate.
        for (size_t i = 1; i < order.size(); ++i)
            if (exports[order[i]].name == exports[order[i - 1]].name)
                tool::fail("%s: '%s' exported twice", o.name.c_str(), exports[order[i]].name.c_str());
        S += "\t.section __ksymtab,\"a\",@progbits\n\t.balign 4\n";
        // An entry is three 32-bit distances, each measured from its own field: to the object, its
        // name and its namespace string.
        for (size_t i : order)
            S += "\t.long " + exports[i].name + " - .\n\t.long .Lkstrtab_" + std::to_string(i)
                + " - .\n\t.long .Lkstrns_" + std::to_string(i) + " - .\n";
        S += "\t.section __kcrctab,\"a\",@progbits\n\t.balign 4\n";
        // The same order as __ksymtab is required, since a checksum belongs to the symbol at the
        // same position.
        for (size_t i : order) {
            char b[32];
            std::snprintf(b, sizeof b, "\t.long 0x%08x\n", exports[i].crc);
            S += b;
        }
        S += "\t.section __ksymtab_strings,\"a\",@progbits\n";
        for (size_t i = 0; i < exports.size(); ++i)
            S += ".Lkstrtab_" + std::to_string(i) + ":\n" + bytes_directive(exports[i].name, true)
                + ".Lkstrns_" + std::to_string(i) + ":\n\t.byte 0\n";
        for (const auto& e : exports)
            own.crc[e.name] = e.crc;
    }

    // Notes, unwind header, type information.
    S += "\t.section .note.Kavro,\"a\",@note\n\t.balign 4\n"
         "\t.long 6, 4, 0x101\n\t.asciz \"Kavro\"\n\t.balign 4\n\t.long 0\n"
         "\t.long 6, 1, 0x100\n\t.asciz \"Kavro\"\n\t.balign 4\n\t.byte 0\n\t.balign 4\n";
    // The explicit length leaves out the array's terminator, so the section is exactly 20 bytes.
    S += "\t.section .orc_header,\"a\",@progbits\n\t.balign 4\n"
        + bytes_directive(std::string(modfmt::orc_header, 20), false);
    // An empty but valid type-information blob: header (magic, version 1,
    // flags, header length 24, empty type section, string section "\0").
    S += "\t.section .BTF,\"\",@progbits\n\t.balign 4\n"
         "\t.short 0xeb9f\n\t.byte 1, 0\n\t.long 24, 0, 0, 0, 1\n\t.byte 0\n";
    // This empty section tells the linker that the object needs no executable stack.
    S += "\t.section .note.GNU-stack,\"\",@progbits\n";

    tool::output_set out;
    out.add_text(o.out, S);
    // A module without exports still gets this file, with no lines in it.
    out.add_text(o.exports, modfmt::format_symvers(own));
    out.commit();
    return 0;
}
