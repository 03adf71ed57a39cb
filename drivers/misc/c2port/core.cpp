// C2 port core (module "core"): drives the two-wire C2 programming interface
// of Silicon Labs microcontrollers through the line callbacks a board
// driver registers, and represents each registered port as a device
// "c2port<id>" of the class "c2port" whose attributes switch the lines on,
// reset the target, read its ids, and erase, read and write its flash.
//
// The wire protocol is clocked bit by bit: each clock strobe holds C2CK low
// for 1 us with local interrupts off (a longer low phase resets the
// target), then high for 1 us. Every field travels least significant bit
// first. Everything runs in process context under the port's mutex; all
// waits are busy waits.
#include <kavro/c2port.h>
#include <kavro/delay.h>
#include <kavro/device.h>
#include <kavro/idr.h>
#include <kavro/irqflags.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#define DRIVER_VERSION "0.51.0"

// C2 registers.
#define C2PORT_DEVICEID 0x00
#define C2PORT_REVID 0x01
#define C2PORT_FPCTL 0x02
#define C2PORT_FPDAT 0xb4

// Flash commands written to FPDAT, and the target's answer to one it takes.
#define C2PORT_DEVICE_ERASE 0x03
#define C2PORT_BLOCK_READ 0x06
#define C2PORT_BLOCK_WRITE 0x07
#define C2PORT_COMMAND_OK 0x0d

// Status bits read by an address read.
#define C2PORT_OUT_READY 0x01
#define C2PORT_IN_BUSY 0x02

#define C2PORT_WAIT_STROBES 20
#define C2PORT_IN_BUSY_TRIES 20
#define C2PORT_OUT_READY_TRIES 10000
#define C2PORT_BLOCK_MAX 128
// Flash addresses travel as 16 bits: no transfer may reach past this.
#define C2PORT_ADDRESS_SPACE 0x10000u

