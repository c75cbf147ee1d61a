"""End-to-end tests of -N and -U -t RECOVER against the i.MX serial download protocol ROM peer
(tests/peers/imx_sdp_rom.py): over USB HID (a hidraw device on the USB simulation) and on a
pseudo-terminal. The jump starts the live loader, a module on the simulated USB bus with the
system entity (its unique identifier is the fingerprint) and the upgrade entity."""
import os
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recovery_support import (RecoveryCase, ImxRom, birdfile,  # noqa: E402
                              usb_simulation_missing, RECOVERED_SERIAL, RECOVERY_BUILD)

UID = (0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC)
# The loader's identifier words come in from the last to the first.
FINGERPRINT = tuple(reversed(UID))
FINGERPRINT_LINE = "[ 99AABBCC 55667788 11223344 0A0B0C0D ]"
UNKNOWN_CHIP = 0xDEADDEAD
DEFAULT_BUILD = 66000001
LOADERS = [(0x20000000, birdfile.synthetic_image(3000, seed=11)),
           (0x20002000, birdfile.synthetic_image(700, seed=12))]
FIRMWARE = [(0x60000000, birdfile.synthetic_image(5000, seed=13)),
            (0x60002000, birdfile.synthetic_image(1200, seed=14))]


def imx_image(path, build, serial, start_address=None, serial_offsets=None):
    return birdfile.make_bird(path, build=build, serial=serial, model="Hub8", loader=LOADERS,
                              firmware=FIRMWARE, start_address=start_address, stamp=False,
                              serial_offsets=serial_offsets)


def loader_lines(start):
    lines = []
    for address, image in LOADERS:
        lines += ["STATUS", "WRITE 0x%08X %d CRC %08X" % (address, len(image), zlib.crc32(image))]
    return lines + ["JUMP 0x%08X" % start]


RECOVERY_OUTPUT = [
    "Recovering firmware with build: %d" % RECOVERY_BUILD,
    "Downloading firmware build %d" % RECOVERY_BUILD,
    "Retrieving build %d" % RECOVERY_BUILD,
    "Validating build %d with server" % RECOVERY_BUILD,
    "Build %d is valid" % RECOVERY_BUILD,
    "Transferring firmware block 1 of 2, 5004 bytes",
    "Transferring firmware block 2 of 2, 1204 bytes",
    "Transferred 2 blocks, 6208 total bytes",
    "UPDATE TIME",
]


class ImxCase(RecoveryCase):
    def setUp(self):
        super().setUp()
        missing = usb_simulation_missing()
        if missing:
            self.skipTest(missing)

    def start_imx(self, medium, *options):
        rom = ImxRom(self.tmp, medium, "--uid", ",".join(hex(w) for w in UID), *options)
        self.roms.append(rom)
        return rom

    def serve(self, recovery=True, start_address=None, default_image=True):
        """The server: the default recovery image of the unknown chip (True: loader and
        firmware, "loader": the loader blocks only, "missing": listed but not there) and the
        recovery image of the device the fingerprint names."""
        devices = {RECOVERED_SERIAL: [RECOVERY_BUILD]}
        if default_image:
            devices[UNKNOWN_CHIP] = [DEFAULT_BUILD]
            self.default_path = os.path.join(self.birds, "%d.bird" % DEFAULT_BUILD)
            if default_image == "loader":
                birdfile.make_bird(self.default_path, build=DEFAULT_BUILD, serial=UNKNOWN_CHIP,
                                   loader=LOADERS, start_address=start_address)
            elif default_image is True:
                imx_image(self.default_path, DEFAULT_BUILD, UNKNOWN_CHIP,
                          start_address=start_address)
        self.image = imx_image(os.path.join(self.birds, "%d.bird" % RECOVERY_BUILD),
                               RECOVERY_BUILD, RECOVERED_SERIAL, start_address=start_address)
        self.start_server(
            recovery={FINGERPRINT: (RECOVERED_SERIAL, RECOVERY_BUILD)} if recovery else {},
            devices=devices)

    def run_on(self, rom, *args, timeout=120):
        return self.run_tool(*args, timeout=timeout, env_extra=rom.environment)

    def assertFirmwareInLoader(self, rom):
        control = rom.loader_control()
        self.assertIsNotNone(control, rom.log())
        try:
            path = os.path.join(self.tmp, "flash.bin")
            dump = control.words("flash-dump " + path)
            with open(path, "rb") as f:
                flash = f.read()
            base = int(dump["base"], 16)
            for address, image in FIRMWARE:
                self.assertEqual(flash[address - base:address - base + len(image)], image)
            # A REBOOT ends the firmware phase.
            deadline = time.monotonic() + 5
            while control.words("upgrade-status").get("reboot") != "1":
                self.assertLess(time.monotonic(), deadline, "no REBOOT")
                time.sleep(0.05)
        finally:
            control.close()


