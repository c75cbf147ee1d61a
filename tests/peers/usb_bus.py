#!/usr/bin/python3
"""A simulated USB bus of Corvantis modules on umockdev, for tests.

Each module on the bus is the module of module_peer.py (system entity, module queries, router,
upgrade entity with its simulated flash: the same roles and options) reached through a USB
device instead of a TCP port: the vendor identifier of the family, a product identifier below
0x8000 (the model code), the serial number string of 8 upper-case hexadecimal digits, one
configuration with an interface of class 0xFF, subclass 0x88, protocol 0x10 and the bulk
endpoints 0x01 OUT and 0x81 IN. The bulk endpoints carry the packet stream of the TCP
connection. umockdev fakes /sys, /dev and the usbfs ioctls for a program started under its
preload library, so the real libusb code of the program under test runs unchanged.

Needs the system interpreter with gi (/usr/bin/python3; Debian umockdev, gir1.2-umockdev-1.0,
python3-gi).

Starting modules from a test
----------------------------
As a process (what the e2e tests do):

    /usr/bin/python3 usb_bus.py [--vendor 0x2F5A] [--module "ARGS"]...

prints one line once everything is up:

    root=/tmp/umockdev.XXXX control_port=N modules=SERIAL:PORT,...

and the program under test is started with the environment
    LD_PRELOAD=libumockdev-preload.so.0  UMOCKDEV_DIR=<root>
(ASan builds also need ASAN_OPTIONS=verify_asan_link_order=0). Each module gets the control
port of module_peer.py (PORT above: upgrade-status, flash-dump, ...). ARGS are module_peer.py
options without a transport, e.g.
    --module "--serial 0x40F5849A --model 0x13 --system --upgrade"
The bus's own control port takes one command per line (answers start with OK or ERR):
    add ARGS                    a new module on the bus; answers "serial=S control_port=N"
    add-after MS ARGS           the same, MS milliseconds later (answers at once, no port):
                                a live loader that comes up after a boot-ROM jump, e.g.
                                "add-after 300 --serial 0xDEADDEAD --system --upgrade
                                 --upgrade-mode loader --uid 1,2,3,4"
    remove SERIAL               the module leaves the bus (its peer stays)
    return SERIAL               it comes back
    switch SERIAL WHAT [ARG]    what users meet, WHAT one of:
        noaccess on|off         the node's mode is 000: open gives EACCES to a program run
                                without root rights (harness: run the tool as a plain user)
        busy on|off             claiming the interface gives EBUSY (held by another program)
        stall in|out|off        transfers on that endpoint fail with EPIPE until the host
                                clears the halt (once per stall)
        vanish [N]              after N more bulk OUT transfers (default 0) the module goes
                                off the bus in the middle of a transfer: every request then
                                fails with ENODEV, pending transfers end with ESHUTDOWN
        slow MS                 each bulk OUT transfer completes MS milliseconds late
        new-devnum on|off       come back after a restart with a new device number
        kernel on|off           also serve the kernel-driver node /dev/corvantis.SERIAL
                                (a pseudo-terminal: any write length, one byte per read, a
                                read of zero bytes when no byte is ready); the node stays
                                through the module's restarts and goes when it vanishes
    list                        SERIAL:PORT:DEVNUM words of the modules on the bus
    counters SERIAL             usbfs requests seen, as key=value words, and vanished_at=T
                                (time.monotonic() of a vanish) once it vanished
    quit                        ends the bus

From an e2e test, tests/e2e/harness.py wraps the process: harness.UsbBus(*modules) (each a tuple
of options), .add(*options) for a module on demand (returns its control port), .control(line),
.environment() for harness.run(..., env_extra=...).

In the test's own process (the interpreter must have gi):

    import usb_bus
    bus = usb_bus.Bus()                                 # vendor defaults to 0x2F5A
    module = bus.add(["--serial", "0xDEADDEAD", "--system", "--upgrade",
                      "--upgrade-mode", "loader", "--uid", "1,2,3,4"])
    module.peer                                         # the module_peer Peer (control_port)
    threading.Timer(0.3, bus.add, [words]).start()      # a module that appears later
    env = bus.environment()                             # LD_PRELOAD and UMOCKDEV_DIR
    bus.testbed                                         # the umockdev testbed, for other devices
    bus.close()

Restarts: the upgrade entity's LOAD and REBOOT make the module leave the bus (after
--upgrade-drop-ms) and come back after --upgrade-down-ms with the serial number it then has
(0xDEADDEAD after LOAD with --upgrade-deaddead), with a new device number when new-devnum is on.
A libusb context made before the module left does not see it come back (umockdev's uevents do
not reach it here); a new context does.

Facts of the usbfs emulation: libusb sends control transfers as SUBMITURB of type 2 and reaps
only with REAPURBNDELAY; the node is a regular file, so libusb spins on REAPURBNDELAY while an
IN transfer waits: answering EAGAIN 1 ms late cuts that spin. IoctlData is read with retrieve()
and written with update(); a reap sets the caller's pointer with resolve(0, 8).set_ptr().
"""

