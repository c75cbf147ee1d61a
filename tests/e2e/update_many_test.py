"""End-to-end tests of -U with several modules at once: -d all (and lists) over TCP/IP and on the
simulated USB bus, one module failing mid-update, the table and the exit code, --dry-run and
--json. Each module is a module peer with its upgrade entity over a simulated flash.
"""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402
import usb_test  # noqa: E402

LATEST = update_test.LATEST
MODEL = update_test.MODEL
TCP_SERIALS = [0x51000001 + i for i in range(8)]
USB_SERIALS = [0x52000001 + i for i in range(4)]
FAILING = 2  # the index of the module whose firmware write fails
HEADER = re.compile(r"^Serial +Model +From +To +Result +Time$")


def row_re(serial, result):
    return re.compile(r"^%08X  AnalogScope    1000        %d    %s +\d+\.\d s" % (
        serial, LATEST, re.escape(result)))


class ManyOverTcp(update_test.UpdateCase):
    def setUp(self):
        super().setUp()
        self.modules = []
        self.addCleanup(self.stop_modules)

    def stop_modules(self):
        for m in self.modules:
            m.stop()

    def start_modules(self, serials):
        for serial in serials:
            os.makedirs(os.path.join(self.storage, "updater", "%08X" % serial), exist_ok=True)
            self.birds_of = getattr(self, "birds_of", {})
            self.birds_of[serial] = update_test.make_image(
                os.path.join(self.storage, "updater", "%08X" % serial, "%d.bird" % LATEST),
                LATEST, serial=serial)
            self.modules.append(update_test.ModulePeer(
                "--upgrade", "--serial", hex(serial), "--model", hex(MODEL)))

    def flash_of(self, index):
        base, data = self.modules[index].flash(os.path.join(self.tmp, "flash.bin"))
        return base, data

    def test_all_modules_one_failing(self):
        self.start_modules(TCP_SERIALS)
        self.modules[FAILING].control("upgrade-on-loader upgrade-fail-block * 5 write")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", "all", "-t", "TCPIP")
        self.assertEqual(result.code, 1, result)
        lines = result.out_lines
        header = [i for i, l in enumerate(lines) if HEADER.match(l)]
        self.assertEqual(len(header), 1, result)
        rows = lines[header[0] + 1:]
        self.assertEqual(len(rows), len(TCP_SERIALS), result)
        for i, serial in enumerate(TCP_SERIALS):
            row = [r for r in rows if r.startswith("%08X" % serial)]
            self.assertEqual(len(row), 1, result)
            if i == FAILING:
                self.assertRegex(row[0], row_re(serial, "failed"))
                self.assertIn("Firmware update of device [%08X] failed" % serial, row[0])
                self.assertEqual(self.modules[i].status()["mode"], "loader")
            else:
                self.assertRegex(row[0], row_re(serial, "updated"))
                want_base, want = self.birds_of[serial].flash_image(serial)
                base, data = self.flash_of(i)
                self.assertEqual(base, want_base)
                self.assertTrue(data == want, "flash of %08X differs" % serial)
        self.assertEqual(result.err_lines[-1], "1 of 8 module updates failed", result)

    def test_list_with_jobs_and_json(self):
        self.start_modules(TCP_SERIALS[:3])
        listed = ",".join("%08X" % s for s in TCP_SERIALS[:2])
        result = self.run_tool("-U", "-b", str(LATEST), "-d", listed, "-j", "1", "--json")
        self.assertEqual(result.code, 0, result)
        document = json.loads(result.stdout)
        self.assertEqual(document["command"], "update")
        rows = document["modules"]
        self.assertEqual([r["serial"] for r in rows], ["%08X" % s for s in TCP_SERIALS[:2]])
        for r in rows:
            self.assertEqual(r["result"], "updated")
            self.assertEqual(r["to_build"], LATEST)
            self.assertEqual(r["from_build"], 1000)
            self.assertEqual(r["model"], {"code": MODEL, "name": "AnalogScope"})
            self.assertIsNone(r["error"])
        # The third module was not named: nothing went into it.
        self.assertEqual(self.modules[2].status()["load"], "0")

    def test_dry_run_writes_nothing(self):
        self.start_modules(TCP_SERIALS[:2])
        result = self.run_tool("-U", "-b", str(LATEST), "-d", "all", "-t", "TCPIP",
                               "--dry-run")
        self.assertEqual(result.code, 0, result)
        for i, serial in enumerate(TCP_SERIALS[:2]):
            row = [r for r in result.out_lines if r.startswith("%08X" % serial)]
            self.assertRegex(row[-1], row_re(serial, "dry run"), result)
            status = self.modules[i].status()
            self.assertEqual(status["load"], "0")
            self.assertEqual(status["init"], "0")
            self.assertEqual(status["write"], "0")

    def test_one_module_dry_run(self):
        self.start_modules(TCP_SERIALS[:1])
        result = self.run_tool("-U", "-b", str(LATEST), "-d", "%08X" % TCP_SERIALS[0],
                               "--dry-run")
        self.assertEqual(result.code, 0, result)
        self.assertRegex(result.out_lines[-1],
                         r"^Dry run: would write 1 loader blocks \(\d+ bytes\) and 2 firmware "
                         r"blocks \(\d+ bytes\) into module \[%08X\]; nothing was written$"
                         % TCP_SERIALS[0])
        self.assertEqual(self.modules[0].status()["init"], "0")

    def test_model_filter_and_refusals(self):
        self.start_modules(TCP_SERIALS[:1])
        result = self.run_tool("-U", "-b", str(LATEST), "-d", "all", "-t", "TCPIP",
                               "--model", "HubCore4")
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["No module to update"], result)
        result = self.run_tool("-B", "-d", "11112222,33334444")
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines[-1], "Several modules (-d with more than one, or "
                         "all) are taken only by -U", result)


class ManyOnUsb(usb_test.UsbCase):
    def test_all_modules_one_failing(self):
        birds = {}
        for serial in USB_SERIALS:
            folder = os.path.join(self.storage, "updater", "%08X" % serial)
            os.makedirs(folder, exist_ok=True)
            birds[serial] = update_test.make_image(os.path.join(folder, "%d.bird" % LATEST),
                                                   LATEST, serial=serial)
        self.start_bus(*[usb_test.module(s, MODEL, "--upgrade") for s in USB_SERIALS])
        controls = [self.control("%08X" % s) for s in USB_SERIALS]
        controls[1]("upgrade-on-loader upgrade-fail-block * 5 write")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", "all", timeout=240)
        self.assertEqual(result.code, 1, result)
        for i, serial in enumerate(USB_SERIALS):
            row = [r for r in result.out_lines if r.startswith("%08X  " % serial)]
            self.assertEqual(len(row), 1, result)
            if i == 1:
                self.assertRegex(row[0], row_re(serial, "failed"))
            else:
                self.assertRegex(row[0], row_re(serial, "updated"))
                self.assert_flash_holds(controls[i], birds[serial], serial)


if __name__ == "__main__":
    unittest.main(verbosity=2)
