// Shared pieces of the decoder's differential tests: the reviewed list of
// divergences the decoder is allowed to have from a disassembler, the
// classification of a divergence, objdump as an oracle, and a guard page.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boot/coco/insn.h"

namespace oracle {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n);
inline std::string hex(const bytes& b)
{
    return hex(b.data(), b.size());
}

// ---- divergences -------------------------------------------------------------
//
// The allow-list file has two kinds of lines ('#' starts a comment):
//   allow CLASS : REASON
//       a class of divergence the decoder has by design;
//   cell SPACE MAP[.PFX] OPCODE[/REG] : REASON
//       an opcode cell read differently on purpose (outside the rendered
//       map, or read by a disassembler under rules of its own): SPACE is
//       legacy, vex, evex or any; MAP one-byte, 0f, 0f38, 0f3a, 5 or 6
//       (VEX/EVEX maps by number: 1 is 0f, 2 0f38, 3 0f3a); PFX 66, f3 or f2,
//       VEX/EVEX pp or, for a legacy cell with mandatory-prefix variants, a
//       prefix present (a cell without variants is named without); REG the
//       ModRM reg field.
// Every entry needs a reason. A divergence that no allowed class and no cell
// explains fails the test.
struct allow_list {
    std::map<std::string, std::string> classes;
    std::map<std::string, std::string> cells;  // keys as cell_keys() makes them
    bool load(const std::string& path, std::string* error);
};

// What the decoder saw: its record after decoding the bytes with room for a
// whole instruction (15 bytes), and its result.
struct decoded {
    int ret;
    insn in;
};
decoded decode(const uint8_t* code, size_t n, bool x86_64);

// The cell keys under which an instruction's opcode may be listed, most
// specific first ("legacy 0f.66 78/0", "legacy 0f.66 78", "any 0f.66 78/0", ...).
std::vector<std::string> cell_keys(const decoded& d);

// Why the decoder may read the bytes differently from an oracle that read
// them as one instruction of `oracle_len` bytes: an allowed class, or
// "cell KEY" for a listed cell, or "" when nothing explains it. The classes
// are told apart by decoding variants of the bytes again (the prefixes
// reordered or removed), never by a second oracle.
std::string classify(const allow_list& allow, const bytes& code, bool x86_64, int oracle_len);

// ---- objdump -------------------------------------------------------------------
// Candidates decoded by objdump one per 32-byte slot (the candidate, then
// NOPs on which objdump resynchronises). Per slot: the length of the
// instruction objdump reads at the slot's start, or -1 when it finds none or
// calls it bad; `text` receives its mnemonic and operands.
struct slot_result {
    int length;
    std::string text;
};
std::vector<slot_result> objdump_slots(const std::vector<bytes>& candidates, bool x86_64,
                                       const std::string& workdir);

// Every instruction objdump finds in the code sections of an ELF file.
struct listed_insn {
    bytes code;
    std::string text;
};
bool objdump_file(const std::string& path, bool x86_64, std::vector<listed_insn>* out, std::string* error);

// ---- guard page ----------------------------------------------------------------
// A readable page followed by an inaccessible one; place() puts bytes so that
// the last one sits right before the inaccessible page.
class guard_page {
public:
    guard_page();
    ~guard_page();
    guard_page(const guard_page&) = delete;
    guard_page& operator=(const guard_page&) = delete;
    bool ok() const { return base_ != nullptr; }
    const uint8_t* place(const uint8_t* code, size_t n);

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

// Decodes exactly the n bytes against the guard page: the decoder must accept
// them as one instruction of length n, and with n - 1 bytes report -61.
// Returns "" or what went wrong.
std::string check_against_guard(guard_page& g, const uint8_t* code, size_t n, bool x86_64);

}  // namespace oracle
