"""End-to-end tests of -N and -U -t RECOVER against the LPC17xx ISP boot-ROM peer on a
pseudo-terminal (tests/peers/lpc_isp_rom.py) and the update-server peer."""
import hashlib
import os
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from recovery_support import (RecoveryCase, birdfile, RECOVERED_SERIAL,  # noqa: E402
                              RECOVERY_BUILD)

CHIP = (0x1A2B3C4D, 0x00C0FFEE, 0x80000001, 0x0BADF00D)
CHIP_ID = "--id=" + ",".join(hex(w) for w in CHIP)
FINGERPRINT_LINE = "[ 1A2B3C4D 00C0FFEE 80000001 0BADF00D ]"
RAM = 0x10001000
ERASED = 0xFF
FLASH_SIZE = 512 * 1024


def firmware(size, seed):
    """An image as a linker emits it: a vector table (initial stack pointer, reset handler in
    Thumb mode, word 7 left zero) when it is the one loaded at 0, then code."""
    image = bytearray(birdfile.synthetic_image(size, seed=seed))
    if size >= 32:
        image[:32] = struct.pack("<8I", 0x10008000, 0x000001C1 + 4 * seed, 0x1C9, 0x1CB, 0x1CD,
                                 0x1CF, 0x1D1, 0)
    return bytes(image)


def recovery_image(path, serial_offsets=None):
    """Firmware blocks scrambled with the chip's fingerprint: 10000 bytes at 0 (three pieces),
    4096 at 0x4000, then the end mark (a block of length 8), which is never written."""
    return birdfile.make_bird(
        path, build=RECOVERY_BUILD, serial=RECOVERED_SERIAL, model="Hub8",
        firmware=[(0x0, firmware(10000, 3)),
                  (0x4000, birdfile.synthetic_image(4096, seed=4)),
                  (0x10000, b"\x5a\x5a\x5a\x5a")],
        scramble_key=CHIP, serial_offsets=serial_offsets)


RECOVERY_OUTPUT = [
    "Recovering firmware with build: %d" % RECOVERY_BUILD,
    "Downloading firmware build %d" % RECOVERY_BUILD,
    "Retrieving build %d" % RECOVERY_BUILD,
    "Validating build %d with server" % RECOVERY_BUILD,
    "Build %d is valid" % RECOVERY_BUILD,
    "Transferring firmware block 1 of 2, 10000 bytes",
    "Transferring firmware block 2 of 2, 4096 bytes",
    "Transferred 2 blocks, 14096 total bytes",
    "Rebooting Device",
    "UPDATE TIME",
]


def planned_flash(bird):
    """The whole flash as a recovery must leave it: the firmware blocks up to the end mark,
    0xFF wherever no block writes, and word 7 of the vector table set so that the eight words
    add up to zero (the boot ROM's valid-user-code check)."""
    flash = bytearray([ERASED]) * FLASH_SIZE
    for address, image in bird.plain_firmware():
        if len(image) == 4:
            break
        flash[address:address + len(image)] = image
    words = struct.unpack("<7I", bytes(flash[:28]))
    flash[28:32] = struct.pack("<I", -sum(words) & 0xFFFFFFFF)
    return bytes(flash)


def valid_user_code(flash):
    return sum(struct.unpack("<8I", flash[:32])) & 0xFFFFFFFF == 0


def reset_handler(flash):
    return struct.unpack("<I", flash[4:8])[0] & ~1


def commands(log, *names):
    return [line for line in log if line.startswith("CMD ") and line.split()[1] in names]


def without_baud(lines):
    return [line.rsplit(" BAUD ", 1)[0] for line in lines]


class LpcCase(RecoveryCase):
    def start_lpc(self, *options, name="rom"):
        return self.start_rom("lpc_isp_rom.py", CHIP_ID, *options, name=name)

    def serve_recovery(self):
        self.image = recovery_image(os.path.join(self.birds, "%d.bird" % RECOVERY_BUILD))
        self.start_server(recovery={CHIP: (RECOVERED_SERIAL, RECOVERY_BUILD)})

    def assertFlashHoldsFirmware(self, flash):
        """The whole flash is the planned image, which the boot ROM will run at reset."""
        expected = planned_flash(self.image)
        self.assertTrue(valid_user_code(expected))
        for at in range(0, FLASH_SIZE, 4096):
            self.assertEqual(flash[at:at + 4096], expected[at:at + 4096], "window 0x%X" % at)

    def assertStarted(self, rom):
        """G went to the firmware's reset handler, and so does the chip after a reset."""
        handler = reset_handler(planned_flash(self.image))
        log = rom.wait_for_log(lambda lines: any(l.startswith(("RUN", "FAULT")) for l in lines))
        self.assertIn("GO 0x%08X" % handler, log)
        self.assertIn("RUN 0x%08X" % handler, log)
        rom.peer.proc.send_signal(signal.SIGHUP)
        log = rom.wait_for_log(lambda lines: lines.count("RESET ISP") + sum(
            l.startswith("RESET RUN") for l in lines) > 1)
        self.assertEqual(log[-1], "RESET RUN 0x%08X" % handler)


