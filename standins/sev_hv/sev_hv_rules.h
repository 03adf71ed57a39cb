// What the simulated SEV hypervisor checks in a GHCB-page request and how it
// reads a port-I/O exit, for both of its builds: the host one (sev_hv.cpp)
// and the one inside the image's confidential-guest test flavour
// (standins/coco_sim). Freestanding: no library.
#pragma once

#include <stdint.h>

#include "boot/coco/ghcb.h"
#include "boot/coco/vc.h"

namespace sev_hv {

// The port access an IOIO exit information 1 describes.
struct ioio_access {
    uint16_t port;
    unsigned bytes;  // 1, 2 or 4
    bool in;
    bool string;
};

inline ioio_access decode_ioio(uint64_t info1)
{
    return {static_cast<uint16_t>(info1 >> IOIO_PORT_SHIFT),
            (info1 & IOIO_DATA_8) ? 1u : (info1 & IOIO_DATA_16) ? 2u : 4u, (info1 & IOIO_TYPE_IN) != 0,
            (info1 & IOIO_TYPE_STR) != 0};
}

// What a hypervisor refuses in a GHCB-page request before serving it (the
// page's own checks: registration and page state are the caller's); null
// when nothing.
inline const char* ghcb_request_problem(const ghcb* g, uint16_t version_min, uint16_t version_max)
{
    if (!GHCB_VALID(g, sw_exit_code) || !GHCB_VALID(g, sw_exit_info_1) || !GHCB_VALID(g, sw_exit_info_2))
        return "GHCB exit without valid exit code and informations";
    if (g->ghcb_usage != 0)
        return "GHCB usage not 0";
    // A termination request leaves the version word as the page was: 0 on
    // a page no other request used yet.
    const bool offered = g->protocol_version >= version_min && g->protocol_version <= version_max;
    if (!offered && !(g->save.sw_exit_code == SVM_VMGEXIT_TERM_REQUEST && g->protocol_version == 0))
        return "GHCB protocol version not offered";
    switch (g->save.sw_exit_code) {
    case SVM_EXIT_CPUID:
        if (!GHCB_VALID(g, rax) || !GHCB_VALID(g, rcx) || !GHCB_VALID(g, xcr0))
            return "CPUID exit without rax, rcx and xcr0";
        break;
    case SVM_EXIT_IOIO: {
        const ioio_access a = decode_ioio(g->save.sw_exit_info_1);
        if (!a.in && !a.string && !GHCB_VALID(g, rax))
            return "port output without rax";
        break;
    }
    default:
        break;
    }
    return nullptr;
}

} // namespace sev_hv
