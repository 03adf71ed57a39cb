// ksim's device model: classes with default attribute groups, the devices
// created in them with their text and binary attribute files, removal that
// waits for running handlers, the device log calls, and the file API tests
// use to read and write attributes as user space would (ksim_device.h).
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <kavro/device.h>

#include "standins/ksim/ksim.h"
#include "standins/ksim/ksim_device.h"
#include "standins/ksim/ksim_internal.h"

namespace ksim::devices {

namespace {

// Keeps classes and devices in one registry behind a single mutex, and plays both the
// driver-facing device calls and the user-space side of the attribute files. device_create
// flattens the groups of the class into a list of files. A read or write then passes through
// enter, which finds the file and counts a running handler, calls the driver's handler with the
// lock released, and counts it out through leave. Removal marks the device dying, so that enter
// turns newcomers away, and waits for the count to reach zero before freeing the entry.
constexpr size_t page_size = 4096;

// One of the two pointers is set and the other null, which mode() relies on. Both point at the
// driver's own attribute, so its storage must outlive the device.
struct file_entry {
    std::string name;
    device_attribute* text = nullptr;
    bin_attribute* bin = nullptr;
    umode_t mode() const { return text ? text->attr.mode : bin->attr.mode; }
};

// Held by pointer in the registry, so neither the device nor the characters of its name move when
// the vector grows; kobj.name points into that string.
struct dev_entry {
    std::unique_ptr<device> dev;
    std::string name;
    const device_class* cls = nullptr;
    std::vector<file_entry> files;
    // Changed by enter and leave under the registry lock; the entry may be erased only when this
    // is zero.
    int active = 0;  // handlers running
    bool dying = false;
    std::vector<std::function<void()>> release_actions;  // device-managed resources, in order added
};

struct class_entry {
    std::unique_ptr<device_class> cls;
    std::string name;
};

struct registry {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<std::unique_ptr<class_entry>> classes;
    std::vector<std::unique_ptr<dev_entry>> devices;
    std::function<void(device*)> listener;
    bool clamp = true;
    // Error codes for the next create call. Zero means none, and the call that reports one clears
    // it.
    int fail_class = 0, fail_device = 0;
};

registry& reg()
{
    static registry r;
    return r;
}

// Needs the registry lock. It compares addresses without dereferencing `dev`, so a stale pointer
// can be looked up, and it also returns dying entries, which callers must check for themselves.
dev_entry* entry_of(const device* dev)
{
    for (auto& d : reg().devices)
        if (d->dev.get() == dev)
            return d.get();
    return nullptr;
}

class_entry* class_of(const device_class* cls)
{
    for (auto& c : reg().classes)
        if (c->cls.get() == cls)
            return c.get();
    return nullptr;
}

void might_sleep(const char* what)
{
    if (in_atomic())
        record_violation(std::string(what) + " called in atomic context");
}

// Marks a handler of `dev`'s file `attr` running; fails with the file
// layer's error when there is no such device or file or the mode forbids.
int enter(device* dev, const std::string& attr, bool writing, bool binary, file_entry* out)
{
    std::lock_guard<std::mutex> g(reg().lock);
    dev_entry* e = entry_of(dev);
    if (!e || e->dying)
        return -ENODEV;
    auto f = std::find_if(e->files.begin(), e->files.end(), [&](const file_entry& x) { return x.name == attr; });
    // A text access to a binary file, or the reverse, is reported as if the file did not exist.
    if (f == e->files.end() || (binary != (f->bin != nullptr)))
        return -ENOENT;
    // One permission bit of the three is enough, but the handler must exist too: mode 0644 without
    // a store function still gives -EACCES on a write.
    bool allowed = writing ? (f->mode() & 0222) && (binary ? f->bin->write != nullptr : f->text->store != nullptr)
                           : (f->mode() & 0444) && (binary ? f->bin->read != nullptr : f->text->show != nullptr);
    if (!allowed)
        return -EACCES;
    // Raised under the same lock that checked `dying`, so removal either sees this handler or has
    // already turned it away. The copy lets the caller use the file after the lock is dropped.
    ++e->active;
    *out = *f;
    return 0;
}

void leave(device* dev, const std::string& attr)
{
    if (in_atomic())
        record_violation("handler of " + attr + " returned in atomic context");
    std::lock_guard<std::mutex> g(reg().lock);
    if (dev_entry* e = entry_of(dev))
        --e->active;
    // Waiters for different devices share this one condition, so all of them are woken to check
    // their own count.
    reg().idle.notify_all();
}

// Removes an entry once no handler runs; the registry lock is held.
void remove_locked(std::unique_lock<std::mutex>& g, dev_entry* e)
{
    // Must be set before the wait, which releases the lock: otherwise new handlers could keep
    // entering. A handler must not get here for its own device, since its own count would never
    // drop.
    e->dying = true;
    reg().idle.wait(g, [&] { return e->active == 0; });
    auto& v = reg().devices;
    // The position is looked up after the wait because other threads may have changed the vector
    // meanwhile. Erasing frees the device itself.
    v.erase(std::find_if(v.begin(), v.end(), [&](auto& p) { return p.get() == e; }));
}

// Formats twice, first to learn the length and then into a string of that size. log_prefix takes
// the registry lock, so callers must not hold it.
void vlog(int level, const device* dev, const char* fmt, va_list ap)
{
    va_list ap2;
    // The first vsnprintf uses up `ap`, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap2);
    va_end(ap2);
    log_message(level, log_prefix(dev) + text);
}

}  // namespace

const device_class* find_class(const std::string& name)
{
    std::lock_guard<std::mutex> g(reg().lock);
    for (auto& c : reg().classes)
        if (c->name == name)
            return c->cls.get();
    return nullptr;
}

// Skips dying devices, whereas names() and count() still include them until they are erased.
device* find(const std::string& device_name)
{
    std::lock_guard<std::mutex> g(reg().lock);
    for (auto& d : reg().devices)
        if (d->name == device_name && !d->dying)
            return d->dev.get();
    return nullptr;
}

std::vector<std::string> names()
{
    std::lock_guard<std::mutex> g(reg().lock);
    std::vector<std::string> out;
    for (auto& d : reg().devices)
        out.push_back(d->name);
    return out;
}

size_t count()
{
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().devices.size();
}

int mode(device* dev, const std::string& attr)
{
    std::lock_guard<std::mutex> g(reg().lock);
    dev_entry* e = entry_of(dev);
    if (!e)
        return -ENODEV;
    for (const auto& f : e->files)
        if (f.name == attr)
            return f.mode();
    return -ENOENT;
}

ssize_t read(device* dev, const std::string& attr, std::string* out)
{
    file_entry f;
    if (int r = enter(dev, attr, false, false, &f))
        return r;
    std::vector<char> page(page_size, 0);
    ssize_t n = f.text->show(dev, f.text, page.data());
    leave(dev, attr);
    if (n > static_cast<ssize_t>(page_size)) {
        record_violation("show of " + attr + " returned more than a page");
        return -EFAULT;
    }
    // On a negative result from the handler, `out` keeps its old contents.
    if (n >= 0)
        out->assign(page.data(), static_cast<size_t>(n));
    return n;
}

ssize_t write(device* dev, const std::string& attr, const std::string& text)
{
    file_entry f;
    if (int r = enter(dev, attr, true, false, &f))
        return r;
    std::vector<char> page(page_size, 0);
    // Leaves at least one zero byte after the text, so the handler sees a terminated string: 5000
    // bytes are cut to 4095.
    size_t len = std::min(text.size(), page_size - 1);
    std::copy(text.begin(), text.begin() + static_cast<long>(len), page.begin());
    ssize_t n = f.text->store(dev, f.text, page.data(), len);
    leave(dev, attr);
    return n;
}

ssize_t bin_read(device* dev, const std::string& attr, loff_t off, size_t count, std::vector<uint8_t>* out)
{
    file_entry f;
    if (off < 0)
        return -EINVAL;
    if (int r = enter(dev, attr, false, true, &f))
        return r;
    count = std::min(count, page_size);
    size_t size = f.bin->size;
    ssize_t n = 0;
    // A size of zero means no known end, so nothing is clamped. With size 100, a read of 50 at
    // offset 90 asks the handler for 10, and one at offset 100 returns 0 without calling it.
    if (reg().clamp && size && static_cast<size_t>(off) >= size)
        count = 0;
    else if (reg().clamp && size && count > size - static_cast<size_t>(off))
        count = size - static_cast<size_t>(off);
    std::vector<char> buf(page_size, 0);
    if (count)
        n = f.bin->read(nullptr, &dev->kobj, f.bin, buf.data(), off, count);
    leave(dev, attr);
    if (n > static_cast<ssize_t>(count)) {
        record_violation("read of " + attr + " returned more than was asked");
        return -EFAULT;
    }
    if (n >= 0)
        out->assign(buf.begin(), buf.begin() + n);
    return n;
}

ssize_t bin_write(device* dev, const std::string& attr, loff_t off, const std::vector<uint8_t>& data)
{
    file_entry f;
    if (off < 0)
        return -EINVAL;
    if (int r = enter(dev, attr, true, true, &f))
        return r;
    size_t count = std::min(data.size(), page_size);
    size_t size = f.bin->size;
    ssize_t n = 0;
    // Unlike a read, a write starting at or past the end fails. One that starts inside is
    // shortened: 50 bytes at offset 90 of 100 become 10.
    if (reg().clamp && size && static_cast<size_t>(off) >= size)
        n = -EFBIG;
    else {
        if (reg().clamp && size && count > size - static_cast<size_t>(off))
            count = size - static_cast<size_t>(off);
        std::vector<char> buf(data.begin(), data.begin() + static_cast<long>(count));
        // The handler gets a full page whatever the count, with zeros after the data.
        buf.resize(page_size);
        if (count)
            n = f.bin->write(nullptr, &dev->kobj, f.bin, buf.data(), off, count);
    }
    leave(dev, attr);
    if (n > static_cast<ssize_t>(count)) {
        record_violation("write of " + attr + " claims more than was written");
        return -EFAULT;
    }
    return n;
}

// Zero can mean a missing device, a missing or text file, or a binary file that declares no size.
size_t bin_size(device* dev, const std::string& attr)
{
    std::lock_guard<std::mutex> g(reg().lock);
    dev_entry* e = entry_of(dev);
    if (e)
        for (const auto& f : e->files)
            if (f.name == attr && f.bin)
                return f.bin->size;
    return 0;
}

// When off, offsets and counts reach the handler unlimited by the file size, so its own bounds
// checks are exercised; the page limit still applies.
void set_bin_clamp(bool on)
{
    reg().clamp = on;
}

void set_listener(std::function<void(device*)> fn)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().listener = std::move(fn);
}

