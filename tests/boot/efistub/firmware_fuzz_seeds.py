#!/usr/bin/env python3
"""Writes the seed inputs of efistub_firmware_fuzz: the cases of the host
suites (memory, exit_boot, unaccepted_efi, tpm and device_info tests) in the
target's input format, each in both firmware layouts, one file per case,
into firmware_fuzz.corpus/ beside this script. Run it again after changing
the target's format; the readers of firmware_fuzz.cpp define it, and the
writers here follow them in order. Inputs with which the target found a
fault are kept beside these as found_<what>; this script leaves them alone.
"""
import argparse
import os
import struct

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
TOP = 1 << 64


def u8(v):
    return struct.pack("<B", v & 0xff)


def u16(v):
    return struct.pack("<H", v & 0xffff)


def u32(v):
    return struct.pack("<I", v & 0xffffffff)


def u64(v):
    return struct.pack("<Q", v % TOP)


# ---- memory maps ---------------------------------------------------------------

# Indexes into MAP_TYPES of the target.
CONV, LDR_CODE, LDR_DATA, BS_CODE, BS_DATA = 0, 6, 7, 8, 9
RESERVED, RT_CODE, RT_DATA, UNUSABLE, ACPI, NVS = 10, 11, 12, 13, 14, 15
MMIO, MMIO_PORT, PAL, PMEM, UNACCEPTED = 16, 17, 18, 19, 20
SP, MIRRORED, WB = 1, 2, 4


