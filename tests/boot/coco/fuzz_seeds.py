#!/usr/bin/env python3
"""Writes the seed inputs of sev_hv_fuzz and tdx_module_fuzz: the cases of
the host suites (vc_test, snp_test, tdx_test) in the targets' input format,
one file per case, into sev_hv_fuzz.corpus/ and tdx_module_fuzz.corpus/
beside this script. Run it again after changing a target's format.

An input is what the guest is asked to do, then the answers in the order
the guest asks for them; where a case needs no scripted answer the input
simply ends (every further answer is the honest one). Inputs with which a
target found a fault are kept beside these as found_<what>; this script
leaves them alone.
"""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

def u8(v): return struct.pack('<B', v & 0xff)
def u16(v): return struct.pack('<H', v & 0xffff)
def u32(v): return struct.pack('<I', v & 0xffffffff)
def u64(v): return struct.pack('<Q', v & 0xffffffffffffffff)

K4, M1, M2, G1 = 0x1000, 0x100000, 0x200000, 0x40000000

# ---- sev_hv_fuzz ---------------------------------------------------------------
VC_GHCB, VC_EARLY, ACCEPT, MSR_PAGES = range(4)
TEMPLATE = {0xe4: 0, 0xe5: 1, 0xe6: 2, 0xe7: 3, 0xec: 4, 0xed: 5, 0xee: 6, 0xef: 7,
            0x6c: 8, 0x6d: 9, 0x6e: 10, 0x6f: 11, 'cpuid': 12, 'rdtsc': 13, 'rdtscp': 14, 'other': 15}
PREFIX = {0x66: 0, 0x67: 1, 0xf2: 2, 0xf3: 3}
LEAF = {0x0: 0, 0x1: 1, 0x7: 2, 0xb: 3, 0xd: 4, 0x80000000: 5, 0x8000001f: 6, 0x8000001e: 7,
        0x40000000: 8, 0x80000001: 9, 0x20000000: 10, 0x4: 11}
OTHER_EXIT = {0x7c: 0xf8, 0x40: 0xf9, 0x4d: 0xfa, 0x5f: 0xfb}
# Flags of a #VC: SNP guest, page set up, direction flag, CPUID table,
# OSXSAVE, REX.W, PKE; XSAVE_STATE: XCR0 and XSS follow the flags.
SNP, READY, DF, TABLE, OSXSAVE, PKE, XSAVE_STATE = 1, 2, 4, 8, 16, 64, 128

def xsave_state(xcr0, xss):
    return b'' if xcr0 is None else u16(xcr0) + u16(xss)

def vc(insn, prefixes=(), imm=0, ax=0, cx=0, dx=0, flags=0, exit_sel=0, exceptions=1, table=b'', script=b'',
       xcr0=None, xss=0):
    flags |= XSAVE_STATE if xcr0 is not None else 0
    return (u8(VC_GHCB) + u8(flags) + xsave_state(xcr0, xss) + u8(TEMPLATE[insn]) + u8(len(prefixes)) +
            b''.join(u8(PREFIX[p]) for p in prefixes) + u8(imm) + u8(exit_sel) +
            u64(ax) + u64(cx) + u64(dx) + u8(exceptions - 1) + table + script)

# A CPUID table: entries (leaf, sub-leaf, (eax, ebx, ecx, edx)[, computed
# for]); a sub-leaf is below 96; `computed_for` picks xcr0_in (bits 1:0: 1,
# 3, 7, 0) and xss_in 0x800 (bit 2). `refuse`, in bits 7:3 of the table's
# first byte: 1 no table address, 2 table memory short by 1 + `extra`, 3
# count 0, 4 count above 64 by 1 + `extra`.
TABLE_NO_ADDRESS, TABLE_SHORT, TABLE_COUNT_0, TABLE_COUNT_OVER = 1, 2, 3, 4

def subleaf(sub):
    assert 0 <= sub < 96
    return u8(sub if sub < 64 else 0xe0 + sub - 64)

def table(*entries, refuse=0, extra=0):
    out = u8(len(entries) - 1 | refuse << 3)
    for e in entries:
        leaf, sub, regs = e[0], e[1], e[2]
        out += u8(LEAF[leaf]) + subleaf(sub) + u8(e[3] if len(e) > 3 else 0) + b''.join(u32(r) for r in regs)
    if refuse in (TABLE_SHORT, TABLE_COUNT_OVER):
        out += u8(extra)
    return out

