"""End-to-end tests of -N and -U -t RECOVER against the LPC17xx ISP boot-ROM peer on a
pseudo-terminal (tests/peers/lpc_isp_rom.py) and the update-server peer."""
import hashlib
import os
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


def recovery_image(path, serial_offsets=None):
    """Firmware blocks scrambled with the chip's fingerprint: 10000 bytes at 0 (three pieces),
    4096 at 0x4000, then the end mark (a block of length 8), which is never written."""
    return birdfile.make_bird(
        path, build=RECOVERY_BUILD, serial=RECOVERED_SERIAL, model="Hub8",
        firmware=[(0x0, birdfile.synthetic_image(10000, seed=3)),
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
        for address, image in self.image.plain_firmware():
            if len(image) == 4:
                # The end mark is not written.
                self.assertEqual(flash[address:address + 4], b"\xff" * 4)
                continue
            self.assertEqual(flash[address:address + len(image)], image,
                             "block at 0x%X" % address)
        # Sectors no piece reached stay erased.
        self.assertEqual(flash[0x5000:], bytes([ERASED]) * (len(flash) - 0x5000))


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

    def test_missing_port_gives_no_response_from_chip(self):
        result = self.run_tool("-N", "-s", os.path.join(self.tmp, "no-such-port"))
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.err_lines, ["Got no response from chip"], result)


class RecoverTest(LpcCase):
    def recover(self, rom, *extra):
        return self.run_tool("-U", "-t", "RECOVER", "-s", rom.port, *extra)

    def test_recovery_writes_the_descrambled_firmware(self):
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
        # Unlock, prepare and erase all, echo off; each piece staged in RAM and copied before
        # the next one is sent; the piece that holds sector 0 goes last; echo on; run.
        self.assertEqual(without_baud(commands(log, "U", "P", "E", "A", "W", "C", "G")), [
            "CMD U 23130", "CMD P 0 29", "CMD E 0 29", "CMD A 0",
            "CMD W %d 4096" % RAM, "CMD P 1 1", "CMD C 4096 %d 4096" % RAM,
            "CMD W %d 1808" % RAM, "CMD P 2 2", "CMD C 8192 %d 4096" % RAM,
            "CMD W %d 4096" % RAM, "CMD P 4 4", "CMD C 16384 %d 4096" % RAM,
            "CMD W %d 4096" % RAM, "CMD P 0 0", "CMD C 0 %d 4096" % RAM,
            "CMD A 1", "CMD G 0 T"])
        self.assertFlashHoldsFirmware(rom.flash())

    def test_the_users_baud_rate_is_used_for_the_write(self):
        self.serve_recovery()
        rom = self.start_lpc()
        result = self.recover(rom, "-o", "57600")
        self.assertEqual(result.code, 0, result)
        log = rom.wait_for_log(lambda lines: commands(lines, "G"))
        # The fingerprint is always read at 115200 baud.
        self.assertEqual(commands(log, "N"), ["CMD N BAUD 115200"])
        writing = commands(log, "U", "W", "C", "G")
        self.assertTrue(writing)
        self.assertEqual({line.rsplit(" ", 1)[1] for line in writing}, {"57600"})

    def test_resent_data_lines(self):
        # A damaged data line is sent again: twice in one write is within the budget, a third
        # time ends the recovery with one Error line.
        for times, ok in ((1, True), (2, True), (3, False)):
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
        self.assertEqual(result.err_lines, [
            "Recovery Error transfering data to device ==> [2, aErrParam]"], result)
        flash = rom.flash()
        # Two pieces are in flash, but not the vector table: the chip enters its boot ROM.
        self.assertEqual(flash[0x1000:0x2000], self.image.plain_firmware()[0][1][0x1000:0x2000])
        self.assertEqual(flash[:0x1000], b"\xff" * 0x1000)

        again = self.start_lpc("--flash-in", rom.flash_path, name="second")
        result = self.recover(again)
        self.assertEqual(result.code, 0, result)
        # The image is in the store since the first attempt.
        self.assertVersionThen(result, RECOVERY_OUTPUT[:1] + RECOVERY_OUTPUT[5:])
        self.assertFlashHoldsFirmware(again.flash())

    def test_end_mark_in_the_middle_ends_the_transfer_and_sector_0_still_goes_in(self):
        first = birdfile.synthetic_image(4096, seed=5)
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
        flash = rom.flash()
        self.assertEqual(flash[:4096], self.image.plain_firmware()[0][1])
        self.assertEqual(flash[4096:], b"\xff" * (len(flash) - 4096))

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
