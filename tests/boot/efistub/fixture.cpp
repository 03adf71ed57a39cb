/*
 * Builds the fake firmware on demand and puts the stub's globals back around each test. SetUp
 * takes the layout from the test parameter, the first fw() call constructs the fake from cfg and
 * hands its system table to the stub, and restart(), which TearDown also runs, reports broken
 * invariants before it drops the fake and clears the state.
 */
#include "tests/boot/efistub/fixture.h"

#include <string.h>

#include "boot/efistub/globals.h"
#include "boot/efistub/graphics.h"
#include "boot/efistub/load_options.h"
#include "boot/efistub/settings.h"

std::vector<measurement> measurements;

void stub_test::SetUp()
{
    cfg = {};
    cfg.lay = GetParam();
    reset_stub_state();
}

void stub_test::reset_stub_state()
{
    measurements.clear();
    efifb_request = {};
    stub_nokaslr = false;
    stub_noinitrd = false;
    stub_no5lvl = false;
    stub_nochunk = false;
    stub_nosoftreserve = false;
    stub_disable_pci_dma = false;
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
    load_option_warnings = {};
    firmware_loaded_image = nullptr;
    firmware_memattr = nullptr;
    firmware_dxe_services = nullptr;
}

fakefw::firmware& stub_test::fw()
{
    if (!fw_) {
        fw_ = std::make_unique<fakefw::firmware>(cfg);
        // What the entries establish before anything else runs.
        firmware_native_64 = fw_->native() ? 1 : 0;
        firmware_systab = reinterpret_cast<void*>((uintptr_t)fw_->system_table());
    }
    return *fw_;
}

void stub_test::restart()
{
    if (fw_) {
        for (const std::string& v : fw_->check())
            ADD_FAILURE() << "firmware invariant: " << v;
        fw_.reset();
    }
    // The old system table belonged to the fake just destroyed; the next fw() call sets both
    // globals again.
    firmware_native_64 = 1;
    firmware_systab = nullptr;
    reset_stub_state();
}

void stub_test::TearDown()
{
    restart();
}

std::vector<uint8_t> utf16_bytes(const std::u16string& text)
{
    std::vector<uint8_t> out;
    for (char16_t u : text) {
        out.push_back((uint8_t)u);
        out.push_back((uint8_t)(u >> 8));
    }
    return out;
}
