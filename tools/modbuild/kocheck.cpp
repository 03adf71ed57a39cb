// kocheck --expect <file> --name <module> --vermagic <text> --symvers <file>...
//         [--exports <module.symvers>] <module.ko>
//
// Checks a built module file against the module file format and the
// module's row in the expectations file; prints one line per finding
// ("kocheck: <module>: <what is wrong>") and exits non-zero when there is
// any. The code is read with capstone: every function's padding, entry
// call and branch is compared with the site lists in both directions.
#include <algorithm>
#include <capstone/capstone.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <set>
#include <string>
#include <vector>

#include <kavro/dynamic_debug.h>
#include <kavro/module.h>
#include <kavro/printk.h>

#include "standins/ksim/kmod_loader.h"
#include "tools/modbuild/kocheck.h"
#include "tools/modbuild/modformat.h"
#include "tools/pipeline/toolutil.h"

namespace {

// One RELA record with r_info already split into its type and symbol halves. The section it
// patches is not stored here: it is the index of the list in checker::relocs that holds the
// record.
struct reloc {
    uint64_t offset;
    uint32_t type;
    uint32_t sym;
    int64_t addend;
};

// A place in the file's sections: (section index, offset).
using place = std::pair<size_t, uint64_t>;

// Holds the parsed file, its relocations and the findings so far. The check functions add findings
// through fail() and usually carry on, so one run can report several faults. `f` is a reference,
// so the elf_file must outlive the checker.
struct checker {
    const tool::elf_file& f;
    std::string module;
    std::vector<std::string> findings;
    std::vector<std::vector<reloc>> relocs;  // by target section index

    explicit checker(const tool::elf_file& file, std::string name) : f(file), module(std::move(name))
    {
        // One list per section, empty where nothing applies, so relocs[i] can be read for any
        // section index without a test.
        relocs.resize(f.sections.size());
        for (const auto& s : f.sections) {
            // For a RELA section `info` is the index of the section it patches. This runs before
            // check_structure, so an index past the table is skipped here to stay inside `relocs`;
            // check_structure then reports it.
            if (s.type != SHT_RELA || s.info >= f.sections.size())
                continue;
            std::string b = bytes(s);
            // A partial record at the end is left out by this bound; check_structure reports a
            // size that is not a multiple of the record size.
            for (size_t off = 0; off + sizeof(Elf64_Rela) <= b.size(); off += sizeof(Elf64_Rela)) {
                Elf64_Rela r;
                std::memcpy(&r, b.data() + off, sizeof r);
                relocs[s.info].push_back({r.r_offset, static_cast<uint32_t>(ELF64_R_TYPE(r.r_info)),
                                          static_cast<uint32_t>(ELF64_R_SYM(r.r_info)), r.r_addend});
            }
        }
    }

    // The format attribute counts the implicit `this` as argument 1, hence 2 and 3. Text beyond
    // 511 characters is cut by vsnprintf, which matters only for long names.
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        findings.push_back(buf);
    }

    // Returns a copy of the section's contents, empty if its range does not lie inside the file.
    // Callers must therefore test the size of the result and not rely on the header's size alone.
    std::string bytes(const tool::elf_section& s) const
    {
        // Such a section takes no room in the file, so its size is not bounded by the file's
        // length. check_structure limits it before other checks allocate the zeros here.
        if (s.type == SHT_NOBITS)
            return std::string(s.size, '\0');
        // Subtracting instead of adding keeps a huge offset plus size from wrapping past 2^64. In
        // a 1000-byte file, offset 900 with size 200 fails because 200 > 100.
        if (s.offset > f.bytes.size() || s.size > f.bytes.size() - s.offset)
            return {};
        return std::string(reinterpret_cast<const char*>(f.bytes.data() + s.offset), s.size);
    }

    // Entry 0 of an ELF section table is the null section, so the search starts at 1 and 0 can
    // mean "not found". With duplicate names the first one wins; check_sections reports the
    // duplicate.
    size_t index(const std::string& name) const
    {
        for (size_t i = 1; i < f.sections.size(); ++i)
            if (f.sections[i].name == name)
                return i;
        return 0;
    }
    const tool::elf_section* section(const std::string& name) const
    {
        size_t i = index(name);
        return i ? &f.sections[i] : nullptr;
    }
    // Formats a place for messages, such as ".text+0x40"; an index past the section table prints
    // as "?".
    std::string where(const place& p) const
    {
        char b[32];
        std::snprintf(b, sizeof b, "+0x%llx", static_cast<unsigned long long>(p.second));
        return (p.first < f.sections.size() ? f.sections[p.first].name : "?") + b;
    }
    // Matches the exact offset of the patched field, not an offset inside it. `sec` must be a
    // valid section index. The returned pointer stays good because `relocs` is filled only in the
    // constructor.
    const reloc* reloc_at(size_t sec, uint64_t off) const
    {
        for (const auto& r : relocs[sec])
            if (r.offset == off)
                return &r;
        return nullptr;
    }
    // Null for an index past the symbol table. sym_name turns that into "?", so callers can
    // compare names without a null test of their own.
    const tool::elf_symbol* sym(uint32_t i) const { return i < f.symbols.size() ? &f.symbols[i] : nullptr; }
    std::string sym_name(uint32_t i) const { return sym(i) ? sym(i)->name : "?"; }
    // Where a relocation of the form S + A (no PC part) points inside the module.
    std::optional<place> target(const reloc& r) const
    {
        const auto* s = sym(r.sym);
        // An undefined symbol is an import and has no place in this module. Reserved indices such
        // as SHN_ABS (0xfff1) drop out through the comparison with the section count.
        if (!s || s->shndx == SHN_UNDEF || s->shndx >= f.sections.size())
            return std::nullopt;
        // With a section symbol the value is 0 and the addend carries the offset; with a named
        // symbol the value does. The sum is not held against the section's size here, so a caller
        // that reads at the place must bound it, as cstring_at does.
        return place{s->shndx, s->value + r.addend};
    }
    // The places listed in a site section of 32-bit place-relative entries
    // (or 64-bit absolute ones when wide).
    std::set<place> listed(const std::string& name, bool wide)
    {
        std::set<place> out;
        size_t i = index(name);
        if (!i)
            return out;
        // A wrong total size is reported once, and the loop below still reads the whole entries:
        // 10 bytes of 4-byte entries give a finding and two entries.
        const unsigned width = wide ? 8 : 4;
        if (f.sections[i].size % width)
            fail("%s: size %llu is not a multiple of %u", name.c_str(),
                 static_cast<unsigned long long>(f.sections[i].size), width);
        for (uint64_t off = 0; off + width <= f.sections[i].size; off += width) {
            const reloc* r = reloc_at(i, off);
            // The entries are read from their relocations, not from the section's bytes. A PC32
            // entry resolves to S + A - P with P the entry itself, so S + A is the place it names
            // and target() serves both widths.
            uint32_t want = wide ? R_X86_64_64 : R_X86_64_PC32;
            auto t = r ? target(*r) : std::nullopt;
            if (!r || r->type != want || !t) {
                fail("%s entry %llu does not name a place in the module", name.c_str(),
                     static_cast<unsigned long long>(off / width));
                continue;
            }
            // The set keeps one copy of a repeated place, so the repeat is reported here and
            // cannot disturb the comparison made later by compare().
            if (!out.insert(*t).second)
                fail("%s lists %s twice", name.c_str(), where(*t).c_str());
        }
        return out;
    }
    // Reports both differences between a site list and the code: first what the code holds but the
    // list lacks, then what the list names but the code lacks. The two sets have the same type, so
    // swapping the arguments would compile and invert every message.
    void compare(const char* what, const std::string& list, const std::set<place>& listed_places,
                 const std::set<place>& found)
    {
        for (const auto& p : found)
            if (!listed_places.count(p))
                fail("%s at %s is not listed in %s", what, where(p).c_str(), list.c_str());
        for (const auto& p : listed_places)
            if (!found.count(p))
                fail("%s lists %s, which holds no %s", list.c_str(), where(p).c_str(), what);
    }
};

