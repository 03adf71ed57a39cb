#!/usr/bin/env python3
"""Modules in ring 0: boots the module-running test kernel (images/modules)
with QEMU's own loader on SeaBIOS, the module files as its initrd, and an
ISA NE2000 card whose network back-end is a UDP socket on the loopback
address, and judges:

  - the serial log: every module loaded and live, the init and exit lines
    of "hookee_plain", the smoke run of "dummy", no call left through an
    unpatched code site, "TK PASS" and exit status 99;
  - transmit: the card's packet dump (filter-dump) holds exactly the three
    frames the kernel sent through the 8390 library, byte for byte, the
    42-byte one padded with zeros to 60;
  - receive: frames this script sends (enough to wrap the card's ring) to the back-end once the kernel says
    "rx_ready" come out of the library (the kernel prints each) with their
    length and contents, and a frame for another station does not.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAC = bytes.fromhex("525400123456")
PEER = bytes.fromhex("02aabbccddee")
# What the kernel sends: (length, seed); bytes seed + 7 * offset behind a
# broadcast header from the card with type 0x88b5.
TX = [(42, 0x31), (101, 0x62), (1514, 0x93)]


def tx_frame(length, seed):
    f = bytearray((seed + 7 * i) & 0xFF for i in range(length))
    f[0:6] = b"\xff" * 6
    f[6:12] = MAC
    f[12:14] = b"\x88\xb5"
    return bytes(f)


def rx_frame(dest, length, seed):
    f = bytearray((seed * 13 + 5 * i + (i >> 8)) & 0xFF for i in range(length))
    f[0:6] = dest
    f[6:12] = PEER
    f[12:14] = b"\x88\xb5"
    return bytes(f)


# What this script sends, in order; only the frames marked True are for
# the card (its own address or broadcast).
RX = [
    (rx_frame(MAC, 60, 1), True),
    (rx_frame(b"\xff" * 6, 333, 2), True),
    (rx_frame(bytes.fromhex("02123456789a"), 200, 3), False),
    (rx_frame(MAC, 1514, 4), True),
    (rx_frame(MAC, 61, 5), True),
] + [(rx_frame(MAC, 1514 - 2 * k, 6 + k), True) for k in range(8)]
# The receive ring holds 52 pages of 256 bytes: the frames above take 58,
# so the ring wraps at least once (frames split across its end).


def read_pcap(path):
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return frames
    off = 24
    while off + 16 <= len(data):
        _, _, incl, orig = struct.unpack("<IIII", data[off:off + 16])
        off += 16
        frames.append(data[off:off + incl])
        off += incl
    return frames


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--outdir", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    os.makedirs(args.outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="modules_ring0.", dir=args.outdir)
    log_path = os.path.join(work, "serial.log")
    dump_path = os.path.join(work, "card.pcap")
    # The back-end sends the card's frames to `peer` (this script) and
    # takes frames arriving at `card_port`.
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer_port = peer.getsockname()[1]
    card_port = free_udp_port()
    want = sum(1 for _, mine in RX if mine)
    cmd = [args.qemu, "-machine", "pc", "-m", "512M", "-display", "none", "-no-reboot",
           "-monitor", "none", "-serial", "file:" + log_path,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.image, "-initrd", args.initrd,
           "-append", "console=ttyS0 8390.msg_enable=2 tk.rx=%d" % want,
           "-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d" % (peer_port, card_port),
           "-device", "ne2k_isa,iobase=0x300,irq=9,netdev=n0,mac=" + ":".join("%02x" % b for b in MAC),
           "-object", "filter-dump,id=f0,netdev=n0,file=" + dump_path]
    print("run:", " ".join(cmd))
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    deadline = time.time() + args.timeout
    sent = False
    text = ""
    while time.time() < deadline and qemu.poll() is None:
        time.sleep(0.05)
        try:
            with open(log_path, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        if not sent and re.search(r"^TK rx_ready: ", text, re.M):
            for frame, _ in RX:
                peer.sendto(frame, ("127.0.0.1", card_port))
                time.sleep(0.05)
            sent = True
    if qemu.poll() is None:
        qemu.kill()
        qemu.wait()
        print("FAIL: QEMU still running after %g s" % args.timeout)
    status = qemu.returncode
    with open(log_path, errors="replace") as f:
        text = f.read()
    print(text)

    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    lines = text.splitlines()
    check(status == 99, "QEMU exit status %s, not 99 (the kernel's PASS)" % status)
    check("TK PASS" in lines, "no TK PASS")
    for m in ("8390", "dummy", "hookee_plain"):
        check(any(re.match(r"TK module_loaded: %s core=0xffffffff[89a-f]" % m, l) for l in lines),
              "module %s not loaded in the top 2 GiB" % m)
        check("TK module_live: " + m in lines, "module %s not live" % m)
    check("TK klog: <6> hookee_plain: hookee_plain_init" in lines, "no init line of hookee_plain")
    # The library's parameter, set before its init, picks the message
    # classes: with the driver class on, its first device prints the version.
    check("TK module_param: 8390.msg_enable=2" in lines, "parameter of 8390 not set")
    check("TK klog: <6> NS8390 core library v1.10cvs 9/23/94" in lines, "no version line of the 8390 library")
    check("TK klog: <6> hookee_plain: hookee_plain_exit" in lines, "no exit line of hookee_plain")
    check("TK link_kind: dummy" in lines and "TK netdev: dummy0 registered" in lines,
          "dummy's init did not register its link kind and dummy0")
    # Its set-up: the features, broadcast without ARP or multicast, a random
    # locally administered unicast address.
    check(re.search(r"^TK dummy_dev: dummy0 features=0x64fdd1069 flags=0x82 addr0=0x.[26ae]$", text, re.M),
          "dummy0's set-up wrong")
    check("TK dummy_stats: dummy0 tx_packets=2 tx_bytes=1574" in lines, "dummy0's statistics wrong")
    check("TK unpatched_calls: 0" in lines, "module calls went through unpatched sites")
    check("TK ne2k_mac: 52:54:00:12:34:56" in lines, "station address not read from the card")
    # The short frame counts as 60 bytes; the last two went through both
    # transmit buffers (the second queued behind the first).
    check("TK ne2k_tx: packets=3 errors=0 bytes=1675" in lines, "library's transmit statistics wrong")
    check("TK tx_frame: eth0 len=1514 seed=0x93 tx1=-1 tx2=1514" in lines,
          "the third frame did not wait in the second transmit buffer")

    # Transmit: the card's own frames in the dump.
    dumped = [f for f in read_pcap(dump_path) if f[6:12] == MAC]
    expect_tx = [tx_frame(n, s).ljust(60, b"\0") for n, s in TX]
    check(len(dumped) == len(expect_tx),
          "%d frames from the card in the dump, expected %d" % (len(dumped), len(expect_tx)))
    for i, (got, exp) in enumerate(zip(dumped, expect_tx)):
        check(got == exp, "sent frame %d: %d bytes in the dump, expected %d%s"
              % (i, len(got), len(exp), "" if len(got) != len(exp) else " (contents differ)"))

    # Receive: every frame for the card, in order, nothing else.
    got_rx = [m.groups() for m in re.finditer(r"^TK rx_frame: (\S+) len=(\d+) data=([0-9a-f]*)$", text, re.M)]
    expect_rx = [f for f, mine in RX if mine]
    check(sent, "the kernel never became ready to receive")
    check(len(got_rx) == len(expect_rx),
          "%d frames received by the library, expected %d" % (len(got_rx), len(expect_rx)))
    for i, ((dev, n, data), exp) in enumerate(zip(got_rx, expect_rx)):
        check(int(n) == len(exp), "received frame %d: length %s, expected %d" % (i, n, len(exp)))
        check(bytes.fromhex(data) == exp, "received frame %d: contents differ" % i)
    check(re.search(r"^TK ne2k_rx: packets=%d errors=0 dropped=0$" % len(expect_rx), text, re.M),
          "library's receive statistics wrong")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("PASS")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
