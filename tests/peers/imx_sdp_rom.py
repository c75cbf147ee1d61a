#!/usr/bin/python3
"""Plays the serial download protocol (SDP) boot ROM of an i.MX chip, on a pseudo-terminal or
as a USB HID device (1fc9:0130, hidraw) on the USB simulation.

    imx_sdp_rom.py --pty [options]     prints "PTY <path> UMOCKDEV_DIR <dir>"
    imx_sdp_rom.py --hid [options]     prints "UMOCKDEV_DIR <dir>"

Run the tool with LD_PRELOAD=libumockdev-preload.so.0 and that UMOCKDEV_DIR: the live loader
the jump starts is a module on the simulated USB bus of usb_bus.py (and in --hid mode the ROM
itself is a hidraw device there).

Options: --fingerprint LOW,HIGH (the two fingerprint registers), --silent, --no-pacing, --log FILE,
--loader-serial (default 0xDEADDEAD), --loader-model and --uid W0,W1,W2,W3 (the unique
identifier words of the live loader's system entity, subindex 0 first), --flash-out FILE
(ignored; the ROM has no flash of its own).

Commands are 16 bytes: two equal command bytes, a big-endian address, a format byte, a
big-endian data count, four data bytes and one reserved byte. Over HID they are output report
1 (the report number, then the 16 bytes); image data goes as output report 2 (up to 1024
bytes each); the answers are input report 3 (the 4-byte security mode) and input report 4
(64 bytes, the first four the answer word, little-endian). On the serial line the same bytes
go without report numbers: 16 command bytes, the raw image, and answers of 4 + 4 bytes.

- status (05 05): security mode and the status word 0xF0F0F0F0.
- write file (04 04 address, format 0x20, count): the ROM takes count image bytes and says
  nothing until all are in; then security mode and 0x88888888 when the bytes went into RAM,
  0x55555555 when the range is not RAM.
- jump (0B 0B address): security mode; then, when the address lies inside an image written
  into RAM, that image runs: the live loader starts (--live-loader) and the ROM is gone.
- read register (01 01 address, 0x20, count 4): security mode and the register's word.

The log has one line per command: "STATUS", "WRITE 0x%08X %d CRC %08X" (address, count and
the CRC-32 of the bytes received), "JUMP 0x%08X", "READ 0x%08X", and "LOADER STARTED" when
the jump started the live loader, with the control port of its module peer
("LOADER STARTED control_port=N": upgrade-status, flash-dump, sys-count, ...).

On the serial line nothing marks where a command starts: the ROM takes every 16 bytes as a
command, so one stray byte shifts every command after it (a command whose two type bytes
differ or name no command is logged "UNKNOWN <32 hex digits>" and not answered). Bytes take
their time on the wire at the line rate the host configured (10 bits a byte; --no-pacing:
none), and the ROM answers a write file only after its last byte has arrived.

Standard library only, apart from the USB simulation (umockdev through gi) in --hid mode.
"""

import argparse
import os
import select
import signal
import struct
import sys
import termios
import threading
import time
import tty
import zlib

SECURITY_OPEN = 0x56787856
STATUS_OK = 0xF0F0F0F0
WRITE_COMPLETE = 0x88888888
WRITE_REFUSED = 0x55555555
RAM = [(0x00000000, 0x80000), (0x20000000, 0x80000), (0x20200000, 0x100000)]
FINGERPRINT_LOW = 0x401F4410
FINGERPRINT_HIGH = 0x401F4420

VID, PID = 0x1FC9, 0x0130


class SdpRom:
    """The ROM's dialogue, independent of the medium. `answer(words)` sends the security mode
    and an answer word; `started()` runs the live loader."""

    def __init__(self, args, answer, started):
        self.args = args
        self.answer = answer
        self.started = started
        low, high = (int(x, 0) for x in args.fingerprint.split(","))
        self.registers = {FINGERPRINT_LOW: low, FINGERPRINT_HIGH: high}
        self.images = []  # (address, bytes) written into RAM
        self.transfer = None  # [address, count, bytearray] of a write file in progress
        self.gone = False
        self.log = open(args.log, "a", buffering=1) if args.log else None

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")

    def reply(self, word):
        if not self.args.silent and not self.gone:
            self.answer(word)

    def command(self, packet):
        """One 16-byte command."""
        if self.gone:
            return
        kind = packet[0]
        if len(packet) != 16 or packet[0] != packet[1] or kind not in (0x01, 0x04, 0x05, 0x0B):
            self.note("UNKNOWN %s" % bytes(packet).hex().upper())
            return
        address, fmt, count = struct.unpack(">IBI", packet[2:11])
        if kind == 0x05:
            self.note("STATUS")
            self.reply(STATUS_OK)
        elif kind == 0x04:
            self.transfer = [address, count, bytearray()]
            if count == 0:
                self.finish_transfer()
        elif kind == 0x0B:
            self.note("JUMP 0x%08X" % address)
            self.reply(None)
            if any(a <= address < a + len(img) for a, img in self.images):
                self.gone = True
                self.started()
        elif kind == 0x01:
            self.note("READ 0x%08X" % address)
            self.reply(self.registers.get(address, 0))

    def data(self, chunk):
        """Image bytes of the write file in progress; the bytes left over."""
        address, count, got = self.transfer
        take = min(len(chunk), count - len(got))
        got += chunk[:take]
        if len(got) >= count:
            self.finish_transfer()
        return chunk[take:]

    def finish_transfer(self):
        address, count, got = self.transfer
        self.transfer = None
        self.note("WRITE 0x%08X %d CRC %08X" % (address, count, zlib.crc32(bytes(got))))
        if any(a <= address and address + count <= a + size for a, size in RAM):
            self.images.append((address, bytes(got)))
            self.reply(WRITE_COMPLETE)
        else:
            self.reply(WRITE_REFUSED)


