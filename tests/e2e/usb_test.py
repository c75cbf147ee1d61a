"""End-to-end tests of -D and -U over USB: the tool, unchanged, runs its real libusb code under
umockdev's preload library against modules on the simulated bus of tests/peers/usb_bus.py
(the module peer's system and upgrade entities behind bulk endpoints), inside the private
network namespace of tests/e2e/netns_run.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402  (images and the expected transfer lines)

SERIAL = update_test.SERIAL
SERIAL_TEXT = update_test.SERIAL_TEXT
LATEST = update_test.LATEST
MODEL = update_test.MODEL
DEADDEAD = 0xDEADDEAD
RULE = "70-corvantis.rules"
HEADER = ("    Device    Module   Router  Model          Firmware Version (Build)    Device Name")
RENEW = "Failed enumeration after 3 tries, refreshing libusb context."

_unavailable = []


def usb_unavailable():
    if not _unavailable:
        _unavailable.append(harness.usb_bus_unavailable())
    return _unavailable[0]


class Control:
    """The control port of one module on the bus (module_peer.py commands)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.file = self.sock.makefile("rwb", buffering=0)

    def __call__(self, line):
        self.file.write((line + "\n").encode())
        answer = self.file.readline().decode().strip()
        if not answer.startswith("OK"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer[2:].strip()

    def status(self):
        return dict(w.split("=", 1) for w in self("upgrade-status").split())

    def flash(self, path):
        answer = dict(w.split("=", 1) for w in self("flash-dump " + path).split())
        with open(path, "rb") as f:
            return int(answer["base"], 16), f.read()

    def close(self):
        self.file.close()
        self.sock.close()


def module(serial, model=MODEL, *more):
    return ("--serial", hex(serial), "--model", hex(model), "--system") + tuple(more)


class UsbCase(unittest.TestCase):
    def setUp(self):
        harness.require_binary(self)
        if os.environ.get("UPDATER_IN_NETNS") != "1":
            self.skipTest("needs the private network namespace of tests/e2e/netns_run")
        reason = usb_unavailable()
        if reason:
            self.skipTest(reason)
        self.tmp = harness.TempDir().__enter__()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.storage = os.path.join(self.tmp, "home")
        self.device_dir = os.path.join(self.storage, "updater", SERIAL_TEXT)
        self.bus = None
        self.controls = []
        self.url = harness.NO_SERVER_URL

    def tearDown(self):
        for c in self.controls:
            c.close()
        if self.bus:
            self.bus.stop()

    def start_bus(self, *modules):
        self.bus = harness.UsbBus(*modules)
        return self.bus

    def control(self, serial_text):
        c = Control(self.bus.modules[serial_text])
        self.controls.append(c)
        return c

    def run_tool(self, *args, plain_user=False, timeout=120):
        wrapper = None
        if plain_user:
            wrapper = harness.as_plain_user()
            if wrapper is None:
                self.skipTest("user namespaces are refused: cannot run the tool as a plain user")
            # The plain user must reach its own store.
            os.makedirs(self.storage, exist_ok=True)
            os.chmod(self.tmp, 0o777)
            os.chmod(self.storage, 0o777)
        return harness.run(["-i", self.storage, "-u", self.url] + list(args), timeout=timeout,
                           env_extra=self.bus.environment(), wrapper=wrapper)

    def store_image(self, build=LATEST):
        os.makedirs(self.device_dir, exist_ok=True)
        return update_test.make_image(os.path.join(self.device_dir, "%d.bird" % build), build)

    def assert_flash_holds(self, control, bird, serial=SERIAL):
        base, data = control.flash(os.path.join(self.tmp, "flash.bin"))
        want_base, want = bird.flash_image(serial)
        self.assertEqual(base, want_base)
        self.assertTrue(data == want, "the flash differs from the patched firmware")

    def assert_updated(self, result, bird, retries=False):
        """Exit 0, the transfer lines and the update time; `retries`: a link that stays up
        through the restart into the loader may see the first PREPARE unanswered."""
        self.assertEqual(result.code, 0, result)
        expected = update_test.UpdateCase.transfer_lines(self, bird)
        # The plain progress lines of a standard output that is not a terminal are not part of
        # the transfer lines compared here.
        lines = [l for l in result.out_lines
                 if not re.match(r"^Progress: +\d+%$", l) and not l.endswith(" ...")]
        # The module came back running the build of the image.
        build = int(bird.identity()[0].strip())
        self.assertRegex(lines[-2], r"^Module \[[0-9A-F]{8}\] runs build %d \(\d+\.\d+\.\d+\)$"
                         % build, result)
        del lines[-2]
        if retries:
            first = lines.index(expected[0])
            got = []
            for line in lines[first:-1]:
                if line.startswith("  Retry") or got and line == got[-1]:
                    continue
                got.append(line)
            self.assertEqual(got, expected, result)
        else:
            self.assertEqual(lines[-len(expected) - 1:-1], expected, result)
        self.assertRegex(lines[-1], r"^Update time: \d+\.\d{4} sec$")


# Opens and closes a node every millisecond while it is there until told to stop, then
# prints how often it could.
OPENER = """
import os, sys, time
path, stop, opened = sys.argv[1], sys.argv[2], 0
while not os.path.exists(stop):
    if os.path.exists(path):
        try:
            os.close(os.open(path, os.O_RDWR))
            opened += 1
        except OSError:
            pass
    time.sleep(0.001)
print(opened)
"""


class TheBusItself(UsbCase):
    def test_a_program_opening_the_node_while_the_module_comes_and_goes(self):
        """A program may open a node in the moment its module leaves or comes back: the open
        fails or the requests fail with ENODEV, but the program lives on."""
        self.start_bus(module(SERIAL))
        devnum = int(self.bus.control("list").split(":")[2])
        node = "/dev/bus/usb/%03d/%03d" % (1, devnum)
        stop = os.path.join(self.tmp, "stop")
        env = dict(os.environ, **self.bus.environment())
        opener = subprocess.Popen([harness.SYSTEM_PYTHON, "-c", OPENER, node, stop], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for _ in range(200):
                self.bus.control("remove %s" % SERIAL_TEXT)
                self.bus.control("return %s" % SERIAL_TEXT)
                if opener.poll() is not None:
                    break
        finally:
            open(stop, "w").close()
            out, err = opener.communicate(timeout=20)
        self.assertEqual(opener.returncode, 0, err.decode())
        self.assertGreater(int(out), 0)


class Discover(UsbCase):
    def rows(self, result):
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.out_lines[1:3], ["Discovered Devices: (USB)", HEADER], result)
        return sorted(result.out_lines[3:])

    def test_three_modules(self):
        self.start_bus(module(SERIAL, 0x13, "--fw-version", "2.12.4", "--build", "99528558",
                              "--name", "bench-scope"),
                       module(0x11112222, 0x04, "--address", "4"),
                       module(0x0A0B0C0D, 0x11, "--fw-version", "2.9.1", "--build", "7"))
        result = self.run_tool("-D")
        self.assertEqual(self.rows(result), sorted([
            "    40F5849A  06       06      AnalogScope    2.12.4 (  99528558)         bench-scope",
            "    11112222  04       04      HubCore4       2.10.4 (      1000)         ",
            "    0A0B0C0D  06       06      NetRouter      2.9.1 (         7)         "]))

    def test_one_held_by_another_program_and_one_without_permission(self):
        self.start_bus(module(SERIAL), module(0x11112222, 0x04), module(0x0A0B0C0D, 0x04))
        self.bus.control("switch 11112222 busy on")
        self.bus.control("switch 0A0B0C0D noaccess on")
        result = self.run_tool("-D", plain_user=True)
        rows = self.rows(result)
        self.assertIn("    40F5849A  06       06      AnalogScope    2.10.4 (      1000)         ",
                      rows)
        self.assertIn("    0A0B0C0D  [Error (12): No permission to open the device. Install the "
                      "udev rule %s.]" % RULE, rows)
        busy = [r for r in rows if r.startswith("    11112222")]
        self.assertEqual(len(busy), 1, rows)
        self.assertRegex(busy[0], r"^    11112222  \[Error \(\d+\): Device in use\. Close all "
                                  r"other Veltrona associated applications\.\]$")
        self.assertEqual(len(rows), 3, rows)

    def test_live_loader_added_on_demand(self):
        # What a boot-ROM jump brings up: a loader without its serial number.
        self.start_bus()
        port = self.bus.add(*module(DEADDEAD, MODEL, "--upgrade", "--upgrade-mode", "loader",
                                    "--uid", "1,2,3,4"))
        c = Control(port)
        self.controls.append(c)
        self.assertEqual(c("sys-get uid"), "0x00000001 0x00000002 0x00000003 "
                                                       "0x00000004")
        result = self.run_tool("-D")
        self.assertEqual(self.rows(result), [
            "    DEADDEAD  [Loader: waiting for firmware on USB port 1-1]"])

    def test_no_module_at_all(self):
        self.start_bus()
        result = self.run_tool("-D")
        self.assertEqual(result.out_lines[1:], ["Discovered Devices: (USB)",
                                                "    No devices found."], result)


class BackAfterLoad(UsbCase):
    """LOAD restarts the module into its loader: it leaves the bus and comes back."""

    def update(self, *options, log=True):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade", *options))
        c = self.control(SERIAL_TEXT)
        args = ["-U", "-b", str(LATEST), "-d", SERIAL_TEXT] + (["-X", "0x10000"] if log else [])
        return bird, c, self.run_tool(*args)

    def test_under_its_own_serial_with_a_new_device_number(self):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade"))
        self.bus.control("switch %s new-devnum on" % SERIAL_TEXT)
        c = self.control(SERIAL_TEXT)
        before = self.bus.control("list")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, "-X", "0x10000")
        self.assert_updated(result, bird)
        self.assert_flash_holds(c, bird)
        self.assertNotEqual(self.bus.control("list"), before)

    def test_under_deaddead(self):
        bird, c, result = self.update("--upgrade-deaddead")
        self.assert_updated(result, bird)
        self.assert_flash_holds(c, bird)
        self.assertEqual(c.status()["serial"], SERIAL_TEXT)

    def test_module_that_does_not_come_back(self):
        # Down far longer than the search: the update fails with one line and writes nothing.
        bird, c, result = self.update("--upgrade-down-ms", "60000", log=False)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, [
            "Module [%s] did not come back after starting its loader (USB port 1-1); no other "
            "module found: no firmware written" % SERIAL_TEXT], result)
        self.assertEqual(c.status()["reboot"], "0")