void fail_next_class_create(int err)
{
    reg().fail_class = err;
}

void fail_next_device_create(int err)
{
    reg().fail_device = err;
}

void add_release_action(struct device* dev, std::function<void()> action)
{
    std::lock_guard<std::mutex> g(reg().lock);
    dev_entry* e = entry_of(dev);
    if (!e || e->dying) {
        record_violation("device-managed resource added to a device that does not exist");
        return;
    }
    e->release_actions.push_back(std::move(action));
}

// Yields, for example, "net eth0: " for device eth0 in class net. It takes the registry lock
// itself.
std::string log_prefix(const device* dev)
{
    if (!dev)
        return "(NULL device *): ";
    std::lock_guard<std::mutex> g(reg().lock);
    dev_entry* e = entry_of(dev);
    if (!e) {
        record_violation("log call on a device that does not exist");
        return "(unknown device): ";
    }
    class_entry* c = class_of(e->cls);
    return (c ? c->name : std::string("(no class)")) + " " + e->name + ": ";
}

}  // namespace ksim::devices

namespace ksim {

void reset_devices()
{
    using namespace devices;
    std::unique_lock<std::mutex> g(reg().lock);
    // The vector is read afresh each round because remove_locked can release the lock while it
    // waits.
    while (!reg().devices.empty())
        remove_locked(g, reg().devices.back().get());
    reg().classes.clear();
    reg().listener = nullptr;
    reg().clamp = true;
    reg().fail_class = 0;
    reg().fail_device = 0;
}

}  // namespace ksim