# -- the serial line -----------------------------------------------------------------------

SPEEDS = {getattr(termios, "B%d" % r): r for r in
          (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400) if hasattr(termios, "B%d" % r)}


def serve_pty(args, start_loader, extra):
    master, slave = os.openpty()
    tty.setraw(slave)

    def line_rate():
        if args.no_pacing:
            return 0
        try:
            return SPEEDS.get(termios.tcgetattr(slave)[4], 0)
        except termios.error:
            return 0

    def answer(word):
        data = struct.pack("<I", SECURITY_OPEN)
        if word is not None:
            data += struct.pack("<I", word)
        rate = line_rate()
        if rate:
            time.sleep(len(data) * 10.0 / rate)
        os.write(master, data)

    rom = SdpRom(args, answer, start_loader)
    print("PTY %s %s" % (os.ttyname(slave), extra), flush=True)
    pending = bytearray()
    clock = time.monotonic()
    while True:
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            time.sleep(0.01)
            continue
        # The bytes are there once the wire has carried them.
        rate = line_rate()
        if rate:
            now = time.monotonic()
            clock = max(clock, now) + len(chunk) * 10.0 / rate
            if clock > now:
                time.sleep(clock - now)
        pending += chunk
        while pending:
            if rom.transfer is not None:
                pending = bytearray(rom.data(bytes(pending)))
                continue
            if len(pending) < 16:
                break
            packet = bytes(pending[:16])
            del pending[:16]
            rom.command(packet)


# -- USB HID on the USB simulation -------------------------------------------------------------

# Vendor page; output reports 1 (16 bytes) and 2 (1024 bytes), input reports 3 (4 bytes) and
# 4 (64 bytes).
RDESC = bytes.fromhex(
    "0600ff 0901 a101 150026ff00 7508"
    " 8501 0901 9510 9102"
    " 8502 0901 960004 9102"
    " 8503 0901 9504 8102"
    " 8504 0901 9540 8102"
    " c0".replace(" ", ""))
HID_REPORT = 65
HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWINFO = 0x80044801, 0x90044802, 0x80084803

HID_SYS = "/devices/pci0000:00/0000:00:14.0/usb1/1-3"


def hid_record():
    return f"""P: {HID_SYS}
N: bus/usb/001/004
E: DEVNAME=/dev/bus/usb/001/004
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: PRODUCT={VID:x}/{PID:x}/1
A: idVendor={VID:04x}
A: idProduct={PID:04x}
A: bcdDevice=0001
A: manufacturer=Boot ROM
A: product=SDP
A: serial=SDP0001
A: busnum=1
A: devnum=4
A: dev=189:3

P: {HID_SYS}/1-3:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
E: INTERFACE=3/0/0
A: bInterfaceNumber=00
A: bInterfaceClass=03

P: {HID_SYS}/1-3:1.0/0003:1FC9:0130.0002
E: SUBSYSTEM=hid
E: DRIVER=hid-generic
E: HID_ID=0003:0000{VID:04X}:0000{PID:04X}
E: HID_NAME=Boot ROM SDP
E: HID_PHYS=usb-0000:00:14.0-3/input0
E: HID_UNIQ=SDP0001
H: report_descriptor={RDESC.hex()}

P: {HID_SYS}/1-3:1.0/0003:1FC9:0130.0002/hidraw/hidraw0
N: hidraw0
E: DEVNAME=/dev/hidraw0
E: SUBSYSTEM=hidraw
E: MAJOR=241
E: MINOR=0
A: dev=241:0
L: device=../../../0003:1FC9:0130.0002
"""


