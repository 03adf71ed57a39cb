// Port I/O of module code: `in` and `out` fault in a user process; the
// fault handler emulates each one that lies in a loaded module's code
// against the device attached to the port, then steps over it. A port no
// device claims reads as all ones and is recorded as a violation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ksim::ports {

struct device {
    // Byte accesses at `offset` from the range's first port.
    std::function<uint8_t(unsigned offset)> read;
    std::function<void(unsigned offset, uint8_t value)> write;
};
void attach(unsigned base, unsigned count, device dev);
void detach(unsigned base);
// Accesses emulated since reset.
uint64_t accesses();

}  // namespace ksim::ports

namespace ksim::dyndbg {

// Switches the debug sites of a loaded module whose format contains
// `format_part` (all of them when empty) on or off: the record's print flag
// and the site's code (no-op or jump). Returns the number of sites
// switched, or -1 when a site's code is not what its entry promises.
int set(const std::string& module, const std::string& format_part, bool on);
// Sites of the module (their formats, in record order).
std::vector<std::string> sites(const std::string& module);

}  // namespace ksim::dyndbg