extern "C" {

static DEFINE_SPINLOCK(c2port_idr_lock);
static DEFINE_IDR(c2port_idr);
static struct device_class* c2port_class;

static unsigned int c2port_flash_size(const struct c2port_device* dev)
{
    return static_cast<unsigned int>(dev->ops->blocks_num) * dev->ops->block_size;
}

// ---- Wire protocol ----

// A reset pulse: C2CK low for 25 us resets the target.
static void c2port_reset(struct c2port_device* dev)
{
    struct c2port_ops* ops = dev->ops;

    local_irq_disable();
    ops->c2ck_set(dev, 0);
    udelay(25);
    ops->c2ck_set(dev, 1);
    local_irq_enable();

    udelay(1);
}

// One clock strobe. The low phase must not stretch (an interrupt there
// could make it look like a reset), so it runs with interrupts off.
static void c2port_strobe_ck(struct c2port_device* dev)
{
    struct c2port_ops* ops = dev->ops;

    local_irq_disable();
    ops->c2ck_set(dev, 0);
    udelay(1);
    ops->c2ck_set(dev, 1);
    local_irq_enable();

    udelay(1);
}

static void c2port_write_ar(struct c2port_device* dev, u8 addr)
{
    struct c2port_ops* ops = dev->ops;

    c2port_strobe_ck(dev);  // START

    ops->c2d_dir(dev, 0);  // INS field 11b
    ops->c2d_set(dev, 1);
    c2port_strobe_ck(dev);
    ops->c2d_set(dev, 1);
    c2port_strobe_ck(dev);

    for (int i = 0; i < 8; i++) {  // ADDRESS field
        ops->c2d_set(dev, addr & 0x01);
        c2port_strobe_ck(dev);
        addr >>= 1;
    }

    ops->c2d_dir(dev, 1);  // STOP with C2D released
    c2port_strobe_ck(dev);
}

static int c2port_read_ar(struct c2port_device* dev, u8* addr)
{
    struct c2port_ops* ops = dev->ops;

    c2port_strobe_ck(dev);  // START

    ops->c2d_dir(dev, 0);  // INS field 10b
    ops->c2d_set(dev, 0);
    c2port_strobe_ck(dev);
    ops->c2d_set(dev, 1);
    c2port_strobe_ck(dev);

    ops->c2d_dir(dev, 1);  // ADDRESS field, driven by the target
    *addr = 0;
    for (int i = 0; i < 8; i++) {
        *addr >>= 1;
        c2port_strobe_ck(dev);
        if (ops->c2d_get(dev))
            *addr |= 0x80;
    }

    c2port_strobe_ck(dev);  // STOP
    return 0;
}

// The WAIT field: the target raises C2D once it is ready.
static int c2port_wait(struct c2port_device* dev)
{
    struct c2port_ops* ops = dev->ops;

    ops->c2d_dir(dev, 1);
    for (int i = 0; i < C2PORT_WAIT_STROBES; i++) {
        c2port_strobe_ck(dev);
        if (ops->c2d_get(dev))
            return 0;
        udelay(1);
    }
    return -EIO;  // no STOP: the frame is abandoned
}

static int c2port_read_dr(struct c2port_device* dev, u8* data)
{
    struct c2port_ops* ops = dev->ops;

    c2port_strobe_ck(dev);  // START

    ops->c2d_dir(dev, 0);  // INS field 00b
    ops->c2d_set(dev, 0);
    c2port_strobe_ck(dev);
    ops->c2d_set(dev, 0);
    c2port_strobe_ck(dev);

    ops->c2d_set(dev, 0);  // LENGTH field 00b: one byte
    c2port_strobe_ck(dev);
    ops->c2d_set(dev, 0);
    c2port_strobe_ck(dev);

    if (c2port_wait(dev) < 0)
        return -EIO;

    *data = 0;  // DATA field, driven by the target
    for (int i = 0; i < 8; i++) {
        *data >>= 1;
        c2port_strobe_ck(dev);
        if (ops->c2d_get(dev))
            *data |= 0x80;
    }

    c2port_strobe_ck(dev);  // STOP
    return 0;
}

static int c2port_write_dr(struct c2port_device* dev, u8 data)
{
    struct c2port_ops* ops = dev->ops;

    c2port_strobe_ck(dev);  // START

    ops->c2d_dir(dev, 0);  // INS field 01b
    ops->c2d_set(dev, 1);
    c2port_strobe_ck(dev);
    ops->c2d_set(dev, 0);
    c2port_strobe_ck(dev);

    ops->c2d_set(dev, 0);  // LENGTH field 00b: one byte
    c2port_strobe_ck(dev);
    ops->c2d_set(dev, 0);
    c2port_strobe_ck(dev);

    for (int i = 0; i < 8; i++) {  // DATA field
        ops->c2d_set(dev, data & 0x01);
        c2port_strobe_ck(dev);
        data >>= 1;
    }

    if (c2port_wait(dev) < 0)
        return -EIO;

    c2port_strobe_ck(dev);  // STOP
    return 0;
}

static int c2port_poll_in_busy(struct c2port_device* dev)
{
    u8 addr;

    for (int i = 0; i < C2PORT_IN_BUSY_TRIES; i++) {
        if (c2port_read_ar(dev, &addr) < 0)
            return -EIO;
        if (!(addr & C2PORT_IN_BUSY))
            return 0;
        udelay(1);
    }
    return -EIO;
}

static int c2port_poll_out_ready(struct c2port_device* dev)
{
    u8 addr;

    for (int i = 0; i < C2PORT_OUT_READY_TRIES; i++) {
        if (c2port_read_ar(dev, &addr) < 0)
            return -EIO;
        if (addr & C2PORT_OUT_READY)
            return 0;
        udelay(1);
    }
    return -EIO;
}

// Reads the target's answer to a flash command: -16 unless it took it.
static int c2port_command_status(struct c2port_device* dev)
{
    u8 status;
    int ret = c2port_poll_out_ready(dev);
    if (ret < 0)
        return ret;
    ret = c2port_read_dr(dev, &status);
    if (ret < 0)
        return ret;
    return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// Sends a flash command to FPDAT and reads whether the target took it.
static int c2port_command(struct c2port_device* dev, u8 command)
{
    c2port_write_ar(dev, C2PORT_FPDAT);
    c2port_write_dr(dev, command);  // its result is not looked at: the polls tell

    int ret = c2port_poll_in_busy(dev);
    if (ret < 0)
        return ret;
    return c2port_command_status(dev);
}

// Address high byte, low byte and the byte count of a block command, each
// consumed before the next.
static int c2port_block_header(struct c2port_device* dev, unsigned int addr, unsigned int n)
{
    const u8 bytes[3] = {static_cast<u8>(addr >> 8), static_cast<u8>(addr & 0xff), static_cast<u8>(n)};
    for (u8 b : bytes) {
        c2port_write_dr(dev, b);
        int ret = c2port_poll_in_busy(dev);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Flash programming enable: FPCTL takes 0x02, then 0x01, then the target
// needs 25 ms.
static int __c2port_store_flash_access(struct c2port_device* dev, int status)
{
    if (!dev->access)
        return -EBUSY;

    dev->flash_access = !!status;
    if (!dev->flash_access)
        return 0;

    c2port_write_ar(dev, C2PORT_FPCTL);
    int ret = c2port_write_dr(dev, 0x02);
    if (ret >= 0)
        ret = c2port_write_dr(dev, 0x01);
    if (ret < 0) {
        dev->flash_access = 0;  // programming was not enabled
        return ret;
    }
    mdelay(25);
    return 0;
}

static int __c2port_show_dev_id(struct c2port_device* dev, u8* id)
{
    c2port_write_ar(dev, C2PORT_DEVICEID);
    return c2port_read_dr(dev, id);
}

static int __c2port_show_rev_id(struct c2port_device* dev, u8* id)
{
    c2port_write_ar(dev, C2PORT_REVID);
    return c2port_read_dr(dev, id);
}

static int __c2port_write_flash_erase(struct c2port_device* dev)
{
    int ret = c2port_command(dev, C2PORT_DEVICE_ERASE);
    if (ret < 0)
        return ret;

    const u8 key[3] = {0xde, 0xad, 0xa5};
    for (u8 b : key) {
        ret = c2port_write_dr(dev, b);
        if (ret >= 0)
            ret = c2port_poll_in_busy(dev);
        if (ret < 0)
            return ret;
    }
    return c2port_poll_out_ready(dev);  // the erase has finished
}

static ssize_t __c2port_read_flash_data(struct c2port_device* dev, char* buffer, loff_t offset, size_t count)
{
    const u64 size = c2port_flash_size(dev);
    const u64 off = static_cast<u64>(offset);
    if (off >= size)
        return 0;
    u64 n = count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX;
    if (n > size - off)
        n = size - off;
    if (n == 0)
        return 0;
    if (off + n > C2PORT_ADDRESS_SPACE)
        return -EINVAL;

    int ret = c2port_command(dev, C2PORT_BLOCK_READ);
    if (ret >= 0)
        ret = c2port_block_header(dev, static_cast<unsigned int>(off), static_cast<unsigned int>(n));
    if (ret >= 0)
        ret = c2port_command_status(dev);
    if (ret < 0)
        return ret;

    for (u64 i = 0; i < n; i++) {
        ret = c2port_poll_out_ready(dev);
        if (ret < 0)
            return ret;
        ret = c2port_read_dr(dev, reinterpret_cast<u8*>(buffer) + i);
        if (ret < 0)
            return ret;
    }
    return static_cast<ssize_t>(n);
}

static ssize_t __c2port_write_flash_data(struct c2port_device* dev, const char* buffer, loff_t offset,
                                         size_t count)
{
    const u64 size = c2port_flash_size(dev);
    const u64 off = static_cast<u64>(offset);
    if (off >= size)
        return -EINVAL;
    u64 n = count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX;
    if (n > size - off)
        n = size - off;
    if (off + n > C2PORT_ADDRESS_SPACE)
        return -EINVAL;

    int ret = c2port_command(dev, C2PORT_BLOCK_WRITE);
    if (ret >= 0)
        ret = c2port_block_header(dev, static_cast<unsigned int>(off), static_cast<unsigned int>(n));
    if (ret >= 0)
        ret = c2port_command_status(dev);
    if (ret < 0)
        return ret;

    for (u64 i = 0; i < n; i++) {
        ret = c2port_write_dr(dev, static_cast<u8>(buffer[i]));
        if (ret >= 0)
            ret = c2port_poll_in_busy(dev);
        if (ret < 0)
            return ret;
    }
    ret = c2port_poll_out_ready(dev);  // the block is programmed
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(n);
}

// ---- Attributes ----

static struct c2port_device* c2port_of(struct device* dev)
{
    return static_cast<struct c2port_device*>(dev_get_drvdata(dev));
}

static ssize_t c2port_show_name(struct device* dev, struct device_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", c2port_of(dev)->name);
}

static ssize_t c2port_show_flash_blocks_num(struct device* dev, struct device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", c2port_of(dev)->ops->blocks_num);
}

static ssize_t c2port_show_flash_block_size(struct device* dev, struct device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", c2port_of(dev)->ops->block_size);
}

static ssize_t c2port_show_flash_size(struct device* dev, struct device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", static_cast<int>(c2port_flash_size(c2port_of(dev))));
}

static ssize_t c2port_show_access(struct device* dev, struct device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", c2port_of(dev)->access);
}

static ssize_t c2port_store_access(struct device* dev, struct device_attribute*, const char* buf, size_t count)
{
    struct c2port_device* c2dev = c2port_of(dev);
    struct c2port_ops* ops = c2dev->ops;
    int status;

    if (sscanf(buf, "%d", &status) != 1)
        return -EINVAL;

    mutex_lock(&c2dev->mutex);
    c2dev->access = !!status;
    // The clock goes high before the lines are switched on, and the data
    // line is an input once they are.
    if (c2dev->access)
        ops->c2ck_set(c2dev, 1);
    ops->access(c2dev, c2dev->access);
    if (c2dev->access)
        ops->c2d_dir(c2dev, 1);
    mutex_unlock(&c2dev->mutex);

    return static_cast<ssize_t>(count);
}

static ssize_t c2port_store_reset(struct device* dev, struct device_attribute*, const char*, size_t count)
{
    struct c2port_device* c2dev = c2port_of(dev);

    mutex_lock(&c2dev->mutex);
    if (!c2dev->access) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    c2port_reset(c2dev);
    c2dev->flash_access = 0;
    mutex_unlock(&c2dev->mutex);

    return static_cast<ssize_t>(count);
}

// Register reads share their locking and messages; `rev` picks the register.
static ssize_t c2port_show_id(struct device* dev, char* buf, bool rev)
{
    struct c2port_device* c2dev = c2port_of(dev);
    u8 id;
    int ret;

    mutex_lock(&c2dev->mutex);
    if (!c2dev->access) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    ret = rev ? __c2port_show_rev_id(c2dev, &id) : __c2port_show_dev_id(c2dev, &id);
    mutex_unlock(&c2dev->mutex);
    if (ret < 0) {
        dev_err(dev, "cannot read from %s\n", c2dev->name);
        return ret;
    }
    return sprintf(buf, "%d\n", id);
}

static ssize_t c2port_show_dev_id(struct device* dev, struct device_attribute*, char* buf)
{
    return c2port_show_id(dev, buf, false);
}

static ssize_t c2port_show_rev_id(struct device* dev, struct device_attribute*, char* buf)
{
    return c2port_show_id(dev, buf, true);
}

static ssize_t c2port_show_flash_access(struct device* dev, struct device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", c2port_of(dev)->flash_access);
}

static ssize_t c2port_store_flash_access(struct device* dev, struct device_attribute*, const char* buf,
                                         size_t count)
{
    struct c2port_device* c2dev = c2port_of(dev);
    int status;

    if (sscanf(buf, "%d", &status) != 1)
        return -EINVAL;

    mutex_lock(&c2dev->mutex);
    int ret = __c2port_store_flash_access(c2dev, status);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0) {
        dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
        return ret;
    }
    return static_cast<ssize_t>(count);
}

static ssize_t c2port_store_flash_erase(struct device* dev, struct device_attribute*, const char*, size_t count)
{
    struct c2port_device* c2dev = c2port_of(dev);

    mutex_lock(&c2dev->mutex);
    if (!c2dev->access || !c2dev->flash_access) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    int ret = __c2port_write_flash_erase(c2dev);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0) {
        dev_err(dev, "cannot erase %s flash\n", c2dev->name);
        return ret;
    }
    return static_cast<ssize_t>(count);
}

static ssize_t c2port_read_flash_data(struct file*, struct kobject* kobj, struct bin_attribute*, char* buffer,
                                      loff_t offset, size_t count)
{
    struct device* dev = kobj_to_dev(kobj);
    struct c2port_device* c2dev = c2port_of(dev);

    mutex_lock(&c2dev->mutex);
    if (!c2dev->access || !c2dev->flash_access) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    ssize_t ret = __c2port_read_flash_data(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0)
        dev_err(dev, "cannot read %s flash\n", c2dev->name);
    return ret;
}

static ssize_t c2port_write_flash_data(struct file*, struct kobject* kobj, struct bin_attribute*, char* buffer,
                                       loff_t offset, size_t count)
{
    struct device* dev = kobj_to_dev(kobj);
    struct c2port_device* c2dev = c2port_of(dev);

    mutex_lock(&c2dev->mutex);
    if (!c2dev->access || !c2dev->flash_access) {
        mutex_unlock(&c2dev->mutex);
        return -EBUSY;
    }
    ssize_t ret = __c2port_write_flash_data(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);

    if (ret < 0)
        dev_err(dev, "cannot write %s flash\n", c2dev->name);
    return ret;
}

static DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);
static DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
static DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
static DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
static DEVICE_ATTR(access, 0644, c2port_show_access, c2port_store_access);
static DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);
static DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
static DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
static DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
static DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