import argparse
import errno
import os
import shlex
import socket
import struct
import sys
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gi  # noqa: E402

gi.require_version("UMockdev", "1.0")
from gi.repository import GLib, UMockdev  # noqa: E402

import module_peer  # noqa: E402

DEFAULT_VENDOR = 0x2F5A
BUS = 1
EAGAIN_DELAY_MS = 1
MAX_PACKET = 64

# usbfs requests (x86_64)
IOC = {
    0xC0185500: "CONTROL", 0x80045503: "RESETEP", 0x80085504: "SETINTERFACE",
    0x80045505: "SETCONFIGURATION", 0x41045508: "GETDRIVER", 0x8038550A: "SUBMITURB",
    0x0000550B: "DISCARDURB", 0x4008550C: "REAPURB", 0x4008550D: "REAPURBNDELAY",
    0x8004550F: "CLAIMINTERFACE", 0x80045510: "RELEASEINTERFACE",
    0x40085511: "CONNECTINFO", 0xC0105512: "IOCTL", 0x00005514: "RESET",
    0x80045515: "CLEAR_HALT", 0x8004551A: "GET_CAPABILITIES",
    0x8108551B: "DISCONNECT_CLAIM", 0x0000551F: "GET_SPEED",
}
URB_SIZE = 56  # sizeof(struct usbdevfs_urb)
URB_FMT = "<BBxxiIxxxxQiiiiiIQ"  # type ep status flags buffer buflen actual ...
URB_TYPE_CONTROL, URB_TYPE_BULK = 2, 3
CAPS = 0x01 | 0x02 | 0x04 | 0x08 | 0x10
OFF_STATUS, OFF_BUFFER, OFF_ACTUAL = 4, 16, 28
EP_OUT, EP_IN = 0x01, 0x81


def descriptors(vendor, product):
    device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64,
                         vendor, product, 0x0100, 1, 2, 3, 1)
    body = (struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0xFF, 0x88, 0x10, 0)
            + struct.pack("<BBBBHB", 7, 5, EP_OUT, 2, MAX_PACKET, 0)
            + struct.pack("<BBBBHB", 7, 5, EP_IN, 2, MAX_PACKET, 0))
    config = struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), 1, 1, 0, 0x80, 50) + body
    return device, config


class Urb:
    def __init__(self, data, buf, client):
        self.data, self.buf = data, buf
        self.client = client  # the open node it was submitted on: only that one reaps it
        f = struct.unpack(URB_FMT, bytes(data.retrieve()))
        self.type, self.ep, self.length = f[0], f[1], f[5]
        self.addr = data.client_addr

    def finish(self, status, payload=b"", actual=None):
        if payload:
            self.buf.update(0, payload)
        self.data.update(OFF_STATUS, struct.pack("<i", status))
        self.data.update(OFF_ACTUAL, struct.pack("<i", len(payload) if actual is None else actual))


class UsbSession(module_peer.Session):
    """The host's side of the bulk endpoints: what the module sends waits for an IN transfer."""

    def __init__(self, device):
        super().__init__("usb")
        self.device = device

    def send_raw(self, data):
        self.device.queue_in(data)


SOCKET_LINGER_S = 0.02  # how long a node's ioctl socket outlives the node


def usbfs_node(devnum):
    """The usbfs path of a device number on the bus."""
    return "/dev/bus/usb/%03d/%03d" % (BUS, devnum)


