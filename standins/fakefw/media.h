// Media and measurement protocols of the fake firmware: a LoadFile2
// provider on the initrd media device path, device paths from text, simple
// file systems with in-memory files, and a TCG2 protocol that records every
// measurement and serves a hand-built event log. Each keeps its behaviour
// and what it was asked in a state record the test reads back.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standins/fakefw/fakefw.h"

namespace fakefw {

// ---- LoadFile2 -----------------------------------------------------------------

struct load_file2_behaviour {
    std::vector<uint8_t> data;
    // The answer to the sizing call (the size is written back with it).
    uint64_t probe_status = EFI_BUFFER_TOO_SMALL;
    // The answer to the loading call, and the size it reports (default: the
    // bytes it wrote).
    uint64_t load_status = EFI_SUCCESS;
    std::optional<uint64_t> reported_size;
    // The size the sizing call asks for instead of the data's (a provider
    // that then fills less).
    std::optional<uint64_t> probe_size;
    // Every call: the buffer size and buffer it was given.
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};

// The vendor media node of the initrd GUID and the end node.
std::vector<uint8_t> initrd_media_path();
// A handle with LoadFile2 on `path` (default: the initrd media path).
uint64_t add_load_file2(firmware& fw, const load_file2_behaviour& behaviour,
                        std::optional<std::vector<uint8_t>> path = {});
load_file2_behaviour* load_file2_of(firmware& fw, uint64_t handle);

// ---- device paths from text ------------------------------------------------------

struct text_to_path_behaviour {
    // Texts with a path of their own (without the end node); every other
    // text becomes one media file-path node holding it, as firmware does.
    std::map<std::u16string, std::vector<uint8_t>> paths;
    std::vector<std::u16string> asked;
};
uint64_t add_text_to_path(firmware& fw, const text_to_path_behaviour& behaviour = {});
text_to_path_behaviour* text_to_path_of(firmware& fw, uint64_t handle);
// Device-path node bytes.
std::vector<uint8_t> file_path_node(const std::u16string& name);
std::vector<uint8_t> vendor_hw_node(uint8_t tag);
std::vector<uint8_t> end_node();

// ---- simple file system ----------------------------------------------------------

struct fake_file {
    std::vector<uint8_t> data;
    uint64_t read_status = EFI_SUCCESS;
    // What each Read reports instead of the bytes it wrote (0 or more than
    // asked, as broken firmware may).
    std::optional<uint64_t> reported_read;
    uint64_t info_status = EFI_SUCCESS;
    // The FileSize GetInfo reports instead of the data's size.
    std::optional<uint64_t> reported_file_size;
};

struct file_system {
    // Names as the stub opens them (relative to the root, backslashes).
    std::map<std::u16string, fake_file> files;
    uint64_t open_volume_status = EFI_SUCCESS;
    // Names asked for, the length of every Read, and files and volumes now
    // open.
    std::vector<std::u16string> opened;
    std::vector<uint64_t> reads;
    int open_now = 0;
};

// A handle with a simple file system, with `path` (end node included) as its
// device path when given.
uint64_t add_file_system(firmware& fw, const file_system& fs,
                         const std::vector<uint8_t>& path = {});
file_system* file_system_of(firmware& fw, uint64_t handle);
// Sets the DeviceHandle of a loaded image.
void set_image_device(firmware& fw, uint64_t image_handle, uint64_t device);

// ---- TCG2 -------------------------------------------------------------------------

struct tcg2_log {
    uint64_t status = EFI_INVALID_PARAMETER; // unsupported format
    std::vector<uint8_t> bytes;
    // The last entry as an offset into bytes; none: address 0.
    std::optional<uint64_t> last_offset;
    // Raw addresses instead (for broken logs).
    std::optional<uint64_t> location_raw, last_raw;
};

struct tcg2_measurement {
    uint64_t flags, data, length;
    std::vector<uint8_t> event;
    std::vector<uint8_t> bytes;
};

struct tcg2_behaviour {
    uint64_t hash_status = EFI_SUCCESS;
    tcg2_log tcg_1_2, tcg_2;
    std::vector<tcg2_measurement> measurements;
    std::vector<uint32_t> formats_asked;
};

uint64_t add_tcg2(firmware& fw, const tcg2_behaviour& behaviour = {});
tcg2_behaviour* tcg2_of(firmware& fw, uint64_t handle);

} // namespace fakefw
