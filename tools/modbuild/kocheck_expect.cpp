/*
 * Turns the text of an expectations file into a map from module name to its expected properties. A
 * bracketed line opens a row, and the key lines after it fill that row until the next bracketed
 * line. Keys left out keep the defaults of the struct, while malformed lines, unknown keys and
 * repeated rows go to tool::fail with path and line number.
 */
#include <sstream>

#include "tools/modbuild/kocheck.h"
#include "tools/pipeline/toolutil.h"

namespace kocheck {

namespace {
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    // An all-blank string must leave here, since substr would throw on npos.
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}
std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}
}  // namespace

std::map<std::string, expectation> read_expectations(const std::string& path)
{
    auto bytes = tool::read_file(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::map<std::string, expectation> rows;
    expectation* cur = nullptr;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        std::string t = trim(line);
        // A '#' starts a comment only as the first non-blank character; later in a line it belongs
        // to the value.
        if (t.empty() || t[0] == '#')
            continue;
        if (t.front() == '[' && t.back() == ']') {
            std::string name = t.substr(1, t.size() - 2);
            if (rows.count(name))
                tool::fail("%s:%d: row %s given twice", path.c_str(), lineno, name.c_str());
            cur = &rows[name];
            cur->name = name;
            continue;
        }
        size_t eq = t.find('=');
        // Key lines below dereference cur, so this relies on tool::fail not returning.
        if (!cur || eq == std::string::npos)
            tool::fail("%s:%d: expected '[module]' or 'key = value'", path.c_str(), lineno);
        // Only the first '=' splits, so "description = a=b" yields the value "a=b".
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (key == "description") {
            cur->has_description = true;
            cur->description = value;
        } else if (key == "init" || key == "exit") {
            if (value != ".text" && value != "none" && value != (key == "init" ? ".init.text" : ".exit.text"))
                tool::fail("%s:%d: %s must be .text, none or .%s.text", path.c_str(), lineno, key.c_str(),
                           key.c_str());
            (key == "init" ? cur->init : cur->exit) = value;
        } else if (key == "param") {
            std::istringstream ps(value);
            param_expectation p;
            std::string mode;
            ps >> p.name >> p.type >> mode;
            // The rest of the line after the mode is free text, so it may contain spaces or be
            // empty.
            std::getline(ps, p.text);
            p.text = trim(p.text);
            char* end = nullptr;
            p.mode = static_cast<unsigned>(std::strtoul(mode.c_str(), &end, 8));
            // Mode "0644" parses to 420, while "0648" stops at the 8 and is refused through *end.
            // An empty mode would leave *end at zero, hence its own test.
            if (p.name.empty() || (p.type != "int" && p.type != "bool") || mode.empty() || *end)
                tool::fail("%s:%d: param = <name> <int|bool> <octal mode> <text>", path.c_str(), lineno);
            cur->params.push_back(p);
        } else if (key == "alias") {
            cur->aliases.push_back(value);
        } else if (key == "depends") {
            cur->depends = value;
        } else if (key == "livepatch") {
            cur->livepatch = value == "yes";
        } else if (key == "exports") {
            // A repeated exports line replaces the list, whereas sections and imports lines add to
            // their sets.
            cur->exports = words(value);
        } else if (key == "sections") {
            for (const auto& w : words(value))
                cur->sections.insert(w);
        } else if (key == "dyndbg") {
            cur->dyndbg_sites = std::atoi(value.c_str());
        } else if (key == "imports") {
            // "?" marks the imports as unknown; an empty value means known to be none.
            cur->imports_known = value != "?";
            if (cur->imports_known)
                for (const auto& w : words(value))
                    cur->imports.insert(w);
        } else {
            tool::fail("%s:%d: unknown key '%s'", path.c_str(), lineno, key.c_str());
        }
    }
    return rows;
}

}  // namespace kocheck