// Reads in the host's byte order, which matches the file's on a little-endian host. memcpy avoids
// an unaligned access. Nothing is bounded here: the caller must know that o + 2 bytes lie inside
// the string, and o + 4 for rd32.
uint16_t rd16(const std::string& b, size_t o)
{
    uint16_t v;
    std::memcpy(&v, b.data() + o, 2);
    return v;
}
uint32_t rd32(const std::string& b, size_t o)
{
    uint32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
}

// rfind with position 0 can match only at the start, so this is a prefix test. ".debug_info"
// passes; ".rela.debug_info" does not.
bool is_debug(const std::string& n)
{
    return n.rfind(".debug_", 0) == 0;
}

// A symbol's source name (static variables of C++ sources carry mangled
// names even inside extern "C").
std::string source_name(const std::string& n)
{
    // A name that is not a valid mangled one, such as a plain C name, gives a non-zero status and
    // comes back unchanged. The demangler's buffer comes from malloc, so it is released with free.
    int status = 0;
    char* d = abi::__cxa_demangle(n.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : n;
    std::free(d);
    return out;
}

// What the loader checks before it reads anything through the file's
// indices and offsets (the reader already placed every header, section and
// name inside the file). The later checks index sections and symbols
// through these, so they run only on a file that passes.
bool check_structure(checker& c)
{
    // The result depends on the findings added by this function alone, so it stays right if
    // findings were recorded earlier.
    const size_t before = c.findings.size();
    const auto& sections = c.f.sections;
    const auto& symbols = c.f.symbols;
    Elf64_Ehdr eh;
    std::memcpy(&eh, c.f.bytes.data(), sizeof eh);
    if (eh.e_shnum == 0 || eh.e_shnum > kmod::max_sections || eh.e_shoff % 8)
        c.fail("section header table: %u headers at offset 0x%llx; a module has 1 to %u, 8-byte aligned",
               eh.e_shnum, static_cast<unsigned long long>(eh.e_shoff), kmod::max_sections);
    // Zero means that no symbol table was seen, as no real section has index 0.
    size_t symtab = 0;
    for (size_t i = 1; i < sections.size(); ++i) {
        const auto& s = sections[i];
        // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two and for 0:
        // 16 & 15 is 0, but 48 & 47 is 32 and is reported. An alignment of 0 passes, which ELF
        // treats like no constraint.
        if (s.addralign > kmod::max_section_align || (s.addralign & (s.addralign - 1)))
            c.fail("section %s: alignment %llu is not a power of two up to %llu", s.name.c_str(),
                   static_cast<unsigned long long>(s.addralign),
                   static_cast<unsigned long long>(kmod::max_section_align));
        // Sections without file contents are read as zeros: bounded too.
        if (((s.flags & SHF_ALLOC) || s.type == SHT_NOBITS) && s.size > kmod::max_section_size)
            c.fail("section %s is %llu bytes, more than the %llu a module section may have", s.name.c_str(),
                   static_cast<unsigned long long>(s.size),
                   static_cast<unsigned long long>(kmod::max_section_size));
        if (s.type == SHT_SYMTAB)
            symtab = i;
    }
    if (!symtab) {
        c.fail("no symbol table");
    } else {
        // The link is compared with the section count before it is used as an index; the order of
        // these conditions matters.
        const auto& st = sections[symtab];
        if (st.offset % 8 || st.link == 0 || st.link >= sections.size()
            || sections[st.link].type != SHT_STRTAB)
            c.fail(".symtab is not 8-byte aligned or not linked to its string table");
    }
    // Symbol 0 is the ELF null symbol, undefined and unnamed by definition. Starting at 1 keeps it
    // from being reported as an import without a name.
    for (size_t k = 1; k < symbols.size(); ++k) {
        const auto& y = symbols[k];
        // `what` points into `label`, so the string has to live until the end of the iteration.
        // The number identifies symbols that have no name, as section symbols often do.
        const std::string label = "symbol " + std::to_string(k) + (y.name.empty() ? "" : " (" + y.name + ")");
        const char* what = label.c_str();
        // The reserved indices SHN_COMMON and SHN_ABS are handled before the comparison with the
        // section count, which they would fail. The last branch may index `sections` because the
        // one before it has ruled out a bad index. A symbol may sit exactly at the end of its
        // section: value 0x40 in a 0x40-byte section passes, 0x41 does not.
        if (y.shndx == SHN_COMMON)
            c.fail("%s is a common symbol", what);
        else if (y.shndx != SHN_UNDEF && y.shndx != SHN_ABS && y.shndx >= sections.size())
            c.fail("%s lies in section %u, which does not exist", what, y.shndx);
        else if (y.shndx != SHN_UNDEF && y.shndx != SHN_ABS && (sections[y.shndx].flags & SHF_ALLOC)
                 && y.value > sections[y.shndx].size)
            c.fail("%s lies outside its section %s", what, sections[y.shndx].name.c_str());
        // Imports are matched by name, so an undefined symbol without one could never be resolved.
        if (y.shndx == SHN_UNDEF && y.name.empty())
            c.fail("%s is undefined and has no name", what);
    }
    for (size_t i = 1; i < sections.size(); ++i) {
        const auto& s = sections[i];
        // The symbol numbers in the records mean something only against one table, so the link has
        // to name the symbol table found above. An info of 0 would apply the records to the null
        // section.
        if (s.type == SHT_RELA
            && (s.entsize != sizeof(Elf64_Rela) || s.size % sizeof(Elf64_Rela) || s.offset % 8
                || s.link != symtab || s.info == 0 || s.info >= sections.size()))
            c.fail("relocation section %s is malformed", s.name.c_str());
    }
    for (size_t i = 1; i < sections.size(); ++i) {
        const auto& t = sections[i];
        if (!(t.flags & SHF_ALLOC))
            continue;  // not loaded
        for (const auto& r : c.relocs[i]) {
            // The number of bytes the relocation patches. In a 0x10-byte section at offset 0xc, a
            // 32-bit type fits in the 4 bytes left, while a 64-bit one needs 8 and is reported.
            const uint64_t width = r.type == R_X86_64_NONE         ? 0
                : r.type == R_X86_64_64 || r.type == R_X86_64_PC64 ? 8
                                                                   : 4;
            // The offset is tested first so that the subtraction cannot wrap below zero.
            if (r.offset > t.size || width > t.size - r.offset)
                c.fail("relocation at %s+0x%llx lies outside its section", t.name.c_str(),
                       static_cast<unsigned long long>(r.offset));
            // A loaded section cannot take the address of something that is never placed in
            // memory. A null `y` means a symbol number past the table; check_relocation_types
            // reports that one.
            const auto* y = c.sym(r.sym);
            if (y && y->shndx != SHN_UNDEF && y->shndx < sections.size()
                && !(sections[y->shndx].flags & SHF_ALLOC))
                c.fail("relocation at %s+0x%llx refers to %s in %s, which is not loaded", t.name.c_str(),
                       static_cast<unsigned long long>(r.offset), y->name.c_str(),
                       sections[y->shndx].name.c_str());
        }
    }
    return c.findings.size() == before;
}

// Mismatches in type, machine or flags are only recorded; the checks that follow in main still run
// on the file.
void check_header(checker& c)
{
    const auto& b = c.f.bytes;
    Elf64_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    if (eh.e_type != ET_REL)
        c.fail("ELF type %u, expected a relocatable object (1)", eh.e_type);
    if (eh.e_machine != EM_X86_64)
        c.fail("ELF machine %u, expected x86-64 (62)", eh.e_machine);
    if (eh.e_flags != 0)
        c.fail("ELF e_flags 0x%x, expected 0", eh.e_flags);
}

// Sorts each section by name into one of four groups: required, conditional, as needed or debug. A
// conditional section must be present exactly when the module's row, directly or through its
// entries, parameters and exports, calls for it. Relocation sections are judged by their target's
// name instead.
void check_sections(checker& c, const kocheck::expectation& e)
{
    std::set<std::string> required = {".text",
                                      ".modinfo",
                                      "__versions",
                                      ".gnu.linkonce.this_module",
                                      "__mcount_loc",
                                      "__patchable_function_entries",
                                      ".return_sites",
                                      ".call_sites",
                                      ".orc_unwind",
                                      ".orc_unwind_ip",
                                      ".orc_header",
                                      ".note.Kavro",
                                      ".note.gnu.build-id",
                                      ".note.GNU-stack",
                                      ".BTF",
                                      ".comment",
                                      ".debug_info",
                                      ".symtab",
                                      ".strtab",
                                      ".shstrtab"};
    const std::set<std::string> conditional = {
        ".init.text",        ".exit.text",        ".init.data",
        ".exit.data",        "__param",           "__ksymtab",
        "__kcrctab",         "__ksymtab_strings", ".export_symbol",
        ".retpoline_sites",  ".printk_index",     "__dyndbg",
        "__jump_table",      ".smp_locks",        ".static_call_sites",
        ".parainstructions", ".altinstructions",  ".altinstr_replacement"};
    // Accepted when present and not reported when absent, since whether they appear depends on the
    // module's data.
    const std::set<std::string> as_needed = {".rodata", ".rodata.str1.1",     ".rodata.str1.8",
                                             ".data",   ".data..read_mostly", ".bss"};
    // Starts from the sections the row names and gains those that follow from its other fields. A
    // name in the row outside the conditional group is itself reported, as a mistake in the row.
    std::set<std::string> want = e.sections;
    for (const auto& s : e.sections)
        if (!conditional.count(s))
            c.fail("expectation lists %s, which is not a conditional section", s.c_str());
    // The row's `init` and `exit` hold either "none" or the name of the section with the function.
    // An init function placed in .text therefore does not call for .init.text.
    if (e.init == ".init.text")
        want.insert(".init.text");
    if (e.exit == ".exit.text")
        want.insert(".exit.text");
    // Wanted for any init function, wherever its code lies, because .init.data holds the pointer
    // to it that check_entries examines. The same goes for .exit.data below.
    if (e.init != "none")
        want.insert(".init.data");
    if (e.exit != "none")
        want.insert(".exit.data");
    if (!e.params.empty())
        want.insert("__param");
    // The four export sections come as one set: check_exports reads them together and returns
    // without a finding if one is absent, relying on the report made here.
    if (!e.exports.empty())
        want.insert({"__ksymtab", "__kcrctab", "__ksymtab_strings", ".export_symbol"});

    std::set<std::string> seen;
    for (size_t i = 1; i < c.f.sections.size(); ++i) {
        const auto& s = c.f.sections[i];
        // checker::index() finds only the first section of a name, so the other checks would not
        // look at a second one. Relocation sections take part in this test too.
        if (!seen.insert(s.name).second)
            c.fail("section %s appears twice", s.name.c_str());
        if (s.type == SHT_RELA) {
            // The name must be ".rela" followed directly by the target's name, such as
            // ".rela.text" for ".text". An info past the table yields plain ".rela" as the wanted
            // name, without indexing outside the table.
            if (s.name != ".rela" + (s.info < c.f.sections.size() ? c.f.sections[s.info].name : ""))
                c.fail("relocation section %s does not belong to its target", s.name.c_str());
            continue;
        }
        // REL records keep the addend in the patched bytes, while the checker collects RELA
        // records only, so relocations in such a section would never be examined.
        if (s.type == SHT_REL)
            c.fail("section %s holds REL records; a module uses RELA", s.name.c_str());
        if (required.count(s.name) || as_needed.count(s.name) || is_debug(s.name))
            continue;
        if (conditional.count(s.name)) {
            if (!want.count(s.name))
                c.fail("section %s is present but this module must not have it", s.name.c_str());
            continue;
        }
        c.fail("unexpected section %s", s.name.c_str());
    }
    for (const auto& r : required)
        if (!seen.count(r))
            c.fail("missing section %s", r.c_str());
    for (const auto& w : want)
        if (!seen.count(w))
            c.fail("missing section %s", w.c_str());
}

// Allows a small set of types by the kind of section patched. It runs over the collected
// relocations by target, so findings name the patched place and not the .rela section.
void check_relocation_types(checker& c)
{
    for (size_t i = 1; i < c.f.sections.size(); ++i) {
        const auto& s = c.f.sections[i];
        for (const auto& r : c.relocs[i]) {
            bool ok;
            // Loaded sections may hold full 64-bit addresses, 32-bit PC-relative values and
            // sign-extended 32-bit addresses; the 64-bit PC-relative type is accepted in
            // __jump_table alone. Sections that are not loaded may carry relocations only if they
            // are debug sections, and there just 32-bit or 64-bit absolute ones.
            if (s.flags & SHF_ALLOC)
                ok = r.type == R_X86_64_64 || r.type == R_X86_64_PC32 || r.type == R_X86_64_32S
                    || (r.type == R_X86_64_PC64 && s.name == "__jump_table");
            else
                ok = is_debug(s.name) && (r.type == R_X86_64_32 || r.type == R_X86_64_64);
            if (!ok)
                c.fail("relocation type %u at %s+0x%llx is not allowed there", r.type, s.name.c_str(),
                       static_cast<unsigned long long>(r.offset));
            if (r.sym >= c.f.symbols.size())
                c.fail("relocation at %s+0x%llx names symbol %u, beyond the symbol table", s.name.c_str(),
                       static_cast<unsigned long long>(r.offset), r.sym);
        }
    }
}

// Checks the module record as it lies in the file, before relocation: the name is its only
// non-zero content, and the init and exit pointers exist purely as relocations.
void check_module_record(checker& c, const kocheck::expectation& e)
{
    size_t i = c.index(".gnu.linkonce.this_module");
    if (!i)
        return;
    const auto& s = c.f.sections[i];
    if (s.size != sizeof(module))
        c.fail(".gnu.linkonce.this_module is %llu bytes, expected the %zu-byte module record alone",
               static_cast<unsigned long long>(s.size), sizeof(module));
    if ((s.flags & (SHF_ALLOC | SHF_WRITE)) != (SHF_ALLOC | SHF_WRITE) || s.type != SHT_PROGBITS)
        c.fail(".gnu.linkonce.this_module must be allocated, writable data");
    bool found = false;
    for (const auto& y : c.f.symbols)
        if (y.name == "__this_module") {
            found = true;
            if (y.shndx != i || y.value != 0 || y.size != sizeof(module) || y.bind != STB_GLOBAL
                || y.type != STT_OBJECT)
                c.fail("__this_module must be a global %zu-byte object at the start of its section",
                       sizeof(module));
        }
    if (!found)
        c.fail("no __this_module symbol");
    std::string b = c.bytes(s);
    // bytes() returns nothing for a range outside the file, and the header's size may be wrong as
    // reported above. The fixed field offsets below are read only when the full record is there.
    if (b.size() != sizeof(module))
        return;
    std::string name(b.data() + offsetof(module, name), MODULE_NAME_LEN);
    std::string want(e.name);
    // Padding the expected name with zeros makes the comparison cover the whole field, so leftover
    // bytes after the terminator are caught as well as a wrong name.
    want.resize(MODULE_NAME_LEN, '\0');
    if (name != want)
        c.fail("module record name is \"%s\", expected \"%s\"", name.c_str(), e.name.c_str());
    // The init and exit fields count among the bytes that must be zero, because a RELA record
    // carries the addend itself. Only the first non-zero byte is reported, to keep one bad record
    // from flooding the output.
    for (size_t k = 0; k < b.size(); ++k)
        if ((k < offsetof(module, name) || k >= offsetof(module, name) + MODULE_NAME_LEN) && b[k]) {
            c.fail("module record byte %zu is 0x%02x; the file sets only name, init and exit", k,
                   static_cast<unsigned char>(b[k]));
            break;
        }
    // entry() removes each relocation it has looked up as an expected field. What is left after
    // both calls belongs to no expected field, so the loop over the rest must come last.
    std::map<uint64_t, const reloc*> at;
    for (const auto& r : c.relocs[i])
        at[r.offset] = &r;
    auto entry = [&](uint64_t off, const char* field, const char* symbol, bool expected) {
        auto it = at.find(off);
        if (!expected) {
            if (it != at.end())
                c.fail("module record sets %s, but this module has none", field);
            return;
        }
        if (it == at.end()) {
            c.fail("module record %s has no relocation to %s", field, symbol);
            return;
        }
        const reloc& r = *it->second;
        // The symbol is compared by name, and the zero addend makes the pointer land on the
        // function's start.
        if (r.type != R_X86_64_64 || r.addend != 0 || c.sym_name(r.sym) != symbol)
            c.fail("module record %s must be a 64-bit relocation to %s", field, symbol);
        at.erase(it);
    };
    entry(offsetof(module, init), "init", "init_module", e.init != "none");
    entry(offsetof(module, exit), "exit", "cleanup_module", e.exit != "none");
    for (const auto& [off, r] : at)
        c.fail("module record has a stray relocation at offset %llu", static_cast<unsigned long long>(off));
}

// init_module / cleanup_module, their named functions and their pointers.
void check_entries(checker& c, const kocheck::expectation& e)
{
    // Checks one entry point: the global alias, the section it lies in, the module's own function
    // at the same address, and the pointer kept in `data_sec`. `sec` is the row's value, either
    // "none" or a section name.
    auto one = [&](const char* alias, const std::string& sec, const char* data_sec) {
        const tool::elf_symbol* a = nullptr;
        // An undefined symbol of the same name would be an import and not an entry of this module,
        // so it does not count.
        for (const auto& y : c.f.symbols)
            if (y.name == alias && y.shndx != SHN_UNDEF)
                a = &y;
        if (sec == "none") {
            if (a)
                c.fail("%s is defined, but this module has no such entry", alias);
            return;
        }
        if (!a) {
            c.fail("%s is not defined", alias);
            return;
        }
        if (a->bind != STB_GLOBAL || a->type != STT_FUNC)
            c.fail("%s must be a global function", alias);
        if (a->shndx >= c.f.sections.size() || c.f.sections[a->shndx].name != sec)
            c.fail("%s lies in %s, expected %s", alias,
                   a->shndx < c.f.sections.size() ? c.f.sections[a->shndx].name.c_str() : "?", sec.c_str());
        // The global alias has to share its exact address with a local function symbol. Names
        // starting with __pfx_ mark the padding before a function and are therefore not accepted
        // as that function.
        bool named = false;
        for (const auto& y : c.f.symbols)
            if (y.type == STT_FUNC && y.bind == STB_LOCAL && y.shndx == a->shndx && y.value == a->value
                && y.name.rfind("__pfx_", 0) != 0)
                named = true;
        if (!named)
            c.fail("%s is not placed at a named function of the module", alias);
        // check_sections already asks for this section whenever the entry exists, so its absence
        // is not reported a second time.
        size_t d = c.index(data_sec);
        if (!d)
            return;
        const reloc* r = c.reloc_at(d, 0);
        auto t = r ? c.target(*r) : std::nullopt;
        // `t` is tested before it is dereferenced. The pointer may reach the function through any
        // symbol, such as a section symbol plus addend, because places are compared and not names.
        if (c.f.sections[d].size != 8 || c.relocs[d].size() != 1 || !r || r->type != R_X86_64_64 || !t
            || *t != place{a->shndx, a->value})
            c.fail("%s must hold one 8-byte pointer to %s", data_sec, alias);
    };
    one("init_module", e.init, ".init.data");
    one("cleanup_module", e.exit, ".exit.data");
}

// Compares the strings by position, so their order is part of the format: aliases, description,
// parameter texts, parameter types, livepatch, then any authors, then a fixed tail ending in the
// version magic. It stops at the first mismatch, since every later string would be compared with
// the wrong one.
void check_modinfo(checker& c, const kocheck::expectation& e, const std::string& vermagic)
{
    const auto* s = c.section(".modinfo");
    if (!s)
        return;
    std::string b = c.bytes(*s);
    std::vector<std::string> got;
    size_t pos = 0;
    // Splits the section at its NUL bytes: "a=1\0b=2\0" gives two strings. Extra NULs would give
    // empty strings, which then fail the comparison by position. Text after the last NUL is
    // reported and not added.
    while (pos < b.size()) {
        size_t end = b.find('\0', pos);
        if (end == std::string::npos) {
            c.fail(".modinfo ends inside a string");
            break;
        }
        got.push_back(b.substr(pos, end - pos));
        pos = end + 1;
    }
    std::vector<std::string> want;
    for (const auto& a : e.aliases)
        want.push_back("alias=" + a);
    if (e.has_description)
        want.push_back("description=" + e.description);
    // All texts come before all types: parameters a and b give parm a, parm b, parmtype a,
    // parmtype b. Merging the two loops would break the expected order.
    for (const auto& p : e.params)
        want.push_back("parm=" + p.name + ":" + p.text);
    for (const auto& p : e.params)
        want.push_back("parmtype=" + p.name + ":" + p.type);
    if (e.livepatch)
        want.push_back("livepatch=Y");
    // `k` counts strings in the file and `w` expected ones. `k` lives on after the loop, as the
    // author and tail checks continue from where it stopped.
    size_t k = 0, w = 0;
    for (; w < want.size(); ++w, ++k) {
        if (k >= got.size() || got[k] != want[w]) {
            c.fail(".modinfo key %zu is \"%s\", expected \"%s\"", k,
                   k < got.size() ? got[k].c_str() : "(end)", want[w].c_str());
            return;
        }
    }
    // The expectations carry no authors, so any number of these strings, including none, is
    // accepted here.
    while (k < got.size() && got[k].rfind("author=", 0) == 0)
        ++k;
    // The value cannot be foreseen, so only its form is tested: the 11 characters of the key plus
    // 23 digits, 34 in all. Lower-case digits are refused.
    auto srcversion = [](const std::string& kv) {
        const std::string key = "srcversion=";
        return kv.size() == key.size() + 23 && kv.rfind(key, 0) == 0
            && std::all_of(kv.begin() + key.size(), kv.end(),
                           [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); });
    };
    // The first element serves only as text for the message; its string is judged by srcversion().
    // The others must match exactly.
    std::vector<std::string> tail = {"srcversion=", "depends=" + e.depends, "retpoline=Y",
                                     "intree=Y",    "name=" + e.name,       "vermagic=" + vermagic};
    for (size_t t = 0; t < tail.size(); ++t, ++k) {
        bool ok = k < got.size() && (t == 0 ? srcversion(got[k]) : got[k] == tail[t]);
        if (!ok) {
            c.fail(".modinfo key %zu is \"%s\", expected \"%s%s\"", k,
                   k < got.size() ? got[k].c_str() : "(end)", tail[t].c_str(),
                   t == 0 ? "<23 upper-case hex digits>" : "");
            return;
        }
    }
    // Each step above required k to be below the number of strings, so k can at most equal it, and
    // got[k] exists whenever the two differ.
    if (k != got.size())
        c.fail(".modinfo has \"%s\" after the version magic", got[k].c_str());
}

