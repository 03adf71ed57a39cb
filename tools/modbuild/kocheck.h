// ko-check: conformance of a built module file with the module file format
// and with the module's row in an expectations file.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kocheck {

struct param_expectation {
    std::string name, type;  // type: int or bool
    unsigned mode = 0;
    std::string text;
};

struct expectation {
    std::string name;
    bool has_description = false;
    std::string description;
    std::string init = ".text", exit = ".text";  // section, or "none"
    std::vector<param_expectation> params;
    std::vector<std::string> aliases;
    std::string depends;
    bool livepatch = false;
    std::vector<std::string> exports;  // declaration order
    std::set<std::string> sections;    // conditional sections present
    int dyndbg_sites = -1;             // number of debug-message sites, -1: unchecked
    bool imports_known = false;
    std::set<std::string> imports;
};

// Reads every row of an expectations file (fails through tool::fail).
std::map<std::string, expectation> read_expectations(const std::string& path);

}  // namespace kocheck
