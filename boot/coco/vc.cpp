// #VC handlers: CPUID, port I/O (plain, string and repeated string forms),
// RDTSC and RDTSCP emulated through the GHCB protocol.
//
// Each exception builds its context on the stack and leaves nothing behind
// but the GHCB page. Nothing here executes an instruction it emulates.
#include "boot/coco/vc.h"

#include "boot/coco/coco_hw.h"
#include "boot/coco/ghcb.h"
#include "boot/coco/insn.h"
#include "boot/coco/sev.h"
#include "boot/cpu_ops.h"
#include "boot/extract/string.h"
#include "boot/phys_mem.h"

namespace {

// A #VC the image cannot serve: nothing it could do would make the
// interrupted code's view right, so the guest ends.
[[noreturn]] void vc_terminate()
{
    ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ);
}

void set_cpuid_answer(pt_regs* regs, const cpuid_leaf& leaf)
{
    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
}

// ---- CPUID ----------------------------------------------------------------------

es_result vc_cpuid(ghcb* g, es_em_ctxt* ctxt)
{
    pt_regs* regs = ctxt->regs;
    const unsigned long cr4 = cpu_read_cr4();

    cpuid_leaf leaf = {static_cast<uint32_t>(regs->ax), static_cast<uint32_t>(regs->cx), 0, 0, 0, 0};
    const int rc = snp_table_cpuid(g, ctxt, &leaf);
    if (rc == 0) {
        set_cpuid_answer(regs, leaf);
        return ES_OK;
    }
    if (rc != SEV_EOPNOTSUPP)
        return ES_VMM_ERROR;

    // No table: the hypervisor answers. XCR0 is read before the request is
    // filled, so the request is complete before anything else runs.
    const uint64_t xcr0 = (cr4 & X86_CR4_OSXSAVE) ? coco_xgetbv(0) : 1;
    GHCB_SET(g, rax, regs->ax);
    GHCB_SET(g, rcx, regs->cx);
    GHCB_SET(g, xcr0, xcr0);
    const es_result r = ghcb_request(g, ctxt, SVM_EXIT_CPUID, 0, 0);
    if (r != ES_OK)
        return r;
    if (!GHCB_VALID(g, rax) || !GHCB_VALID(g, rbx) || !GHCB_VALID(g, rcx) || !GHCB_VALID(g, rdx))
        return ES_VMM_ERROR;
    regs->ax = g->save.rax;
    regs->bx = g->save.rbx;
    regs->cx = g->save.rcx;
    regs->dx = g->save.rdx;
    return ES_OK;
}

// ---- port I/O -------------------------------------------------------------------

bool has_rep_prefix(insn* in)
{
    if (!in->prefixes.got && insn_get_prefixes(in) < 0)
        return false;
    for (int i = 0; i < 4 && in->prefixes.bytes[i] != 0; ++i) {
        if (in->prefixes.bytes[i] == 0xf2 || in->prefixes.bytes[i] == 0xf3)
            return true;
    }
    return false;
}

// Exit information 1 for the decoded instruction; false when it is no port
// instruction.
bool ioio_exit_info(es_em_ctxt* ctxt, uint64_t* info)
{
    insn* in = &ctxt->insn;
    const uint8_t op = in->opcode.bytes[0];
    const uint16_t dx_port = static_cast<uint16_t>(ctxt->regs->dx);
    const uint16_t imm_port = static_cast<uint8_t>(in->immediate.value);

    uint64_t v;
    uint16_t port;
    switch (op) {
    case 0x6c: case 0x6d: v = IOIO_TYPE_IN | IOIO_TYPE_STR | IOIO_SEG_ES; port = dx_port; break;
    case 0x6e: case 0x6f: v = IOIO_TYPE_STR | IOIO_SEG_DS; port = dx_port; break;
    case 0xe4: case 0xe5: v = IOIO_TYPE_IN; port = imm_port; break;
    case 0xe6: case 0xe7: v = 0; port = imm_port; break;
    case 0xec: case 0xed: v = IOIO_TYPE_IN; port = dx_port; break;
    case 0xee: case 0xef: v = 0; port = dx_port; break;
    default: return false;
    }
    v |= static_cast<uint64_t>(port) << IOIO_PORT_SHIFT;

    if ((op & 1) == 0)
        v |= IOIO_DATA_8;
    else
        v |= in->opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;

    switch (in->addr_bytes) {
    case 2: v |= IOIO_ADDR_16; break;
    case 4: v |= IOIO_ADDR_32; break;
    default: v |= IOIO_ADDR_64; break;
    }

    if (has_rep_prefix(in))
        v |= IOIO_REP;
    *info = v;
    return true;
}

unsigned ioio_size(uint64_t info)
{
    return (info & IOIO_DATA_8) ? 1 : (info & IOIO_DATA_16) ? 2 : 4;
}

// The part of a register a string instruction of this address size counts
// and addresses with.
uint64_t addr_size_mask(uint8_t addr_bytes)
{
    return addr_bytes == 2 ? 0xffffull : addr_bytes == 4 ? 0xffffffffull : ~0ull;
}