// Ties three sets together: the module's undefined symbols, its version records and the checksums
// known from the exports. Each import needs exactly one record with the exporter's checksum, and
// one more record at the end holds the layout checksum.
void check_versions(checker& c, const kocheck::expectation& e, const modfmt::symvers& known)
{
    size_t i = c.index("__versions");
    if (!i)
        return;
    const auto& s = c.f.sections[i];
    std::string b = c.bytes(s);
    // An empty section is refused too, because even a module without imports has the closing
    // layout record.
    if (b.size() % sizeof(modversion_info) || b.empty()) {
        c.fail("__versions is %zu bytes, not a whole number of 64-byte records", b.size());
        return;
    }
    if (s.addralign != 32)
        c.fail("__versions is aligned to %llu bytes, expected 32",
               static_cast<unsigned long long>(s.addralign));
    if (s.offset % 8)
        c.fail("__versions is not 8-byte aligned in the file");
    if (!c.relocs[i].empty())
        c.fail("__versions carries relocations");
    std::set<std::string> undefined;
    // Skips the null symbol, which is undefined as well.
    for (size_t k = 1; k < c.f.symbols.size(); ++k)
        if (c.f.symbols[k].shndx == SHN_UNDEF && !c.f.symbols[k].name.empty())
            undefined.insert(c.f.symbols[k].name);
    std::set<std::string> records;
    size_t n = b.size() / sizeof(modversion_info);
    for (size_t k = 0; k < n; ++k) {
        modversion_info v;
        std::memcpy(&v, b.data() + k * sizeof v, sizeof v);
        // strnlen keeps the read inside the field when no terminator is present. A length equal to
        // the field's size means exactly that, and otherwise every byte after the terminator must
        // be zero too.
        size_t len = strnlen(v.name, sizeof v.name);
        std::string name(v.name, len);
        if (len == sizeof v.name
            || std::any_of(v.name + len, v.name + sizeof v.name, [](char ch) { return ch; }))
            c.fail("__versions record %zu: name is not NUL-padded", k);
        // The closing record is compared with the layout name and checksum and then skipped: its
        // name is not an undefined symbol and would fail the import checks below.
        if (k + 1 == n) {
            if (name != known.layout_name || v.crc != known.layout_crc)
                c.fail("last __versions record is \"%s\" 0x%llx, expected \"%s\" 0x%08x", name.c_str(),
                       static_cast<unsigned long long>(v.crc), known.layout_name.c_str(), known.layout_crc);
            continue;
        }
        if (!records.insert(name).second)
            c.fail("__versions has two records for %s", name.c_str());
        if (!undefined.count(name))
            c.fail("__versions record for %s, which the module does not import", name.c_str());
        auto it = known.crc.find(name);
        if (it == known.crc.end())
            c.fail("__versions record for %s, which nothing exports", name.c_str());
        else if (v.crc != it->second)
            c.fail("__versions checksum of %s is 0x%llx, the export's is 0x%08x", name.c_str(),
                   static_cast<unsigned long long>(v.crc), it->second);
    }
    // The loop over the records found those without an import; this finds imports without a
    // record.
    for (const auto& u : undefined)
        if (!records.count(u))
            c.fail("import %s has no __versions record", u.c_str());
    // A row may leave its imports open, in which case only the agreement between records and
    // symbols is checked. Both directions are listed so that the row can be corrected from the
    // messages.
    if (e.imports_known && undefined != e.imports) {
        for (const auto& u : undefined)
            if (!e.imports.count(u))
                c.fail("imports %s, which the expectations do not list", u.c_str());
        for (const auto& u : e.imports)
            if (!undefined.count(u))
                c.fail("does not import %s, which the expectations list", u.c_str());
    }
}

