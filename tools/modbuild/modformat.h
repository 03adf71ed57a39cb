// What the module build tools and the checker agree on: the interface
// checksum, the symbol-version files, the order of the module-information
// keys, the unwind-record format and its header bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace modfmt {

// Interface checksum of an export: CRC-32 of "<name>\n<interface text>".
// The kernel's interface text is the declaration in its exports manifest, a
// module's is the exported object's type as the compiler spells it.
uint32_t interface_crc(const std::string& name, const std::string& text);

// A symbol-version file: "<name> 0x<crc>" per line, and one line
// "<name> 0x<crc> layout" for the layout record.
struct symvers {
    std::map<std::string, uint32_t> crc;
    std::string layout_name;
    uint32_t layout_crc = 0;
};
symvers read_symvers(const std::string& path);  // fails through tool::fail
std::string format_symvers(const symvers& s);

// Source keys in the order `.modinfo` carries them; the build's keys follow.
extern const std::vector<std::string> source_key_order;
extern const std::vector<std::string> build_key_order;
int source_key_rank(const std::string& key);  // -1 when not a source key

// Unwind records (`.orc_unwind`, 6 bytes, little-endian): CFA offset from
// the CFA register (s16), offset of the saved frame pointer from the CFA
// (s16, 0 when not saved), info (u16): bits 0-3 CFA register, bits 4-7 frame
// pointer state, bits 8-9 record type. `.orc_unwind_ip` holds, for each
// record, the 32-bit place-relative address of the code it applies from.
enum : uint16_t {
    orc_reg_undefined = 0,
    orc_reg_sp = 1,
    orc_reg_bp = 2,
    orc_bp_unchanged = 0 << 4,
    orc_bp_saved = 1 << 4,
    orc_type_call = 0 << 8,
    orc_type_end = 1 << 8,
};
constexpr unsigned orc_record_size = 6;
// `.orc_header`: 20 bytes naming the record format; equal in every module.
constexpr char orc_header[21] = "kavro-orc:v1:s16s16u";

}  // namespace modfmt