static struct attribute* c2port_attrs[] = {
    &dev_attr_name.attr,         &dev_attr_flash_blocks_num.attr, &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,   &dev_attr_access.attr,           &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,       &dev_attr_rev_id.attr,           &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,  nullptr,
};

// Its size is shared by every port: each registration sets it to that
// port's flash size. The handlers bound every transfer by their own port's.
static BIN_ATTR(flash_data, 0644, c2port_read_flash_data, c2port_write_flash_data, 0);

static struct bin_attribute* c2port_bin_attrs[] = {
    &bin_attr_flash_data,
    nullptr,
};

static const struct attribute_group c2port_group = {nullptr, c2port_attrs, c2port_bin_attrs};

static const struct attribute_group* c2port_groups[] = {
    &c2port_group,
    nullptr,
};

// ---- Ports ----

struct c2port_device* c2port_device_register(char* name, struct c2port_ops* ops, void* devdata)
{
    (void)devdata;  // accepted, not stored
    if (!ops || !ops->access || !ops->c2d_dir || !ops->c2ck_set || !ops->c2d_get || !ops->c2d_set)
        return static_cast<struct c2port_device*>(ERR_PTR(-EINVAL));

    struct c2port_device* c2dev = static_cast<struct c2port_device*>(kzalloc(sizeof(*c2dev), GFP_KERNEL));
    if (!c2dev)
        return static_cast<struct c2port_device*>(ERR_PTR(-ENOMEM));

