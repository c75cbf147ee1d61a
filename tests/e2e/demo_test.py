"""The demo of scripts/run --demo runs to its end with exit code 0 and shows each stop of its
tour: discovery, the server's builds, the download and update with plain progress lines, the
JSON listing, a chip's recovery fingerprint and a recovery through the boot ROM."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.py")


class Demo(unittest.TestCase):
    def test_the_tour_runs_to_its_end(self):
        harness.require_binary(self)
        if os.environ.get("UPDATER_IN_NETNS") != "1":
            self.skipTest("needs the private network namespace of tests/e2e/netns_run")
        proc = subprocess.run([sys.executable, DEMO], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=280)
        out = proc.stdout.decode()
        self.assertEqual(proc.returncode, 0, out + proc.stderr.decode())
        self.assertTrue(out.rstrip().endswith("demo: done"), out)
        for expected in ("$ Updater -D\n", "Discovered Devices: (USB)", "$ Updater -D -t TCPIP",
                         "Build List for device [40F5849A]:", "Downloading ...\n",
                         "Progress: 100%\n", "Update time: ", '"command": "list-local"',
                         "$ Updater -N -s /dev/pts/", "\n[ 1A2B3C4D 00C0FFEE 80000001 0BADF00D ]\n",
                         "$ Updater -U -t RECOVER -s /dev/pts/",
                         "Recovering firmware with build: 77000001\n",
                         "store/updater/5D0C7E31/77000001.bird\n",
                         "Transferred 2 blocks, 14096 total bytes\nRebooting Device\n",
                         "(checked: the boot ROM's flash holds the recovered firmware)\n"):
            self.assertIn(expected, out)
        if getattr(harness, "usb_bus_unavailable", lambda: "none")() is None:
            self.assertRegex(out, r"\n    40F5849A  06 ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