class OnlyTheModuleSentLoad(UsbCase):
    """After LOAD the firmware goes only to the module that was sent it: its own serial number
    again, or a 0xDEADDEAD loader on the USB port it left. Another module's loader waiting on
    the bus gets nothing."""

    def start(self, *target_options):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade", "--upgrade-deaddead", *target_options),
                       module(DEADDEAD, 0x04, "--upgrade", "--upgrade-mode", "loader"))
        target = self.control(SERIAL_TEXT)
        other = self.control("DEADDEAD")
        return bird, target, other

    def test_the_target_gets_it_though_another_loader_waited_first(self):
        # The target stays away 1.5 s: the other loader is on the bus all that time.
        bird, target, other = self.start("--upgrade-down-ms", "1500")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(other("flash-extents"), "")
        self.assertEqual(other.status()["prepare"], "0")
        self.assert_updated(result, bird)
        self.assert_flash_holds(target, bird)

    def test_nothing_written_when_only_another_loader_is_found(self):
        bird, target, other = self.start("--upgrade-down-ms", "60000")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, [
            "Module [%s] did not come back after starting its loader (USB port 1-1); found "
            "only [DEADDEAD] on USB port 1-2: no firmware written" % SERIAL_TEXT], result)
        self.assertEqual(other("flash-extents"), "")
        self.assertEqual(other.status()["prepare"], "0")
        self.assertNotIn("LATEST_TRANSFER", update_test.UpdateCase.settings(self))


