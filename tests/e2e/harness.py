"""Helpers for end-to-end tests of the Updater binary.

Every run gets a fresh temporary HOME. The tool takes the home directory from the password
database before HOME, so tests that reach a command pass -i with a temporary directory of
their own rather than relying on HOME; run() fails a test whose run makes ~/.veltrona.
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

UPDATER_BIN = os.environ.get("UPDATER_BIN", "")
PEERS_DIR = os.environ.get("PEERS_DIR", os.path.join(os.path.dirname(__file__), "..", "peers"))


class Result:
    def __init__(self, code, stdout, stderr):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr

    @property
    def out_lines(self):
        return self.stdout.split("\n")[:-1] if self.stdout else []

    @property
    def err_lines(self):
        return self.stderr.split("\n")[:-1] if self.stderr else []

    def __repr__(self):
        return "exit %d\n--- stdout ---\n%s--- stderr ---\n%s" % (
            self.code, self.stdout, self.stderr)


def require_binary(test_case):
    if not UPDATER_BIN or not os.access(UPDATER_BIN, os.X_OK):
        test_case.skipTest("UPDATER_BIN is not set to the built tool")


def run(args, home=None, timeout=60, env_extra=None, wrapper=None):
    """Runs the tool with `args` (a list of words) and returns its Result; `wrapper` words go
    before the tool (as_plain_user)."""
    own_home = home is None
    if own_home:
        home = tempfile.mkdtemp(prefix="updater-home-")
    env = dict(os.environ)
    env["HOME"] = home
    env.update(env_extra or {})
    # The tool takes the home directory from the password database, so a command run
    # without -i would make the real user's store: catch such a test at once.
    real_store = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".veltrona")
    store_existed = os.path.exists(real_store)
    try:
        proc = subprocess.run(list(wrapper or []) + [UPDATER_BIN] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=timeout)
        result = Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                        proc.stderr.decode("utf-8", "replace"))
    finally:
        if own_home:
            shutil.rmtree(home, ignore_errors=True)
    if not store_existed and os.path.exists(real_store):
        raise AssertionError("the run %s made %s: pass -i with a temporary directory"
                             % (list(args), real_store))
    return result


class TempDir:
    """A temporary directory removed on exit: `with TempDir() as path:`."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="updater-e2e-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False


class Peer:
    """A peer script from PEERS_DIR run as a child process.

    The peer is expected to print one line on its standard output when it is ready (for
    example the port it listens on); that line is kept in `ready_line`.
    """

    def __init__(self, script, *args, ready_timeout=10.0):
        path = os.path.join(PEERS_DIR, script)
        self.proc = subprocess.Popen([sys.executable, path] + [str(a) for a in args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.ready_line = self._read_ready(ready_timeout)

    def _read_ready(self, timeout):
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sel.select(timeout=0.1):
                line = self.proc.stdout.readline()
                if line:
                    return line.decode().strip()
                break
            if self.proc.poll() is not None:
                break
        self.stop()
        raise RuntimeError("peer %s did not get ready" % self.proc.args)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


# A URL that no server answers: tests never reach the default update server.
NO_SERVER_URL = "http://127.0.0.1:9/cgi/u"


# --- The simulated USB bus (tests/peers/usb_bus.py on umockdev) ---------------------------

# The bus needs the system interpreter, whose gi package has umockdev's bindings.
SYSTEM_PYTHON = "/usr/bin/python3"


def usb_bus_unavailable():
    """Why the simulated USB bus cannot run here, or None when it can."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        return "no %s" % SYSTEM_PYTHON
    probe = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import gi; gi.require_version('UMockdev', '1.0'); "
         "from gi.repository import UMockdev; UMockdev.Testbed.new()"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    if probe.returncode != 0:
        last = (probe.stderr.decode(errors="replace").strip().splitlines() or [""])[-1]
        return "umockdev cannot run here (umockdev, gir1.2-umockdev-1.0, python3-gi): " + last
    return None


class UsbBus:
    """usb_bus.py as a child process: modules on a simulated USB bus.

    `modules` maps each serial number text to the control port of its module (the control
    commands of module_peer.py); `control(line)` talks to the bus itself; `environment()`
    is what the tool runs under (umockdev's preload library and testbed)."""

    def __init__(self, *modules):
        args = [SYSTEM_PYTHON, os.path.join(PEERS_DIR, "usb_bus.py")]
        vendor = os.environ.get("CORVANTIS_VENDOR_ID")
        if vendor:
            args += ["--vendor", vendor]
        for words in modules:
            args += ["--module", " ".join(str(w) for w in words)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().strip()
        fields = dict(w.split("=", 1) for w in line.split() if "=" in w)
        if "root" not in fields:
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() else ""
            self.stop()
            raise RuntimeError("usb_bus.py did not start: %r %s" % (line, err))
        self.root = fields["root"]
        self.modules = {}
        for word in filter(None, fields.get("modules", "").split(",")):
            serial, port = word.split(":")
            self.modules[serial] = int(port)
        import socket
        self.sock = socket.create_connection(("127.0.0.1", int(fields["control_port"])), 10)
        self.file = self.sock.makefile("rwb", buffering=0)

    def control(self, line):
        self.file.write((line + "\n").encode())
        answer = self.file.readline().decode().strip()
        if not answer.startswith("OK"):
            raise RuntimeError("%s: %s" % (line, answer))
        return answer[2:].strip()

    def add(self, *words):
        answer = dict(w.split("=", 1) for w in self.control(
            "add " + " ".join(str(w) for w in words)).split())
        self.modules[answer["serial"]] = int(answer["control_port"])
        return int(answer["control_port"])

    def environment(self):
        return {"LD_PRELOAD": "libumockdev-preload.so.0", "UMOCKDEV_DIR": self.root,
                # An AddressSanitizer build refuses to start when a preload library comes
                # before its runtime.
                "ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") +
                                 ":verify_asan_link_order=0").lstrip(":")}

    def stop(self):
        try:
            if hasattr(self, "file"):
                self.control("quit")
        except (OSError, RuntimeError):
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        if hasattr(self, "sock"):
            self.file.close()
            self.sock.close()


def as_plain_user():
    """The words that run a command as a user without root rights (uid 1000 in a user namespace
    of its own), so that file modes hold; None where user namespaces are refused."""
    probe = subprocess.run(["unshare", "--user", "--map-user=1000", "--map-group=1000", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return None
    return ["unshare", "--user", "--map-user=1000", "--map-group=1000"]
