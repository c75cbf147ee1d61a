"""End-to-end tests of -U over a device link that fails: the module peer drops a reply,
corrupts a byte sum, closes the connection in the middle of a firmware block, answers LOAD
late or never, or restarts into its loader during REBOOT (a failed update: it does not run the
new firmware). Each update either completes with
the retries the exchange has, or ends in bounded time with one Error line; either way the
flash then holds the complete new image, or the loader still takes a new update: a second
-U succeeds. The time each run takes is printed, for the record.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test as u  # noqa: E402

# What a failed run may take: the longest wait of the exchange is the reconnection search
# after LOAD (15 attempts of about a second) plus the block retries.
BOUND_S = 60.0

FAULTS = [
    # (name, control commands, must the first run complete?). "upgrade-on-loader" arms a
    # fault for the firmware phase, once the device runs its loader.
    ("lost DATA answer (loader)", ["upgrade-drop-reply data 1"], False),
    ("lost SUM answer (loader)", ["upgrade-drop-reply sum 1"], False),
    ("corrupted byte sum (loader)", ["upgrade-corrupt-sum 1"], False),
    ("lost DATA answer (firmware)", ["upgrade-on-loader upgrade-drop-reply data 1"], True),
    ("lost SUM answer (firmware)", ["upgrade-on-loader upgrade-drop-reply sum 1"], True),
    ("lost WRITE answer (firmware)", ["upgrade-on-loader upgrade-drop-reply write 1"], True),
    ("lost PREPARE answer (firmware)", ["upgrade-on-loader upgrade-drop-reply prepare 1"], True),
    ("corrupted byte sum (firmware)", ["upgrade-on-loader upgrade-corrupt-sum 1"], True),
    ("five corrupted byte sums (firmware)", ["upgrade-on-loader upgrade-corrupt-sum 5"], False),
    ("every answer lost (firmware)", ["upgrade-on-loader upgrade-drop-reply any -1"], False),
    ("link closed in the middle of a firmware block", ["upgrade-close-mid-block 600"], False),
    ("LOAD answered late", ["upgrade-load-reply late 1500"], True),
    ("LOAD never answered", ["upgrade-load-reply never"], True),
    # Written, but not running: the module must not be reported as updated.
    ("restart into the loader during REBOOT", ["upgrade-reboot-into loader"], False),
]

# Lines the upgrade exchange always writes to its diagnostic log (on the standard error
# stream); the display's Error lines are the rest.
def error_lines(result):
    return [line for line in result.err_lines if line and not line.startswith("NETWORK: ")]


class LinkFaults(u.UpdateCase):
    def run_update(self):
        start = time.monotonic()
        result = self.run_tool("-U", "-b", str(u.LATEST), "-d", u.SERIAL_TEXT)
        return result, time.monotonic() - start

    def check_fault(self, name, commands, must_complete):
        bird = self.store_image(u.LATEST)
        module = self.start_module()
        for command in commands:
            module.control(command)
        result, took = self.run_update()
        sys.stderr.write("link fault %-48s exit %d after %5.1f s%s\n" % (
            name + ":", result.code, took,
            "" if result.code == 0 else " (" + " | ".join(error_lines(result)) + ")"))
        self.assertLess(took, BOUND_S, result)
        if must_complete:
            self.assertEqual(result.code, 0, result)
        if result.code == 0:
            self.assertEqual(error_lines(result), [], result)
            self.assert_flash_holds(bird)
        else:
            errors = error_lines(result)
            self.assertEqual(len(errors), 1, result)
            self.assertTrue(errors[0].startswith(
                "Firmware update of device [%s] failed: " % u.SERIAL_TEXT) or errors[0] ==
                "Module [%s] came back in its loader, not running the new firmware"
                % u.SERIAL_TEXT, result)
        # Whatever the first run left, the device takes a new update.
        module.control("upgrade-misbehave-clear")
        module.control("upgrade-load-reply now")
        again, took_again = self.run_update()
        self.assertEqual(again.code, 0, again)
        self.assert_flash_holds(bird)
        self.assertEqual(module.status()["mode"], "app")
        return result

    def test_each_fault_completes_or_ends_in_bounded_time_and_leaves_an_updatable_device(self):
        for name, commands, must_complete in FAULTS:
            with self.subTest(fault=name):
                try:
                    self.check_fault(name, commands, must_complete)
                finally:
                    # A second module of the same serial number would answer discovery too.
                    if self.module:
                        self.module.stop()
                        self.module = None

    def test_the_peer_really_misbehaves(self):
        # The faults above are real: each leaves its mark in the peer's counters.
        self.store_image(u.LATEST)
        module = self.start_module()
        module.control("upgrade-on-loader upgrade-drop-reply sum 1")
        module.control("upgrade-on-loader upgrade-corrupt-sum 1")
        module.control("upgrade-close-mid-block 600")
        self.run_update()
        status = module.status()
        self.assertEqual(status["replies_dropped"], "1")
        self.assertEqual(status["link_closed"], "1")
        self.assertGreaterEqual(int(status["sum_bad"]), 1)


if __name__ == "__main__":
    unittest.main()
