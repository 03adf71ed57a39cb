/*
 * Gives the build tools a shared way to stop on errors, read whole files, replace output files and
 * load an ELF file into plain vectors. fail is the common exit: it never returns, so code after a
 * failed check can rely on the condition. Output goes through output_set, where add writes a
 * temporary and records it both in the set and in a process-wide list that fail cleans up; commit
 * has to follow the last add, or nothing appears under the final names. elf_file does all its
 * libelf work in the constructor, and the symbol lookups afterwards search only the copied data.
 */
#include "tools/pipeline/toolutil.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace tool {

namespace {
// Only the pointer is kept, so the string given to set_tool_name must live as long as the process;
// a literal does.
const char* g_name = "tool";
std::vector<std::string> g_temporaries;
}  // namespace

void set_tool_name(const char* name) { g_name = name; }

void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "%s: ", g_name);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    // Results of unlink are ignored, since a listed file may never have been created or may
    // already have been renamed.
    for (const auto& t : g_temporaries)
        unlink(t.c_str());
    std::exit(1);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error. The flag that tells them apart
    // must be read before fclose ends the stream.
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad)
        fail("cannot read %s", path.c_str());
    return out;
}

void output_set::add(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary sits beside its final path, so the later rename stays within one directory.
    // The process id keeps parallel runs from sharing a name.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    // Registered before the file is opened, so a failure at any later step, including a
    // half-finished write, still removes it.
    g_temporaries.push_back(tmp);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        fail("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose writes out what is still buffered, so a full disk may show up only here. It stands
    // first in the expression so that the file is closed even when fwrite has already failed.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok)
        fail("cannot write %s", tmp.c_str());
    pending_.emplace_back(tmp, path);
}

void output_set::add_text(const std::string& path, const std::string& text)
{
    add(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void output_set::commit()
{
    // Renaming starts only once every file of the set has been written and closed, and rename
    // replaces an existing file of that name.
    for (const auto& [tmp, final_path] : pending_)
        if (std::rename(tmp.c_str(), final_path.c_str()) != 0)
            fail("cannot rename %s to %s: %s", tmp.c_str(), final_path.c_str(), std::strerror(errno));
    pending_.clear();
    g_temporaries.clear();
}

std::string hex(uint64_t v)
{
    // The longest result is 2 prefix characters, 16 digits and the terminator, 19 bytes. Zero
    // gives "0x0".
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

elf_file::elf_file(const std::string& p, bool any_class) : path(p), bytes(read_file(p))
{
    // 64 bytes is the size of an ELF64 header, so the identification bytes read next are present.
    if (bytes.size() < 64 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
        fail("%s: not an ELF file", p.c_str());
    const bool is32 = bytes[EI_CLASS] == ELFCLASS32;
    if ((bytes[EI_CLASS] != ELFCLASS64 && !(any_class && is32)) || bytes[EI_DATA] != ELFDATA2LSB)
        fail("%s: not an ELF64 x86-64 file", p.c_str());
    // libelf requires this call before its other functions are used.
    if (elf_version(EV_CURRENT) == EV_NONE)
        fail("%s: libelf: %s", p.c_str(), elf_errmsg(-1));
    // libelf works directly on this buffer, so bytes must not be resized or freed until elf_end.
    Elf* e = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
    if (!e || elf_kind(e) != ELF_K_ELF)
        fail("%s: %s", p.c_str(), elf_errmsg(-1));
    GElf_Ehdr eh;
    if (!gelf_getehdr(e, &eh))
        fail("%s: bad ELF header: %s", p.c_str(), elf_errmsg(-1));
    if (eh.e_machine != (is32 ? EM_386 : EM_X86_64))
        fail("%s: not an ELF64 x86-64 file (e_machine %u)", p.c_str(), eh.e_machine);
    e_type = eh.e_type;
    e_entry = eh.e_entry;
    // libelf reads the headers lazily and trusts their offsets and sizes;
    // everything read below is first placed inside the file.
    auto inside = [&](uint64_t off, uint64_t size) {
        // Subtracting avoids the wraparound of off + size: offset 0xfffffffffffffff0 with size
        // 0x20 would add up to 0x10 and seem to fit. In a 100-byte file, offset 40 with size 60
        // passes and size 61 does not.
        return off <= bytes.size() && size <= bytes.size() - off;
    };
    size_t shnum = 0, shstrndx = 0, nph = 0;
    if (elf_getshdrnum(e, &shnum) != 0)
        fail("%s: no section count: %s", p.c_str(), elf_errmsg(-1));
    // A count of 0 with a table is kept in the first header (libelf reads it).
    const size_t declared = eh.e_shnum ? eh.e_shnum : shnum;
    const size_t shdr_size = gelf_fsize(e, ELF_T_SHDR, 1, EV_CURRENT);
    // The count is compared with the file size first, which keeps the multiplication after it from
    // overflowing. An offset of 0 means there is no table.
    if (eh.e_shoff
        && (eh.e_shentsize != shdr_size || declared > bytes.size() / shdr_size
            || !inside(eh.e_shoff, declared * shdr_size)))
        fail("%s: section header table outside the file", p.c_str());
    if (declared != shnum)
        fail("%s: %zu section headers, %zu readable", p.c_str(), declared, shnum);
    if (elf_getshdrstrndx(e, &shstrndx) != 0)
        fail("%s: no section name table", p.c_str());
    if (elf_getphdrnum(e, &nph) != 0)
        fail("%s: no program header count: %s", p.c_str(), elf_errmsg(-1));
    const size_t phdr_size = gelf_fsize(e, ELF_T_PHDR, 1, EV_CURRENT);
    if (nph
        && (eh.e_phentsize != phdr_size || nph > bytes.size() / phdr_size
            || !inside(eh.e_phoff, nph * phdr_size)))
        fail("%s: program header table outside the file", p.c_str());
    for (size_t i = 0; i < nph; i++) {
        GElf_Phdr ph;
        if (!gelf_getphdr(e, static_cast<int>(i), &ph))
            fail("%s: bad program header %zu: %s", p.c_str(), i, elf_errmsg(-1));
        phdrs.push_back({ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_paddr, ph.p_filesz,
                         ph.p_memsz, ph.p_align});
    }
    // elf_nextscn starts at section 1, so this placeholder keeps vector positions equal to ELF
    // section indices. classify depends on that when it uses sh_info as an index.
    sections.push_back({});  // index 0
    Elf_Scn* scn = nullptr;
    Elf_Scn* symtab = nullptr;
    while ((scn = elf_nextscn(e, scn)) != nullptr) {
        const size_t i = sections.size();
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh))
            fail("%s: bad section header %zu: %s", p.c_str(), i, elf_errmsg(-1));
        // A NOBITS section such as .bss takes no space in the file; its size describes memory and
        // may exceed the file's length.
        if (sh.sh_type != SHT_NOBITS && !inside(sh.sh_offset, sh.sh_size))
            fail("%s: section %zu (offset 0x%llx, %llu bytes) lies outside the file", p.c_str(), i,
                 static_cast<unsigned long long>(sh.sh_offset), static_cast<unsigned long long>(sh.sh_size));
        const char* name = elf_strptr(e, shstrndx, sh.sh_name);
        if (!name)
            fail("%s: section %zu: name offset 0x%x outside the section name table", p.c_str(), i,
                 sh.sh_name);
        sections.push_back({name, sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_offset, sh.sh_size, sh.sh_info,
                            sh.sh_link, sh.sh_addralign, sh.sh_entsize});
        // Symbol positions are meaningful only within one table, so a second one is refused
        // instead of being appended.
        if (sh.sh_type == SHT_SYMTAB) {
            if (symtab)
                fail("%s: two symbol tables", p.c_str());
            symtab = scn;
        }
    }
    // The placeholder counts as section 0, so the totals match directly; a file with no sections
    // has just that one.
    if (sections.size() != (shnum ? shnum : 1))
        fail("%s: %zu section headers, %zu readable", p.c_str(), shnum, sections.size());
    if (symtab) {
        GElf_Shdr sh;
        if (!gelf_getshdr(symtab, &sh))
            fail("%s: bad symbol table header: %s", p.c_str(), elf_errmsg(-1));
        const size_t sym_size = gelf_fsize(e, ELF_T_SYM, 1, EV_CURRENT);
        // Guarantees that the division below is exact: a 240-byte ELF64 table with 24-byte entries
        // holds 10 symbols.
        if (sh.sh_entsize != sym_size || sh.sh_size % sym_size)
            fail("%s: symbol table entries are not %zu-byte symbols", p.c_str(), sym_size);
        Elf_Data* d = elf_getdata(symtab, nullptr);
        if (!d)
            fail("%s: symbol table unreadable: %s", p.c_str(), elf_errmsg(-1));
        const size_t n = sh.sh_size / sym_size;
        // Starts at the null symbol, so that a relocation's symbol number can index the vector
        // unchanged.
        for (size_t i = 0; i < n; i++) {
            GElf_Sym s;
            if (!gelf_getsym(d, static_cast<int>(i), &s))
                fail("%s: symbol %zu unreadable: %s", p.c_str(), i, elf_errmsg(-1));
            const char* name = elf_strptr(e, sh.sh_link, s.st_name);
            if (!name)
                fail("%s: symbol %zu: name offset 0x%x outside the string table", p.c_str(), i, s.st_name);
            // The name is copied into a std::string, so it stays valid after elf_end.
            symbols.push_back({name, s.st_value, s.st_size, s.st_shndx,
                               static_cast<unsigned char>(GELF_ST_TYPE(s.st_info)),
                               static_cast<unsigned char>(GELF_ST_BIND(s.st_info))});
        }
    }
    elf_end(e);
}

// Scans in table order and returns the first defined match, so with duplicate names the earlier
// one wins. A symbol defined as 0 yields a value, which differs from no result.
std::optional<uint64_t> elf_file::symbol(const std::string& name) const
{
    for (const auto& s : symbols)
        if (s.name == name && s.shndx != SHN_UNDEF)
            return s.value;
    return std::nullopt;
}

// For symbols a tool cannot work without: the caller gets an address or the run ends.
uint64_t elf_file::require_symbol(const std::string& name) const
{
    auto v = symbol(name);
    if (!v)
        fail("%s: required symbol '%s' is missing", path.c_str(), name.c_str());
    return *v;
}

}  // namespace tool