def page_answer(info1=None, info2=None, drop=0, regs=None):
    """A GHCB answer: exit informations, valid bits to clear, register values."""
    mode, body = 0, b''
    if info1 is not None:
        mode |= 1
        body += u8(info1) if info1 < 3 else u8(3) + u64(info1)
    if info2 is not None:
        mode |= 2
        body += u8(3) + u64(info2)
    if drop:
        mode |= 4
        body += u8(drop)
    if regs is not None:
        mode |= 8
        body += b''.join(u64(r) for r in regs)
    return u8(mode) + body

# Flags of the early handler: CPUID table, an exit other than CPUID,
# OSXSAVE, PKE; E_XSAVE_STATE: XCR0 and XSS follow the flags.
E_TABLE, E_NOT_CPUID, E_OSXSAVE, E_PKE, E_XSAVE_STATE = 1, 2, 4, 8, 16

def early(leaf, subleaf=0, flags=0, answers=(), table=b'', xcr0=None, xss=0):
    """The early handler; `answers` the four MSR-protocol CPUID values."""
    flags |= E_XSAVE_STATE if xcr0 is not None else 0
    script = b''.join(u8(3) + u32(v) for v in answers)
    return (u8(VC_EARLY) + u8(flags) + xsave_state(xcr0, xss) + u8(LEAF[leaf]) + u8(subleaf) + u32(0xabcd0000) +
            u32(0) + table + script)

# A table like a firmware's for the fix-ups: the three ranges' tops, leaf 1
# with the firmware's APIC ID, leaf 7 with OSPKE as the firmware saw it,
# leaf 0xB sub-leaf 1, leaf 0x8000001E.
STD_TOP = (0x0, 0, (0x1f, 0x68747541, 0x444d4163, 0x69746e65))
STD_TOP_7 = (0x0, 0, (0x7, 0x68747541, 0x444d4163, 0x69746e65))
EXT_TOP = (0x80000000, 0, (0x80000021, 0, 0, 0))
EXT_TOP_1E = (0x80000000, 0, (0x8000001e, 0, 0, 0))
LEAF1 = (0x1, 0, (0xa20f12, 0x11000800, 0x7ed8320b, 0x178bfbff & ~(1 << 9)))
LEAF1_NO_OSXSAVE = (0x1, 0, (0xa20f12, 0x11000800, 0x7ed8320b & ~(1 << 27), 0x178bfbff & ~(1 << 9)))
LEAF7_OSPKE = (0x7, 0, (0, 0x219c97a9, 0x0040068c | 1 << 4, 0))
LEAF7 = (0x7, 0, (0, 0x219c97a9, 0x0040068c, 0))
LEAFB_1 = (0xb, 1, (4, 8, 0x201, 0x77))
EXT_TOPOLOGY = (0x8000001e, 0, (0x11, 0x0101, 0x0300, 0))
# Leaf 0xD: the size entries (computed for XCR0 1 or 3; those computed for
# XCR0 7 or with XSS are never taken) and components 2, 5 and the
# supervisor component 11.
XSAVE0 = (0xd, 0, (0x7, 0x340, 0x340, 0), 0)
XSAVE0_FOR_7 = (0xd, 0, (0x7, 0x999, 0x999, 0), 2)
XSAVE1 = (0xd, 1, (0xf, 0x340, 0, 0), 1)
XSAVE1_WITH_XSS = (0xd, 1, (0x3, 0x800, 0xf, 0x999), 1 | 4)
XSAVE1_XSAVEOPT_ONLY = (0xd, 1, (0x1, 0x340, 0, 0), 1)
XSAVE_2 = (0xd, 2, (256, 576, 0, 0))
XSAVE_2_AGAIN = (0xd, 2, (512, 999, 0, 0))
XSAVE_5 = (0xd, 5, (64, 1088, 0, 0))
XSAVE_11 = (0xd, 11, (16, 0, 1, 0))
# XSAVEOPT and XSAVEC without XSAVES; the first sub-leaf that names no
# component (as a shift count it is out of range).
XSAVE1_XSAVEC_ONLY = (0xd, 1, (0x3, 0x340, 0, 0), 1)
XSAVE_64 = (0xd, 64, (0x1000, 0x1000, 0, 0))
# Components whose sizes a 32-bit sum would wrap: alone past 2^32 - 1 in
# either layout, alone ending at 2^32 - 1, and two halves of 2^32 compacted.
XSAVE_2_PAST_32_BITS = (0xd, 2, (0xfffffe00, 0x240, 0, 0))
XSAVE_2_TO_32_BIT_TOP = (0xd, 2, (0xfffffdbf, 0x240, 0, 0))
XSAVE_2_HALF = (0xd, 2, (0x80000000, 0x240, 0, 0))
XSAVE_5_HALF = (0xd, 5, (0x80000000, 0x80000240, 0, 0))
# What a hypervisor answers a fix-up's query with (APIC ID 0x2a, APIC bit,
# x2APIC ID, extended APIC ID, compute unit and node).
QUERY = (0x55, 0x2affffff, 0xff09, 0xffffffff)