    idr_preload(GFP_KERNEL);
    spin_lock_irq(&c2port_idr_lock);
    int ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
    spin_unlock_irq(&c2port_idr_lock);
    idr_preload_end();
    if (ret < 0) {
        kfree(c2dev);
        return static_cast<struct c2port_device*>(ERR_PTR(ret));
    }
    c2dev->id = ret;

    bin_attr_flash_data.size = static_cast<size_t>(ops->blocks_num) * ops->block_size;

    // The record is complete, and the lines are off, before the device
    // appears: its attribute files can be opened from that moment on.
    strscpy(c2dev->name, name, sizeof(c2dev->name));
    c2dev->ops = ops;
    mutex_init(&c2dev->mutex);
    c2dev->access = 0;
    c2dev->flash_access = 0;
    ops->access(c2dev, 0);

    struct device* dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
    if (IS_ERR(dev)) {
        ret = static_cast<int>(PTR_ERR(dev));
        spin_lock_irq(&c2port_idr_lock);
        idr_remove(&c2port_idr, c2dev->id);
        spin_unlock_irq(&c2port_idr_lock);
        kfree(c2dev);
        return static_cast<struct c2port_device*>(ERR_PTR(ret));
    }
    c2dev->dev = dev;
    dev_set_drvdata(dev, c2dev);

