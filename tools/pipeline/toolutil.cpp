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
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad)
        fail("cannot read %s", path.c_str());
    return out;
}

void output_set::add(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    g_temporaries.push_back(tmp);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        fail("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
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
    for (const auto& [tmp, final_path] : pending_)
        if (std::rename(tmp.c_str(), final_path.c_str()) != 0)
            fail("cannot rename %s to %s: %s", tmp.c_str(), final_path.c_str(), std::strerror(errno));
    pending_.clear();
    g_temporaries.clear();
}

std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

elf_file::elf_file(const std::string& p, bool any_class) : path(p), bytes(read_file(p))
{
    if (bytes.size() < 64 || std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
        fail("%s: not an ELF file", p.c_str());
    const bool is32 = bytes[EI_CLASS] == ELFCLASS32;
    if ((bytes[EI_CLASS] != ELFCLASS64 && !(any_class && is32)) || bytes[EI_DATA] != ELFDATA2LSB)
        fail("%s: not an ELF64 x86-64 file", p.c_str());
    elf_version(EV_CURRENT);
    Elf* e = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
    if (!e)
        fail("%s: %s", p.c_str(), elf_errmsg(-1));
    GElf_Ehdr eh;
    if (!gelf_getehdr(e, &eh))
        fail("%s: bad ELF header: %s", p.c_str(), elf_errmsg(-1));
    if (eh.e_machine != (is32 ? EM_386 : EM_X86_64))
        fail("%s: not an ELF64 x86-64 file (e_machine %u)", p.c_str(), eh.e_machine);
    e_type = eh.e_type;
    e_entry = eh.e_entry;
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(e, &shstrndx) != 0)
        fail("%s: no section name table", p.c_str());
    size_t nph = 0;
    elf_getphdrnum(e, &nph);
    for (size_t i = 0; i < nph; i++) {
        GElf_Phdr ph;
        if (!gelf_getphdr(e, static_cast<int>(i), &ph))
            fail("%s: bad program header %zu", p.c_str(), i);
        phdrs.push_back({ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_paddr, ph.p_filesz,
                         ph.p_memsz, ph.p_align});
    }
    sections.push_back({});  // index 0
    Elf_Scn* scn = nullptr;
    Elf_Scn* symtab = nullptr;
    while ((scn = elf_nextscn(e, scn)) != nullptr) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        const char* name = elf_strptr(e, shstrndx, sh.sh_name);
        sections.push_back({name ? name : "", sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_offset,
                            sh.sh_size, sh.sh_info, sh.sh_link});
        if (sh.sh_type == SHT_SYMTAB)
            symtab = scn;
    }
    if (symtab) {
        GElf_Shdr sh;
        gelf_getshdr(symtab, &sh);
        Elf_Data* d = elf_getdata(symtab, nullptr);
        size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; i < n; i++) {
            GElf_Sym s;
            gelf_getsym(d, static_cast<int>(i), &s);
            const char* name = elf_strptr(e, sh.sh_link, s.st_name);
            symbols.push_back({name ? name : "", s.st_value, s.st_size, s.st_shndx,
                               static_cast<unsigned char>(GELF_ST_TYPE(s.st_info)),
                               static_cast<unsigned char>(GELF_ST_BIND(s.st_info))});
        }
    }
    elf_end(e);
}

std::optional<uint64_t> elf_file::symbol(const std::string& name) const
{
    for (const auto& s : symbols)
        if (s.name == name && s.shndx != SHN_UNDEF)
            return s.value;
    return std::nullopt;
}

uint64_t elf_file::require_symbol(const std::string& name) const
{
    auto v = symbol(name);
    if (!v)
        fail("%s: required symbol '%s' is missing", path.c_str(), name.c_str());
    return *v;
}

}  // namespace tool