def make_hid(testbed, rom_factory):
    import errno
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    testbed.add_from_string(hid_record())
    master = testbed.get_dev_fd("/dev/hidraw0")
    # hidapi fstat()s the open node, which umockdev does not fake: give the hidraw device the
    # major:minor of the terminal behind the node.
    root = testbed.get_root_dir()
    hidraw = "/sys" + HID_SYS + "/1-3:1.0/0003:1FC9:0130.0002/hidraw/hidraw0"
    rdev = os.stat(os.path.join(root, "dev/hidraw0")).st_rdev
    majmin = "%d:%d" % (os.major(rdev), os.minor(rdev))
    testbed.set_property(hidraw, "MAJOR", str(os.major(rdev)))
    testbed.set_property(hidraw, "MINOR", str(os.minor(rdev)))
    testbed.set_attribute(hidraw, "dev", majmin + "\n")
    os.unlink(os.path.join(root, "sys/dev/char/241:0"))
    os.symlink("../../" + hidraw[len("/sys/"):], os.path.join(root, "sys/dev/char", majmin))
    os.unlink(os.path.join(root, "dev/.node/hidraw0"))
    os.symlink(majmin, os.path.join(root, "dev/.node/hidraw0"))

    def answer(word):
        # Each report padded to the read size, so that one read takes exactly one report.
        data = (b"\x03" + struct.pack("<I", SECURITY_OPEN)).ljust(HID_REPORT, b"\0")
        if word is not None:
            data += (b"\x04" + struct.pack("<I", word)).ljust(HID_REPORT, b"\0")
        os.write(master, data)

    rom = rom_factory(answer)

    class FakeHid(UMockdev.IoctlBase):
        def __init__(self):
            super().__init__()
            self.connect("handle-ioctl", self.on_ioctl)
            self.connect("handle-write", self.on_write)

        def on_ioctl(self, handler, client):
            req = client.get_request()
            arg = client.get_arg()
            nr, size = req & 0xFF, (req >> 16) & 0x3FFF
            if req == HIDIOCGRDESCSIZE:
                arg.resolve(0, 4).update(0, struct.pack("<I", len(RDESC)))
            elif req == HIDIOCGRDESC:
                arg.resolve(0, 4 + 4096).update(4, RDESC)
            elif req == HIDIOCGRAWINFO:
                arg.resolve(0, 8).update(0, struct.pack("<Ihh", 3, VID, PID))
            elif nr in (4, 5):
                text = (b"Boot ROM SDP" if nr == 4 else b"usb-0000:00:14.0-3/input0")
                text = text[:size - 1] + b"\0"
                arg.resolve(0, size).update(0, text)
                client.complete(len(text), 0)
                return True
            else:
                client.complete(-1, errno.EINVAL)
                return True
            client.complete(0, 0)
            return True

        def on_write(self, handler, client):
            data = bytes(client.get_arg().retrieve())
            if rom.gone:
                client.complete(-1, errno.ENODEV)
                return True
            if data[:1] == b"\x01":
                rom.command(data[1:17])
            elif data[:1] == b"\x02" and rom.transfer is not None:
                rom.data(data[1:])
            client.complete(len(data), 0)
            return True

    handler = FakeHid()
    testbed.attach_ioctl("/dev/hidraw0", handler)

    def remove():
        testbed.detach_ioctl("/dev/hidraw0")
        testbed.remove_device("/sys" + HID_SYS)

    return rom, handler, remove


class LiveLoader:
    """What the jump starts: the loader image brings the chip up on USB as a module with the
    system entity (its unique identifier, option 39, is --uid) and the upgrade entity in loader
    mode, under --loader-serial."""

    def __init__(self, args, bus, note):
        self.args = args
        self.bus = bus
        self.note = note

    def start(self):
        words = ["--serial", self.args.loader_serial, "--model", self.args.loader_model,
                 "--system", "--upgrade", "--upgrade-mode", "loader"]
        transport = self.bus.add(words)
        transport.first_serial = transport.serial
        transport.peer.system.uid = [int(w, 0) & 0xFFFFFFFF for w in self.args.uid.split(",")]
        self.note("LOADER STARTED control_port=%d" % transport.peer.control_port)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    medium = parser.add_mutually_exclusive_group(required=True)
    medium.add_argument("--pty", action="store_true")
    medium.add_argument("--hid", action="store_true")
    parser.add_argument("--fingerprint", default="0x89ABCDEF,0x01234567")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--no-pacing", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--flash-out")
    parser.add_argument("--loader-serial", default="0xDEADDEAD")
    parser.add_argument("--loader-model", default="0x13")
    parser.add_argument("--uid", default="0x11111111,0x22222222,0x33333333,0x44444444")
    args = parser.parse_args(argv)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import usb_bus
    bus = usb_bus.Bus()
    log = open(args.log, "a", buffering=1) if args.log else None

    def note(text):
        if log:
            log.write(text + "\n")

    loader = LiveLoader(args, bus, note)
    if args.pty:
        serve_pty(args, loader.start, "UMOCKDEV_DIR %s" % bus.root)
        return
    state = {}

    def factory(answer):
        def started():
            # The ROM answers the jump first; the loader comes up on the bus right after.
            def run():
                state["remove"]()
                loader.start()
            threading.Timer(0.05, run).start()
        return SdpRom(args, answer, started)

    rom, handler, remove = make_hid(bus.testbed, factory)
    state["remove"] = remove
    print("UMOCKDEV_DIR %s" % bus.root, flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main(sys.argv[1:])
