"""Shared pieces of the recovery end-to-end tests: the boot-ROM peers on pseudo-terminals,
the update server with recovery answers, and recovery images."""
import json
import os
import re
import selectors
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

sys.path.insert(0, harness.PEERS_DIR)
import birdfile  # noqa: E402

VERSION_RE = re.compile(r"^Updater \(Version: 2\.12\.4 [A-Z][a-z]{2} [ 123]\d \d{4}\)$")
UPDATE_TIME_RE = re.compile(r"^Update time: \d+\.\d{4} sec$")

RECOVERED_SERIAL = 0x40F5849A
RECOVERY_BUILD = 77000001


def fingerprint_key(words):
    return " ".join("%08X" % w for w in words)


class Rom:
    """A boot-ROM peer on a pseudo-terminal; `port` is the slave side."""

    def __init__(self, script, tmp, *options, name="rom"):
        self.log_path = os.path.join(tmp, name + ".log")
        self.flash_path = os.path.join(tmp, name + ".flash")
        self.peer = harness.Peer(script, "--log", self.log_path, "--flash-out", self.flash_path,
                                 *options)
        word, _, self.port = self.peer.ready_line.partition(" ")
        if word != "PTY":
            self.peer.stop()
            raise RuntimeError("unexpected start-up line " + self.peer.ready_line)

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [line.rstrip("\n") for line in f]

    def wait_for_log(self, predicate, timeout=5.0):
        """The log once predicate(lines) holds (the tool may exit before the peer has read
        its last command)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.log()
            if predicate(lines):
                return lines
            time.sleep(0.02)
        return self.log()

    def flash(self):
        """Stops the peer (it saves its flash on the way out) and returns the flash bytes."""
        self.stop()
        with open(self.flash_path, "rb") as f:
            return f.read()

    def stop(self):
        self.peer.stop()


# The USB simulation needs the system interpreter, which has gi.
SYSTEM_PYTHON = "/usr/bin/python3"


def usb_simulation_missing():
    """Why the USB simulation cannot run here, or None."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        return "no system interpreter for the USB simulation"
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('UMockdev', "
                            "'1.0'); from gi.repository import UMockdev"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return "umockdev with its gi bindings is not installed"
    return None


class ImxRom:
    """imx_sdp_rom.py (--pty or --hid) with its USB bus; `environment` runs the tool on it."""

    def __init__(self, tmp, medium, *options, name="imx"):
        self.log_path = os.path.join(tmp, name + ".log")
        script = os.path.join(harness.PEERS_DIR, "imx_sdp_rom.py")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, script, "--" + medium, "--log",
                                      self.log_path] + list(options),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        words = self._ready_line().split()
        fields = dict(zip(words[::2], words[1::2]))
        if "UMOCKDEV_DIR" not in fields:
            self.stop()
            raise RuntimeError("unexpected start-up line %s" % words)
        self.port = fields.get("PTY", "USB")
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.environment = {
            "LD_PRELOAD": "libumockdev-preload.so.0",
            "UMOCKDEV_DIR": fields["UMOCKDEV_DIR"],
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    def _ready_line(self, timeout=15.0):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if sel.select(timeout=0.1):
                return self.proc.stdout.readline().decode().strip()
        self.stop()
        raise RuntimeError("imx_sdp_rom.py did not get ready")

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [line.rstrip("\n") for line in f]

    def loader_control(self):
        """The control connection of the live loader's module peer."""
        for line in self.log():
            if line.startswith("LOADER STARTED control_port="):
                return ModuleControl(int(line.split("=", 1)[1]))
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class ModuleControl:
    """One command per line to a module peer's control port; answers start with OK."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rwb", buffering=0)

    def __call__(self, line):
        self.file.write((line + "\n").encode())
        answer = self.file.readline().decode().strip()
        if not answer.startswith("OK"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer[2:].strip()

    def words(self, line):
        return dict(w.split("=", 1) for w in self(line).split() if "=" in w)

    def close(self):
        self.file.close()
        self.sock.close()


class RecoveryCase(unittest.TestCase):
    """A temporary store and the update-server peer with recovery answers."""

    def setUp(self):
        harness.require_binary(self)
        if os.environ.get("UPDATER_IN_NETNS") != "1":
            self.skipTest("needs the private network namespace of tests/e2e/netns_run")
        self.tmp_dir = harness.TempDir()
        self.tmp = self.tmp_dir.__enter__()
        self.addCleanup(self.tmp_dir.__exit__, None, None, None)
        self.birds = os.path.join(self.tmp, "birds")
        os.mkdir(self.birds)
        self.storage = os.path.join(self.tmp, "home")
        self.requests = os.path.join(self.tmp, "requests.log")
        self.url = harness.NO_SERVER_URL
        self.server = None
        self.roms = []

    def tearDown(self):
        for rom in self.roms:
            rom.stop()
        if self.server:
            self.server.stop()

    def start_rom(self, script, *options, name="rom"):
        rom = Rom(script, self.tmp, *options, name=name)
        self.roms.append(rom)
        return rom

    def start_server(self, recovery=None, devices=None):
        """recovery: {fingerprint words: (serial, build)}; devices: serial -> build list."""
        devices = devices or {RECOVERED_SERIAL: [RECOVERY_BUILD]}
        data = {"devices": {"%08X" % serial: {"firmware": "CVT-HUB8", "latest": str(builds[-1]),
                                               "builds": {str(b): "2.12.4" for b in builds}}
                            for serial, builds in devices.items()},
                "recovery": {fingerprint_key(words): {"serial": "%08X" % serial,
                                                      "build": str(build)}
                             for words, (serial, build) in (recovery or {}).items()}}
        path = os.path.join(self.tmp, "devices.json")
        with open(path, "w") as f:
            json.dump(data, f)
        self.server = harness.Peer("update_server.py", "--data", path, "--birds", self.birds,
                                   "--log", self.requests, "--port", "0")
        self.url = "http://127.0.0.1:%s/cgi/u" % self.server.ready_line.split()[1]

    def server_requests(self):
        if not os.path.exists(self.requests):
            return []
        with open(self.requests) as f:
            return [line.rstrip("\n") for line in f]

    def run_tool(self, *args, timeout=120, env_extra=None):
        result = harness.run(["-i", self.storage, "-u", self.url] + list(args), timeout=timeout,
                             env_extra=env_extra)
        # A recovery image fetched from the test's plain-HTTP server carries one warning line
        # per download: one per stored download, and one for a default recovery image, which
        # is fetched without a stored-file line. The tests look at the rest of the error stream.
        warning = re.compile(r"^Warning: build \d+ was fetched over plain HTTP from http://\S+ "
                             r"and is not authenticated\n", re.M)
        stored = [line for line in result.out_lines if re.match(r"^Stored \d+ bytes in /", line)]
        self.assertIn(len(warning.findall(result.stderr)) - len(stored), (0, 1), result)
        result.stderr = warning.sub("", result.stderr)
        return result

    def assertVersionThen(self, result, lines):
        """The version line, then exactly these standard output lines ("UPDATE TIME" stands
        for the timing line). The plain progress lines of a standard output that is not a
        terminal ("Progress:  25%", "Downloading ...") and the stored-file line of a download
        are left out of the comparison; the progress must run up to 100 % when there is any."""
        out = [line for line in result.out_lines
               if not re.match(r"^Progress: +\d+%$", line) and not line.endswith(" ...")
               and not re.match(r"^Stored \d+ bytes in /", line)]
        progress = [line for line in result.out_lines if re.match(r"^Progress: +\d+%$", line)]
        if progress:
            self.assertEqual(progress[-1], "Progress: 100%", result)
        self.assertGreaterEqual(len(out), 1, result)
        self.assertRegex(out[0], VERSION_RE, result)
        self.assertEqual(len(out) - 1, len(lines), result)
        for got, want in zip(out[1:], lines):
            if want == "UPDATE TIME":
                self.assertRegex(got, UPDATE_TIME_RE, result)
            else:
                self.assertEqual(got, want, result)