class FingerprintTest(LpcCase):
    def test_fingerprint_is_the_four_words_of_N(self):
        rom = self.start_lpc()
        result = self.run_tool("-N", "-s", rom.port)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, [FINGERPRINT_LINE])
        self.assertEqual(result.stderr, "", result)
        self.assertEqual(without_baud(commands(rom.log(), "N")), ["CMD N"])

    def test_fingerprint_needs_a_port(self):
        result = self.run_tool("-N")
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines, ["Must specify the serial port used for connecting"])

    def test_silent_port_gives_no_response_from_chip(self):
        rom = self.start_lpc("--silent")
        result = self.run_tool("-N", "-s", rom.port)
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines, ["Got no response from chip"], result)

    def test_a_port_that_does_not_open_says_why_once(self):
        result = self.run_tool("-N", "-s", os.path.join(self.tmp, "no-such-port"))
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines, [
            "Cannot open serial port %s: no such port" % os.path.join(self.tmp, "no-such-port")],
            result)

    def test_a_port_the_user_may_not_open_names_the_dialout_group(self):
        wrapper = harness.as_plain_user()
        if wrapper is None:
            self.skipTest("user namespaces are refused: cannot run the tool as a plain user")
        rom = self.start_lpc()
        os.chmod(self.tmp, 0o777)
        # The tool's user owns the terminal but has no rights on it, as a user outside the
        # dialout group has none on a serial port.
        os.chmod(rom.port, 0)
        for words in (["-N"], ["-U", "-t", "RECOVER"]):
            with self.subTest(words=words):
                result = harness.run(["-i", self.storage, "-u", self.url, "-s", rom.port]
                                     + words, wrapper=wrapper)
                self.assertEqual(result.code, 1, result)
                self.assertEqual(result.err_lines, [
                    "Cannot open serial port %s: Permission denied" % rom.port,
                    "Serial ports belong to the dialout group: add your user to it "
                    "(sudo usermod -aG dialout $USER) and log in again"], result)

