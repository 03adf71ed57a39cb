#!/usr/bin/env python3
"""Option ROM files for the OVMF cases.

  option_rom.py make OUT VENDOR DEVICE BLOCKS  writes a legacy x86 option ROM
      of BLOCKS 512-byte blocks (one image, last-image flag set, checksum 0,
      the rest a fixed pattern) and prints its CRC-32 in hex.
  option_rom.py crc FILE                      prints the CRC-32 of FILE.
"""
import struct
import sys
import zlib


def make(vendor, device, blocks):
    size = blocks * 512
    rom = bytearray((i * 37 + 11) & 0xff for i in range(size))
    rom[0:2] = b"\x55\xaa"
    rom[2] = blocks
    pcir = 0x1c
    struct.pack_into("<H", rom, 0x18, pcir)
    # PCI data structure: signature, IDs, device list, length, revision,
    # class code (network controller), image length, code revision, code
    # type (x86), indicator (last image), reserved.
    rom[pcir:pcir + 0x18] = struct.pack("<4sHHHHB3sHHBBH", b"PCIR", vendor, device, 0, 0x18, 0,
                                        bytes([0, 0, 2]), blocks, 1, 0, 0x80, 0)
    rom[size - 1] = 0
    rom[size - 1] = (-sum(rom)) & 0xff
    return bytes(rom)


def main():
    if sys.argv[1] == "make":
        data = make(int(sys.argv[3], 0), int(sys.argv[4], 0), int(sys.argv[5], 0))
        with open(sys.argv[2], "wb") as f:
            f.write(data)
    else:
        with open(sys.argv[2], "rb") as f:
            data = f.read()
    sys.stdout.write("0x%x" % zlib.crc32(data))


if __name__ == "__main__":
    main()