class UsbNode(UMockdev.IoctlBase):
    """The ioctl socket of the node /dev/bus/usb/BBB/DDD. The preload library ends a program
    that opens an emulated node whose socket is missing, where a kernel would fail the open or
    the requests with ENODEV; so the socket comes before the node and goes shortly after it.
    It must not stay on without a node either: the preload library connects to it even when
    the open itself failed, and keeps that connection until it has no room left and aborts.
    A program keeps the appearance it opened the node on: once that left, its requests fail
    with ENODEV, as they do on a real bus."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.device = None  # the appearance now on the node, None between appearances
        self.opened_on = {}  # open node -> the appearance it was opened on
        self.connect("client-connected", self.on_connected)
        self.connect("client-vanished", self.on_vanished)
        self.connect("handle-ioctl", self.on_ioctl)

    def on_connected(self, handler, client):
        with self.lock:
            self.opened_on[client] = self.device

    def on_vanished(self, handler, client):
        with self.lock:
            self.opened_on.pop(client, None)

    def on_ioctl(self, handler, client):
        with self.lock:
            device = self.opened_on.get(client, self.device)
        if device is None:
            client.complete(-1, errno.ENODEV)
            return True
        return device.on_ioctl(handler, client)


class UsbDevice:
    """One appearance of a module on the bus, behind its usbfs node. Several programs may
    have it open at once (one updates the module while another lists the bus and reads its
    strings): as usbfs does, each open node reaps only the transfers it submitted."""

    def __init__(self, transport, strings, device_desc, config_desc):
        self.transport = transport
        self.strings = strings
        self.device_desc, self.config_desc = device_desc, config_desc
        self.lock = threading.Lock()
        self.pending_in = []
        self.done = {}  # open node -> its finished transfers, oldest first
        self.in_bytes = bytearray()
        self.halted = set()
        self.gone = False
        self.counters = transport.counters  # of every appearance
        self.session = UsbSession(self)
        self.parser = module_peer.StreamParser()

    # --- module side ---

    def queue_in(self, data):
        with self.lock:
            if not self.gone:
                self.in_bytes += data

    def _service_in(self):
        while self.pending_in and self.in_bytes:
            urb = self.pending_in.pop(0)
            if EP_IN in self.halted:
                urb.finish(-errno.EPIPE)
            else:
                chunk = bytes(self.in_bytes[: urb.length])
                del self.in_bytes[: len(chunk)]
                urb.finish(0, chunk)
            self._finished(urb)

    def _finished(self, urb):
        self.done.setdefault(urb.client, []).append(urb)

    def _reap(self, client, arg):
        done = self.done.get(client)
        if not done:
            return False
        urb = done.pop(0)
        arg.resolve(0, 8).set_ptr(0, urb.data)
        return True

    def _control(self, setup):
        bmreq, breq, wval, widx, wlen = struct.unpack("<BBHHH", setup)
        if bmreq == 0x80 and breq == 6:
            dtype, didx = wval >> 8, wval & 0xFF
            if dtype == 1:
                return self.device_desc[:wlen]
            if dtype == 2:
                return self.config_desc[:wlen]
            if dtype == 3:
                if didx == 0:
                    return struct.pack("<BBH", 4, 3, 0x0409)[:wlen]
                if didx in self.strings:
                    s = self.strings[didx].encode("utf-16-le")
                    return (bytes([2 + len(s), 3]) + s)[:wlen]
        if bmreq == 0x80 and breq == 0:
            return b"\x00\x00"[:wlen]
        return None

    def vanish(self):
        """Off the bus: pending transfers end, every later request fails."""
        with self.lock:
            self.gone = True
            for urb in self.pending_in:
                urb.finish(-errno.ESHUTDOWN)
                self._finished(urb)
            self.pending_in = []
        self.session.alive = False

    # --- usbfs ---

    def on_ioctl(self, handler, client):
        req = client.get_request()
        name = IOC.get(req, hex(req))
        arg = client.get_arg()
        out_delay = 0
        with self.lock:
            self.counters[name] = self.counters.get(name, 0) + 1
            try:
                res, err, payload = self._dispatch(name, arg, client)
            except Exception as e:  # a request must be answered, or the program hangs
                print("usb_bus: %s failed: %r" % (name, e), file=sys.stderr, flush=True)
                res, err, payload = -1, errno.EIO, None
            if payload is not None:
                out_delay = self.transport.slow_ms
        if payload:
            # The module takes the bytes outside the lock: its answers come back through it.
            for packet in self.parser.feed(payload):
                self.transport.peer.on_packet(self.session, packet)
            self.transport.after_out()
        delay = out_delay or (EAGAIN_DELAY_MS if err == errno.EAGAIN else 0)
        if delay:
            src = GLib.timeout_source_new(delay)
            src.set_callback(lambda *_: client.complete(res, err) or False)
            src.attach(GLib.MainContext.ref_thread_default())
        else:
            client.complete(res, err)
        return True

    def _dispatch(self, name, arg, client):
        """(result, errno, OUT payload or None), under the lock."""
        if self.gone:
            if name in ("REAPURB", "REAPURBNDELAY") and self._reap(client, arg):
                return 0, 0, None
            return -1, errno.ENODEV, None
        if name == "GET_CAPABILITIES":
            arg.resolve(0, 4).update(0, struct.pack("<I", CAPS))
            return 0, 0, None
        if name == "CLAIMINTERFACE":
            if self.transport.busy:
                return -1, errno.EBUSY, None
            return 0, 0, None
        if name == "CLEAR_HALT":
            ep = struct.unpack("<I", bytes(arg.resolve(0, 4).retrieve()))[0] & 0xFF
            self.halted.discard(ep)
            return 0, 0, None
        if name in ("RELEASEINTERFACE", "SETINTERFACE", "RESETEP", "RESET",
                    "SETCONFIGURATION"):
            return 0, 0, None
        if name == "GET_SPEED":
            return 2, 0, None  # full speed
        if name == "GETDRIVER":
            return -1, errno.ENODATA, None
        if name == "SUBMITURB":
            data = arg.resolve(0, URB_SIZE)
            t, ep, _, _, _, blen = struct.unpack(URB_FMT, bytes(data.retrieve()))[:6]
            buf = data.resolve(OFF_BUFFER, blen) if blen else None
            urb = Urb(data, buf, client)
            payload = None
            if t == URB_TYPE_CONTROL:
                raw = bytes(buf.retrieve())
                reply = self._control(raw[:8])
                if reply is None:
                    urb.finish(-errno.EPIPE)
                else:
                    if reply:
                        buf.update(8, reply)
                    urb.finish(0, actual=len(reply))
                self._finished(urb)
            elif t == URB_TYPE_BULK and not ep & 0x80:
                if ep in self.halted:
                    urb.finish(-errno.EPIPE)
                else:
                    payload = bytes(buf.retrieve()) if buf else b""
                    urb.finish(0, actual=blen)
                self._finished(urb)
            elif t == URB_TYPE_BULK:
                if ep in self.halted:
                    urb.finish(-errno.EPIPE)
                    self._finished(urb)
                else:
                    self.pending_in.append(urb)
                    self._service_in()
            else:
                return -1, errno.EINVAL, None
            return 0, 0, payload
        if name == "DISCARDURB":
            addr = struct.unpack("<Q", bytes(arg.retrieve()))[0]
            for urb in self.pending_in:
                if urb.addr == addr and urb.client == client:
                    self.pending_in.remove(urb)
                    urb.finish(-errno.ENOENT)
                    self._finished(urb)
                    return 0, 0, None
            return -1, errno.EINVAL, None
        if name in ("REAPURB", "REAPURBNDELAY"):
            self._service_in()
            if not self._reap(client, arg):
                return -1, errno.EAGAIN, None
            return 0, 0, None
        return -1, errno.ENOTTY, None


class KernelNode:
    """/dev/corvantis.SERIAL of the kernel driver: a pseudo-terminal in raw mode whose reads
    return at once with nothing when no byte is ready."""

    def __init__(self, transport, path):
        self.transport = transport
        self.master, slave = os.openpty()
        tty.setraw(slave, termios.TCSANOW)
        attrs = termios.tcgetattr(slave)
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.slave = slave  # held open so that the settings stay
        self.path = path
        os.symlink(os.ttyname(slave), path)
        self.session = module_peer.PtySession(self.master)
        self.session.send_packet = lambda packet: self.session.send_raw(packet.image())
        os.set_blocking(self.master, False)
        self.parser = module_peer.StreamParser()
        self.closed = False
        threading.Thread(target=self._read_loop, daemon=True).start()

    def _read_loop(self):
        import select
        while not self.closed:
            try:
                select.select([self.master], [], [], 0.2)
                data = os.read(self.master, 4096)
            except (BlockingIOError, OSError, ValueError):
                continue
            for packet in self.parser.feed(data):
                self.transport.peer.on_packet(self.session, packet)

    def close(self):
        """The module left: the node goes and the host's open descriptor fails (EIO)."""
        self.closed = True
        self.session.alive = False
        try:
            os.unlink(self.path)
        except OSError:
            pass
        for fd in (self.slave, self.master):
            try:
                os.close(fd)
            except OSError:
                pass