// Reads a string at a place and stops at the section's end if no terminator comes first. An
// invalid place gives "", the same as a real empty string, so a caller that must tell them apart
// has to test the place itself, as check_exports does for the namespace.
std::string cstring_at(checker& c, const place& p)
{
    if (p.first >= c.f.sections.size())
        return "";
    std::string b = c.bytes(c.f.sections[p.first]);
    if (p.second >= b.size())
        return "";
    return std::string(b.c_str() + p.second, strnlen(b.c_str() + p.second, b.size() - p.second));
}

// Matches records to the expected parameters by name and not by position. As the number of records
// must agree and no name may occur twice, every expected parameter has a record if none of them is
// reported here.
void check_params(checker& c, const kocheck::expectation& e)
{
    size_t i = c.index("__param");
    if (!i)
        return;
    std::string b = c.bytes(c.f.sections[i]);
    // The exact size also bounds the reads of perm, level, flags and padding below, so they need
    // no tests of their own.
    if (b.size() != e.params.size() * sizeof(kernel_param)) {
        c.fail("__param holds %zu bytes, expected %zu records of %zu", b.size(), e.params.size(),
               sizeof(kernel_param));
        return;
    }
    std::set<std::string> done;
    for (size_t k = 0; k < e.params.size(); ++k) {
        uint64_t base = k * sizeof(kernel_param);
        // Looks up the relocation for one pointer field of record k. In the file the pointers are
        // described by relocations and not by the record's bytes.
        auto field = [&](size_t off) { return c.reloc_at(i, base + off); };
        const reloc* rn = field(offsetof(kernel_param, name));
        auto pn = rn ? c.target(*rn) : std::nullopt;
        std::string name = pn ? cstring_at(c, *pn) : "";
        const kocheck::param_expectation* p = nullptr;
        for (const auto& q : e.params)
            if (q.name == name)
                p = &q;
        // insert() also marks the name as used, so a second record for the same parameter ends up
        // here. An unreadable name is "" and is reported in the same way.
        if (!p || !done.insert(name).second) {
            c.fail("__param record %zu names \"%s\", not an expected parameter", k, name.c_str());
            continue;
        }
        if (pn && c.f.sections[pn->first].name != ".rodata")
            c.fail("parameter %s: name string lies in %s, expected .rodata", name.c_str(),
                   c.f.sections[pn->first].name.c_str());
        const reloc* rm = field(offsetof(kernel_param, mod));
        if (!rm || rm->type != R_X86_64_64 || c.sym_name(rm->sym) != "__this_module" || rm->addend)
            c.fail("parameter %s: mod is not __this_module", name.c_str());
        const reloc* ro = field(offsetof(kernel_param, ops));
        // Compared by symbol name, because these operations may be imports and target() gives no
        // place for an undefined symbol. Type "int" asks for param_ops_int.
        std::string ops = "param_ops_" + p->type;
        if (!ro || ro->type != R_X86_64_64 || c.sym_name(ro->sym) != ops || ro->addend)
            c.fail("parameter %s: ops is not %s", name.c_str(), ops.c_str());
        unsigned perm = rd16(b, base + offsetof(kernel_param, perm));
        if (perm != p->mode)
            c.fail("parameter %s: perm 0%o, expected 0%o", name.c_str(), perm, p->mode);
        // The cast makes the comparison with 0xff hold whether plain char is signed or not; a
        // signed char would read as -1.
        if (static_cast<unsigned char>(b[base + offsetof(kernel_param, level)]) != 0xff)
            c.fail("parameter %s: level is not -1", name.c_str());
        if (b[base + offsetof(kernel_param, flags)] || rd32(b, base + 28))
            c.fail("parameter %s: flags or padding not zero", name.c_str());
        const reloc* ra = field(offsetof(kernel_param, arg));
        auto pa = ra ? c.target(*ra) : std::nullopt;
        // The fallback only gives `arg` a value when there is no target; the loop tests `pa`
        // before it trusts the comparison.
        const place arg = pa.value_or(place{0, 0});
        bool var = false;
        for (const auto& y : c.f.symbols)
            if (pa && source_name(y.name) == name && y.type == STT_OBJECT && place{y.shndx, y.value} == arg)
                var = true;
        // `var` can be true only if `ra` resolved to a place, so the short circuit keeps a null
        // `ra` from being dereferenced. For the same reason arg.first is a valid section index in
        // the else branch.
        if (!var || ra->type != R_X86_64_64)
            c.fail("parameter %s: arg does not point to the variable %s", name.c_str(), name.c_str());
        else {
            std::string sec = c.f.sections[arg.first].name;
            if (sec != ".data" && sec != ".bss" && sec != ".data..read_mostly")
                c.fail("parameter %s: variable lies in %s", name.c_str(), sec.c_str());
        }
    }
}