using namespace ksim::devices;

extern "C" {

struct device_class* class_create(const char* name)
{
    might_sleep("class_create");
    std::lock_guard<std::mutex> g(reg().lock);
    if (int err = reg().fail_class) {
        reg().fail_class = 0;
        return static_cast<device_class*>(ERR_PTR(err));
    }
    for (auto& c : reg().classes)
        if (c->name == name)
            return static_cast<device_class*>(ERR_PTR(-EEXIST));
    auto c = std::make_unique<class_entry>();
    c->name = name;
    c->cls = std::make_unique<device_class>();
    // Borrows the characters of the entry's string, so the name is valid as long as the class is.
    c->cls->name = c->name.c_str();
    // device_create reads the groups when it makes a device, so groups set later do not reach
    // devices that already exist.
    c->cls->dev_groups = nullptr;
    device_class* out = c->cls.get();
    reg().classes.push_back(std::move(c));
    return out;
}

void class_destroy(const struct device_class* cls)
{
    might_sleep("class_destroy");
    if (!cls || IS_ERR(cls))
        return;
    std::unique_lock<std::mutex> g(reg().lock);
    class_entry* c = class_of(cls);
    if (!c) {
        ksim::record_violation("class_destroy of a class that does not exist");
        return;
    }
    // Counting down keeps the positions still to be visited in place when an entry is erased.
    for (size_t k = reg().devices.size(); k-- > 0;)
        if (reg().devices[k]->cls == cls) {
            ksim::record_violation("class " + c->name + " destroyed with device " + reg().devices[k]->name);
            remove_locked(g, reg().devices[k].get());
        }
    auto& v = reg().classes;
    v.erase(std::find_if(v.begin(), v.end(), [&](auto& p) { return p.get() == c; }));
}

struct device* device_create(const struct device_class* cls, struct device* parent, dev_t devt, void* drvdata,
                             const char* fmt, ...)
{
    might_sleep("device_create");
    va_list ap;
    va_start(ap, fmt);
    char name[256];
    std::vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    std::function<void(device*)> listener;
    device* out;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        if (int err = reg().fail_device) {
            reg().fail_device = 0;
            return static_cast<device*>(ERR_PTR(err));
        }
        if (!class_of(cls)) {
            ksim::record_violation("device_create in a class that does not exist");
            return static_cast<device*>(ERR_PTR(-EINVAL));
        }
        // Names need to be unique only within a class; find() returns the first match across all
        // classes.
        for (auto& d : reg().devices)
            if (d->cls == cls && d->name == name)
                return static_cast<device*>(ERR_PTR(-EEXIST));
        auto e = std::make_unique<dev_entry>();
        e->name = name;
        e->cls = cls;
        e->dev = std::make_unique<device>();
        e->dev->kobj.name = e->name.c_str();
        e->dev->kobj.kernel = nullptr;
        e->dev->parent = parent;
        e->dev->cls = cls;
        e->dev->devt = devt;
        e->dev->driver_data = drvdata;
        // The group list and both attribute lists end with a null pointer. container_of requires
        // each text attribute to be embedded in a device_attribute.
        for (const attribute_group* const* grp = cls->dev_groups; grp && *grp; ++grp) {
            for (attribute** a = (*grp)->attrs; a && *a; ++a)
                e->files.push_back({(*a)->name, container_of(*a, device_attribute, attr), nullptr});
            for (bin_attribute** b = (*grp)->bin_attrs; b && *b; ++b)
                e->files.push_back({(*b)->attr.name, nullptr, *b});
        }
        // A duplicate is recorded but the device is still created; lookups by name then stop at
        // the earlier file.
        for (size_t i = 0; i < e->files.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (e->files[i].name == e->files[j].name)
                    ksim::record_violation("device " + e->name + " has two files named " + e->files[i].name);
        out = e->dev.get();
        reg().devices.push_back(std::move(e));
        listener = reg().listener;
    }
    // Called after the lock is released, so the listener can read the new device's attributes,
    // which take the same lock.
    if (listener)
        listener(out);
    return out;
}

void device_unregister(struct device* dev)
{
    might_sleep("device_unregister");
    std::unique_lock<std::mutex> g(reg().lock);
    dev_entry* e = entry_of(dev);
    if (!e || e->dying) {
        ksim::record_violation("device_unregister of a device that does not exist");
        return;
    }
    // Moved out first because remove_locked frees the entry. The actions run after the last
    // handler has finished and without the lock, so they may call back into this layer.
    std::vector<std::function<void()>> actions = std::move(e->release_actions);
    remove_locked(g, e);
    g.unlock();
    // Device-managed resources go with the device, the last added first.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
        (*it)();
}

// The three log calls differ only in the kernel log level they pass: 6 for information, 4 for
// warnings, 3 for errors.
void _dev_info(const struct device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(6, dev, fmt, ap);
    va_end(ap);
}

void _dev_warn(const struct device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(4, dev, fmt, ap);
    va_end(ap);
}

void _dev_err(const struct device* dev, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(3, dev, fmt, ap);
    va_end(ap);
}

}  // extern "C"
