"""End-to-end tests of the sharing server: two programs built on the device library (the
module_info example) use one module at once. The first connects to the module peer over
TCP/IP and serves it; the second finds that server by the local discovery query and reaches
the module through it. Runs inside the private network namespace (tests/e2e/netns_run)."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PEERS_DIR  # noqa: E402

MODULE_INFO = os.environ.get("MODULE_INFO_BIN", "")
SERIAL = 0x2468ACE0


class ModulePeer:
    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="sharing-peer-")
        info = os.path.join(self.dir, "info")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(PEERS_DIR, "module_peer.py"), "--tcp", "0",
             "--system", "--serial", str(SERIAL), "--info-file", info] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(info) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(info) as f:
            values = dict(line.split("=", 1) for line in f.read().split())
        self.control = int(values["control_port"])
        self.port = int(values["tcp_port"])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Program:
    """module_info as a child process, its output read line by line."""

    def __init__(self, port, *args):
        self.proc = subprocess.Popen(
            [MODULE_INFO, "-s", "%08X" % SERIAL, "-a", "127.0.0.1:%d" % port] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []

    def wait_for(self, prefix, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                return line.rstrip("\n")
        raise AssertionError("no line %r in %r" % (prefix, self.lines))

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        self.lines += out.splitlines()
        return self.proc.returncode, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


IDENTITY = ["serial: %08X" % SERIAL, "model: 19", "version: 2A000004", "name: "]


@unittest.skipUnless(os.environ.get("UPDATER_IN_NETNS") == "1", "needs the private namespace")
class SharingTest(unittest.TestCase):
    def setUp(self):
        if not MODULE_INFO or not os.access(MODULE_INFO, os.X_OK):
            self.skipTest("MODULE_INFO_BIN is not set to the built example")
        self.peer = ModulePeer()
        self.addCleanup(self.peer.stop)

    def start(self, *args):
        program = Program(self.peer.port, *args)
        self.addCleanup(program.kill)
        return program

    def test_second_program_reads_through_the_first_ones_server_at_the_same_time(self):
        a = self.start("-t", "3", "-r", "400")
        self.assertEqual(a.wait_for("route:"), "route: direct")
        b = self.start("-r", "400")
        self.assertTrue(b.wait_for("route:").startswith(
            "route: through another program's sharing server at 127.0.0.1:"))
        code_b, err_b = b.finish()
        code_a, err_a = a.finish()
        self.assertEqual((code_a, err_a), (0, ""))
        self.assertEqual((code_b, err_b), (0, ""))
        for program in (a, b):
            self.assertEqual(program.lines[:4], IDENTITY)
            self.assertIn("reads: 400 correct", program.lines)
        # Only the first program ever opened the module's TCP port.
        self.assertEqual(self.peer_status()["connections"], 1)

    def test_reads_stay_correct_when_the_module_answers_late_sends_unasked_packets_and_pools(self):
        # Unasked packets next to every answer, written pooled with it; some answers late.
        for line in ("unasked 0604030C0007", "pooled on", "reply-delay 06030349 300 3",
                     "reply-delay 06030360 500 2"):
            self.assertEqual(self.peer_control(line), "OK", line)
        a = self.start("-t", "2", "-r", "100")
        self.assertEqual(a.wait_for("route:"), "route: direct")
        b = self.start("-r", "100")
        self.assertTrue(b.wait_for("route:").startswith("route: through"))
        code_b, err_b = b.finish()
        code_a, err_a = a.finish()
        self.assertEqual((code_a, err_a), (0, ""))
        self.assertEqual((code_b, err_b), (0, ""))
        for program in (a, b):
            self.assertEqual(program.lines[:4], IDENTITY)
            self.assertIn("reads: 100 correct", program.lines)

    def test_when_the_serving_program_ends_the_client_fails_cleanly_and_connects_directly(self):
        a = self.start("-t", "1")
        self.assertEqual(a.wait_for("route:"), "route: direct")
        b = self.start("-r", "4000", "-R")
        self.assertTrue(b.wait_for("route:").startswith("route: through"))
        self.assertEqual(a.finish()[0], 0)
        ended = time.monotonic()
        lost = b.wait_for("connection lost after ")
        self.assertLess(time.monotonic() - ended, 5, lost)
        self.assertEqual(b.wait_for("connected again"), "connected again")
        self.assertEqual(b.wait_for("route:"), "route: direct")
        code, err = b.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertIn("reads: ", b.lines[-2])

    def test_interrupt_ends_a_program_although_the_messaging_library_caught_it(self):
        a = self.start("-t", "30")
        self.assertEqual(a.wait_for("route:"), "route: direct")
        start = time.monotonic()
        a.proc.send_signal(signal.SIGINT)
        code, _ = a.finish(timeout=10)
        self.assertEqual(code, -signal.SIGINT)
        self.assertLess(time.monotonic() - start, 3)

    def peer_control(self, line):
        import socket
        with socket.create_connection(("127.0.0.1", self.peer.control)) as s:
            s.sendall(line.encode() + b"\n")
            with s.makefile() as f:
                return f.readline().strip()

    def peer_status(self):
        import socket
        with socket.create_connection(("127.0.0.1", self.peer.control)) as s:
            s.sendall(b"status\n")
            with s.makefile() as f:
                answer = f.readline().split()
        return {k: int(v) for k, v in (w.split("=") for w in answer[1:])}


if __name__ == "__main__":
    unittest.main()
