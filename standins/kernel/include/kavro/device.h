// The device model: classes, the devices in them and their attribute files.
//
// A class may name default attribute groups (`dev_groups`): every device
// created in the class gets their files the moment it appears, so a driver
// must have everything its attribute handlers read in place before it
// creates the device. Handlers find their driver's record through the
// device's driver data.
//
// Device log calls prefix each message with the device's class (or driver)
// and device names; each call with a constant format also records a
// `pi_entry` in `.printk_index`.
#pragma once

#include <kavro/compiler.h>
#include <kavro/printk.h>
#include <kavro/types.h>

// (The same types as the host C library's, so the stand-in kernel's host
// side sees one declaration of each.)
typedef unsigned long dev_t;
typedef long loff_t;
typedef unsigned short umode_t;

#ifndef container_of
#define container_of(ptr, type, member) ((type*)((char*)(ptr) - offsetof(type, member)))
#endif

struct file;
struct device;

struct kobject {
    const char* name;
    void* kernel;  // kept by the kernel
};

struct attribute {
    const char* name;
    umode_t mode;
};

// A text attribute: show fills a page (4096 bytes) and returns its length;
// store gets the written text, NUL-terminated, and its length.
struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device* dev, struct device_attribute* attr, char* buf);
    ssize_t (*store)(struct device* dev, struct device_attribute* attr, const char* buf, size_t count);
};

// A binary attribute: reads and writes at a file offset. A non-zero `size`
// bounds the file: the kernel ends reads and refuses writes at it and
// shortens transfers that would pass it.
struct bin_attribute {
    struct attribute attr;
    size_t size;
    void* priv;
    ssize_t (*read)(struct file* file, struct kobject* kobj, struct bin_attribute* attr, char* buf, loff_t off,
                    size_t count);
    ssize_t (*write)(struct file* file, struct kobject* kobj, struct bin_attribute* attr, char* buf, loff_t off,
                     size_t count);
};

struct attribute_group {
    const char* name;
    struct attribute** attrs;          // null-terminated
    struct bin_attribute** bin_attrs;  // null-terminated
};

// (`class` is a C++ keyword, hence the record's name.)
struct device_class {
    const char* name;
    const struct attribute_group** dev_groups;  // null-terminated; set before devices are created
};

struct device {
    struct kobject kobj;  // its name is the device's name
    struct device* parent;
    const struct device_class* cls;
    dev_t devt;
    void* driver_data;
};

static inline void* dev_get_drvdata(const struct device* dev)
{
    return dev->driver_data;
}
static inline void dev_set_drvdata(struct device* dev, void* data)
{
    dev->driver_data = data;
}
static inline struct device* kobj_to_dev(struct kobject* kobj)
{
    return container_of(kobj, struct device, kobj);
}

// Returns the class or an error pointer.
extern "C" struct device_class* class_create(const char* name);
extern "C" void class_destroy(const struct device_class* cls);
// Creates and adds a device of `cls` named from `fmt`; returns it or an
// error pointer.
extern "C" struct device* device_create(const struct device_class* cls, struct device* parent, dev_t devt, void* drvdata,
                                        const char* fmt, ...) __kavro_printf(5, 6);
// Removes exactly this device (its files first, waiting for handlers that
// are running) and releases it.
extern "C" void device_unregister(struct device* dev);

extern "C" void _dev_info(const struct device* dev, const char* fmt, ...) __kavro_printf(2, 3);
extern "C" void _dev_warn(const struct device* dev, const char* fmt, ...) __kavro_printf(2, 3);
extern "C" void _dev_err(const struct device* dev, const char* fmt, ...) __kavro_printf(2, 3);

#define __dev_printk_index(_fmt, _level)                                                                    \
    ({                                                                                                      \
        static const struct pi_entry __pi = {_fmt, __func__, __FILE__, __LINE__, _level, "%s %s: "};        \
        static const struct pi_entry* const __pi_ptr __kavro_used __kavro_section(".printk_index") = &__pi; \
        (void)__pi_ptr;                                                                                     \
    })
#define dev_info(dev, fmt, ...)                \
    ({                                         \
        __dev_printk_index(fmt, KERN_INFO);    \
        _dev_info(dev, fmt, ##__VA_ARGS__);    \
    })
#define dev_warn(dev, fmt, ...)                \
    ({                                         \
        __dev_printk_index(fmt, KERN_WARNING); \
        _dev_warn(dev, fmt, ##__VA_ARGS__);    \
    })
#define dev_err(dev, fmt, ...)                 \
    ({                                         \
        __dev_printk_index(fmt, KERN_ERR);     \
        _dev_err(dev, fmt, ##__VA_ARGS__);     \
    })

// Attribute records named dev_attr_<name> / bin_attr_<name>.
#define __ATTR(_name, _mode, _show, _store) {{#_name, _mode}, _show, _store}
#define DEVICE_ATTR(_name, _mode, _show, _store) \
    struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define BIN_ATTR(_name, _mode, _read, _write, _size) \
    struct bin_attribute bin_attr_##_name = {{#_name, _mode}, _size, nullptr, _read, _write}