class UsbTransport:
    """One module's presence on the bus: appears, leaves, comes back (module_peer transport)."""

    def __init__(self, bus, peer):
        self.bus = bus
        self.peer = peer
        self.device = None
        self.devnum = 0
        self.port = bus.next_port()
        self.syspath = None
        self.busy = False
        self.noaccess = False
        self.slow_ms = 0
        self.new_devnum = False
        self.vanish_after = None
        self.kernel = None
        self.kernel_on = False
        self.appearances = 0
        self.counters = {}
        self.vanished = False  # gone for good: restarts do not bring it back
        self.vanished_at = None  # time.monotonic() of the vanish (the clock all processes share)
        self.lock = threading.RLock()

    @property
    def serial(self):
        return self.peer.module.serial

    def live_sessions(self):
        sessions = []
        if self.device is not None and not self.device.gone:
            sessions.append(self.device.session)
        if self.kernel is not None and not self.kernel.closed:
            sessions.append(self.kernel.session)
        return sessions

    def appear(self):
        with self.lock:
            if self.device is not None:
                return
            if not self.devnum or self.new_devnum:
                self.devnum = self.bus.next_devnum()
            self.appearances += 1
            self.device, self.syspath = self.bus.plug(self)
            if self.kernel_on and self.kernel is None:
                self.kernel = KernelNode(self, self.bus.kernel_node_path(self.serial))

    def leave(self):
        with self.lock:
            if self.device is None:
                return
            self.device.vanish()
            self.bus.unplug(self)
            self.device = None
            # The driver keeps its node through a restart of the module (the host sees
            # nothing but a pause); only a module gone for good takes it along.
            if self.kernel is not None and self.vanished:
                self.kernel.close()
                self.kernel = None

    def come_back(self):
        if not self.vanished:
            self.appear()

    def after_out(self):
        """Counts bulk OUT transfers down to a vanish in the middle of the exchange."""
        with self.lock:
            if self.vanish_after is None:
                return
            if self.vanish_after > 0:
                self.vanish_after -= 1
                return
            self.vanish_after = None
            self.vanished = True
            self.vanished_at = time.monotonic()
        threading.Thread(target=self.leave, daemon=True).start()

    def set_noaccess(self, on):
        self.noaccess = on
        if self.device is not None:
            os.chmod(self.bus.node_path(self), 0 if on else 0o666)

    def set_kernel(self, on):
        with self.lock:
            self.kernel_on = on
            if on and self.kernel is None and self.device is not None:
                self.kernel = KernelNode(self, self.bus.kernel_node_path(self.serial))
            if not on and self.kernel is not None:
                self.kernel.close()
                self.kernel = None


