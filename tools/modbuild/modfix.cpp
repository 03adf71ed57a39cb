// modfix <in.ko> -o <out.ko>
//
// Last edits of a linked module file, in place and without moving anything:
//   - calls the compiler emitted as PLT-relative (R_X86_64_PLT32) become
//     plain 32-bit PC-relative relocations, which compute the same value and
//     are the only 32-bit PC-relative type a module file uses;
//   - `__patchable_function_entries` is linked to `.text` (the partial link
//     keeps the link to whichever function section came first).
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

#include "tools/pipeline/toolutil.h"

int main(int argc, char** argv)
{
    tool::set_tool_name("modfix");
    if (argc != 4 || std::strcmp(argv[2], "-o") != 0)
        tool::fail("usage: modfix <in.ko> -o <out.ko>");
    const std::string in = argv[1];
    auto b = tool::read_file(in);
    if (b.size() < sizeof(Elf64_Ehdr) || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0)
        tool::fail("%s: not an ELF file", in.c_str());
    Elf64_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_type != ET_REL || eh.e_machine != EM_X86_64
        || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > b.size()
        || eh.e_shnum > (b.size() - eh.e_shoff) / sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
        tool::fail("%s: not an x86-64 relocatable object", in.c_str());
    auto shdr = [&](size_t i) { return reinterpret_cast<Elf64_Shdr*>(b.data() + eh.e_shoff) + i; };
    const Elf64_Shdr* strs = shdr(eh.e_shstrndx);
    auto name_of = [&](const Elf64_Shdr* s) -> std::string {
        if (strs->sh_offset > b.size() || s->sh_name >= strs->sh_size
            || strs->sh_size > b.size() - strs->sh_offset)
            tool::fail("%s: bad section name", in.c_str());
        const char* p = reinterpret_cast<const char*>(b.data() + strs->sh_offset + s->sh_name);
        return std::string(p, strnlen(p, strs->sh_size - s->sh_name));
    };

    size_t text = 0;
    for (size_t i = 1; i < eh.e_shnum; ++i)
        if (name_of(shdr(i)) == ".text")
            text = i;
    if (!text)
        tool::fail("%s: no .text section", in.c_str());

    for (size_t i = 1; i < eh.e_shnum; ++i) {
        Elf64_Shdr* s = shdr(i);
        std::string name = name_of(s);
        if (name == "__patchable_function_entries")
            s->sh_link = static_cast<Elf64_Word>(text);
        if (s->sh_type != SHT_RELA)
            continue;
        if (s->sh_offset > b.size() || s->sh_size > b.size() - s->sh_offset)
            tool::fail("%s: section %s lies outside the file", in.c_str(), name.c_str());
        for (size_t off = 0; off + sizeof(Elf64_Rela) <= s->sh_size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela r;
            std::memcpy(&r, b.data() + s->sh_offset + off, sizeof r);
            if (ELF64_R_TYPE(r.r_info) == R_X86_64_PLT32) {
                r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_PC32);
                std::memcpy(b.data() + s->sh_offset + off, &r, sizeof r);
            }
        }
    }
    tool::output_set out;
    out.add(argv[3], b);
    out.commit();
    return 0;
}