class ImxFingerprintTest(ImxCase):
    def test_fingerprint_over_hid_is_read_from_the_live_loader(self):
        self.serve()
        rom = self.start_imx("hid")
        result = self.run_on(rom, "-N", "-s", "USB")
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, [FINGERPRINT_LINE])
        self.assertEqual(result.stderr, "", result)
        log = rom.log()
        self.assertEqual([l for l in log if not l.startswith("LOADER")], loader_lines(0x20000400))
        # The default recovery image of the unknown chip was fetched (without a word on the
        # console) and is kept for the next time.
        self.assertTrue(os.path.exists(os.path.join(
            self.storage, "updater", "%08X" % UNKNOWN_CHIP, "%d.bird" % DEFAULT_BUILD)))
        control = rom.loader_control()
        try:
            deadline = time.monotonic() + 5
            while control.words("sys-count").get("resets") != "1":
                self.assertLess(time.monotonic(), deadline, "the live loader was not reset")
                time.sleep(0.05)
        finally:
            control.close()

    def test_fingerprint_on_the_serial_line(self):
        self.serve()
        rom = self.start_imx("pty")
        result = self.run_on(rom, "-N", "-s", rom.port)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, [FINGERPRINT_LINE])
        self.assertEqual(result.stderr, "", result)
        # The status command asks which ROM listens; nothing else, not one byte, comes before
        # the loader, so the ROM's 16-byte commands stay in step.
        self.assertEqual([l for l in rom.log() if not l.startswith("LOADER")],
                         ["STATUS"] + loader_lines(0x20000400))

    def test_a_default_image_of_loader_blocks_only_will_do(self):
        self.serve(default_image="loader")
        rom = self.start_imx("hid")
        result = self.run_on(rom, "-N", "-s", "USB")
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, [FINGERPRINT_LINE])
        self.assertEqual(result.stderr, "", result)
        self.assertEqual([l for l in rom.log() if not l.startswith("LOADER")],
                         loader_lines(0x20000400))

    def test_a_refused_default_image_says_why(self):
        self.serve(default_image="missing")
        with open(self.default_path, "wb") as f:
            f.write(b"not a firmware file")
        rom = self.start_imx("hid")
        result = self.run_on(rom, "-N", "-s", "USB")
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, [
            "Failed to retrieve a valid BIRD file: build %d from the server is not usable: "
            "it is not a BIRD file" % DEFAULT_BUILD, "Got no response from chip"], result)
        self.assertEqual(rom.log(), [])

    def test_a_failed_download_of_the_default_image_is_asked_again(self):
        self.serve(default_image="missing")
        rom = self.start_imx("hid")
        result = self.run_on(rom, "-N", "-s", "USB")
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines[-1], "Got no response from chip", result)
        asked = len([r for r in self.server_requests() if "op=bird" in r])
        self.assertEqual(asked, 1)
        # The server has the image now: the next run asks for it again.
        imx_image(self.default_path, DEFAULT_BUILD, UNKNOWN_CHIP)
        result = self.run_on(rom, "-N", "-s", "USB")
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, [FINGERPRINT_LINE])
        self.assertEqual(len([r for r in self.server_requests() if "op=bird" in r]), 2)

    def test_fingerprint_with_a_file_needs_a_serial_number(self):
        rom = self.start_imx("pty")
        path = os.path.join(self.tmp, "loader.bird")
        imx_image(path, DEFAULT_BUILD, UNKNOWN_CHIP)
        result = self.run_on(rom, "-N", "-s", rom.port, "-f", path)
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines, [
            "Add serial number or remove the bird filename to use a default recovery image.",
            "Got no response from chip"], result)
        # Only the question which ROM listens reached it.
        self.assertEqual(rom.log(), ["STATUS"])


class ImxRecoverTest(ImxCase):
    def test_recovery_over_hid(self):
        self.serve(start_address=0x20002000)
        rom = self.start_imx("hid")
        result = self.run_on(rom, "-U", "-t", "RECOVER", "-s", "USB")
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, RECOVERY_OUTPUT)
        self.assertEqual(result.stderr, "", result)
        # The loader starts where the start-address block says.
        self.assertEqual([l for l in rom.log() if not l.startswith("LOADER")],
                         loader_lines(0x20002000))
        self.assertFirmwareInLoader(rom)
        fix = [r for r in self.server_requests() if "op=fix" in r]
        self.assertEqual(len(fix), 1)
        self.assertIn("fp=99AABBCC%2055667788%2011223344%200A0B0C0D&", fix[0])

    def test_recovery_on_the_serial_line(self):
        self.serve()
        rom = self.start_imx("pty")
        result = self.run_on(rom, "-U", "-t", "RECOVER", "-s", rom.port)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, RECOVERY_OUTPUT)
        self.assertEqual([l for l in rom.log() if not l.startswith("LOADER")],
                         ["STATUS"] + loader_lines(0x20000400))
        self.assertFirmwareInLoader(rom)

    def test_general_image_is_refused(self):
        # With -f the live loader is looked for under the serial number given.
        rom = self.start_imx("hid", "--loader-serial", hex(RECOVERED_SERIAL))
        path = os.path.join(self.tmp, "general.bird")
        imx_image(path, RECOVERY_BUILD, RECOVERED_SERIAL, serial_offsets=(0x200, 0x300))
        result = self.run_on(rom, "-U", "-t", "RECOVER", "-s", "USB", "-d",
                             "%08X" % RECOVERED_SERIAL, "-f", path)
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, ["Recovering from Birdfile: " + path])
        self.assertEqual(result.err_lines, ["Updater does not support offline recovery"])

    def test_failed_recovery_query(self):
        self.serve(recovery=False)
        rom = self.start_imx("hid")
        result = self.run_on(rom, "-U", "-t", "RECOVER", "-s", "USB")
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines,
                         ["Failed to retrieve recovery information from Veltrona server"])

    def test_silent_port(self):
        self.serve()
        rom = self.start_imx("pty", "--silent")
        result = self.run_on(rom, "-U", "-t", "RECOVER", "-s", rom.port)
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines, ["Could not get Device Identifier"], result)
        # The status requests of the question which ROM listens went unanswered; nothing was
        # written. The ROM takes the last bytes off the line at its own pace.
        deadline = time.monotonic() + 5
        while len(rom.log()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(rom.log(), ["STATUS"] * 2)


if __name__ == "__main__":
    unittest.main()
