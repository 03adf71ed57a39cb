// The Samsung S5M/S2MP PMIC family as the PMIC core driver describes a chip
// to its sub-drivers, and the interrupt numbering of each chip type.
#pragma once

#include <kavro/types.h>

struct device;
struct regmap;
struct regmap_irq_chip_data;
struct sec_platform_data;
struct i2c_client;

enum sec_device_type {
    S5M8767X = 0,
    S2MPA01 = 1,
    S2MPS11X = 2,
    S2MPS13X = 3,
    S2MPS14X = 4,
    S2MPS15X = 5,
    S2MPU02 = 6,
};

struct sec_pmic_dev {
    struct device* dev;
    struct sec_platform_data* pdata;
    struct regmap* regmap_pmic;
    struct i2c_client* i2c;
    unsigned long device_type;
    int irq;                                // 0: the PMIC has no interrupt line
    struct regmap_irq_chip_data* irq_data;  // filled in by the interrupt facility
};

// Registers the interrupt chip of the PMIC's type (module "pmic_intr").
extern "C" int pmic_intr_init(struct sec_pmic_dev* sec_pmic);

enum s5m8767_irq {
    S5M8767_IRQ_PWRR,
    S5M8767_IRQ_PWRF,
    S5M8767_IRQ_PWR1S,
    S5M8767_IRQ_JIGR,
    S5M8767_IRQ_JIGF,
    S5M8767_IRQ_LOWBAT2,
    S5M8767_IRQ_LOWBAT1,
    S5M8767_IRQ_MRB,
    S5M8767_IRQ_DVSOK2,
    S5M8767_IRQ_DVSOK3,
    S5M8767_IRQ_DVSOK4,
    S5M8767_IRQ_RTC60S,
    S5M8767_IRQ_RTCA1,
    S5M8767_IRQ_RTCA2,
    S5M8767_IRQ_SMPL,
    S5M8767_IRQ_RTC1S,
    S5M8767_IRQ_WTSR,
    S5M8767_IRQ_NR,
};

#define SEC_S2MP_IRQS(p)                                                                               \
    p##PWRONF, p##PWRONR, p##JIGONBF, p##JIGONBR, p##ACOKBF, p##ACOKBR, p##PWRON1S, p##MRB, p##RTC60S, \
        p##RTCA1, p##RTCA0, p##SMPL, p##RTC1S, p##WTSR, p##INT120C, p##INT140C

enum s2mps11_irq {
    SEC_S2MP_IRQS(S2MPS11_IRQ_),
    S2MPS11_IRQ_NR,
};

enum s2mps14_irq {
    SEC_S2MP_IRQS(S2MPS14_IRQ_),
    S2MPS14_IRQ_TSD,
    S2MPS14_IRQ_NR,
};

enum s2mpu02_irq {
    SEC_S2MP_IRQS(S2MPU02_IRQ_),
    S2MPU02_IRQ_TSD,
    S2MPU02_IRQ_NR,
};

#undef SEC_S2MP_IRQS
