// PMIC interrupt chips (module "pmic_intr"): the interrupt registers of the
// S5M8767, S2MPA01, S2MPS11, S2MPS13, S2MPS14, S2MPS15 and S2MPU02
// power-management ICs, described to the register-map interrupt facility.
// The PMIC core driver calls pmic_intr_init() with its device; the chip it
// registers lives as long as that device. No init, no exit, no state.
//
// Every chip has three status registers from 1, acknowledged by writing
// the bits back there, and three mask registers from 4.
#include <kavro/device.h>
#include <kavro/module.h>
#include <kavro/regmap.h>
#include <kavro/sec_pmic.h>

extern "C" {

// Maps each PMIC type to a constant table of interrupt rows and registers the matching chip
// description with the regmap interrupt code. A row names an interrupt, a register offset from 0
// to 2 and a bit mask; the chip description supplies the base addresses these offsets are added
// to. pmic_intr_init picks the description by device type and passes it on with the device's
// register map and interrupt line. The tables are shared between types where the rows agree, so an
// edit to one can affect several PMICs.
static const struct regmap_irq s5m8767_irqs[] = {
    REGMAP_IRQ_REG(S5M8767_IRQ_PWRR, 0, 0x01),    REGMAP_IRQ_REG(S5M8767_IRQ_PWRF, 0, 0x02),
    REGMAP_IRQ_REG(S5M8767_IRQ_PWR1S, 0, 0x08),   REGMAP_IRQ_REG(S5M8767_IRQ_JIGR, 0, 0x10),
    REGMAP_IRQ_REG(S5M8767_IRQ_JIGF, 0, 0x20),    REGMAP_IRQ_REG(S5M8767_IRQ_LOWBAT2, 0, 0x40),
    REGMAP_IRQ_REG(S5M8767_IRQ_LOWBAT1, 0, 0x80), REGMAP_IRQ_REG(S5M8767_IRQ_MRB, 1, 0x04),
    REGMAP_IRQ_REG(S5M8767_IRQ_DVSOK2, 1, 0x08),  REGMAP_IRQ_REG(S5M8767_IRQ_DVSOK3, 1, 0x10),
    REGMAP_IRQ_REG(S5M8767_IRQ_DVSOK4, 1, 0x20),  REGMAP_IRQ_REG(S5M8767_IRQ_RTC60S, 2, 0x01),
    REGMAP_IRQ_REG(S5M8767_IRQ_RTCA1, 2, 0x02),   REGMAP_IRQ_REG(S5M8767_IRQ_RTCA2, 2, 0x04),
    REGMAP_IRQ_REG(S5M8767_IRQ_SMPL, 2, 0x08),    REGMAP_IRQ_REG(S5M8767_IRQ_RTC1S, 2, 0x10),
    REGMAP_IRQ_REG(S5M8767_IRQ_WTSR, 2, 0x20),
};

// The rows the S2MPS11 shares with the later chips.
#define SEC_S2MP_IRQ_ROWS(p)                                                      \
    REGMAP_IRQ_REG(p##PWRONF, 0, 0x01), REGMAP_IRQ_REG(p##PWRONR, 0, 0x02),       \
        REGMAP_IRQ_REG(p##JIGONBF, 0, 0x04), REGMAP_IRQ_REG(p##JIGONBR, 0, 0x08), \
        REGMAP_IRQ_REG(p##ACOKBF, 0, 0x10), REGMAP_IRQ_REG(p##ACOKBR, 0, 0x20),   \
        REGMAP_IRQ_REG(p##PWRON1S, 0, 0x40), REGMAP_IRQ_REG(p##MRB, 0, 0x80),     \
        REGMAP_IRQ_REG(p##RTC60S, 1, 0x01), REGMAP_IRQ_REG(p##RTCA1, 1, 0x02),    \
        REGMAP_IRQ_REG(p##RTCA0, 1, 0x04), REGMAP_IRQ_REG(p##SMPL, 1, 0x08),      \
        REGMAP_IRQ_REG(p##RTC1S, 1, 0x10), REGMAP_IRQ_REG(p##WTSR, 1, 0x20),      \
        REGMAP_IRQ_REG(p##INT120C, 2, 0x01), REGMAP_IRQ_REG(p##INT140C, 2, 0x02)

// The shared rows are the whole list here; the later chips append one more.
static const struct regmap_irq s2mps11_irqs[] = {
    SEC_S2MP_IRQ_ROWS(S2MPS11_IRQ_),
};

// Serves the S2MPS13, S2MPS14, S2MPS15 and S2MPA01 alike. The added row has offset 2 and mask
// 0x04: with the status base 1 and the mask base 4 that is bit 2 of status register 3, masked
// through register 6.
static const struct regmap_irq s2mps14_irqs[] = {
    SEC_S2MP_IRQ_ROWS(S2MPS14_IRQ_),
    REGMAP_IRQ_REG(S2MPS14_IRQ_TSD, 2, 0x04),
};

// Same registers and bits as the S2MPS14 list, but built from this chip's own interrupt constants.
static const struct regmap_irq s2mpu02_irqs[] = {
    SEC_S2MP_IRQ_ROWS(S2MPU02_IRQ_),
    REGMAP_IRQ_REG(S2MPU02_IRQ_TSD, 2, 0x04),
};

// A list whose length differs from its chip's interrupt count does not compile. The check covers
// the count alone: a wrong offset or mask still passes.
static_assert(sizeof(s5m8767_irqs) / sizeof(s5m8767_irqs[0]) == S5M8767_IRQ_NR);
static_assert(sizeof(s2mps11_irqs) / sizeof(s2mps11_irqs[0]) == S2MPS11_IRQ_NR);
static_assert(sizeof(s2mps14_irqs) / sizeof(s2mps14_irqs[0]) == S2MPS14_IRQ_NR);
static_assert(sizeof(s2mpu02_irqs) / sizeof(s2mpu02_irqs[0]) == S2MPU02_IRQ_NR);

// Only the name, the rows and their number vary. Status and acknowledge share base 1, so
// acknowledging writes to the register the status came from. With num_regs = 3 the status
// registers are 1 to 3 and the mask registers 4 to 6. A PMIC with another layout needs its own
// initializer.
#define SEC_IRQ_CHIP(_name, _irqs, _num)                                                                  \
    {                                                                                                     \
        .name = _name, .main_status = 0, .num_main_status_bits = 0, .num_main_regs = 0, .status_base = 1, \
        .mask_base = 4, .unmask_base = 0, .ack_base = 1, .wake_base = 0, .type_base = 0,                  \
        .irq_reg_stride = 0, .init_ack_masked = 0, .mask_unmask_non_inverted = 0, .use_ack = 0,           \
        .ack_invert = 0, .clear_ack = 0, .wake_invert = 0, .type_invert = 0, .status_invert = 0,          \
        .clear_on_unmask = 0, .num_regs = 3, .irqs = _irqs, .num_irqs = _num, .num_type_reg = 0,          \
        .handle_pre_irq = nullptr, .handle_post_irq = nullptr, .irq_drv_data = nullptr,                   \
    }

// The descriptions are static because the registered chip outlives the call to pmic_intr_init,
// which passes only a pointer.
static const struct regmap_irq_chip s5m8767_irq_chip = SEC_IRQ_CHIP("s5m8767", s5m8767_irqs, S5M8767_IRQ_NR);
static const struct regmap_irq_chip s2mps11_irq_chip = SEC_IRQ_CHIP("s2mps11", s2mps11_irqs, S2MPS11_IRQ_NR);
// Uses the S2MPS14 rows and count; only the name differs, as for the S2MPS15 below.
static const struct regmap_irq_chip s2mps13_irq_chip = SEC_IRQ_CHIP("s2mps13", s2mps14_irqs, S2MPS14_IRQ_NR);
static const struct regmap_irq_chip s2mps14_irq_chip = SEC_IRQ_CHIP("s2mps14", s2mps14_irqs, S2MPS14_IRQ_NR);
static const struct regmap_irq_chip s2mps15_irq_chip = SEC_IRQ_CHIP("s2mps15", s2mps14_irqs, S2MPS14_IRQ_NR);
static const struct regmap_irq_chip s2mpu02_irq_chip = SEC_IRQ_CHIP("s2mpu02", s2mpu02_irqs, S2MPU02_IRQ_NR);

// Returns 0 or a negative error. IRQF_ONESHOT keeps the line masked until the threaded handler has
// finished.
int pmic_intr_init(struct sec_pmic_dev* sec_pmic)
{
    const struct regmap_irq_chip* chip;

    // A missing interrupt line is not an error: the PMIC works on without interrupts. A return of
    // 0 therefore does not prove that a chip was registered or irq_data filled in.
    if (!sec_pmic->irq) {
        dev_warn(sec_pmic->dev, "No interrupt specified, no interrupts\n");
        return 0;
    }

    switch (sec_pmic->device_type) {
    case S5M8767X:
        chip = &s5m8767_irq_chip;
        break;
    // Has no description of its own, so its interrupts appear under the name "s2mps14".
    case S2MPA01:
        chip = &s2mps14_irq_chip;
        break;
    case S2MPS11X:
        chip = &s2mps11_irq_chip;
        break;
    case S2MPS13X:
        chip = &s2mps13_irq_chip;
        break;
    case S2MPS14X:
        chip = &s2mps14_irq_chip;
        break;
    case S2MPS15X:
        chip = &s2mps15_irq_chip;
        break;
    case S2MPU02:
        chip = &s2mpu02_irq_chip;
        break;
    // An unknown type is refused before anything is registered, so there is nothing to undo.
    default:
        dev_err(sec_pmic->dev, "Unknown device type %lu\n", sec_pmic->device_type);
        return -EINVAL;
    }

    // The facility fills in the chip's data through this pointer.
    int ret = devm_regmap_add_irq_chip(sec_pmic->dev, sec_pmic->regmap_pmic, sec_pmic->irq, IRQF_ONESHOT, 0,
                                       chip, &sec_pmic->irq_data);
    // The error is passed on unchanged. On success no cleanup call is needed, as the devm
    // registration ends with the device.
    if (ret != 0) {
        dev_err(sec_pmic->dev, "Failed to register IRQ chip: %d\n", ret);
        return ret;
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(pmic_intr_init);
MODULE_DESCRIPTION("Interrupt support for the S5M MFD");