// Checks four parallel export sections. __ksymtab and __kcrctab are in name order and share their
// index, while __ksymtab_strings and .export_symbol follow the order of the declarations. Mixing
// up the two orders would give false findings as soon as a module declares its exports unsorted.
void check_exports(checker& c, const kocheck::expectation& e, const modfmt::symvers& own)
{
    size_t tab = c.index("__ksymtab"), crc = c.index("__kcrctab"), str = c.index("__ksymtab_strings"),
           rec = c.index(".export_symbol");
    if (!tab || !crc || !str || !rec || e.exports.empty())
        return;
    size_t n = e.exports.size();
    // Three 32-bit offsets, one 32-bit checksum and a 16-byte record per export: two exports need
    // 24, 8 and 32 bytes. A wrong size ends the check, since the entries below are addressed by
    // these strides.
    if (c.f.sections[tab].size != 12 * n || c.f.sections[crc].size != 4 * n
        || c.f.sections[rec].size != 16 * n) {
        c.fail("export tables do not hold %zu exports", n);
        return;
    }
    // One NUL ends the name and the other is the empty namespace: exports "a" and "b" give
    // "a\0\0b\0\0".
    std::string expect_strings;
    for (const auto& x : e.exports)
        expect_strings += x + std::string(2, '\0');
    if (c.bytes(c.f.sections[str]) != expect_strings)
        c.fail("__ksymtab_strings does not hold the export names in declaration order, each with an empty "
               "namespace");
    std::string crcs = c.bytes(c.f.sections[crc]);
    std::string prev;
    for (size_t k = 0; k < n; ++k) {
        // Resolves one 32-bit self-relative field of entry k: 0 is the value, 4 the name, 8 the
        // namespace. The name of entry 2 is looked up at offset 12 * 2 + 4 = 28.
        auto pc = [&](size_t off) -> std::optional<place> {
            const reloc* r = c.reloc_at(tab, 12 * k + off);
            if (!r || r->type != R_X86_64_PC32)
                return std::nullopt;
            return c.target(*r);
        };
        auto pv = pc(0), pn = pc(4), ps = pc(8);
        std::string name = pn && pn->first == str ? cstring_at(c, *pn) : "";
        if (name.empty()) {
            c.fail("__ksymtab entry %zu: name_offset does not reach __ksymtab_strings", k);
            continue;
        }
        // The strict comparison also refuses a name that appears twice. An entry with an
        // unreadable name is skipped above and leaves `prev` as it was.
        if (k && !(prev < name))
            c.fail("__ksymtab is not sorted by name: %s after %s", name.c_str(), prev.c_str());
        prev = name;
        bool value_ok = false;
        for (const auto& y : c.f.symbols)
            if (pv && y.name == name && y.bind == STB_GLOBAL && place{y.shndx, y.value} == *pv)
                value_ok = true;
        if (!value_ok)
            c.fail("__ksymtab entry %s: value_offset does not reach the exported symbol", name.c_str());
        // cstring_at also returns "" past the end, so the offset is bounded separately before the
        // byte in front of it is read. That byte must be NUL: in "a\0\0", offset 2 is the empty
        // namespace, while offset 1 is only the end of the name and is refused.
        if (!ps || ps->first != str || !cstring_at(c, *ps).empty() || ps->second == 0
            || ps->second > c.f.sections[str].size || c.bytes(c.f.sections[str])[ps->second - 1] != '\0')
            c.fail("__ksymtab entry %s: namespace_offset does not reach an empty string", name.c_str());
        auto it = own.crc.find(name);
        // Position k is shared with __ksymtab. `own` comes from --exports; when that option is
        // absent it is empty, and each entry that gets this far is reported.
        if (it == own.crc.end() || it->second != rd32(crcs, 4 * k))
            c.fail("__kcrctab entry %s does not hold the export's checksum", name.c_str());
    }
    for (size_t k = 0; k < n; ++k) {
        // The reference to the symbol is the 8 bytes at offset 8 of each record, so the
        // relocations are expected at 8, 24, 40 and so on.
        const reloc* r = c.reloc_at(rec, 16 * k + 8);
        if (!r || r->type != R_X86_64_64 || c.sym_name(r->sym) != e.exports[k] || r->addend)
            c.fail(".export_symbol record %zu does not reference %s", k, e.exports[k].c_str());
    }
}

