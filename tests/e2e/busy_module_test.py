"""End-to-end tests of modules that are not quiet while the tool connects: heartbeats from the
moment the link opens (on the simulated USB bus, where an empty read ends only with the bulk
time-out), and a module on TCP/IP that closes each connection at once, as a module that serves
one client does to a second one.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402
import usb_test  # noqa: E402

SERIAL = update_test.SERIAL
SERIAL_TEXT = update_test.SERIAL_TEXT
MODEL = update_test.MODEL
LATEST = update_test.LATEST
ROW = "    40F5849A  06       06      AnalogScope    2.12.4 (  99528558)         "


class HeartbeatsOnUsb(usb_test.UsbCase):
    """Heartbeats faster than a round of the sync handshake must not keep the link from
    synchronising: every answer of the module between them counts."""

    PERIODS_MS = (100, 300, 700)

    def bus_with_heartbeats(self, period, *more):
        return self.start_bus(usb_test.module(SERIAL, MODEL, "--fw-version", "2.12.4",
                                              "--build", str(LATEST), "--heartbeat",
                                              str(period), *more))

    def test_discovery_reads_the_module_through_its_heartbeats(self):
        for period in self.PERIODS_MS:
            with self.subTest(heartbeat_ms=period):
                self.bus_with_heartbeats(period)
                try:
                    for attempt in range(3):
                        start = time.monotonic()
                        result = self.run_tool("-D")
                        print("heartbeat %d ms: -D took %.2f s" % (
                            period, time.monotonic() - start))
                        self.assertEqual(result.code, 0, result)
                        self.assertEqual(result.out_lines[1:], [
                            "Discovered Devices: (USB)", usb_test.HEADER, ROW], result)
                finally:
                    self.bus.stop()
                    self.bus = None

    def test_update_through_heartbeats(self):
        bird = self.store_image()
        self.bus_with_heartbeats(100, "--upgrade")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assert_updated(result, bird)
        self.assert_flash_holds(self.control(SERIAL_TEXT), bird)


class ModuleThatClosesEachConnection(update_test.UpdateCase):
    """The module answers discovery but closes every TCP connection as soon as it is made.
    The tool gives up with one line, after a few paced attempts, not hundreds."""

    def test_update_fails_with_one_line_and_few_connections(self):
        self.store_image(LATEST)
        module = self.start_module()
        module.control("busy on")
        start = time.monotonic()
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        elapsed = time.monotonic() - start
        connections = int(dict(w.split("=", 1) for w in module.control("status").split())[
            "connections"])
        print("busy module: %d connections in %.1f s" % (connections, elapsed))
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["Failed to connect to module [%s]" % SERIAL_TEXT],
                         result)
        # A few paced attempts a second at most, never a tight loop.
        self.assertLessEqual(connections, 4 + 2 * elapsed, result)
        self.assertEqual(module.status()["write"], "0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
