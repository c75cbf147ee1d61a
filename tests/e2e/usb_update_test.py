"""End-to-end tests of -U over USB (see usb_test.py): both data modes, a download first, a
router module on USB, the kernel-driver node, a stall, a module without permission, no module
and a module that vanishes in the middle of the update.
"""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402
from usb_test import (LATEST, MODEL, RULE, SERIAL, SERIAL_TEXT, Control, UsbCase,  # noqa: E402
                      module)


def start_server(case, birds, latest):
    """The update server peer offering build `latest` of the module from `birds`, for the
    length of the test `case`, whose url it sets."""
    data = {"devices": {SERIAL_TEXT: {"firmware": "CVT-SCOPE", "latest": str(latest),
                                      "builds": {str(latest): "2.12.4"}}}}
    path = os.path.join(case.tmp, "devices.json")
    with open(path, "w") as f:
        json.dump(data, f)
    server = harness.Peer("update_server.py", "--data", path, "--birds", birds, "--port", "0")
    case.addCleanup(server.stop)
    case.url = "http://127.0.0.1:%s/cgi/u" % server.ready_line.split()[1]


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
        start_server(self, birds, LATEST)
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


class VerifyAfterWrite(UsbCase):
    """After REBOOT the module must come back under its serial number running the build that
    was written; otherwise the update fails and the transfer is not recorded."""

    def settings(self):
        return update_test.UpdateCase.settings(self)

    def test_module_that_comes_back_in_its_loader(self):
        self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        c = self.control(SERIAL_TEXT)
        c("upgrade-reboot-into loader")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["Module [%s] came back in its loader, not running "
                                            "the new firmware" % SERIAL_TEXT], result)
        self.assertNotIn("LATEST_TRANSFER", self.settings())
        self.assertFalse([l for l in result.out_lines if l.startswith("Update time")])

    def test_module_that_runs_another_build(self):
        self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade", "--upgrade-next-build", "7",
                              "--upgrade-next-version", "2.9.1"))
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["Module [%s] runs build 7 (2.9.1), not the build %d "
                                            "that was written" % (SERIAL_TEXT, LATEST)], result)
        self.assertNotIn("LATEST_TRANSFER", self.settings())

    def test_no_verify_ends_with_the_reboot(self):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        c = self.control(SERIAL_TEXT)
        c("upgrade-reboot-into loader")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, "--no-verify")
        self.assertEqual(result.code, 0, result)
        self.assertFalse([l for l in result.out_lines if " runs build " in l], result)
        self.assert_flash_holds(c, bird)
        self.assertEqual(self.settings().get("LATEST_TRANSFER"), "%d.bird" % LATEST)


class OneRunPerDevice(UsbCase):
    """Two runs on one device: the second may not touch it while the first writes it, and
    settings saved by either survive."""

    def run_both(self, first, second, delay):
        results = {}

        def run(name, args):
            results[name] = self.run_tool(*args, timeout=180)

        thread = threading.Thread(target=run, args=("first", first))
        thread.start()
        time.sleep(delay)
        run("second", second)
        thread.join()
        return results["first"], results["second"]

    def test_second_update_refuses_before_touching_the_device(self):
        bird = self.store_image()
        # Away 3 s in each restart: the first run holds the device far longer than the second
        # waits for it.
        self.start_bus(module(SERIAL, MODEL, "--upgrade", "--upgrade-down-ms", "3000"))
        c = self.control(SERIAL_TEXT)
        args = ["-U", "-b", str(LATEST), "-d", SERIAL_TEXT]
        first, second = self.run_both(args, args, 0.5)
        self.assert_updated(first, bird)
        self.assertEqual(second.code, 1, second)
        self.assertEqual(second.err_lines, ["Module [%s] is being updated by another run of "
                                            "Updater" % SERIAL_TEXT], second)
        self.assertEqual((c.status()["init"], c.status()["load"]), ("1", "1"))
        self.assert_flash_holds(c, bird)

    def test_update_and_download_at_once_keep_both_keys(self):
        birds = os.path.join(self.tmp, "birds")
        os.mkdir(birds)
        self.store_image()
        newer = update_test.NEWER
        update_test.make_image(os.path.join(birds, "%d.bird" % newer), newer)
        start_server(self, birds, newer)
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        update, download = self.run_both(["-U", "-b", str(LATEST), "-d", SERIAL_TEXT],
                                          ["-G", "-b", str(newer), "-d", SERIAL_TEXT], 1.0)
        self.assertEqual(update.code, 0, update)
        self.assertEqual(download.code, 0, download)
        settings = update_test.UpdateCase.settings(self)
        self.assertEqual(settings.get("LATEST_TRANSFER"), "%d.bird" % LATEST, settings)
        self.assertEqual(settings.get("LATEST_DOWNLOAD"), "%d.bird" % newer, settings)


if __name__ == "__main__":
    unittest.main()