void check_notes(checker& c)
{
    if (const auto* s = c.section(".note.Kavro")) {
        // Builds the expected bytes and compares the whole section. Each note has the name size,
        // descriptor size and type, then the name padded from 6 to 8 bytes and the descriptor
        // padded to 4. The second descriptor is one NUL, the empty string. Both notes take 24
        // bytes, 48 together.
        std::string want;
        auto u32 = [&](uint32_t v) { want.append(reinterpret_cast<const char*>(&v), 4); };
        u32(6);
        u32(4);
        u32(0x101);
        want.append("Kavro\0\0\0", 8);
        u32(0);
        u32(6);
        u32(1);
        u32(0x100);
        want.append("Kavro\0\0\0", 8);
        want.append(4, '\0');
        if (c.bytes(*s) != want || s->type != SHT_NOTE)
            c.fail(".note.Kavro does not hold the two Kavro notes (0x101 with 0, 0x100 with \"\")");
    }
    if (const auto* s = c.section(".note.gnu.build-id")) {
        std::string b = c.bytes(*s);
        // 12 bytes of header, 4 of name and 20 of identifier make 36. The size is tested first
        // because rd32 does not bound its reads. The string's length is given explicitly since its
        // last byte is NUL.
        if (b.size() != 36 || rd32(b, 0) != 4 || rd32(b, 4) != 20 || rd32(b, 8) != 3
            || b.compare(12, 4, std::string("GNU\0", 4)) != 0)
            c.fail(".note.gnu.build-id is not a GNU type-3 note with a 20-byte identifier");
    }
    if (const auto* s = c.section(".orc_header"))
        if (c.bytes(*s) != std::string(modfmt::orc_header, 20))
            c.fail(".orc_header does not hold the unwind-format identifier");
    if (const auto* s = c.section(".BTF")) {
        std::string b = c.bytes(*s);
        // The size test comes first for the same reason. The fields are the BTF magic, version 1
        // and a header length of 24; the type data after the header is not examined.
        if (b.size() < 24 || rd16(b, 0) != 0xeb9f || b[2] != 1 || rd32(b, 4) != 24)
            c.fail(".BTF has no valid type-information header");
    }
    if (const auto* s = c.section(".note.GNU-stack"))
        if (s->size || (s->flags & SHF_EXECINSTR))
            c.fail(".note.GNU-stack must be empty and not executable");
    if (const auto* s = c.section(".debug_info")) {
        std::string b = c.bytes(*s);
        // In the 32-bit DWARF format a unit starts with a 4-byte length followed by a 2-byte
        // version, hence offset 4 and at least 6 bytes. Only the first unit is looked at.
        if (b.size() < 6 || rd16(b, 4) != 5)
            c.fail(".debug_info is not DWARF 5");
    }
    size_t pfe = c.index("__patchable_function_entries");
    if (pfe) {
        const auto& s = c.f.sections[pfe];
        // The mask and comparison demand all three flags at once. With SHF_LINK_ORDER, the
        // section's link field names the section it belongs to.
        if ((s.flags & (SHF_WRITE | SHF_ALLOC | SHF_LINK_ORDER)) != (SHF_WRITE | SHF_ALLOC | SHF_LINK_ORDER)
            || s.link != c.index(".text"))
            c.fail("__patchable_function_entries must be writable, allocated and linked to .text");
    }
    size_t ip = c.index(".orc_unwind_ip"), un = c.index(".orc_unwind");
    // Each instruction pointer entry is 4 bytes and has a record in the parallel table: 40 bytes
    // of pointers are 10 entries and call for 60 bytes of records.
    if (ip && un && c.f.sections[ip].size / 4 * modfmt::orc_record_size != c.f.sections[un].size)
        c.fail(".orc_unwind does not hold one 6-byte record per .orc_unwind_ip entry");
    if (ip)
        for (const auto& p : c.listed(".orc_unwind_ip", false))
            if (!(c.f.sections[p.first].flags & SHF_EXECINSTR))
                c.fail(".orc_unwind_ip entry %s is not in code", c.where(p).c_str());
}