es_result vc_ioio_string(ghcb* g, es_em_ctxt* ctxt, uint64_t info)
{
    pt_regs* regs = ctxt->regs;
    const unsigned size = ioio_size(info);
    const int64_t step = (regs->flags & X86_EFLAGS_DF) ? -static_cast<int64_t>(size) : size;
    const uint64_t capacity = GHCB_SHARED_BUF_SIZE / size;
    const bool rep = info & IOIO_REP;

    // The count register is as wide as the address size: upper bits of RCX
    // that a 16- or 32-bit form does not count with must neither inflate the
    // count nor keep the instruction repeating for ever.
    const uint64_t cx_mask = addr_size_mask(ctxt->insn.addr_bytes);
    const uint64_t remaining = regs->cx & cx_mask;
    const uint64_t count = rep ? (remaining < capacity ? remaining : capacity) : 1;

    const bool input = info & IOIO_TYPE_IN;
    if (!input) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t src = regs->si + static_cast<uint64_t>(step) * i;
            memcpy(g->shared_buffer + i * size, phys_ptr<const uint8_t>(src, size), size);
        }
    }

    GHCB_SET(g, sw_scratch, reinterpret_cast<uint64_t>(g->shared_buffer));
    const es_result r = ghcb_request(g, ctxt, SVM_EXIT_IOIO, info, count);
    if (r != ES_OK)
        return r;

    const uint64_t moved = static_cast<uint64_t>(step) * count;
    if (input) {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t dst = regs->di + static_cast<uint64_t>(step) * i;
            memcpy(phys_ptr<uint8_t>(dst, size), g->shared_buffer + i * size, size);
        }
        regs->di += moved;
    } else {
        regs->si += moved;
    }

    if (!rep)
        return ES_OK;
    const uint64_t left = remaining - count;
    regs->cx = (regs->cx & ~cx_mask) | left;
    return left != 0 ? ES_RETRY : ES_OK;
}

es_result vc_ioio(ghcb* g, es_em_ctxt* ctxt)
{
    uint64_t info;
    if (!ioio_exit_info(ctxt, &info))
        return ES_DECODE_FAILED;
    if (info & IOIO_TYPE_STR)
        return vc_ioio_string(g, ctxt, info);

    pt_regs* regs = ctxt->regs;
    const unsigned size = ioio_size(info);
    const uint64_t mask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;
    const bool input = info & IOIO_TYPE_IN;

    GHCB_SET(g, rax, input ? 0 : regs->ax & mask);
    const es_result r = ghcb_request(g, ctxt, SVM_EXIT_IOIO, info, 0);
    if (r != ES_OK)
        return r;
    if (input) {
        if (!GHCB_VALID(g, rax))
            return ES_VMM_ERROR;
        regs->ax = g->save.rax & mask;
    }
    return ES_OK;
}

// ---- RDTSC, RDTSCP ---------------------------------------------------------------

es_result vc_rdtsc(ghcb* g, es_em_ctxt* ctxt, uint64_t exit_code)
{
    const es_result r = ghcb_request(g, ctxt, exit_code, 0, 0);
    if (r != ES_OK)
        return r;
    const bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    if (!GHCB_VALID(g, rax) || !GHCB_VALID(g, rdx) || (rdtscp && !GHCB_VALID(g, rcx)))
        return ES_VMM_ERROR;
    pt_regs* regs = ctxt->regs;
    regs->ax = g->save.rax;
    regs->dx = g->save.rdx;
    if (rdtscp)
        regs->cx = g->save.rcx;
    return ES_OK;
}

} // namespace

extern "C" {

void vc_handle_early(pt_regs* regs, uint64_t exit_code)
{
    if (exit_code != SVM_EXIT_CPUID)
        vc_terminate();

    cpuid_leaf leaf = {static_cast<uint32_t>(regs->ax), static_cast<uint32_t>(regs->cx), 0, 0, 0, 0};
    int rc = snp_table_cpuid(nullptr, nullptr, &leaf);
    if (rc == SEV_EOPNOTSUPP)
        rc = msr_proto_cpuid(&leaf);
    if (rc != 0)
        vc_terminate();
    set_cpuid_answer(regs, leaf);

    // What the guest is about to believe about SEV itself must hold up: a
    // hypervisor hiding the encryption leaf would have the image run
    // unencrypted.
    if (leaf.fn == CPUID_EXT_MAX && leaf.eax < CPUID_AMD_MEM_ENCRYPT)
        vc_terminate();
    if (leaf.fn == CPUID_AMD_MEM_ENCRYPT && !(leaf.eax & CPUID_AMD_MEM_ENCRYPT_SEV))
        vc_terminate();

    regs->ip += CPUID_INSN_LEN;
}

void vc_handle_ghcb(pt_regs* regs, uint64_t exit_code)
{
    if (active_ghcb == nullptr && !setup_early_ghcb())
        vc_terminate();
    ghcb* g = active_ghcb;
    ghcb_clear(g);

    es_em_ctxt ctxt;
    memset(&ctxt, 0, sizeof ctxt);
    ctxt.regs = regs;

    if (exit_code >= SVM_EXIT_EXCP_BASE && exit_code <= SVM_EXIT_EXCP_LAST)
        vc_terminate();

    uint8_t bytes[MAX_INSN_SIZE];
    memcpy(bytes, phys_ptr<const uint8_t>(regs->ip, MAX_INSN_SIZE), MAX_INSN_SIZE);
    if (insn_decode(&ctxt.insn, bytes, MAX_INSN_SIZE, INSN_MODE_64) < 0)
        vc_terminate();

    es_result r;
    switch (exit_code) {
    case SVM_EXIT_CPUID: r = vc_cpuid(g, &ctxt); break;
    case SVM_EXIT_IOIO: r = vc_ioio(g, &ctxt); break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP: r = vc_rdtsc(g, &ctxt, exit_code); break;
    default: vc_terminate();
    }

    if (r == ES_OK)
        regs->ip += ctxt.insn.length;
    else if (r != ES_RETRY)
        vc_terminate();
    // ES_RETRY: a repeated string instruction with work left runs again and
    // raises the next #VC.
}

}
