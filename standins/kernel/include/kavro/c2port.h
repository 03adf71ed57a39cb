// C2 programming ports: the records a board driver hands to the C2 port core
// (module "core") and gets back from it. The board supplies the five line
// callbacks; the core clocks the C2 wire protocol through them.
#pragma once

#include <kavro/mutex.h>
#include <kavro/types.h>

struct device;
struct c2port_device;

struct c2port_ops {
    unsigned short block_size;  // bytes per flash block
    unsigned short blocks_num;  // flash blocks
    void (*access)(struct c2port_device* dev, int status);  // lines on (1) or off (0)
    void (*c2d_dir)(struct c2port_device* dev, int dir);    // 0: host drives C2D, 1: C2D is an input
    int (*c2d_get)(struct c2port_device* dev);               // C2D level, 0 or non-zero
    void (*c2d_set)(struct c2port_device* dev, int status);  // drive C2D while it is an output
    void (*c2ck_set)(struct c2port_device* dev, int status); // drive C2CK
};
static_assert(sizeof(struct c2port_ops) == 48);
static_assert(offsetof(struct c2port_ops, blocks_num) == 2);
static_assert(offsetof(struct c2port_ops, access) == 8);
static_assert(offsetof(struct c2port_ops, c2d_dir) == 16);
static_assert(offsetof(struct c2port_ops, c2d_get) == 24);
static_assert(offsetof(struct c2port_ops, c2d_set) == 32);
static_assert(offsetof(struct c2port_ops, c2ck_set) == 40);

#define C2PORT_NAME_LEN 32

struct c2port_device {
    unsigned int access : 1;        // lines enabled
    unsigned int flash_access : 1;  // flash programming enabled
    int id;
    char name[C2PORT_NAME_LEN];
    struct c2port_ops* ops;
    struct mutex mutex;  // serialises every operation on the port
    struct device* dev;
    void* private_data;
};
static_assert(offsetof(struct c2port_device, id) == 4);
static_assert(offsetof(struct c2port_device, name) == 8);
static_assert(offsetof(struct c2port_device, ops) == 40);
static_assert(offsetof(struct c2port_device, mutex) == 48);
static_assert(offsetof(struct c2port_device, dev) == 64);
static_assert(offsetof(struct c2port_device, private_data) == 72);
static_assert(sizeof(struct c2port_device) == 80);

// Registers a port: returns its record or an error pointer.
extern "C" struct c2port_device* c2port_device_register(char* name, struct c2port_ops* ops, void* devdata);
extern "C" void c2port_device_unregister(struct c2port_device* dev);