// Log-site and debug-site records.
void check_log_sites(checker& c, const kocheck::expectation& e)
{
    // Follows each 64-bit pointer in .printk_index to the record it names and requires that record
    // to lie in .rodata with a 64-bit relocation on each of its three string fields. What the
    // strings say is not compared.
    for (const auto& p : c.listed(".printk_index", true)) {
        bool ok = c.f.sections[p.first].name == ".rodata";
        for (uint64_t field : {offsetof(pi_entry, fmt), offsetof(pi_entry, func), offsetof(pi_entry, file)}) {
            const reloc* r = c.reloc_at(p.first, p.second + field);
            ok = ok && r && r->type == R_X86_64_64;
        }
        if (!ok)
            c.fail(".printk_index entry %s is not a pi_entry with format, function and file",
                   c.where(p).c_str());
    }
    size_t dd = c.index("__dyndbg"), jt = c.index("__jump_table");
    // Each debug site has one record in either section, so the counts must be equal and neither
    // section may stand alone. A negative dyndbg_sites in the row leaves the number of sites
    // unchecked.
    if (dd || jt) {
        uint64_t sites = dd ? c.f.sections[dd].size / sizeof(_ddebug) : 0;
        if (!dd || !jt || c.f.sections[dd].size % sizeof(_ddebug)
            || c.f.sections[jt].size % sizeof(jump_entry)
            || c.f.sections[jt].size / sizeof(jump_entry) != sites)
            c.fail("__dyndbg and __jump_table do not describe the same debug sites");
        else if (e.dyndbg_sites >= 0 && sites != static_cast<uint64_t>(e.dyndbg_sites))
            c.fail("%llu debug sites, expected %d", static_cast<unsigned long long>(sites), e.dyndbg_sites);
    }
}