class RecoverTest(LpcCase):
    def recover(self, rom, *extra):
        return self.run_tool("-U", "-t", "RECOVER", "-s", rom.port, *extra)

    def test_recovery_writes_the_planned_image_and_starts_it(self):
        self.serve_recovery()
        rom = self.start_lpc()
        result = self.recover(rom)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, RECOVERY_OUTPUT)
        self.assertEqual(result.stderr, "", result)
        fix = [r for r in self.server_requests() if "op=fix" in r]
        self.assertEqual(len(fix), 1)
        self.assertIn("fp=1A2B3C4D%2000C0FFEE%2080000001%200BADF00D&", fix[0])

        log = rom.wait_for_log(lambda lines: commands(lines, "G"))
        handler = reset_handler(planned_flash(self.image))
        # The chip is synchronised since the fingerprint: echo on, unlock, then only the
        # sectors the image touches are erased; each unit is staged in RAM whole (padding
        # included) and copied in the sizes the ROM takes; the unit of sector 0 goes last;
        # echo on; run from the reset handler.
        self.assertEqual(without_baud(commands(log, "U", "P", "E", "A", "W", "C", "G")), [
            "CMD A 1", "CMD U 23130", "CMD P 0 2", "CMD E 0 2", "CMD P 4 4", "CMD E 4 4",
            "CMD A 0",
            "CMD W %d 4096" % RAM, "CMD P 1 1", "CMD C 4096 %d 4096" % RAM,
            "CMD W %d 2048" % RAM, "CMD P 2 2", "CMD C 8192 %d 1024" % RAM,
            "CMD P 2 2", "CMD C 9216 %d 1024" % (RAM + 1024),
            "CMD W %d 4096" % RAM, "CMD P 4 4", "CMD C 16384 %d 4096" % RAM,
            "CMD W %d 4096" % RAM, "CMD P 0 0", "CMD C 0 %d 4096" % RAM,
            "CMD A 1", "CMD G %d T" % handler])
        self.assertStarted(rom)
        self.assertFlashHoldsFirmware(rom.flash())

    def test_images_of_any_layout_land_exactly(self):
        # Blocks that end mid-page, start mid-sector, share a page or have lengths that are
        # not a multiple of 4: the flash is the planned image whatever stale bytes the RAM
        # held, and no copy reaches a sector that was not prepared.
        layouts = {
            "blocks sharing a page, odd lengths, 2048 bytes at 0x2800": [
                (0x0, 300), (0x140, 100), (0x1003, 77), (0x1100, 4093), (0x2800, 2048)],
            "a block of 1001 bytes and one in a 32 KB sector": [(0x0, 1001), (0x18000, 5000)],
        }
        for n, (name, blocks) in enumerate(layouts.items()):
            with self.subTest(layout=name):
                self.storage = os.path.join(self.tmp, "home%d" % n)
                self.image = birdfile.make_bird(
                    os.path.join(self.birds, "%d.bird" % RECOVERY_BUILD), build=RECOVERY_BUILD,
                    serial=RECOVERED_SERIAL,
                    firmware=[(a, firmware(size, 20 + i) if a == 0 else
                               birdfile.synthetic_image(size, seed=20 + i))
                              for i, (a, size) in enumerate(blocks)], scramble_key=CHIP)
                self.start_server(recovery={CHIP: (RECOVERED_SERIAL, RECOVERY_BUILD)})
                rom = self.start_lpc(name="rom%d" % n)
                result = self.recover(rom)
                self.assertEqual(result.code, 0, result)
                self.assertEqual(result.stderr, "", result)
                self.assertStarted(rom)
                self.assertFlashHoldsFirmware(rom.flash())
                self.server.stop()
                self.server = None

    def test_recovery_right_after_a_fingerprint(self):
        # The README's order: -N, then -U -t RECOVER, with no reset between.
        # The chip auto-bauds once per reset: the later runs find it synchronised.
        self.serve_recovery()
        rom = self.start_lpc()
        for _ in range(2):
            result = self.run_tool("-N", "-s", rom.port)
            self.assertEqual(result.code, 0, result)
            self.assertVersionThen(result, [FINGERPRINT_LINE])
        result = self.recover(rom)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, RECOVERY_OUTPUT)
        self.assertStarted(rom)
        self.assertFlashHoldsFirmware(rom.flash())

    def test_the_users_baud_rate_is_used_for_the_write(self):
        self.serve_recovery()
        rom = self.start_lpc()
        result = self.recover(rom, "-o", "57600")
        self.assertEqual(result.code, 0, result)
        log = rom.wait_for_log(lambda lines: commands(lines, "G"))
        # The fingerprint is read at 115200 baud; "B" moves the chip, then the port follows.
        self.assertEqual(commands(log, "N"), ["CMD N BAUD 115200"])
        self.assertEqual(commands(log, "B"), ["CMD B 57600 1 BAUD 115200"])
        self.assertIn("RATE 57600", log)
        writing = commands(log, "U", "W", "C", "G")
        self.assertTrue(writing)
        self.assertEqual({line.rsplit(" ", 1)[1] for line in writing}, {"57600"}, log)
        self.assertNotIn("GARBLED", " ".join(log))
        self.assertFlashHoldsFirmware(rom.flash())

    def test_flow_control_characters_hold_the_host_and_are_no_answer(self):
        self.serve_recovery()
        rom = self.start_lpc("--xonxoff")
        result = self.recover(rom)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, RECOVERY_OUTPUT)
        self.assertStarted(rom)
        self.assertFlashHoldsFirmware(rom.flash())

    def test_resent_data_lines(self):
        # A damaged data line is sent again: twice in one write is within the budget, a third
        # time ends the recovery with one Error line.
        for times, ok in ((2, True), (3, False)):
            with self.subTest(times=times):
                self.storage = os.path.join(self.tmp, "home%d" % times)
                self.serve_recovery()
                rom = self.start_lpc("--corrupt", str(times), name="rom%d" % times)
                result = self.recover(rom)
                verdicts = [line for line in rom.log() if line.startswith("VERDICT")]
                self.assertEqual(verdicts[:times], ["VERDICT RESEND"] * min(times, 3))
                if ok:
                    self.assertEqual(result.code, 0, result)
                    self.assertVersionThen(result, RECOVERY_OUTPUT)
                    self.assertEqual(result.stderr, "", result)
                    self.assertFlashHoldsFirmware(rom.flash())
                else:
                    self.assertEqual(result.code, 1, result)
                    self.assertEqual(result.err_lines, [
                        "Recovery Error transfering data to device ==> [18, aErrTimeout]"],
                        result)
                    self.assertEqual(commands(rom.log(), "C", "G"), [])
                rom.stop()
                self.server.stop()
                self.server = None

    def test_refused_unlock_fails_with_one_error_line(self):
        self.serve_recovery()
        rom = self.start_lpc("--refuse-unlock")
        result = self.recover(rom)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, [
            "Recovery Error transfering data to device ==> [2, aErrParam]"], result)
        self.assertEqual(commands(rom.log(), "E", "W", "C"), [])

    def test_cut_short_transfer_leaves_sector_0_erased_and_a_second_recovery_completes(self):
        self.serve_recovery()
        rom = self.start_lpc("--die-after-copies", "2", name="first")
        result = self.recover(rom)
        self.assertEqual(result.code, 1, result)
        # How the dead line shows (a refused write, or silence) depends on where the ROM died.
        self.assertEqual(len(result.err_lines), 1, result)
        self.assertRegex(result.err_lines[0], r"^Recovery Error transfering data to device ==> "
                                              r"\[(2, aErrParam|11, aErrNotReady)\]$")
        flash = rom.flash()
        # Two pieces are in flash, but not the vector table: the chip enters its boot ROM.
        self.assertEqual(flash[0x1000:0x2000], self.image.plain_firmware()[0][1][0x1000:0x2000])
        self.assertEqual(flash[:0x1000], b"\xff" * 0x1000)

        again = self.start_lpc("--flash-in", rom.flash_path, name="second")
        result = self.recover(again)
        self.assertEqual(result.code, 0, result)
        # The image is in the store since the first attempt.
        self.assertVersionThen(result, RECOVERY_OUTPUT[:1] + RECOVERY_OUTPUT[5:])
        self.assertStarted(again)
        self.assertFlashHoldsFirmware(again.flash())

    def test_end_mark_in_the_middle_ends_the_transfer_and_sector_0_still_goes_in(self):
        first = firmware(4096, 5)
        self.image = birdfile.make_bird(
            os.path.join(self.birds, "%d.bird" % RECOVERY_BUILD), build=RECOVERY_BUILD,
            serial=RECOVERED_SERIAL, firmware=[(0x0, first), (0x20000, b"\0\0\0\0"),
                                               (0x8000, birdfile.synthetic_image(4096, seed=6))],
            scramble_key=CHIP)
        self.start_server(recovery={CHIP: (RECOVERED_SERIAL, RECOVERY_BUILD)})
        rom = self.start_lpc()
        result = self.recover(rom)
        self.assertEqual(result.code, 0, result)
        self.assertVersionThen(result, RECOVERY_OUTPUT[:5] + [
            "Transferring firmware block 1 of 2, 4096 bytes",
            "Transferred 2 blocks, 4096 total bytes", "Rebooting Device", "UPDATE TIME"])
        log = rom.wait_for_log(lambda lines: commands(lines, "G"))
        self.assertEqual(without_baud(commands(log, "C")), ["CMD C 0 %d 4096" % RAM])
        self.assertStarted(rom)
        self.assertFlashHoldsFirmware(rom.flash())

    def test_failed_recovery_query(self):
        self.serve_recovery()
        self.server.stop()
        self.start_server(recovery={})
        rom = self.start_lpc()
        result = self.recover(rom)
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, [])
        self.assertEqual(result.err_lines,
                         ["Failed to retrieve recovery information from Veltrona server"])
        self.assertEqual(commands(rom.log(), "U", "E", "W"), [])

    def test_general_image_is_refused(self):
        rom = self.start_lpc()
        path = os.path.join(self.tmp, "general.bird")
        recovery_image(path, serial_offsets=(0x200, 0x300))
        result = self.recover(rom, "-f", path)
        self.assertEqual(result.code, 1, result)
        self.assertVersionThen(result, ["Recovering from Birdfile: " + path])
        self.assertEqual(result.err_lines, ["Updater does not support offline recovery"])
        self.assertEqual(commands(rom.log(), "U", "E", "W"), [])

    def test_pinned_digest_decides_which_image_may_be_written(self):
        rom = self.start_lpc()
        path = os.path.join(self.tmp, "pinned.bird")
        recovery_image(path)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        other = "f" * 64
        result = self.recover(rom, "-f", path, "--sha256", other)
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["BIRD file %s has SHA-256 %s, not %s; nothing was "
                                            "written" % (path, digest, other)])
        self.assertEqual(commands(rom.log(), "U", "E", "W"), [])


if __name__ == "__main__":
    unittest.main()
