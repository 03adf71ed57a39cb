// ksim's device model as tests meet it: classes, their devices and the
// devices' attribute files, opened the way user space would open them.
//
// Text files: a read gets a zeroed 4096-byte page from the attribute's
// show; a write hands store the text (at most 4095 bytes) NUL-terminated.
// Reading needs a read bit in the mode and a show, writing a write bit and a
// store; otherwise -13 (permission). Binary files: reads and writes at a
// file offset, at most 4096 bytes per call, a zero count does nothing; with
// size clamping on (the default) a non-zero attribute size ends reads (0)
// and refuses writes (-27) at it and shortens transfers that would pass it.
// A negative offset is refused with -22. A call on a device that is being
// removed gets -19; removal waits for handlers that are running.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <kavro/device.h>

namespace ksim::devices {

const struct device_class* find_class(const std::string& name);
struct device* find(const std::string& device_name);
std::vector<std::string> names();  // every device, in creation order
size_t count();

int mode(struct device* dev, const std::string& attr);  // -2: no such file
ssize_t read(struct device* dev, const std::string& attr, std::string* out);
ssize_t write(struct device* dev, const std::string& attr, const std::string& text);
ssize_t bin_read(struct device* dev, const std::string& attr, loff_t off, size_t count,
                 std::vector<uint8_t>* out);
ssize_t bin_write(struct device* dev, const std::string& attr, loff_t off, const std::vector<uint8_t>& data);
size_t bin_size(struct device* dev, const std::string& attr);
void set_bin_clamp(bool on);

// Called the moment a device has appeared with its files, before
// device_create returns (as a user-space helper woken by the device's
// arrival would see it). Null: none.
void set_listener(std::function<void(struct device*)> fn);

// Fault injection: the next call fails with `err` (a negative number).
void fail_next_class_create(int err);
void fail_next_device_create(int err);

// Device-managed resources: `action` runs when the device is unregistered
// (after its files are gone; the last added first). A reset drops them
// without running them.
void add_release_action(struct device* dev, std::function<void()> action);

// "<class> <device>: ", the prefix of the device's log lines.
std::string log_prefix(const struct device* dev);

}  // namespace ksim::devices

namespace ksim::idr {

// Ids allocated in every allocator, and the next idr_alloc's failure.
size_t live_ids();
void fail_next_alloc(int err);

}  // namespace ksim::idr
