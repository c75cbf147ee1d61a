"""End-to-end tests of -U over USB (see usb_test.py): both data modes, a download first, a
router module on USB, the kernel-driver node, a stall, a module without permission, no module
and a module that vanishes in the middle of the update.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402
from usb_test import (LATEST, MODEL, RULE, SERIAL, SERIAL_TEXT, Control, UsbCase,  # noqa: E402
                      module)


class Update(UsbCase):
    def test_update_in_both_data_modes(self):
        for uei, option in (("on", "1"), ("off", "1"), ("on", "0")):
            with self.subTest(device_uei=uei, m=option):
                bird = self.store_image()
                self.start_bus(module(SERIAL, MODEL, "--upgrade"))
                c = self.control(SERIAL_TEXT)
                c("upgrade-uei " + uei)
                result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, "-m", option)
                self.assert_updated(result, bird)
                self.assert_flash_holds(c, bird)
                status = c.status()
                self.assertEqual((status["load"], status["reboot"], status["restarts"]),
                                 ("1", "1", "2"))
                strings = status["uei_strings"] != "0"
                self.assertEqual(strings, uei == "on" and option == "1", status)
                self.tearDown()
                self.controls, self.bus = [], None

    def test_download_then_update(self):
        birds = os.path.join(self.tmp, "birds")
        os.mkdir(birds)
        bird = update_test.make_image(os.path.join(birds, "%d.bird" % LATEST), LATEST)
        data = {"devices": {SERIAL_TEXT: {"firmware": "CVT-SCOPE", "latest": str(LATEST),
                                          "builds": {str(LATEST): "2.12.4"}}}}
        path = os.path.join(self.tmp, "devices.json")
        with open(path, "w") as f:
            json.dump(data, f)
        server = harness.Peer("update_server.py", "--data", path, "--birds", birds, "--port", "0")
        self.addCleanup(server.stop)
        self.url = "http://127.0.0.1:%s/cgi/u" % server.ready_line.split()[1]
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        c = self.control(SERIAL_TEXT)
        result = self.run_tool("-G", "-U", "-d", SERIAL_TEXT)
        self.assert_updated(result, bird)
        self.assertIn("Retrieving build %d" % LATEST, result.out_lines)
        self.assert_flash_holds(c, bird)

    def test_through_a_router_module_on_usb(self):
        router = 0x0A0A0A0A
        path = os.path.join(self.tmp, "target.bird")
        bird = update_test.make_image(path, LATEST)
        self.start_bus(("--serial", hex(router), "--model", "17", "--address", "2", "--system",
                        "--router-forward", "--behind", "8:%s:%d" % (hex(SERIAL), MODEL)))
        c = self.control("%08X" % router)
        c("upgrade-behind 8")
        # A slow module: every bulk OUT transfer takes 3 ms.
        self.bus.control("switch %08X slow 3" % router)
        result = self.run_tool("-U", "-f", path, "-d", SERIAL_TEXT, "-r", "%08X" % router)
        self.assert_updated(result, bird)
        self.assert_flash_holds(c, bird)

    def test_over_the_kernel_driver_node(self):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        self.bus.control("switch %s kernel on" % SERIAL_TEXT)
        c = self.control(SERIAL_TEXT)
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assert_updated(result, bird, retries=True)
        self.assert_flash_holds(c, bird)
        # The bulk endpoints carried nothing: every packet went through the node.
        counters = dict(w.split("=") for w in self.bus.control("counters " + SERIAL_TEXT).split())
        self.assertNotIn("CLAIMINTERFACE", counters)

    def test_a_stall_cleared_during_the_update(self):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        c = self.control(SERIAL_TEXT)
        c("upgrade-load-reply late 300")
        # Both endpoints stall while the module thinks about LOAD: the host clears them.
        self.bus.control("switch %s stall in" % SERIAL_TEXT)
        self.bus.control("switch %s stall out" % SERIAL_TEXT)
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assert_updated(result, bird)
        self.assert_flash_holds(c, bird)
        counters = dict(w.split("=") for w in self.bus.control("counters " + SERIAL_TEXT).split())
        self.assertGreaterEqual(int(counters.get("CLEAR_HALT", 0)), 1, counters)

    def test_no_permission_says_so_without_trying_tcpip(self):
        self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        self.bus.control("switch %s noaccess on" % SERIAL_TEXT)
        started = time.monotonic()
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, plain_user=True)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, [
            "No permission to open module [%s] over USB. Install the udev rule %s."
            % (SERIAL_TEXT, RULE)])
        # No TCP/IP search (it would take 2 s).
        self.assertLess(time.monotonic() - started, 2.0)

    def test_no_module_at_all(self):
        self.store_image()
        self.start_bus()
        started = time.monotonic()
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["Failed to connect to module [%s]" % SERIAL_TEXT])
        # USB, then the TCP/IP search with its 2 s listening time.
        self.assertLess(time.monotonic() - started, 6.0)

    def test_module_vanishing_mid_update_ends_it_in_bounded_time(self):
        self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        # Gone in the middle of the firmware: LOAD came and went, the module is back in its
        # loader, and then leaves after a few more transfers.
        self.bus.control("switch %s vanish 60" % SERIAL_TEXT)
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, timeout=60)
        ended = time.monotonic()
        self.assertEqual(result.code, 1, result)
        counters = dict(w.split("=") for w in self.bus.control("counters " + SERIAL_TEXT).split())
        self.assertIn("vanished_at", counters, "the module did not vanish during the update")
        self.assertLess(ended - float(counters["vanished_at"]), 10.0, result)
        self.assertNotIn("Transferred 2 blocks, 4108 total bytes", result.out_lines)
        self.assertEqual(result.err_lines[-1], "Lost the connection to module [%s]" % SERIAL_TEXT,
                         result)
        self.assertEqual([l for l in result.err_lines if not l.startswith("NETWORK: ")],
                         [result.err_lines[-1]], result)


if __name__ == "__main__":
    unittest.main()