// Collects the functions from the symbol table, disassembles each one and gathers the places of
// padding, entry calls, returns, indirect branches and direct calls. The sets are compared with
// the module's site lists only at the end, when every function has contributed.
void check_code(checker& c)
{
    csh cs;
    // A failure here concerns the tool's own setup and not the module, so it goes to tool::fail
    // and not into the findings.
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &cs) != CS_ERR_OK)
        tool::fail("capstone cannot be opened");
    // The operands read through in.detail below are filled in only with this option on.
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);

    struct function {
        size_t sec;
        uint64_t value, size;
        std::vector<std::string> names;
    };
    // Keyed by address so that aliases such as init_module and the function it stands for become
    // one entry with several names, and the code is disassembled once.
    std::map<place, function> functions;
    std::set<std::string> global_entries = {"init_module", "cleanup_module"};
    // Padding symbols are function symbols too. Kept apart, they are not taken for functions with
    // code of their own.
    std::map<place, std::vector<const tool::elf_symbol*>> pfx;
    for (const auto& y : c.f.symbols) {
        if (y.type != STT_FUNC || y.shndx == SHN_UNDEF || y.shndx >= c.f.sections.size())
            continue;
        if (y.name.rfind("__pfx_", 0) == 0) {
            pfx[{y.shndx, y.value}].push_back(&y);
            continue;
        }
        // A new entry starts with size 0, so the maximum works for the first symbol; for aliases
        // of different sizes the largest one is disassembled.
        auto& fn = functions[{y.shndx, y.value}];
        fn.sec = y.shndx;
        fn.value = y.value;
        fn.size = std::max(fn.size, y.size);
        fn.names.push_back(y.name);
    }
    std::set<place> pads, entries, returns, retpolines, calls;
    const std::set<place> unwind = c.listed(".orc_unwind_ip", false);
    for (const auto& [at, fn] : functions) {
        if (!unwind.count(at))
            c.fail("no unwind record at the start of %s", fn.names.front().c_str());
        const auto& s = c.f.sections[fn.sec];
        std::string name = fn.names.front();
        if (!(s.flags & SHF_EXECINSTR)) {
            c.fail("function %s lies in %s, which is not code", name.c_str(), s.name.c_str());
            continue;
        }
        std::string b = c.bytes(s);
        if (fn.value % 16)
            c.fail("function %s is not 16-byte aligned", name.c_str());
        // The first test keeps value - 16 from wrapping, and the second keeps compare() inside the
        // string. A function at 0x40 needs the byte 0x90 from 0x30 to 0x3f, and its padding is
        // recorded at 0x30, the place that __patchable_function_entries must list.
        if (fn.value < 16 || fn.value > b.size()
            || b.compare(fn.value - 16, 16, std::string(16, '\x90')) != 0)
            c.fail("function %s is not preceded by 16 one-byte no-ops", name.c_str());
        else
            pads.insert({fn.sec, fn.value - 16});
        // Every alias needs its own padding symbol at the same address. Those for init_module and
        // cleanup_module must be global, and all others local.
        for (const auto& n : fn.names) {
            bool global = global_entries.count(n);
            bool ok = false;
            for (const auto* p : pfx[{fn.sec, fn.value - 16}])
                if (p->name == "__pfx_" + n && p->bind == (global ? STB_GLOBAL : STB_LOCAL))
                    ok = true;
            if (!ok)
                c.fail("no %s __pfx_%s symbol on the padding of %s", global ? "global" : "local", n.c_str(),
                       n.c_str());
        }
        const bool exit_only = s.name == ".exit.text";
        const uint8_t* code = reinterpret_cast<const uint8_t*>(b.data()) + fn.value;
        // A function that runs past its section gets size 0 and is reported as having no code,
        // which keeps the disassembler inside the copied bytes.
        size_t size = fn.value <= b.size() && fn.size <= b.size() - fn.value ? fn.size : 0;
        if (!size) {
            c.fail("function %s has no code", name.c_str());
            continue;
        }
        cs_insn* insn = nullptr;
        // Passing fn.value as the address makes instruction addresses section offsets, so they can
        // be compared with relocation offsets and used as places. A count of 0 asks for all
        // instructions; decoding stops at the first bytes that are not valid.
        size_t count = cs_disasm(cs, code, size, fn.value, 0, &insn);
        uint64_t covered = 0;
        for (size_t k = 0; k < count; ++k) {
            const cs_insn& in = insn[k];
            covered = in.address + in.size - fn.value;
            place here{fn.sec, in.address};
            // A near call or jump with a 32-bit displacement is one opcode byte plus four bytes,
            // so the relocation naming its target sits at address + 1. Any other length, such as a
            // 2-byte short jump, gets an empty target.
            const reloc* r = in.size == 5 ? c.reloc_at(fn.sec, in.address + 1) : nullptr;
            std::string target = r ? c.sym_name(r->sym) : "";
            if (k == 0) {
                // 0xe8 is the opcode of a direct near call; the name alone would not tell a call
                // from a jump.
                bool fentry = in.bytes[0] == 0xe8 && target == "__fentry__";
                if (exit_only && fentry)
                    c.fail("exit-only function %s calls __fentry__", name.c_str());
                if (!exit_only && !fentry)
                    c.fail("function %s does not begin with a call to __fentry__", name.c_str());
                if (fentry)
                    entries.insert(here);
            }
            switch (in.id) {
            // Returns have to be jumps to __x86_return_thunk, which the jump case below records.
            case X86_INS_RET:
            case X86_INS_RETF:
                c.fail("plain return in %s at %s", name.c_str(), c.where(here).c_str());
                break;
            case X86_INS_ENDBR64:
            case X86_INS_ENDBR32:
                c.fail("end-branch marker in %s at %s", name.c_str(), c.where(here).c_str());
                break;
            case X86_INS_CALL:
            case X86_INS_JMP: {
                const cs_x86& d = in.detail->x86;
                // A direct branch has a single immediate operand. A branch through a register or
                // memory is reported, since indirect branches have to go through a thunk.
                if (d.op_count != 1 || d.operands[0].type != X86_OP_IMM) {
                    c.fail("indirect %s in %s at %s", in.mnemonic, name.c_str(), c.where(here).c_str());
                    break;
                }
                bool call = in.id == X86_INS_CALL;
                // The order of the tests decides where a branch is counted. Return thunks and
                // indirect thunks go first, so neither is also counted as a direct call. Other
                // calls are recorded even without a relocation, while other jumps, such as those
                // inside a function, are not recorded at all.
                if (target == "__x86_return_thunk") {
                    if (call)
                        c.fail("call of the return thunk in %s", name.c_str());
                    else
                        returns.insert(here);
                } else if (target.rfind("__x86_indirect_thunk_", 0) == 0) {
                    // Only the rax thunk is accepted, but the branch is recorded either way, so
                    // its entry in .retpoline_sites is not reported as well.
                    if (target != "__x86_indirect_thunk_rax")
                        c.fail("indirect branch through %s in %s", target.c_str(), name.c_str());
                    retpolines.insert(here);
                } else if (call && target != "__fentry__") {
                    calls.insert(here);
                } else if (call && k != 0) {
                    c.fail("__fentry__ called inside %s", name.c_str());
                }
                break;
            }
            default:
                break;
            }
        }
        // Capstone allocates the array only when it decoded something.
        if (count)
            cs_free(insn, count);
        // Decoding that stops early leaves `covered` short: a 0x30-byte function whose last good
        // instruction ends at 0x2a is reported.
        if (covered != size)
            c.fail("function %s does not disassemble cleanly", name.c_str());
    }
    cs_close(&cs);
    // These lists hold 32-bit relative entries, and the last two hold 64-bit addresses, which is
    // what the second argument of listed() selects. A listed place outside every disassembled
    // function is reported too, because nothing was recorded there.
    c.compare("return-thunk jump", ".return_sites", c.listed(".return_sites", false), returns);
    c.compare("indirect-thunk branch", ".retpoline_sites", c.listed(".retpoline_sites", false), retpolines);
    c.compare("direct call", ".call_sites", c.listed(".call_sites", false), calls);
    c.compare("__fentry__ call", "__mcount_loc", c.listed("__mcount_loc", true), entries);
    c.compare("function padding", "__patchable_function_entries",
              c.listed("__patchable_function_entries", true), pads);
}

}  // namespace

int main(int argc, char** argv)
{
    tool::set_tool_name("kocheck");
    std::string expect, name, vermagic, exports, file;
    std::vector<std::string> symvers;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the loop's own index through the capture, so the value is not parsed again as
        // an argument.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                tool::fail("%s needs a value", a.c_str());
            return argv[++i];
        };
        // --symvers adds a file each time it is given, while a repeated single-value option keeps
        // the last value. One argument without a leading dash is the module file; a second one
        // falls through to the error.
        if (a == "--expect")
            expect = next();
        else if (a == "--name")
            name = next();
        else if (a == "--vermagic")
            vermagic = next();
        else if (a == "--symvers")
            symvers.push_back(next());
        else if (a == "--exports")
            exports = next();
        else if (file.empty() && a[0] != '-')
            file = a;
        else
            tool::fail("unknown argument %s", a.c_str());
    }
    if (expect.empty() || name.empty() || vermagic.empty() || symvers.empty() || file.empty())
        tool::fail("usage: kocheck --expect F --name N --vermagic V --symvers F... [--exports F] <ko>");
    auto rows = kocheck::read_expectations(expect);
    auto row = rows.find(name);
    if (row == rows.end())
        tool::fail("%s: no expectations row for module %s", expect.c_str(), name.c_str());
    modfmt::symvers known;
    for (const auto& p : symvers) {
        auto sv = modfmt::read_symvers(p);
        // insert() keeps an existing entry, so when two files list the same export, the checksum
        // from the earlier file counts. The layout record works the other way round: the last file
        // that has one sets it.
        known.crc.insert(sv.crc.begin(), sv.crc.end());
        if (!sv.layout_name.empty()) {
            known.layout_name = sv.layout_name;
            known.layout_crc = sv.layout_crc;
        }
    }
    modfmt::symvers own;
    if (!exports.empty())
        own = modfmt::read_symvers(exports);

    // Declared before the checker, which refers to it, and so destroyed after it.
    tool::elf_file f(file);
    checker c(f, name);
    // A file that fails here shows only its structural findings; the remaining ones may appear
    // once those are resolved.
    if (check_structure(c)) {
        check_header(c);
        check_sections(c, row->second);
        check_relocation_types(c);
        check_module_record(c, row->second);
        check_entries(c, row->second);
        check_modinfo(c, row->second, vermagic);
        check_versions(c, row->second, known);
        check_params(c, row->second);
        check_exports(c, row->second, own);
        check_notes(c);
        check_log_sites(c, row->second);
        check_code(c);
    }
    // Findings are printed together at the end, in the order the checks recorded them.
    for (const auto& m : c.findings)
        std::fprintf(stderr, "kocheck: %s: %s\n", name.c_str(), m.c_str());
    return c.findings.empty() ? 0 : 1;
}