def desc(kind, start, size, attribute=0):
    """One descriptor at an absolute start, of whole pages."""
    return u8(kind) + u8(attribute) + u8(4) + u64(start) + u8(4) + u64(size // 4096)


def run(n16):
    """A run of 16 * n16 one-page descriptors, free and reserved by turns."""
    return u8(0xf0 + n16 - 1)


def records(*rs):
    return u8(len(rs)) + b"".join(rs)


def slot(size, align_log2, seed, min_=0, max_=None, loader_data=False):
    out = u8(2) + u64(size)  # the size as it is
    out += u8(align_log2 - 12)
    out += u32(seed)
    out += u8(1 if not loader_data else 0)
    out += u8(2) + u64(min_)
    out += u8(0) if max_ is None else u8(2) + u64(max_)
    return out


def plans(changes=None):
    """Eight GetMemoryMap answers (status, grow, lie, key); normal unless
    changed: {call index: (status, grow, lie, key)}."""
    out = b""
    for i in range(8):
        out += bytes((changes or {}).get(i, (0, 0, 0, 0)))
    return out


def map_seed(descs, request=None, flags=0, stride=0, answers=None, allocate=0, extra=(),
             table=None, unaccepted=False, refused_pool=0):
    """stride 0: 48 bytes apart; flags: 1 no soft reservation, 2 firmware
    table, 4 a loader's node, 8 no slot, 0x80 the refused_pool-th pool
    exit_boot asks for is refused (1 to 4: the target reads the byte mod 5)."""
    if table is not None:
        flags |= 2
    if request is None:
        flags |= 8
        request = slot(4096, 12, 0)
    if refused_pool:
        flags |= 0x80
    out = u8(flags) + u8(stride) + records(*descs) + request + u8(allocate) + plans(answers)
    if refused_pool:
        out += u8(refused_pool)
    out += records(*extra)
    if table is not None:
        version, unit_sel, base, size = table
        out += u8(version) + u8(unit_sel) + u8(4) + u64(base) + u8(size)
        out += b"\0" * (2 * size)
    return (1 if unaccepted else 0), out


def map_seeds():
    seeds = {}
    wide = [desc(CONV, 1 * MiB, 63 * MiB)]
    for s in (0, 0x04000001, 0x80000000, 0xffffffff):
        seeds[f"slot_worked_example_{s:x}"] = map_seed(wide, slot(40 * MiB, 21, s, 16 * MiB))
    three = [desc(BS_DATA, 0, 1 * MiB), desc(CONV, 3 * MiB, 5 * MiB), desc(CONV, 40 * MiB, 64 * MiB)]
    for s in (0, 0xffffffff):
        seeds[f"slot_extreme_seed_{s:x}"] = map_seed(three, slot(3 * MiB, 21, s))
    seeds["slot_last_page"] = map_seed(three, slot(3 * MiB, 12, 0xffffffff))
    mirrored = [desc(CONV, 16 * MiB, 1 * GiB), desc(CONV, 1100 * MiB, 8 * MiB, MIRRORED)]
    seeds["slot_mirrored_only"] = map_seed(mirrored, slot(2 * MiB, 21, 0x12345678))
    seeds["slot_mirrored_too_small"] = map_seed(mirrored, slot(16 * MiB, 21, 0))
    sp = [desc(CONV, 64 * MiB, 64 * MiB, SP)]
    seeds["slot_specific_purpose"] = map_seed(sp, slot(2 * MiB, 21, 7))
    seeds["slot_specific_purpose_no_soft_reserve"] = map_seed(sp, slot(2 * MiB, 21, 0), flags=1)
    none = [desc(CONV, 1 * MiB, 3 * MiB), desc(RESERVED, 64 * MiB, 64 * MiB), desc(CONV, 200 * MiB, 64 * MiB)]
    seeds["slot_none_below_the_limit"] = map_seed(none, slot(4 * MiB, 21, 0, 0, 199 * MiB))
    seeds["slot_refused"] = map_seed([desc(CONV, 64 * MiB, 64 * MiB)], slot(2 * MiB, 21, 0), allocate=0xe0)
    broken = [desc(CONV, 64 * MiB, 8 * MiB), desc(CONV, TOP - 8 * MiB - 4095 + 1, 16 * MiB)]
    seeds["slot_descriptor_past_the_top"] = map_seed(broken, slot(2 * MiB, 21, 0xffffffff))

    # Leaving boot services and the E820 conversion.
    kinds = [desc(k, i * MiB, MiB) for i, k in enumerate(
        (RESERVED, LDR_CODE, LDR_DATA, BS_CODE, BS_DATA, RT_CODE, RT_DATA, CONV, UNUSABLE, ACPI, NVS,
         MMIO, MMIO_PORT, PAL, PMEM))]
    seeds["e820_every_type"] = map_seed(kinds)
    seeds["e820_every_type_soft_reserved"] = map_seed(
        kinds + [desc(CONV, 64 * MiB, MiB, SP), desc(LDR_DATA, 65 * MiB, MiB, SP)])
    seeds["e820_merging_and_gaps"] = map_seed(
        [desc(CONV, 0, MiB), desc(BS_DATA, MiB, MiB), desc(CONV, 3 * MiB, MiB), desc(RESERVED, 4 * MiB, MiB)]
        + [u8(0xe0) + u32(16) + u8(0) + u8(4) + u64(5 * MiB) + u8(4) + u64(1), desc(CONV, 5 * MiB, MiB)])
    seeds["e820_extension_200_rows"] = map_seed([run(12), run(1)])
    seeds["e820_exactly_120"] = map_seed([run(7), desc(CONV, 1 * GiB, MiB), desc(RESERVED, 2 * GiB, MiB)]
                                         + [desc(CONV if i % 2 else RESERVED, (3 + i) * GiB, MiB)
                                            for i in range(6)])
    seeds["e820_with_a_loader_node"] = map_seed([run(9)], flags=4)
    # The final map's key is stale once: the map is fetched again in place.
    seeds["exit_stale_key_retried"] = map_seed(
        [desc(CONV, 0, 64 * MiB)], answers={3: (0, 0, 0, 0xe0)})
    seeds["exit_map_grows"] = map_seed(
        [run(8)], answers={1: (0, 4, 0, 0), 3: (0, 8, 0, 0)},
        extra=[desc(LDR_DATA, 3 * GiB + i * 2 * MiB, MiB) for i in range(8)])
    # exit_boot failing on the firmware's answers (no slot: GetMemoryMap calls
    # 0 and 1 are the snapshot's probe and fill, 2 and 3 the final map's, 4
    # the refill after a stale key); plans are (status, grow, lie, key), a
    # status byte 0xf0 + i answering DEVICE_ERROR, INVALID_PARAMETER, SUCCESS
    # or BUFFER_TOO_SMALL instead.
    plain = [desc(CONV, 0, 64 * MiB)]
    seeds["exit_snapshot_probe_refused"] = map_seed(plain, answers={0: (0xf0, 0, 0, 0)})
    seeds["exit_snapshot_fill_refused"] = map_seed(plain, answers={1: (0xf0, 0, 0, 0)})
    seeds["exit_snapshot_claims_beyond_the_buffer"] = map_seed(plain, answers={1: (0, 0, 0xff, 0)})
    seeds["exit_final_probe_answers_success"] = map_seed(plain, answers={2: (0xf2, 0, 0, 0)})
    seeds["exit_final_fill_refused"] = map_seed(plain, answers={3: (0xf1, 0, 0, 0)})
    seeds["exit_stale_key_then_the_refill_refused"] = map_seed(
        plain, answers={3: (0, 0, 0, 0xe0), 4: (0xf0, 0, 0, 0)})
    seeds["exit_stale_key_twice"] = map_seed(plain, answers={3: (0, 0, 0, 0xe0), 4: (0, 0, 0, 0xe0)})
    seeds["exit_extension_then_the_final_fill_refused"] = map_seed([run(8)], answers={3: (0xf0, 0, 0, 0)})
    # A snapshot claiming 8 bytes less than its 128 descriptors take: 127
    # whole ones are counted, and the extension sized for them.
    seeds["exit_snapshot_claims_less_than_written"] = map_seed([run(8)], answers={1: (0, 0, 0xc0 + 15, 0)})
    # Pools refused in the order exit_boot asks for them: the snapshot's, the
    # extension node, the unaccepted-memory table, the final map.
    seeds["exit_snapshot_pool_refused"] = map_seed(plain, refused_pool=1)
    seeds["exit_extension_pool_refused"] = map_seed([run(8)], refused_pool=2)
    seeds["exit_final_map_pool_refused"] = map_seed(plain, refused_pool=2)
    seeds["slot_then_exit"] = map_seed(three, slot(3 * MiB, 21, 0x9e3779b9))
    seeds["map_stride_40"] = map_seed(three, slot(MiB, 12, 5), stride=1)
    seeds["map_stride_64"] = map_seed(three, slot(MiB, 12, 5), stride=3)

    # Unaccepted memory: the table built from the map, or the firmware's.
    u = dict(unaccepted=True)
    seeds["unaccepted_1_to_9_gib"] = map_seed(
        [desc(CONV, 0, GiB), desc(UNACCEPTED, 6 * GiB, 3 * GiB), desc(RESERVED, 5 * GiB, GiB),
         desc(UNACCEPTED, GiB, 4 * GiB)], **u)
    seeds["unaccepted_unaligned_edges"] = map_seed([desc(UNACCEPTED, 3 * MiB + 4096, 2 * MiB - 4096)], **u)
    seeds["unaccepted_one_unit"] = map_seed([desc(UNACCEPTED, 4 * MiB, 4096)], **u)
    seeds["unaccepted_3_mib"] = map_seed([desc(UNACCEPTED, 8 * MiB, 3 * MiB)], **u)
    seeds["unaccepted_1_to_9_mib"] = map_seed([desc(CONV, 0, MiB), desc(UNACCEPTED, MiB, 8 * MiB)], **u)
    for name, table in {"version_1": (0, 0, 0, 8), "version_2": (0xf2, 0, 0, 8),
                        "4_kib_units": (0, 0x80 + 12, 0, 8), "unit_no_power_of_two": (0, 0xf0, 0, 8),
                        "based_at_4_mib": (0, 0, 4 * MiB, 8),
                        # 64 units of 2 MiB ending at the top of physical
                        # memory (2^52), and 2 MiB past it (refused).
                        "span_ending_at_the_physical_top": (0, 0, (1 << 52) - 128 * MiB, 8),
                        "span_past_the_physical_top": (0, 0, (1 << 52) - 126 * MiB, 8)}.items():
        seeds[f"unaccepted_firmware_table_{name}"] = map_seed(
            [desc(UNACCEPTED, 0, 8 * MiB), desc(UNACCEPTED, GiB, GiB)], table=table, **u)
    # A bitmap for 2^62 bytes is more than any pool (or a 32-bit size) holds.
    seeds["unaccepted_bitmap_pool_refused"] = map_seed(
        [desc(UNACCEPTED, 0, 2 * MiB), desc(UNACCEPTED, 1 << 62, 2 * MiB)], **u)
    seeds["unaccepted_table_pool_refused"] = map_seed(
        [desc(CONV, 0, MiB), desc(UNACCEPTED, MiB, 8 * MiB)], refused_pool=2, **u)
    # With an extension node asked for first, the table's pool is the third,
    # the final map's the fourth.
    extended = [run(8), desc(UNACCEPTED, GiB, 8 * MiB)]
    seeds["unaccepted_table_pool_refused_after_the_extension"] = map_seed(extended, refused_pool=3, **u)
    seeds["unaccepted_final_map_pool_refused_after_the_table"] = map_seed(extended, refused_pool=4, **u)
    # Unaccepted memory past the top of memory: refused in the snapshot, on
    # both paths; in the final map alone, the conversion's stop.
    top = [desc(CONV, 0, GiB), desc(UNACCEPTED, GiB, GiB)]
    seeds["unaccepted_past_the_top"] = map_seed(top + [desc(UNACCEPTED, TOP - 2 * MiB, 4 * MiB)], **u)
    seeds["unaccepted_ending_at_the_top"] = map_seed(top + [desc(UNACCEPTED, TOP - 2 * MiB, 2 * MiB)], **u)
    seeds["unaccepted_page_count_overflowing"] = map_seed(
        top + [desc(UNACCEPTED, GiB, ((1 << 52) + 1) * 4096)], **u)
    seeds["unaccepted_past_the_top_with_the_firmware_table"] = map_seed(
        top + [desc(UNACCEPTED, TOP - 2 * MiB, 4 * MiB)], table=(0, 0, 0, 8), **u)
    seeds["unaccepted_one_page_below_the_top"] = map_seed(
        [desc(UNACCEPTED, TOP - 4 * MiB, 2 * MiB), desc(UNACCEPTED, TOP - 2 * MiB, 2 * MiB - 4096)], **u)
    grown = {2: (0, 1, 0, 0), 3: (0, 1, 0, 0)}
    seeds["unaccepted_past_the_top_in_the_final_map"] = map_seed(
        top, answers=grown, extra=[desc(UNACCEPTED, TOP - 2 * MiB, 4 * MiB)], **u)
    seeds["unaccepted_past_the_top_in_the_final_map_after_the_extension"] = map_seed(
        [run(9), desc(UNACCEPTED, 1 * GiB, 4 * MiB)], answers=grown,
        extra=[desc(UNACCEPTED, TOP - 2 * MiB, 4 * MiB)], **u)
    return seeds


# ---- TPM event logs ------------------------------------------------------------

SHA1, SHA256, SHA384 = 0, 1, 2  # indexes into ALGORITHMS of the target


def header_event(algs):
    return u8(len(algs)) + b"".join(u8(a) for a in algs)


def agile(event_size, algs=None, unlisted=False, type_zero=False, pcr=9):
    """An entry with a digest of every listed algorithm (or one unlisted)."""
    f = 0x40 if event_size > 63 else 0
    if type_zero:
        f |= 1
    if unlisted:
        f |= 0x80
    out = u8(f) + u8(pcr)
    if not type_zero:
        out += u8(2)  # EV_NO_ACTION + 3
    if unlisted:
        out += u8(1) + u8(0xe0) + u16(0xc) + u8(48)
    else:
        out += b"".join(u8(i) + u16(0) + u8(0) for i in range(len(algs)))
    out += u16(event_size) if f & 0x40 else u8(event_size)
    return out


def old_entry(event_size):
    return u8(9) + u8(13) + u8(event_size)


def tpm_seed(flags, algs, entries, last, events=(), nr=None, old=(5,), old_last=1, claim=None):
    """claim: (selector, delta) of the log size the last entry claims (flag
    0x80): 0 around what the fake holds, 1 around what the table states, 3
    the largest event."""
    out = u8(flags) + header_event(algs)
    out += u8(len(entries)) + b"".join(entries)
    out += last
    # The count's selector names the width the count is written in below.
    if nr is None:
        out += u8(0)
    else:
        out += u8(0xc0 if nr < 0x100000000 else 0xe0)
    out += u8(len(events)) + b"".join(events)
    if nr is not None:
        out += u32(nr) if nr < 0x100000000 else u64(nr)
    out += u8(len(old) - 1) + b"".join(old_entry(e) for e in old)
    out += u8(old_last)
    if claim is not None:
        out += u8(claim[0]) + u8(claim[1])
    return 2, out


def last_entry(i):
    """The i-th entry after the log's first as the last; None: address 0."""
    return u8(0) if i is None else u8(i)


def tpm_seeds():
    AGILE, OLD, FINAL, NO_POOL, NO_INSTALL, NONE = 1, 2, 4, 8, 0x10, 0x40
    two = [SHA1, SHA256]
    s = {}
    s["tpm_agile_with_final_events"] = tpm_seed(
        AGILE | FINAL, two, [agile(10, two), agile(39, two)], last_entry(2),
        events=[agile(0, two), agile(10, two)])
    one = [SHA256]
    s["tpm_final_events_50_60_70"] = tpm_seed(
        AGILE | FINAL, one, [], last_entry(None),
        events=[agile(0, one), agile(10, one), agile(20, one)])
    s["tpm_final_events_unlisted_second"] = tpm_seed(
        AGILE | FINAL, one, [], last_entry(None),
        events=[agile(0, one), agile(10, one, unlisted=True), agile(20, one)])
    s["tpm_final_events_count_far_beyond"] = tpm_seed(
        AGILE | FINAL, one, [], last_entry(None), events=[agile(0, one)], nr=0x7fffffff)
    s["tpm_final_events_count_negative"] = tpm_seed(
        AGILE | FINAL, one, [], last_entry(None), events=[agile(0, one)], nr=0x80000000)
    s["tpm_old_format_only"] = tpm_seed(OLD | FINAL, one, [], last_entry(None), old=(5, 9), old_last=1)
    s["tpm_last_entry_unlisted"] = tpm_seed(
        AGILE | FINAL, one, [agile(7, one), agile(7, one, unlisted=True)], last_entry(2),
        events=[agile(0, one)])
    s["tpm_whole_agile_log"] = tpm_seed(AGILE, one, [agile(7, one)], last_entry(1))
    s["tpm_last_entry_type_and_size_0"] = tpm_seed(AGILE, one, [agile(0, one, type_zero=True)], last_entry(1))
    s["tpm_no_protocol"] = tpm_seed(NONE | AGILE, one, [agile(7, one)], last_entry(1))
    s["tpm_no_format_answers"] = tpm_seed(0, one, [agile(7, one)], last_entry(1))
    s["tpm_no_pool"] = tpm_seed(OLD | NO_POOL, one, [], last_entry(None), old=(4,), old_last=1)
    s["tpm_no_install"] = tpm_seed(OLD | NO_INSTALL, one, [], last_entry(None), old=(4,), old_last=1)
    # Logs larger than their bytes: the last entry claims the event. Above
    # what the table's u32 size states, no table, no message, no pool asked
    # for; up to it, the copy is asked for (and refused past what the fake
    # holds); what the fake holds is copied.
    CLAIM = 0x80
    s["tpm_old_log_past_the_table_bound"] = tpm_seed(OLD | CLAIM, one, [], last_entry(None), claim=(1, 1))
    s["tpm_old_log_at_the_table_bound"] = tpm_seed(OLD | CLAIM, one, [], last_entry(None), claim=(1, 0))
    s["tpm_old_log_largest_event"] = tpm_seed(OLD | CLAIM, one, [], last_entry(None), claim=(3, 0))
    s["tpm_agile_log_past_the_table_bound"] = tpm_seed(
        AGILE | CLAIM, one, [agile(7, one)], last_entry(1), claim=(1, 1))
    s["tpm_agile_log_just_past_what_the_fake_holds"] = tpm_seed(
        AGILE | CLAIM, one, [agile(7, one)], last_entry(1), claim=(0, 1))
    s["tpm_agile_log_of_what_the_fake_holds"] = tpm_seed(
        AGILE | FINAL | CLAIM, one, [agile(7, one), agile(9, one)], last_entry(2),
        events=[agile(0, one)], claim=(0, 0))
    return s


# ---- devices ----------------------------------------------------------------------

def device(rom, vendor=0x8086, dev=0x100e, fail=0, null=False, where=(0, 1, 2, 3)):
    """rom: a size of up to 64 KiB, 'limit' for 16 MiB, 'big' for one more."""
    if rom == "big":
        sel = u8(4) + u8(0)
    elif rom == "limit":  # exactly 16 MiB, the first device only
        sel = u8(7) + u8(0)
    else:
        sel = u8(3) + u16(rom)
    if null:
        sel = bytes([sel[0] | 0x80]) + sel[1:]
    return sel + u16(vendor) + u16(dev) + u8(fail) + b"".join(u8(w) for w in where)


def devices_seed(devs, flags=0, version=None, reads=(), locate=(0, 0)):
    """flags: 1 a loader's node, 2 a properties protocol, 4 its version."""
    if version is not None:
        flags |= 4
    out = u8(flags) + u8(len(devs)) + b"".join(devs) + u8(locate[0]) + u8(locate[1])
    if version is not None:
        out += u32(version)
    plans = list(reads) + [(0, 0, 0)] * (6 - len(reads))
    out += b"".join(u16(blob) + u8(size_sel) + u8(status_sel) for blob, size_sel, status_sel in plans)
    return 3, out


def device_seeds():
    PROPS = 2
    s = {}
    s["roms_in_handle_order"] = devices_seed([device(0x600), device(0xc00, 0x1234, 0x1111)], flags=1)
    s["rom_size_bounds"] = devices_seed([device(0), device("big"), device(1), device(0x800, null=True)])
    s["rom_of_the_limit_then_past_it"] = devices_seed([device("limit"), device("big")])
    s["rom_failing_vendor_then_a_good_one"] = devices_seed([device(0x400, fail=1), device(0x400)])
    s["rom_failing_device_id_and_location"] = devices_seed([device(0x400, fail=2), device(0x400, fail=4)])
    s["rom_listing_claims_more"] = devices_seed([device(0x200), device(0x200)], locate=(0, 0xc0 + 0x11))
    s["properties_blob"] = devices_seed([], flags=PROPS, reads=[(10, 0, 0), (10, 0, 0)])
    s["properties_growing_blob"] = devices_seed(
        [], flags=PROPS, reads=[(10, 0, 0), (20, 0, 0), (30, 0, 0), (40, 0, 0), (50, 0, 0)])
    s["properties_refused_version"] = devices_seed([], flags=PROPS, version=0x20000, reads=[(10, 0, 0)])
    s["properties_read_fails"] = devices_seed([], flags=PROPS, reads=[(10, 0, 0), (10, 0, 0xe0)])
    s["properties_size_beyond_node"] = devices_seed([], flags=PROPS, reads=[(10, 0, 0), (10, 0xd1, 0)])
    s["roms_and_properties"] = devices_seed([device(0x300)], flags=PROPS | 1, reads=[(16, 0, 0), (16, 0, 0)])
    return s


def main():
    ap = argparse.ArgumentParser(description="Writes the seed corpus of efistub_firmware_fuzz.")
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)),
                    help="folder to write firmware_fuzz.corpus into (default: beside this script)")
    folder = os.path.join(ap.parse_args().out, "firmware_fuzz.corpus")
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        if old.startswith("seed_"):
            os.remove(os.path.join(folder, old))
    for name, (scenario, body) in {**map_seeds(), **tpm_seeds(), **device_seeds()}.items():
        for layout in ("native64", "mixed32"):
            first = scenario << 1 | (layout == "mixed32")
            with open(os.path.join(folder, f"seed_{name}.{layout}"), "wb") as f:
                f.write(bytes([first]) + body)


if __name__ == "__main__":
    main()
