// Register maps and the register-map interrupt-chip facility.
//
// A register map (`regmap`) is the kernel's access path to a device's
// registers; drivers only pass it on. An interrupt chip described by a
// `regmap_irq_chip` demultiplexes one interrupt line into one interrupt per
// row of `irqs`: when the line fires, the facility reads each status
// register (status_base + i * stride, stride 1 when irq_reg_stride is 0),
// drops the bits masked in the mask registers (mask_base + ...; a set bit
// masks), writes the remaining bits back to the acknowledge registers
// (ack_base + ...) and runs the handler of every row whose bit remains. All
// rows start masked; requesting a row's interrupt unmasks it.
#pragma once

#include <kavro/types.h>

struct device;
struct regmap;
struct regmap_irq_chip_data;

// Interrupt flags.
#define IRQF_ONESHOT 0x2000

struct regmap_irq_type {
    unsigned int type_reg_offset;
    unsigned int type_reg_mask;
    unsigned int type_rising_val;
    unsigned int type_falling_val;
    unsigned int type_level_low_val;
    unsigned int type_level_high_val;
    unsigned int types_supported;
};

// One interrupt: its status/mask register (offset from the bases) and bit.
struct regmap_irq {
    unsigned int reg_offset;
    unsigned int mask;
    struct regmap_irq_type type;
};

#define REGMAP_IRQ_REG(_irq, _off, _mask) [_irq] = {.reg_offset = (_off), .mask = (_mask), .type = {}}

struct regmap_irq_chip {
    const char* name;

    unsigned int main_status;
    unsigned int num_main_status_bits;
    unsigned int num_main_regs;

    unsigned int status_base;
    unsigned int mask_base;
    unsigned int unmask_base;
    unsigned int ack_base;
    unsigned int wake_base;
    unsigned int type_base;
    unsigned int irq_reg_stride;

    unsigned int init_ack_masked : 1;
    unsigned int mask_unmask_non_inverted : 1;
    unsigned int use_ack : 1;
    unsigned int ack_invert : 1;
    unsigned int clear_ack : 1;
    unsigned int wake_invert : 1;
    unsigned int type_invert : 1;
    unsigned int status_invert : 1;
    unsigned int clear_on_unmask : 1;

    int num_regs;

    const struct regmap_irq* irqs;
    int num_irqs;

    int num_type_reg;

    int (*handle_pre_irq)(void* irq_drv_data);
    int (*handle_post_irq)(void* irq_drv_data);
    void* irq_drv_data;
};

// Adds an interrupt chip on line `irq`, released with `dev`. irq_base 0:
// the facility chooses the interrupt numbers. On success *data (filled by
// the facility) identifies the chip. Returns 0 or a negative error number.
extern "C" int devm_regmap_add_irq_chip(struct device* dev, struct regmap* map, int irq, int irq_flags,
                                        int irq_base, const struct regmap_irq_chip* chip,
                                        struct regmap_irq_chip_data** data);
