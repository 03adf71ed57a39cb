// The one catcher of fatal stops in the host suites. The code under test
// stops through boot_fatal and the halt seam; the recording halt
// (standins/boot_platform, library boot_platform_fake) hands control back
// here instead of halting.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "standins/boot_platform/fake_platform.h"

// Runs f; the message the boot stopped with, or nothing when f returned.
template <class F>
std::optional<std::string> fatal_stop_of(F&& f)
{
    using Fn = std::remove_reference_t<F>;
    if (!fake_platform::halt_catch([](void* c) { (*static_cast<Fn*>(c))(); }, &f))
        return std::nullopt;
    return fake_platform::halt_message();
}
