// Fixture for module files: a built .ko read into memory, with the section,
// relocation and record lookups the mutation tables need.
#pragma once

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Keeps the whole file in one byte vector and casts offsets into it to ELF structures, so writing
// through a returned pointer edits the image itself. Name lookups go through the section header
// table and its name section, and the relocation and symbol helpers build on them. The headers
// must therefore still be intact when a lookup runs. Pointers stay valid only until `bytes` is
// resized or reassigned.
struct module_file {
    std::vector<uint8_t> bytes;

    static module_file read(const std::string& path)
    {
        // A path that cannot be opened gives an empty vector, not an exception, so callers check
        // `bytes` before using header().
        std::ifstream f(path, std::ios::binary);
        module_file m;
        m.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return m;
    }
    Elf64_Ehdr* header() { return reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
    Elf64_Shdr* shdr(size_t i) { return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header()->e_shoff) + i; }
    std::string name_of(size_t i)
    {
        return reinterpret_cast<const char*>(bytes.data() + shdr(header()->e_shstrndx)->sh_offset
                                             + shdr(i)->sh_name);
    }
    size_t index(const std::string& name)
    {
        // Index 0 is ELF's reserved null section, so the search starts at 1.
        for (size_t i = 1; i < header()->e_shnum; ++i)
            if (name_of(i) == name)
                return i;
        throw std::runtime_error("no section " + name);
    }
    Elf64_Shdr* section(const std::string& name) { return shdr(index(name)); }
    uint8_t* data(const std::string& name) { return bytes.data() + section(name)->sh_offset; }
    std::vector<Elf64_Rela*> relas(const std::string& target)
    {
        Elf64_Shdr* s = section(".rela" + target);
        std::vector<Elf64_Rela*> out;
        // The pointers refer to entries in place, in file order, so changing one patches the file.
        for (size_t off = 0; off < s->sh_size; off += sizeof(Elf64_Rela))
            out.push_back(reinterpret_cast<Elf64_Rela*>(bytes.data() + s->sh_offset + off));
        return out;
    }
    Elf64_Sym* symbols(size_t* count)
    {
        Elf64_Shdr* s = section(".symtab");
        *count = s->sh_size / sizeof(Elf64_Sym);
        return reinterpret_cast<Elf64_Sym*>(bytes.data() + s->sh_offset);
    }
    std::string symbol_name(const Elf64_Sym& y)
    {
        return reinterpret_cast<const char*>(bytes.data() + section(".strtab")->sh_offset + y.st_name);
    }
    // The first relocation of `target` whose type is `type`.
    Elf64_Rela* first_rela(const std::string& target, uint32_t type)
    {
        for (auto* r : relas(target))
            if (ELF64_R_TYPE(r->r_info) == type)
                return r;
        throw std::runtime_error("no relocation of that type");
    }
    // Copies section `name` to the end of the file, at its alignment, and
    // points its header there: the section then ends where the file does.
    void move_to_end(const std::string& name)
    {
        const Elf64_Shdr* s = section(name);
        // Copied out first, because the resize below may move the storage.
        const std::vector<uint8_t> copy(bytes.begin() + s->sh_offset,
                                        bytes.begin() + s->sh_offset + s->sh_size);
        const size_t align = s->sh_addralign > 8 ? s->sh_addralign : 8;
        // Rounds up: with alignment 8, a size of 1003 becomes 1010 / 8 * 8 = 1008.
        bytes.resize((bytes.size() + align - 1) / align * align);
        // Looked up again since `s` may dangle after the resize, and set before the insert, while
        // the size is still the new start.
        section(name)->sh_offset = bytes.size();
        bytes.insert(bytes.end(), copy.begin(), copy.end());
    }
    // Offset of `text` inside section `name`.
    size_t find_in(const std::string& name, const std::string& text)
    {
        Elf64_Shdr* s = section(name);
        // The explicit length lets the search run past the zero bytes between strings.
        std::string hay(reinterpret_cast<const char*>(bytes.data() + s->sh_offset), s->sh_size);
        size_t at = hay.find(text);
        if (at == std::string::npos)
            throw std::runtime_error("'" + text + "' not in " + name);
        // Counted from the start of the file, so it indexes `bytes` directly.
        return s->sh_offset + at;
    }
};