UEVENT_RECORD = """P: {syspath}
N: bus/usb/{bus:03d}/{dev:03d}
E: DEVNAME=/dev/bus/usb/{bus:03d}/{dev:03d}
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
E: BUSNUM={bus:03d}
E: DEVNUM={dev:03d}
E: MAJOR=189
E: MINOR={minor}
E: PRODUCT={vid:x}/{pid:x}/100
E: ID_VENDOR_ID={vid:04x}
E: ID_MODEL_ID={pid:04x}
E: ID_SERIAL_SHORT={serial}
A: idVendor={vid:04x}
A: idProduct={pid:04x}
A: bcdDevice=0100
A: serial={serial}
A: manufacturer=Veltrona
A: product=Corvantis module
A: busnum={bus}
A: devnum={dev}
A: speed=12
A: bConfigurationValue=1
A: bNumConfigurations=1
A: bNumInterfaces= 1
A: bDeviceClass=00
A: bMaxPacketSize0=64
A: dev=189:{minor}
H: descriptors={desc}
"""


class Bus:
    """The umockdev testbed with the modules plugged into it."""

    def __init__(self, vendor=DEFAULT_VENDOR):
        self.vendor = vendor
        self.testbed = UMockdev.Testbed.new()
        self.root = self.testbed.get_root_dir()
        os.makedirs(os.path.join(self.root, "dev"), exist_ok=True)
        self.modules = []
        self.nodes = {}  # device number -> UsbNode
        self.lock = threading.Lock()
        self._devnum = 1
        self._port = 0

    def environment(self):
        preload = "libumockdev-preload.so.0"
        if os.environ.get("LD_PRELOAD"):
            preload += ":" + os.environ["LD_PRELOAD"]
        return {"LD_PRELOAD": preload, "UMOCKDEV_DIR": self.root}

    def next_devnum(self):
        with self.lock:
            self._devnum += 1
            return self._devnum

    def next_port(self):
        with self.lock:
            self._port += 1
            return self._port

    def node_path(self, transport):
        return os.path.join(self.root, usbfs_node(transport.devnum)[1:])

    def kernel_node_path(self, serial):
        return os.path.join(self.root, "dev", "corvantis.%08X" % serial)

    def plug(self, transport):
        serial = "%08X" % transport.serial
        product = transport.peer.module.model & 0x7FFF
        device_desc, config_desc = descriptors(self.vendor, product)
        syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d" % (BUS, BUS, transport.port)
        dev = transport.devnum
        device = UsbDevice(transport, {1: "Veltrona", 2: "Corvantis module", 3: serial},
                           device_desc, config_desc)
        # The socket answers before the node shows: a program that finds the node can use it.
        self.node(dev).device = device
        self.testbed.add_from_string(UEVENT_RECORD.format(
            syspath=syspath[len("/sys"):], bus=BUS, dev=dev, minor=(BUS - 1) * 128 + dev - 1,
            vid=self.vendor, pid=product, serial=serial, desc=(device_desc + config_desc).hex()))
        for attr, val in (("busnum", BUS), ("devnum", dev), ("speed", 12)):
            self.testbed.set_attribute(syspath, attr, "%d\n" % val)
        if transport.noaccess:
            os.chmod(self.node_path(transport), 0)
        return device, syspath

    def node(self, devnum):
        """The ioctl socket of a device number's node, attached if it is not there yet."""
        with self.lock:
            node = self.nodes.get(devnum)
            if node is None:
                node = self.nodes[devnum] = UsbNode()
                self.testbed.attach_ioctl(usbfs_node(devnum), node)
            return node

    def unplug(self, transport):
        devnum = transport.devnum
        node = self.node(devnum)
        node.device = None
        self.testbed.remove_device(transport.syspath)
        # A program that found the node a moment ago may still connect to its socket.
        threading.Timer(SOCKET_LINGER_S, self._detach_unused, [devnum, node]).start()

    def _detach_unused(self, devnum, node):
        with self.lock:
            if self.nodes.get(devnum) is not node or node.device is not None:
                return  # the module came back on the same node
            del self.nodes[devnum]
            try:
                self.testbed.detach_ioctl(usbfs_node(devnum))
            except GLib.Error:
                pass

    def add(self, words):
        """A new module on the bus from module_peer.py options; returns its transport."""
        ap = module_peer.build_parser()
        args = ap.parse_args(list(words))
        peer = module_peer.make_peer(ap, args)
        transport = UsbTransport(self, peer)
        peer.transports.append(transport)
        with self.lock:
            self.modules.append(transport)
        transport.appear()
        return transport

    def find(self, serial):
        with self.lock:
            for transport in self.modules:
                if transport.serial == serial or getattr(transport, "first_serial", None) == serial:
                    return transport
        raise ValueError("no module %08X on the bus" % serial)

    def close(self):
        for transport in list(self.modules):
            transport.leave()
        self.modules = []

    # --- control port ---

    def serve_control(self, quit_event):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        self.control_port = s.getsockname()[1]
        self.quit_event = quit_event

        def loop():
            while True:
                conn, _ = s.accept()
                threading.Thread(target=self._session, args=(conn,), daemon=True).start()

        threading.Thread(target=loop, daemon=True).start()

    def _session(self, conn):
        with conn, conn.makefile("rwb", buffering=0) as f:
            for raw in f:
                words = shlex.split(raw.decode("ascii", "replace"))
                if not words:
                    continue
                try:
                    line = ("OK " + self.command(words)).rstrip()
                except (ValueError, IndexError, RuntimeError, OSError, SystemExit,
                        GLib.Error) as e:
                    line = "ERR %s" % e
                f.write((line + "\n").encode())
                if words[0] == "quit":
                    return

    def command(self, words):
        what = words[0]
        if what == "add":
            t = self.add(words[1:])
            t.first_serial = t.serial
            return "serial=%08X control_port=%d" % (t.serial, t.peer.control_port)
        if what == "add-after":
            ms, rest = int(words[1]), words[2:]
            module_peer.build_parser().parse_args(rest)  # refuse bad options now

            def later():
                time.sleep(ms / 1000.0)
                self.add(rest)

            threading.Thread(target=later, daemon=True).start()
            return ""
        if what == "list":
            with self.lock:
                return " ".join("%08X:%d:%d" % (t.serial, t.peer.control_port, t.devnum)
                                for t in self.modules if t.device is not None)
        if what == "quit":
            self.quit_event.set()
            return ""
        transport = self.find(int(words[1], 16))
        if what == "remove":
            transport.leave()
            return ""
        if what == "return":
            transport.vanished = False
            transport.come_back()
            return ""
        if what == "counters":
            device = transport.device
            counters = dict(transport.counters)
            words = ["%s=%d" % kv for kv in sorted(counters.items())]
            if transport.vanished_at is not None:
                words.append("vanished_at=%.3f" % transport.vanished_at)
            return " ".join(words)
        if what == "switch":
            return self.switch(transport, words[2], words[3:])
        raise ValueError("unknown command " + what)

    def switch(self, t, what, rest):
        on = bool(rest) and rest[0] == "on"
        if what == "noaccess":
            t.set_noaccess(on)
        elif what == "busy":
            t.busy = on
        elif what == "stall":
            device = t.device
            if device is None:
                raise RuntimeError("not on the bus")
            with device.lock:
                if rest[0] == "in":
                    device.halted.add(EP_IN)
                elif rest[0] == "out":
                    device.halted.add(EP_OUT)
                else:
                    device.halted.clear()
        elif what == "vanish":
            with t.lock:
                t.vanish_after = int(rest[0]) if rest else 0
            if not rest or int(rest[0]) == 0:
                t.vanish_after = None
                t.vanished = True
                t.leave()
        elif what == "slow":
            t.slow_ms = int(rest[0])
        elif what == "new-devnum":
            t.new_devnum = on
        elif what == "kernel":
            t.set_kernel(on)
        else:
            raise ValueError("unknown switch " + what)
        return ""


def main():
    ap = argparse.ArgumentParser(description="simulated USB bus of Corvantis modules")
    ap.add_argument("--vendor", type=lambda t: int(t, 0), default=DEFAULT_VENDOR)
    ap.add_argument("--module", action="append", default=[],
                    help="module_peer.py options of a module on the bus (repeatable)")
    args = ap.parse_args()
    bus = Bus(args.vendor)
    quit_event = threading.Event()
    bus.serve_control(quit_event)
    modules = []
    for words in args.module:
        t = bus.add(shlex.split(words))
        t.first_serial = t.serial
        modules.append("%08X:%d" % (t.serial, t.peer.control_port))
    # A test that dies must not leave its bus behind.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent and not quit_event.is_set():
            time.sleep(0.2)
        quit_event.set()

    threading.Thread(target=watch_parent, daemon=True).start()
    sys.stdout.write("root=%s control_port=%d modules=%s\n"
                     % (bus.root, bus.control_port, ",".join(modules)))
    sys.stdout.flush()
    quit_event.wait()
    bus.close()
    os._exit(0)


if __name__ == "__main__":
    main()
