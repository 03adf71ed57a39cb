// Defining services of the fake firmware: one handler per firmware member,
// written once for both layouts.
//
//   uint64_t my_member(fakefw::call& c)    // reads its arguments in order
//   {
//       uint64_t self = c.ptr(); uint64_t length = c.uintn(); ...
//       return EFI_SUCCESS;                // the 64-bit status
//   }
//   FAKEFW_SERVICE(svc_my_member, "Proto.Member", efi_member_t, my_member);
//
// efi_member_t is the member's 64-bit prototype from boot/efistub (the same
// one the stub calls through), so the native entry has exactly the types the
// stub passes. In mixed32 the handler reads the 32-bit slots instead, and
// the status goes back narrowed to 32 bits.
#pragma once

#include <stdint.h>

#include "standins/fakefw/fakefw.h"

namespace fakefw {

using handler_fn = uint64_t (*)(call&);

struct service {
    const char* name;
    handler_fn handler;
    uint64_t native_entry; // host address of the Microsoft-convention entry
};

// The token that stands for a service in mixed32 tables.
uint32_t token_of(const service& s);

template <const service* S, class Fn>
struct native_adapter;

template <const service* S, class R, class... A>
struct native_adapter<S, R(EFIAPI*)(A...)> {
    static R EFIAPI entry(A... args)
    {
        const uint64_t raw[] = {(uint64_t)args..., 0};
        call c(layout::native64, raw, sizeof...(A));
        return (R)active().dispatch(*S, c);
    }
};

#define FAKEFW_SERVICE(var, name, prototype, handler) \
    extern const ::fakefw::service var;                \
    const ::fakefw::service var = {                    \
        name, handler, (uint64_t)(uintptr_t)&::fakefw::native_adapter<&var, prototype>::entry}

// A member the fake does not implement: a violation when called.
extern const service svc_unimplemented;

// Builders of the firmware's own tables, for the system table.
uint64_t make_boot_services(firmware& fw);
uint64_t make_runtime_services(firmware& fw);
uint64_t make_con_out(firmware& fw);

} // namespace fakefw