    dev_info(dev, "C2 port %s added\n", name);
    dev_info(dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name, ops->blocks_num, ops->block_size,
             static_cast<int>(c2port_flash_size(c2dev)));

    return c2dev;
}

void c2port_device_unregister(struct c2port_device* c2dev)
{
    if (!c2dev)
        return;

    dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);

    spin_lock_irq(&c2port_idr_lock);
    idr_remove(&c2port_idr, c2dev->id);
    spin_unlock_irq(&c2port_idr_lock);

    // This port's own device: every port has device number 0, so only the
    // record tells them apart.
    device_unregister(c2dev->dev);

    kfree(c2dev);
}

// ---- Module ----

static int __init c2port_init(void)
{
    pr_info("Silicon Labs C2 port support v. " DRIVER_VERSION "\n");

    c2port_class = class_create("c2port");
    if (IS_ERR(c2port_class)) {
        pr_err("c2port: failed to allocate class\n");
        return static_cast<int>(PTR_ERR(c2port_class));
    }
    c2port_class->dev_groups = c2port_groups;

    return 0;
}

static void __exit c2port_exit(void)
{
    class_destroy(c2port_class);
}

}  // extern "C"

module_init(c2port_init);
module_exit(c2port_exit);
EXPORT_SYMBOL(c2port_device_register);
EXPORT_SYMBOL(c2port_device_unregister);
MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