class LateDrop(UsbCase):
    """A module may answer LOAD and run its application for a while before it leaves the bus;
    its answers meanwhile are not the loader's."""

    def test_drop_from_0_to_2_s_after_load(self):
        for drop, options in (("0", ("--upgrade-deaddead",)), ("1800", ("--upgrade-deaddead",)),
                              ("1000", ())):
            with self.subTest(drop_ms=drop, options=options):
                bird = self.store_image()
                self.start_bus(module(SERIAL, MODEL, "--upgrade", "--upgrade-drop-ms", drop,
                                      *options))
                c = self.control(SERIAL_TEXT)
                result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
                self.assert_updated(result, bird)
                self.assert_flash_holds(c, bird)
                # No firmware went to the application.
                self.assertEqual(c.status()["write_failed"], "0")
                self.tearDown()
                self.controls, self.bus = [], None


class WaitingInItsLoader(UsbCase):
    """A module left in its loader by an interrupted update."""

    def test_listed_as_a_loader(self):
        self.start_bus(module(SERIAL, MODEL, "--upgrade", "--upgrade-mode", "loader"),
                       module(DEADDEAD, 0x04, "--upgrade", "--upgrade-mode", "loader"),
                       module(0x11112222, 0x04, "--address", "4", "--upgrade"))
        result = self.run_tool("-D")
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(result.out_lines[3:]), sorted([
            "    %s  [Loader: waiting for firmware on USB port 1-1]" % SERIAL_TEXT,
            "    DEADDEAD  [Loader: waiting for firmware on USB port 1-2]",
            "    11112222  04       04      HubCore4       2.10.4 (      1000)         "]), result)

    def test_finished_under_its_own_serial(self):
        bird = self.store_image()
        self.start_bus(module(SERIAL, MODEL, "--upgrade", "--upgrade-mode", "loader"))
        c = self.control(SERIAL_TEXT)
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 0, result)
        self.assert_flash_holds(c, bird)
        # No new loader: the one running takes the firmware.
        self.assertEqual((c.status()["init"], c.status()["load"]), ("0", "0"))
        self.assertIn("Module [%s] runs build %d (2.12.4)" % (SERIAL_TEXT, LATEST),
                      result.out_lines)

    def test_finished_as_deaddead_from_the_port_it_left(self):
        bird = self.store_image()
        # An earlier run sent LOAD to the module on port 1-2 and was cut off; a stranger's
        # loader waits on port 1-1.
        self.start_bus(module(DEADDEAD, 0x04, "--upgrade", "--upgrade-mode", "loader"),
                       module(DEADDEAD, MODEL, "--upgrade", "--upgrade-mode", "loader",
                              "--upgrade-own-serial", hex(SERIAL)))
        with open(os.path.join(self.device_dir, ".settings"), "a") as f:
            f.write("USB_PORT=1-2\n")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 0, result)
        self.assertIn("Module [%s] waits in its loader on USB port 1-2" % SERIAL_TEXT,
                      result.out_lines)
        self.assertIn("Module [%s] runs build %d (2.12.4)" % (SERIAL_TEXT, LATEST),
                      result.out_lines)
        words = self.bus.control("list").split()
        self.assertEqual(len(words), 2, words)

    def test_not_without_the_port_it_left(self):
        self.store_image()
        self.start_bus(module(DEADDEAD, MODEL, "--upgrade", "--upgrade-mode", "loader"))
        c = self.control("DEADDEAD")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(c.status()["prepare"], "0")


if __name__ == "__main__":
    unittest.main()
