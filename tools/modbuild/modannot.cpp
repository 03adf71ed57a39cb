// modannot <in.s> -o <out.s>
//
// Text pass over the compiler's assembly for one module source, closing the
// gaps the compiler leaves in the module file format:
//   - a `__pfx_<fn>` symbol on the 16 no-op bytes before every function
//     (global for the global aliases `init_module` and `cleanup_module`);
//   - `.return_sites` for every jump to `__x86_return_thunk`,
//     `.retpoline_sites` for every call or jump through
//     `__x86_indirect_thunk_rax`, `.call_sites` for every other direct call
//     except the `__fentry__` call (which `__mcount_loc` lists);
//   - unwind records (`.orc_unwind`, `.orc_unwind_ip`) from the call-frame
//     directives, which are then dropped so no `.eh_frame` is produced;
//   - `.static_call_sites` for every call or jump to a static-call
//     trampoline `__SCT__<name>`, with its key `__SCK__<name>` (a jump is a
//     tail call: key flag 1);
//   - 8-byte alignment of `__mcount_loc`.
// An indirect branch through any other thunk is refused: the loader patches
// only the rax form.
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/modbuild/modformat.h"
#include "tools/pipeline/toolutil.h"

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Splits "label: insn" into its instruction part (numeric and local labels
// may precede an instruction on the same line).
std::string instruction_of(const std::string& line, std::string* label)
{
    std::string t = trim(line);
    static const std::regex lab(R"(^([0-9]+|[.A-Za-z_$][\w.$]*):\s*(.*)$)");
    std::smatch m;
    if (std::regex_match(t, m, lab)) {
        if (label)
            *label = m[1];
        return trim(m[2]);
    }
    return t;
}

struct cfa_state {
    int reg = modfmt::orc_reg_sp;
    int offset = 8;
    bool bp_saved = false;
    int bp_offset = 0;
};

struct orc_entry {
    std::string label;
    int16_t sp_offset;
    int16_t bp_offset;
    uint16_t info;
};

int dwarf_reg(const std::string& r)
{
    // DWARF numbers on x86-64: 6 = rbp, 7 = rsp.
    if (r == "6" || r == "%rbp")
        return modfmt::orc_reg_bp;
    if (r == "7" || r == "%rsp")
        return modfmt::orc_reg_sp;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    tool::set_tool_name("modannot");
    if (argc != 4 || std::strcmp(argv[2], "-o") != 0)
        tool::fail("usage: modannot <in.s> -o <out.s>");
    const std::string in_path = argv[1], out_path = argv[3];
    auto bytes = tool::read_file(in_path);
    std::vector<std::string> lines;
    {
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string l;
        while (std::getline(in, l))
            lines.push_back(l);
    }

    // Pass 1: which function follows each patchable-entry label, and the
    // global aliases of functions.
    static const std::regex pfe_label(R"(^(\.LPFE\d+):\s*$)");
    static const std::regex type_fn(R"(^\s*\.type\s+([\w.$]+),\s*@function\s*$)");
    static const std::regex set_alias(R"(^\s*\.set\s+([\w.$]+),\s*([\w.$]+)\s*$)");
    std::map<std::string, std::string> pfe_function;
    std::multimap<std::string, std::string> aliases;  // function -> alias
    std::string pending;
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, pfe_label))
            pending = m[1];
        else if (std::regex_match(l, m, type_fn) && !pending.empty()) {
            pfe_function[pending] = m[1];
            pending.clear();
        } else if (std::regex_match(l, m, set_alias))
            aliases.emplace(m[2], m[1]);
    }

    static const std::regex branch(R"(^(call|jmp)\s+([\w.$]+)\s*$)");
    static const std::regex cfi(R"(^\s*\.cfi_(\w+)\s*(.*)$)");
    static const std::regex section_mcount(R"(^\s*\.section\s+__mcount_loc\b.*$)");
    // Lines that emit no bytes: blank, comments, labels and symbol or
    // line-number directives.
    static const std::regex no_code(
        R"(^\s*(#.*|[\w.$]+:\s*|\.(loc|file|type|size|globl|local|weak|hidden|ident)\b.*)?$)");
    std::string out;
    std::vector<orc_entry> orc;
    std::vector<cfa_state> remembered;
    cfa_state st;
    int site = 0;
    bool in_function = false;
    bool retpolines = false;

    // Two call-frame changes with no code between them (a push of %rbp
    // changes both the frame size and where %rbp is saved) describe one
    // address: the later state replaces the earlier record.
    bool code_since_orc = true;
    auto add_orc = [&](uint16_t type) {
        if (!code_since_orc && !orc.empty()) {
            orc_entry& e = orc.back();
            e.sp_offset = static_cast<int16_t>(st.offset);
            e.bp_offset = static_cast<int16_t>(st.bp_saved ? st.bp_offset : 0);
            e.info = static_cast<uint16_t>(st.reg)
                | (st.bp_saved ? modfmt::orc_bp_saved : modfmt::orc_bp_unchanged) | type;
            return;
        }
        code_since_orc = false;
        std::string label = ".Lorc_" + std::to_string(orc.size());
        out += label + ":\n";
        uint16_t info = static_cast<uint16_t>(st.reg)
            | (st.bp_saved ? modfmt::orc_bp_saved : modfmt::orc_bp_unchanged) | type;
        orc.push_back({label, static_cast<int16_t>(st.offset),
                       static_cast<int16_t>(st.bp_saved ? st.bp_offset : 0), info});
    };
    std::string last_site;
    auto site_entry = [&](const char* section) {
        std::string label = ".Lsite_" + std::to_string(site++);
        out += label + ":\n";
        last_site = label;
        return "\t.pushsection " + std::string(section) + ",\"a\",@progbits\n\t.balign 4\n\t.long " + label
            + " - .\n\t.popsection\n";
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::smatch m;
        if (std::regex_match(l, m, cfi)) {
            const std::string op = m[1];
            std::string args = trim(m[2]);
            std::vector<std::string> a;
            {
                std::istringstream as(args);
                std::string p;
                while (std::getline(as, p, ','))
                    a.push_back(trim(p));
            }
            auto num = [&](size_t k) {
                if (k >= a.size())
                    tool::fail("%s:%zu: malformed .cfi_%s", in_path.c_str(), i + 1, op.c_str());
                return std::stoi(a[k]);
            };
            if (op == "startproc") {
                st = cfa_state{};
                remembered.clear();
                in_function = true;
                add_orc(modfmt::orc_type_call);
            } else if (op == "endproc") {
                add_orc(modfmt::orc_type_end);
                in_function = false;
            } else if (op == "def_cfa_offset") {
                st.offset = num(0);
                add_orc(modfmt::orc_type_call);
            } else if (op == "adjust_cfa_offset") {
                st.offset += num(0);
                add_orc(modfmt::orc_type_call);
            } else if (op == "def_cfa_register" || op == "def_cfa") {
                int r = dwarf_reg(a.empty() ? "" : a[0]);
                if (r < 0)
                    tool::fail("%s:%zu: CFA in register %s has no unwind record form", in_path.c_str(), i + 1,
                               args.c_str());
                st.reg = r;
                if (op == "def_cfa")
                    st.offset = num(1);
                add_orc(modfmt::orc_type_call);
            } else if (op == "offset" || op == "rel_offset") {
                if (dwarf_reg(a.empty() ? "" : a[0]) == modfmt::orc_reg_bp) {
                    st.bp_saved = true;
                    st.bp_offset = num(1);
                    add_orc(modfmt::orc_type_call);
                }
            } else if (op == "restore") {
                if (dwarf_reg(a.empty() ? "" : a[0]) == modfmt::orc_reg_bp) {
                    st.bp_saved = false;
                    add_orc(modfmt::orc_type_call);
                }
            } else if (op == "remember_state") {
                remembered.push_back(st);
            } else if (op == "restore_state") {
                if (remembered.empty())
                    tool::fail("%s:%zu: .cfi_restore_state without remember", in_path.c_str(), i + 1);
                st = remembered.back();
                remembered.pop_back();
                add_orc(modfmt::orc_type_call);
            } else if (op == "sections" || op == "personality" || op == "lsda" || op == "escape"
                       || op == "signal_frame" || op == "undefined" || op == "same_value" || op == "register"
                       || op == "return_column") {
                // No unwind-record meaning (or none the build produces); dropped.
            } else {
                tool::fail("%s:%zu: unexpected .cfi_%s", in_path.c_str(), i + 1, op.c_str());
            }
            continue;  // no call-frame directive reaches the object
        }
        std::string label;
        std::string insn = instruction_of(l, &label);
        if (std::regex_match(insn, m, branch)) {
            const std::string kind = m[1], target = m[2];
            std::string entry;
            if (target == "__x86_return_thunk") {
                if (kind != "jmp")
                    tool::fail("%s:%zu: call of the return thunk", in_path.c_str(), i + 1);
                entry = site_entry(".return_sites");
            } else if (target == "__x86_indirect_thunk_rax") {
                entry = site_entry(".retpoline_sites");
                retpolines = true;
            } else if (target.rfind("__x86_indirect_thunk_", 0) == 0) {
                tool::fail("%s:%zu: indirect branch through %s; only the rax thunk is patched",
                           in_path.c_str(), i + 1, target.c_str());
            } else if (kind == "call" && target != "__fentry__") {
                entry = site_entry(".call_sites");
            }
            if (target.rfind("__SCT__", 0) == 0) {
                if (kind == "jmp") {  // a tail call has no .call_sites entry, only a label
                    last_site = ".Lsite_" + std::to_string(site++);
                    out += last_site + ":\n";
                }
                entry += "\t.pushsection .static_call_sites,\"a\",@progbits\n\t.balign 4\n\t.long " + last_site
                    + " - .\n\t.long __SCK__" + target.substr(7) + " - ." + (kind == "jmp" ? " + 1" : "")
                    + "\n\t.popsection\n";
            }
            out += l + "\n" + entry;
            code_since_orc = true;
            continue;
        }
        if (std::regex_match(l, m, pfe_label)) {
            out += l + "\n";
            auto f = pfe_function.find(m[1]);
            if (f == pfe_function.end())
                tool::fail("%s:%zu: patchable entry %s precedes no function", in_path.c_str(), i + 1,
                           std::string(m[1]).c_str());
            const std::string& fn = f->second;
            out += "__pfx_" + fn + ":\n\t.type __pfx_" + fn + ", @function\n\t.size __pfx_" + fn + ", 16\n";
            auto range = aliases.equal_range(fn);
            for (auto it = range.first; it != range.second; ++it) {
                const std::string& alias = it->second;
                out += "\t.globl __pfx_" + alias + "\n__pfx_" + alias + ":\n\t.type __pfx_" + alias
                    + ", @function\n\t.size __pfx_" + alias + ", 16\n";
            }
            continue;
        }
        out += l + "\n";
        if (std::regex_match(l, section_mcount))
            out += "\t.balign 8\n";
        if (!std::regex_match(l, no_code))
            code_since_orc = true;
    }
    if (in_function)
        tool::fail("%s: .cfi_startproc without .cfi_endproc", in_path.c_str());

    // Site lists exist in every module, even when empty.
    out += "\t.section .return_sites,\"a\",@progbits\n\t.balign 4\n";
    out += "\t.section .call_sites,\"a\",@progbits\n\t.balign 4\n";
    if (retpolines)
        out += "\t.section .retpoline_sites,\"a\",@progbits\n\t.balign 4\n";
    out += "\t.section .orc_unwind_ip,\"a\",@progbits\n\t.balign 4\n";
    for (const auto& e : orc)
        out += "\t.long " + e.label + " - .\n";
    out += "\t.section .orc_unwind,\"a\",@progbits\n\t.balign 2\n";
    for (const auto& e : orc)
        out += "\t.short " + std::to_string(e.sp_offset) + ", " + std::to_string(e.bp_offset) + ", "
            + std::to_string(e.info) + "\n";

    tool::output_set o;
    o.add_text(out_path, out);
    o.commit();
    return 0;
}
