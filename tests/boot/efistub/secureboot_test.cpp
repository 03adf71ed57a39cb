// The Secure Boot state from the three variables, with its two messages.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/secureboot.h"
#include "boot/efistub/settings.h"
#include "tests/boot/efistub/fixture.h"

namespace {

class secure_boot : public stub_test {};
STUB_TEST_LAYOUTS(secure_boot);

// The two attribute sets differ only in the non-volatile bit, which is what separates the stored
// and the volatile MokSBStateRT cases below.
constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                        EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Contents of one firmware variable; a case leaves the optional empty when the variable should not
// exist.
struct var {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

const char enabled_message[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char error_message[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// SecureBoot must be a readable single byte, otherwise the state is unknown. With it at 1, a
// SetupMode of 1 turns the result to disabled, while a missing SetupMode counts like 0.
// MokSBStateRT disables only when it is volatile, readable and 1; a stored copy or a failed read
// is ignored, so the firmware's own answer stands.
TEST_P(secure_boot, the_variable_matrix)
{
    struct {
        const char* name;
        std::optional<var> secure_boot;
        std::optional<var> setup_mode;
        std::optional<var> moksb_state;
        // Status returned when that variable is read; 0 injects no failure.
        uint64_t secure_boot_failure;
        uint64_t moksb_failure;
        efi_secureboot_mode expected;
        // The whole console output, so an empty string demands silence.
        const char* message;
    } const cases[] = {
        {"no SecureBoot", {}, {}, {}, 0, 0, efi_secureboot_mode_disabled, ""},
        {"SecureBoot 0", var{NV, {0}}, {}, {}, 0, 0, efi_secureboot_mode_disabled, ""},
        {"SecureBoot 1", var{NV, {1}}, {}, {}, 0, 0, efi_secureboot_mode_enabled, enabled_message},
        {"setup mode", var{NV, {1}}, var{NV, {1}}, {}, 0, 0, efi_secureboot_mode_disabled, ""},
        {"user mode", var{NV, {1}}, var{NV, {0}}, {}, 0, 0, efi_secureboot_mode_enabled,
         enabled_message},
        {"MokSBStateRT 1 stored", var{NV, {1}}, {}, var{NV, {1}}, 0, 0,
         efi_secureboot_mode_enabled, enabled_message},
        {"MokSBStateRT 1 volatile", var{NV, {1}}, {}, var{VOLATILE, {1}}, 0, 0,
         efi_secureboot_mode_disabled, ""},
        {"MokSBStateRT 0 volatile", var{NV, {1}}, {}, var{VOLATILE, {0}}, 0, 0,
         efi_secureboot_mode_enabled, enabled_message},
        {"MokSBStateRT unreadable", var{NV, {1}}, {}, var{VOLATILE, {1}}, 0, EFI_DEVICE_ERROR,
         efi_secureboot_mode_enabled, enabled_message},
        {"SecureBoot unreadable", var{NV, {1}}, {}, {}, EFI_DEVICE_ERROR, 0,
         efi_secureboot_mode_unknown, error_message},
        {"SecureBoot of two bytes", var{NV, {1, 0}}, {}, {}, 0, 0, efi_secureboot_mode_unknown,
         error_message},
    };
    for (const auto& c : cases) {
        restart();
        if (c.secure_boot)
            fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                              c.secure_boot->data);
        // The failure is tied to one variable name, so reads of the other two still behave as the
        // case sets them up.
        if (c.secure_boot_failure)
            fw().fail_get_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot_failure);
        if (c.setup_mode)
            fw().set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                              c.setup_mode->data);
        if (c.moksb_state)
            fw().set_variable(u"MokSBStateRT", MOK_SB_STATE_VENDOR_GUID, c.moksb_state->attributes,
                              c.moksb_state->data);
        if (c.moksb_failure)
            fw().fail_get_variable(u"MokSBStateRT", MOK_SB_STATE_VENDOR_GUID, c.moksb_failure);

        // No case expects the unset value, so a query that never stored a result fails the
        // comparison.
        efi_secureboot_mode mode = efi_secureboot_mode_unset;
        run([&] { mode = query_secure_boot(); });
        EXPECT_EQ(mode, c.expected) << c.name;
        EXPECT_EQ(fw().console_text(), c.message) << c.name;
    }
}

// Only "SecureBoot" is read when it is missing.
TEST_P(secure_boot, missing_variable_is_disabled_without_a_message)
{
    efi_secureboot_mode mode = efi_secureboot_mode_unset;
    run([&] { mode = query_secure_boot(); });
    EXPECT_EQ(mode, efi_secureboot_mode_disabled);
    EXPECT_TRUE(fw().console().empty());
    // A single call means that the missing variable settles the answer, with neither SetupMode nor
    // MokSBStateRT consulted.
    EXPECT_EQ(fw().count("GetVariable"), 1u);
}

// Quiet hides the information message but lets the error through, and in both runs the returned
// mode is the same as it would be with full output.
TEST_P(secure_boot, messages_follow_the_log_level)
{
    fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NV, {1});
    stub_log_level = STUB_LOG_LEVEL_QUIET;
    efi_secureboot_mode mode = efi_secureboot_mode_unset;
    run([&] { mode = query_secure_boot(); });
    EXPECT_EQ(mode, efi_secureboot_mode_enabled);
    EXPECT_TRUE(fw().console().empty()) << "the information message is level 6";

    // The variable is still there with value 1, but reading it now fails, so the mode has to
    // change from enabled to unknown. The console was empty up to this point, so the text compared
    // below comes from the second query alone.
    fw().fail_get_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
    run([&] { mode = query_secure_boot(); });
    EXPECT_EQ(mode, efi_secureboot_mode_unknown);
    EXPECT_EQ(fw().console_text(), error_message) << "the error message is level 3";
}

} // namespace
