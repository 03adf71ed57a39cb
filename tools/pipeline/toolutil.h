// Small helpers shared by the image build tools: diagnostics that name the
// problem and exit non-zero, whole-file reads, atomic writes (a temporary file
// renamed into place, so a failed run never leaves a partial output), and ELF
// symbol/section lookup through libelf.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// Prints "<tool>: <message>" to stderr, removes every registered temporary
// file and exits with status 1.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_tool_name(const char* name);

std::vector<uint8_t> read_file(const std::string& path);
// Writes all files of one run together: each goes to "<path>.tmp.<pid>" first
// and is renamed into place by commit(); fail() deletes the temporaries.
class output_set {
public:
    void add(const std::string& path, const std::vector<uint8_t>& bytes);
    void add_text(const std::string& path, const std::string& text);
    void commit();
private:
    std::vector<std::pair<std::string, std::string>> pending_;  // tmp, final
};

std::string hex(uint64_t v);

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t info = 0;
    uint32_t link = 0;
    uint64_t addralign = 0;
    uint64_t entsize = 0;
};

struct elf_symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    uint16_t shndx = 0;
    unsigned char type = 0;
    unsigned char bind = 0;
};

struct elf_phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

// A parsed ELF64 x86-64 file; construction fails (through fail()) on any
// other kind of file and on one whose headers, section contents or names
// lie outside it, naming the path and what is wrong.
struct elf_file {
    std::string path;
    std::vector<uint8_t> bytes;
    uint16_t e_type = 0;
    uint64_t e_entry = 0;
    std::vector<elf_section> sections;
    std::vector<elf_symbol> symbols;  // from .symtab, index = symbol index
    std::vector<elf_phdr> phdrs;

    // any_class also accepts ELF32 i386 files (the real-mode setup).
    explicit elf_file(const std::string& path, bool any_class = false);
    std::optional<uint64_t> symbol(const std::string& name) const;
    uint64_t require_symbol(const std::string& name) const;
};

}  // namespace tool