def accept(start, end, flags=1, script=b''):
    """snp_accept_range over [start, end) (low 4 GiB). Flags: 1 the GHCB
    page set up beforehand (else the first answer is the registration's),
    2 adds 1 TiB, 4 aligns the start to 2 MiB."""
    return u8(ACCEPT) + u8(flags) + u32(start // K4) + u16((end - start) // K4) + script

def psc(mode=0, k=0, cur=None, end=None, reserved=None, info1=None, info2=None, aim=None):
    """A scripted page-state answer; `aim`: the entry pointed at the GHCB page."""
    body = b''
    if mode & 1: body += u8(k)
    if mode & 2: body += u16(cur) + u16(end)
    if mode & 4: body += u32(reserved)
    if mode & 8: body += u64(info1)
    if mode & 16: body += u64(info2)
    if mode & 128: body += u8(aim)
    return u8(mode) + body

def pvalidate(rc=0, carry=False):
    """A scripted PVALIDATE result (0: the reverse map decides)."""
    sel = {0: 0, 1: 1, 6: 2}[rc]
    m = sel << 1 | int(carry)
    return u8(m if m else 8)

HONEST = b'\0'

def sev_seeds():
    s = {}
    # Port I/O, one element (vc_test PORT_CASES).
    s['out_imm8_al'] = vc(0xe6, imm=0x80, ax=0x12345678)
    s['out_imm8_eax'] = vc(0xe7, imm=0x42, ax=0xaabbccdd11223344)
    s['out_dx_ax'] = vc(0xef, (0x66,), ax=0xdeadbeef, dx=0x1f0)
    s['out_dx_al'] = vc(0xee, ax=0x41, dx=0x3f8)
    s['in_al_dx'] = vc(0xec, ax=0x12345678, dx=0x3fd)
    s['in_al_imm8'] = vc(0xe4, imm=0x71, ax=(1 << 64) - 1)
    s['in_ax_imm8'] = vc(0xe5, (0x66,), imm=0x60, ax=(1 << 64) - 1)
    s['in_eax_dx'] = vc(0xed, ax=0xffffffff00000000, dx=0xcf8)
    s['out_dx_upper_bits'] = vc(0xee, ax=0x5a, dx=0xffff0000000003f8)
    # String forms.
    s['rep_outsb_5000'] = vc(0x6e, (0xf3,), cx=5000, dx=0x2e8, exceptions=3)
    s['rep_insw_down'] = vc(0x6d, (0x66, 0xf3), cx=3, dx=0x1f0, flags=DF)
    s['outsb'] = vc(0x6e, cx=7, dx=0x2e8)
    s['outsd_df'] = vc(0x6f, cx=7, dx=0x2e8, flags=DF)
    s['insw_df'] = vc(0x6d, (0x66,), cx=7, dx=0x2e8, flags=DF)
    s['insb'] = vc(0x6c, cx=7, dx=0x2e8)
    s['rep_outsw_3000'] = vc(0x6f, (0xf3, 0x66), cx=3000, dx=0x2e8, exceptions=2)
    s['rep_count_32bit'] = vc(0x6e, (0x67, 0xf3), cx=0x100000003, dx=0x2e8)
    # CPUID, RDTSC, RDTSCP; the first #VC of an SNP guest registers the page.
    s['cpuid_hypervisor'] = vc('cpuid', ax=0xffffffff8000001f, flags=OSXSAVE)
    s['cpuid_table'] = vc('cpuid', ax=0x80000008, flags=TABLE, table=table(EXT_TOP))
    s['rdtsc'] = vc('rdtsc', cx=0x55)
    s['rdtscp'] = vc('rdtscp')
    s['snp_first_vc_registers'] = vc('rdtsc', flags=SNP)
    s['snp_registration_refused'] = vc('rdtsc', flags=SNP, script=u8(2) + u16(0xf))
    # Terminations (vc_test TERM_CASES).
    s['exit_msr_not_served'] = vc('cpuid', exit_sel=OTHER_EXIT[0x7c])
    s['exit_exception'] = vc('cpuid', exit_sel=OTHER_EXIT[0x4d])
    s['exit_exception_last'] = vc('cpuid', exit_sel=OTHER_EXIT[0x5f])
    s['undecodable'] = vc('other', imm=1)
    s['ioio_on_no_port_insn'] = vc('other')
    s['port_vmm_error'] = vc(0xee, script=page_answer(info1=2))
    s['string_vmm_error'] = vc(0x6e, (0xf3,), cx=4, script=page_answer(info1=2))
    s['rdtsc_exception'] = vc('rdtsc', script=page_answer(info1=1, info2=0x0000000580000b0d))
    s['cpuid_answer_without_rbx'] = vc('cpuid', script=page_answer(drop=2))
    # The early handler (vc_test EARLY_CASES).
    s['early_msr_protocol'] = early(0x8000001f, answers=(0x1000f, 0x16f, 0, 0))
    s['early_ext_max_sane'] = early(0x80000000, answers=(0x80000021, 0x68747541, 0x444d4163, 0x69746e65))
    s['early_ext_max_too_low'] = early(0x80000000, answers=(0x8000001e, 0, 0, 0))
    s['early_ext_max_just_the_encryption_leaf'] = early(0x80000000,
                                                        answers=(0x8000001f, 0x68747541, 0x444d4163, 0x69746e65))
    s['early_sev_bit_missing'] = early(0x8000001f, answers=(0x10001, 0x16f, 0, 0))
    s['early_from_the_table'] = early(0x8000001f, flags=E_TABLE, table=table((0x8000001f, 0, (0x1000f, 0x16f, 0, 0))))
    s['early_subleaf_cannot_be_asked'] = early(0x7, subleaf=1)
    s['early_not_cpuid'] = early(0x8000001f, flags=2)
    s['early_failed_msr_answer'] = early(0x8000001f, answers=()) + u8(3) + u32(0x1000f) + u8(2) + u16(0xf)
    # Answers from the CPUID table with their fix-ups (cpuid_table_test
    # TABLE_CASES), through the GHCB page and through the early handler.
    s.update(table_seeds())
    # Acceptance shapes (snp_test SHAPE_CASES, within the target's 6 MiB).
    s['accept_one_to_five_mib'] = accept(1 * M1, 5 * M1)
    s['accept_aligned_6_mib'] = accept(0, 6 * M1, flags=5)
    s['accept_single_page'] = accept(3 * M1, 3 * M1 + K4)
    s['accept_sixty_five_pages'] = accept(8 * K4, 73 * K4)
    s['accept_above_one_tib'] = accept(0, M2 + K4, flags=3)
    s['accept_sets_up_the_page'] = accept(M2, 2 * M2 + 64 * K4, flags=0)
    s['accept_partial_progress'] = accept(M1, M1 + 64 * K4, script=psc(1, k=10) * 6)
    # Refusals (snp_test REFUSALS): one 2 MiB entry and 64 pages.
    r = (M2, 2 * M2 + 64 * K4)
    s['refuse_cur_goes_back'] = accept(*r, script=psc(1, k=10) + psc(2, cur=9, end=63))
    s['refuse_end_raised'] = accept(*r, script=psc(2, cur=10, end=64))
    s['refuse_reserved_set'] = accept(*r, script=psc(4, reserved=1))
    s['refuse_info2_error'] = accept(*r, script=HONEST + HONEST * 64 + psc(16, info2=0x100000001))
    s['refuse_vmm_error'] = accept(*r, script=psc(8, info1=2))
    # The hypervisor makes the GHCB page private through an entry of a
    # buffer the guest sends again: its own doing, which the guest survives.
    s['psc_entry_aimed_at_the_ghcb_page'] = accept(*r, script=psc(1 | 128, k=1, aim=1) + psc(1, k=1))
    s['refuse_registration'] = accept(*r, flags=0, script=u8(2) + u16(0xf))
    s['pvalidate_2m_fails'] = accept(*r, script=HONEST + pvalidate(1))
    s['pvalidate_2m_unchanged'] = accept(*r, script=HONEST + pvalidate(0, True))
    s['pvalidate_4k_fails'] = accept(*r, script=HONEST + HONEST + pvalidate(1))
    s['fallback_to_4k'] = accept(*r, script=HONEST + pvalidate(6) + pvalidate(0) * 512)
    s['fallback_piece_fails'] = accept(*r, script=HONEST + pvalidate(6) + pvalidate(1))
    s['fallback_piece_unchanged'] = accept(*r, script=HONEST + pvalidate(6) + pvalidate(0, True))
    s['size_mismatch_on_4k'] = accept(*r, script=HONEST + HONEST + pvalidate(6))
    # Single pages through the MSR protocol (snp_test PAGE_CASES) and the
    # UEFI road's acceptance.
    page = 0x12345
    s['page_private'] = u8(MSR_PAGES) + u8(0) + u32(page)
    s['page_shared'] = u8(MSR_PAGES) + u8(1) + u32(page) + pvalidate(0)
    s['page_private_refused'] = u8(MSR_PAGES) + u8(0) + u32(page) + u8(3) + u32(5)
    s['page_private_not_validated'] = u8(MSR_PAGES) + u8(0) + u32(page) + HONEST + pvalidate(1)
    s['page_shared_rescind_fails'] = u8(MSR_PAGES) + u8(1) + u32(page) + pvalidate(1)
    # A single page already in the state asked for: someone else validated
    # or rescinded it, which the guest must not take as its own doing.
    s['page_private_unchanged'] = u8(MSR_PAGES) + u8(0) + u32(page) + HONEST + pvalidate(0, True)
    s['page_shared_rescind_unchanged'] = u8(MSR_PAGES) + u8(1) + u32(page) + pvalidate(0, True)
    s['uefi_road_acceptance'] = u8(MSR_PAGES) + u8(2) + u32(M2 // K4 - 1) + u8(1)
    return s

def table_seeds():
    s = {}
    def both(name, fn, sub=0, entries=(), flags=0, xcr0=None, xss=0, query=True):
        """The CPUID from the table on both roads; the fix-up's query is
        answered with QUERY."""
        early_flags = E_TABLE | (E_OSXSAVE if flags & OSXSAVE else 0) | (E_PKE if flags & PKE else 0)
        s['table_' + name] = vc('cpuid', ax=fn, cx=sub, flags=TABLE | flags, table=table(*entries),
                                script=page_answer(regs=QUERY) if query else b'', xcr0=xcr0, xss=xss)
        if fn in LEAF and sub < 3:
            s['early_table_' + name] = early(fn, sub, flags=early_flags, table=table(*entries),
                                             answers=QUERY if query else (), xcr0=xcr0, xss=xss)
    base = (STD_TOP, EXT_TOP)
    both('absent_in_ext_range', 0x80000008, entries=base, query=False)
    both('outside_every_range', 0x20000000, entries=base, query=False)
    both('leaf0', 0x0, entries=base, query=False)
    both('not_indexed_any_subleaf', 0x80000000, sub=2, entries=base, query=False)
    both('leaf1_apic_from_hv', 0x1, entries=base + (LEAF1,))
    both('leaf1_osxsave', 0x1, entries=base + (LEAF1_NO_OSXSAVE,), flags=OSXSAVE)
    both('leaf1_absent_in_range', 0x1, entries=base)
    # The standard range's top leaf is inside it: absent from the table, it
    # is fixed up all the same.
    both('leaf7_absent_at_the_standard_top', 0x7, entries=(STD_TOP_7,), flags=PKE, query=False)
    both('leaf7_ospke_off', 0x7, entries=base + (LEAF7_OSPKE,), query=False)
    both('leaf7_ospke_on', 0x7, entries=base + (LEAF7,), flags=PKE, query=False)
    both('leaf7_absent_subleaf', 0x7, sub=1, entries=base + (LEAF7_OSPKE,), flags=PKE, query=False)
    both('leafb_x2apic_id', 0xb, sub=1, entries=base + (LEAFB_1,))
    both('ext_topology', 0x8000001e, entries=base + (EXT_TOPOLOGY,))
    both('ext_topology_absent_at_the_extended_top', 0x8000001e, entries=(STD_TOP, EXT_TOP_1E))
    both('xsave_legacy_only', 0xd, entries=base + (XSAVE0, XSAVE_2), query=False)
    both('xsave_avx', 0xd, entries=(STD_TOP, XSAVE0_FOR_7, XSAVE0, XSAVE_2, XSAVE_2_AGAIN, XSAVE_5),
         flags=OSXSAVE, xcr0=0x7, query=False)
    both('xsave_avx_and_5', 0xd, entries=(STD_TOP, XSAVE0, XSAVE_2, XSAVE_5), flags=OSXSAVE, xcr0=0x27,
         query=False)
    both('xsave_entry_for_other_xcr0', 0xd, entries=(STD_TOP, XSAVE0_FOR_7, XSAVE_2), flags=OSXSAVE, xcr0=0x7,
         query=False)
    both('xsave_component_missing', 0xd, entries=(STD_TOP, XSAVE0, XSAVE_2), flags=OSXSAVE, xcr0=0x207,
         query=False)
    both('xsave_compacted', 0xd, sub=1, entries=(STD_TOP, XSAVE1_WITH_XSS, XSAVE1, XSAVE_2, XSAVE_5), flags=OSXSAVE,
         xcr0=0x27, query=False)
    both('xsave_compacted_xss', 0xd, sub=1, entries=(STD_TOP, XSAVE1_WITH_XSS, XSAVE1, XSAVE_2, XSAVE_11),
         flags=OSXSAVE, xcr0=0x7, xss=0x800, query=False)
    both('xsave_compacted_xsavec_without_xsaves', 0xd, sub=1, entries=(STD_TOP, XSAVE1_XSAVEC_ONLY, XSAVE_2, XSAVE_11),
         flags=OSXSAVE, xcr0=0x7, xss=0x800, query=False)
    both('xsave_subleaf_above_63_ignored', 0xd, entries=(STD_TOP, XSAVE0, XSAVE_64, XSAVE_2), flags=OSXSAVE, xcr0=0x7,
         query=False)
    both('xsave_end_past_32_bits', 0xd, entries=(STD_TOP, XSAVE0, XSAVE_2_PAST_32_BITS), flags=OSXSAVE, xcr0=0x7,
         query=False)
    both('xsave_end_at_32_bit_top', 0xd, entries=(STD_TOP, XSAVE0, XSAVE_2_TO_32_BIT_TOP), flags=OSXSAVE, xcr0=0x7,
         query=False)
    both('xsave_compacted_past_32_bits', 0xd, sub=1, entries=(STD_TOP, XSAVE1, XSAVE_2_PAST_32_BITS), flags=OSXSAVE,
         xcr0=0x7, query=False)
    both('xsave_compacted_sum_past_32_bits', 0xd, sub=1, entries=(STD_TOP, XSAVE1, XSAVE_2_HALF, XSAVE_5_HALF),
         flags=OSXSAVE, xcr0=0x27, query=False)
    both('xsave_compacted_needs_xsavec', 0xd, sub=1, entries=(STD_TOP, XSAVE1_XSAVEOPT_ONLY), query=False)
    both('xsave_other_subleaf', 0xd, sub=2, entries=(STD_TOP, XSAVE_2), flags=OSXSAVE, query=False)
    # A fix-up's query refused: termination (1, 5).
    s['table_query_refused'] = vc('cpuid', ax=0x1, flags=TABLE, table=table(STD_TOP, LEAF1),
                                  script=page_answer(info1=2))
    s['table_query_without_rbx'] = vc('cpuid', ax=0xb, flags=TABLE, table=table(STD_TOP, LEAFB_1),
                                      script=page_answer(drop=2))
    s['early_table_query_refused'] = early(0x1, flags=E_TABLE, table=table(STD_TOP, LEAF1)) + u8(2) + u16(0xf)
    # Tables the guest must refuse: termination (1, 4).
    for name, refuse, extra in (('no_address', TABLE_NO_ADDRESS, 0), ('short', TABLE_SHORT, 0),
                                ('count_0', TABLE_COUNT_0, 0), ('count_65', TABLE_COUNT_OVER, 0)):
        s['table_refused_' + name] = vc('cpuid', ax=0x1, flags=TABLE, table=table(STD_TOP, refuse=refuse, extra=extra))
        s['early_table_refused_' + name] = early(0x1, flags=E_TABLE, table=table(STD_TOP, refuse=refuse, extra=extra))
    return s

# ---- tdx_module_fuzz -------------------------------------------------------------
PORTS, TDX_ACCEPT = 0, 1
IN8, OUT8, OUT16, CONSOLE = range(4)
CALL_FAILED = u8(1) + u8(1)  # TDCALL status: refused

def ports(*ops):
    return u8(PORTS) + u8(len(ops) - 1) + b''.join(ops)

def op_in8(port, answer=b''): return u8(IN8) + u16(port) + answer
def op_out8(v, port, answer=b''): return u8(OUT8) + u8(v) + u16(port) + answer
def op_out16(v, port, answer=b''): return u8(OUT16) + u16(v) + u16(port) + answer
def op_console(text): return u8(CONSOLE) + u8(len(text)) + bytes(ord(c) - 0x20 for c in text)

def tdx_accept(start, length, flags=0, gib=None, script=b''):
    """accept_memory_range over [start, start + length pages + gib GiB)."""
    out = u8(TDX_ACCEPT) + u8(flags | (4 if gib is not None else 0)) + u32(start // K4) + u16(length // K4)
    if gib is not None:
        out += u8(gib - 1)
    return out + script

ALIGN_2M, ALIGN_1G, REFUSE_4K, REFUSE_2M, REFUSE_1G = 1, 2, 8, 16, 32

def tdx_seeds():
    s = {}
    s['ports_marshalled'] = ports(op_out8(0x5a, 0x80), op_out16(0xbeef, 0x1234), op_in8(0x3fd))
    s['in8_hypervisor_fails'] = ports(op_in8(0x3fd, u8(2) + u8(1)))
    s['console'] = ports(op_console('TDX gues'))
    s['tdcall_fails_once'] = ports(op_out8(0x41, 0x3f8, CALL_FAILED))
    s['tdcall_fails_for_good'] = ports(op_out8(0x41, 0x3f8, CALL_FAILED + CALL_FAILED))
    # tdx_test's acceptance cases.
    s['accept_climb'] = tdx_accept(M2 - K4, 2 * M2 + K4, gib=1)
    s['accept_whole_gibs'] = tdx_accept(G1, 0, flags=ALIGN_1G, gib=2)
    s['accept_both_edges'] = tdx_accept(G1 - M2 - K4, 2 * M2 + 3 * K4, gib=1)
    s['accept_1g_refused'] = tdx_accept(0, 0, flags=REFUSE_1G, gib=2)
    s['accept_4k_refused'] = tdx_accept(K4, M2 - K4, flags=REFUSE_4K)
    s['accept_empty'] = tdx_accept(5 * M2, 0)
    # A refusal of 1 GiB that accepted an eighth all the same.
    s['accept_partial_progress'] = tdx_accept(0, 0, gib=1, script=u8(0x11) + u8(2) + u8(3))
    return s

def write(folder, seeds, out=HERE):
    path = os.path.join(out, folder)
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        if name.startswith('seed_'):
            os.remove(os.path.join(path, name))
    for name, data in seeds.items():
        with open(os.path.join(path, 'seed_' + name), 'wb') as f:
            f.write(data)

if __name__ == '__main__':
    ap = argparse.ArgumentParser(description='Writes the seed corpora of sev_hv_fuzz and tdx_module_fuzz.')
    ap.add_argument('--out', default=HERE,
                    help='folder to write the corpus folders into (default: beside this script)')
    out = ap.parse_args().out
    write('sev_hv_fuzz.corpus', sev_seeds(), out)
    write('tdx_module_fuzz.corpus', tdx_seeds(), out)
    sys.exit(0)
