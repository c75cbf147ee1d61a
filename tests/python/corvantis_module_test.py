"""The Python module `corvantis` driven against the module peer over TCP/IP: discovery,
connection by serial number, system entity options read and set, a streamed value handed to a
Python callback, errors raised as corvantis.Error. Runs inside the private network namespace
(TCP/IP discovery is a multicast request); PYTHONPATH names the built module's folder."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import corvantis

PEERS_DIR = os.environ.get("PEERS_DIR", os.path.join(os.path.dirname(__file__), "..", "peers"))
SERIAL = 0x2468ACE1
IN_NETNS = os.environ.get("UPDATER_IN_NETNS") == "1"


class ModulePeer:
    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="python-peer-")
        info = os.path.join(self.dir, "info")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(PEERS_DIR, "module_peer.py"), "--tcp", "0", "--system",
             "--serial", str(SERIAL), "--name", "bench-3", "--stream-ms", "20", "--info-file",
             info] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(info) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(info) as f:
            values = dict(line.split("=", 1) for line in f.read().split())
        self.port = int(values["tcp_port"])
        self.control = int(values["control_port"])

    def ask(self, command):
        with socket.create_connection(("127.0.0.1", self.control)) as s:
            s.sendall((command + "\n").encode())
            with s.makefile() as f:
                answer = f.readline().strip()
        if not answer.startswith("OK"):
            raise AssertionError("%s: %s" % (command, answer))
        return answer[2:].strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class ConnectedModuleTest(unittest.TestCase):
    """A module connected by address (no discovery), with the sharing server off."""

    def setUp(self):
        self.peer = ModulePeer()
        self.addCleanup(self.peer.stop)
        self.module = corvantis.Module(sharing=False)
        self.addCleanup(self.module.disconnect)
        self.module.connect_address(SERIAL, "127.0.0.1", self.peer.port)

    def test_reads_the_system_entity(self):
        system = self.module.system
        self.assertTrue(self.module.connected)
        self.assertEqual(self.module.route, "tcpip")
        self.assertEqual(system.serial_number, SERIAL)
        self.assertEqual(system.model, 0x13)
        self.assertEqual(system.name, "bench-3")
        self.assertEqual(system.get(corvantis.SYSTEM_SERIAL_NUMBER), SERIAL)

    def test_sets_options_that_the_module_keeps(self):
        system = self.module.system
        system.led = 1
        self.assertEqual(self.peer.ask("sys-get led"), "1")
        system.name = "renamed"
        self.assertEqual(self.peer.ask("sys-get name"), b"renamed".hex().upper())
        self.assertEqual(system.name, "renamed")
        system.set(corvantis.SYSTEM_LED, 0, width=1)
        self.assertEqual(system.led, 0)

    def test_a_refused_option_raises_the_error_with_its_name_and_text(self):
        self.peer.ask("sys-refuse 4 29")
        with self.assertRaises(corvantis.Error) as caught:
            self.module.system.led = 1
        error = caught.exception
        self.assertEqual(error.code, 29)
        self.assertEqual(error.name, "aErrInvalidOption")
        self.assertEqual(str(error), "aErrInvalidOption: " + error.text)
        self.assertTrue(error.text)

    def test_a_silent_module_times_out(self):
        self.peer.ask("silent on")
        with self.assertRaises(corvantis.Error) as caught:
            self.module.system.uptime
        self.assertIn(caught.exception.name, ("aErrTimeout", "aErrConnection"))

    def test_streamed_values_reach_the_callback_until_unsubscribed(self):
        values = []
        threads = set()
        done = threading.Event()

        def on_value(value, timestamp):
            values.append((value, timestamp))
            threads.add(threading.get_ident())
            if len(values) >= 10:
                done.set()

        self.module.subscribe(corvantis.SYSTEM, corvantis.SYSTEM_UPTIME, 0, on_value)
        self.assertTrue(done.wait(5), values)
        self.module.subscribe(corvantis.SYSTEM, corvantis.SYSTEM_UPTIME, 0, None)
        seen = len(values)
        time.sleep(0.2)
        self.assertLessEqual(len(values), seen + 1)
        numbers = [v for v, _ in values]
        self.assertEqual(numbers, sorted(numbers))
        self.assertGreater(numbers[-1], numbers[0])
        self.assertNotIn(threading.get_ident(), threads)
        # The peer's timestamps are milliseconds of the wall clock.
        self.assertLess(abs(values[-1][1] / 1000.0 - time.time()), 60)

    def test_an_exception_in_the_callback_does_not_stop_the_stream(self):
        calls = []

        def failing(value, timestamp):
            calls.append(value)
            raise ValueError("callback fault")

        hook = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: None
        self.addCleanup(setattr, sys, "unraisablehook", hook)
        self.module.subscribe(corvantis.SYSTEM, corvantis.SYSTEM_UPTIME, 0, failing)
        deadline = time.monotonic() + 5
        while len(calls) < 5 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertGreaterEqual(len(calls), 5)
        self.module.disconnect()
        self.assertFalse(self.module.connected)


class ErrorsTest(unittest.TestCase):
    def test_connecting_to_nothing_raises(self):
        # A port that nobody listens on.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        module = corvantis.Module(sharing=False)
        with self.assertRaises(corvantis.Error) as caught:
            module.connect_address(SERIAL, "127.0.0.1", port)
        self.assertTrue(caught.exception.name.startswith("aErr"))
        self.assertFalse(module.connected)

    def test_bad_arguments_are_python_errors(self):
        module = corvantis.Module()
        with self.assertRaises(ValueError):
            module.connect(SERIAL, "bluetooth")
        with self.assertRaises(ValueError):
            module.connect_address(SERIAL, "not-an-address", 1)

    def test_the_version_is_the_librarys(self):
        self.assertRegex(corvantis.__version__, r"^\d+\.\d+\.\d+$")


@unittest.skipUnless(IN_NETNS, "needs the private namespace")
class DiscoveryTest(unittest.TestCase):
    """TCP/IP discovery answers and connection by serial number alone."""

    def setUp(self):
        self.peer = ModulePeer("--discovery")
        self.addCleanup(self.peer.stop)

    def test_discover_then_connect_by_serial_and_share(self):
        found = corvantis.discover("tcpip")
        mine = [f for f in found if f.serial == SERIAL]
        self.assertEqual(len(mine), 1, found)
        self.assertEqual(mine[0].transport, "tcpip")
        self.assertEqual(mine[0].port, self.peer.port)
        self.assertEqual(mine[0].model, 0x13)
        with corvantis.Module() as first:
            first.connect(SERIAL, "tcpip")
            self.assertEqual(first.route, "tcpip")
            self.assertEqual(first.system.serial_number, SERIAL)
            # A second module of this process asks for the same serial number through the
            # first one's sharing server.
            second = corvantis.Module()
            second.connect(SERIAL, "tcpip")
            self.assertEqual(second.system.serial_number, SERIAL)
            second.disconnect()
        self.assertFalse(first.connected)


# Runs under umockdev's preload library, against the simulated USB bus.
USB_SCRIPT = """
import corvantis, sys
serial = int(sys.argv[1], 16)
found = [f for f in corvantis.discover("usb") if f.serial == serial]
print("found", len(found), found[0].transport if found else "-")
module = corvantis.Module(sharing=False)
module.connect(serial, "usb")
print("route", module.route)
print("serial %08X" % module.system.serial_number)
module.system.led = 1
module.disconnect()
try:
    corvantis.Module(sharing=False).connect(0x0BADF00D, "usb")
except corvantis.Error as error:
    print("error", error.name)
"""


class UsbTest(unittest.TestCase):
    """Discovery and connection by serial number over USB: the module of module_peer.py on the
    simulated bus of usb_bus.py, the Python program under umockdev's preload library."""

    def setUp(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
        import harness
        unavailable = harness.usb_bus_unavailable()
        if unavailable:
            self.skipTest(unavailable)
        self.bus = harness.UsbBus(("--serial", "0x%08X" % SERIAL, "--system"))
        self.addCleanup(self.bus.stop)

    def test_discover_connect_and_set_over_usb(self):
        env = dict(os.environ, **self.bus.environment())
        done = subprocess.run([sys.executable, "-c", USB_SCRIPT, "%08X" % SERIAL], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         ["found 1 usb", "route usb", "serial %08X" % SERIAL, "error aErrNotFound"])
        with socket.create_connection(("127.0.0.1", self.bus.modules["%08X" % SERIAL])) as s:
            s.sendall(b"sys-get led\n")
            with s.makefile() as f:
                self.assertEqual(f.readline().strip(), "OK 1")


if __name__ == "__main__":
    unittest.main()
