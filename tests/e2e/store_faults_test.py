"""End-to-end tests of bad files in the store, a hostile update server, interrupted downloads
and odd command lines: nothing lost, nothing hung, nothing written where it does not belong.
Every run passes -i <tempdir> and -u http://127.0.0.1:PORT/cgi/u.
"""
import json
import os
import random
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import server_test as st  # noqa: E402

sys.path.insert(0, harness.PEERS_DIR)
import birdfile  # noqa: E402

SERIAL = st.SERIAL
LATEST = st.LATEST


def hidden_temporaries(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".") and n != ".settings")


def assert_whole_settings(case, path):
    """A settings file the writer produced: every line KEY=VALUE, time stamps present."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    case.assertTrue(text.endswith("\n"), repr(text))
    keys = [line.split("=", 1)[0] for line in text.splitlines()]
    case.assertTrue(all("=" in line for line in text.splitlines()), repr(text))
    case.assertIn("CREATED_TIME", keys, repr(text))
    case.assertEqual(keys, sorted(keys), repr(text))


class StoreFiles(st.ServerCase):
    """Files in the store that are not what they seem."""

    def folder(self):
        folder = self.device_dir()
        os.makedirs(folder, exist_ok=True)
        return folder

    def test_file_too_large_to_load_is_one_error_line_not_a_crash(self):
        path = os.path.join(self.folder(), "100.bird")
        with open(path, "wb") as f:
            f.write(b"bird\x01\x01")
        os.truncate(path, 100 << 30)  # sparse
        for args in (["-U", "-d", SERIAL, "-b", "100"], ["-U", "-d", SERIAL, "-f", path],
                     ["-U", "-d", SERIAL, "-f", path, "-OVERRIDE"]):
            with self.subTest(args=args):
                start = time.monotonic()
                r = self.updater(*args)
                self.assertLess(time.monotonic() - start, 10, r)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines, ["Failed to load bird file"])
        for args in (["-L", "-d", SERIAL], ["-I", "-d", SERIAL]):
            with self.subTest(args=args):
                r = self.updater(*args)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.stderr, "")
        r = self.updater("-C", "-f", path)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines[-1], "BIRD file check failed: %s does not load: it is "
                         "107374182400 bytes long, more than the 536870917 bytes that can be "
                         "loaded" % path)

    def test_fifos_in_the_store_block_nothing(self):
        folder = self.folder()
        os.mkfifo(os.path.join(folder, ".settings"))
        os.mkfifo(os.path.join(folder, "100.bird"))
        for args in (["-I", "-d", SERIAL], ["-L", "-d", SERIAL], ["-G", "-d", SERIAL],
                     ["-C", "-f", os.path.join(folder, "100.bird")],
                     ["-U", "-d", SERIAL, "-b", "100"]):
            with self.subTest(args=args):
                start = time.monotonic()
                try:
                    r = harness.run(["-i", self.storage, "-u", self.url] + args, timeout=20)
                except subprocess.TimeoutExpired:
                    self.fail("%s blocked on a FIFO" % args)
                self.assertLess(time.monotonic() - start, 20)
                self.assertNotIn(r.code, (-6, -11), r)
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(folder, "100.bird")).st_mode))

    def test_temporary_that_is_a_link_is_not_written_through(self):
        victim = os.path.join(self.tmp, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        folder = self.folder()
        os.symlink(victim, os.path.join(folder, "." + LATEST + ".bird.part"))
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        stored = os.path.join(folder, LATEST + ".bird")
        self.assertFalse(os.path.islink(stored))
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), self.files[LATEST])
        self.assertEqual(hidden_temporaries(folder), [])

    def test_stale_temporaries_of_killed_runs_go_at_the_next_download(self):
        # What runs killed in their write window leave: a download part of another build
        # and a settings save of a process that is gone.
        folder = self.folder()
        for name in (".100.bird.part", ".100.bird.999999999.part", ".settings.tmp.999999999.1"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"partial")
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(hidden_temporaries(folder), [])
        # Even a download that fails later clears them.
        with open(os.path.join(folder, ".200.bird.part"), "wb") as f:
            f.write(b"partial")
        r = self.updater("-G", "-d", SERIAL, "-b", "424242")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(hidden_temporaries(folder), [])

    def test_local_list_writes_nothing_into_subfolders_or_through_links(self):
        folder = self.folder()
        os.mkdir(os.path.join(folder, "sub"))
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(folder, "linked"))
        # A BIRD file that is a link out of the store is not read either.
        real = os.path.join(outside, "real.bird")
        birdfile.make_bird(real, build=100, version="1.5.0", serial=SERIAL,
                           firmware=[(0, bytes(64))])
        os.symlink(real, os.path.join(folder, "100.bird"))
        r = self.updater("-L", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertIn("100            \t               ", r.out_lines)
        r = self.updater("-I", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertIn("    100.bird             not a valid BIRD file", r.out_lines)
        self.assertEqual(os.listdir(os.path.join(folder, "sub")), [])
        self.assertEqual(os.listdir(outside), ["real.bird"])

    def test_device_folder_that_is_a_link_is_not_used(self):
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        os.makedirs(self.store)
        os.symlink(outside, self.device_dir())
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Could not create directory for storing BIRD file"])
        self.assertEqual(os.listdir(outside), [])

    def test_long_settings_lines_survive_a_download(self):
        folder = self.folder()
        long_value = "v" * 5000
        with open(os.path.join(folder, ".settings"), "w") as f:
            f.write("A_LONG=%s\nCREATED_TIME=Thu Dec  9 17:59:03 2021\nKEEP=1\n" % long_value)
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        settings = self.settings()
        self.assertEqual(settings.get("A_LONG"), long_value)
        self.assertEqual(settings.get("KEEP"), "1")
        self.assertEqual(settings.get("LATEST_DOWNLOAD"), LATEST + ".bird")

    def test_settings_too_large_to_read_are_never_overwritten(self):
        folder = self.folder()
        path = os.path.join(folder, ".settings")
        with open(path, "w") as f:
            f.write("KEEP=1\n" + "#" * (16 << 20) + "\n")
        size = os.path.getsize(path)
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines[0], (
            "Stored %s.bird but could not record the download in %s: it could not be read (it "
            "is %d bytes long, more than the 16777216 bytes that can be loaded), so it was left "
            "as it is" % (LATEST, path, size)))
        self.assertEqual(os.path.getsize(path), size)
        with open(path) as f:
            self.assertEqual(f.readline(), "KEEP=1\n")
        r = self.updater("-I", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertIn("Settings: cannot be read: it is %d bytes long, more than the 16777216 "
                      "bytes that can be loaded" % size, r.out_lines)

    def test_download_that_cannot_be_recorded_says_so(self):
        folder = self.folder()
        os.mkdir(os.path.join(folder, ".settings"))
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(len(r.err_lines), 1, r)
        # The system's reason, not an input/output error.
        self.assertIn("it is a directory", r.err_lines[0])
        self.assertTrue(r.err_lines[0].startswith(
            "Stored %s.bird but could not record the download in %s: " % (
                LATEST, os.path.join(folder, ".settings"))), r)

    def test_unusable_file_is_not_written_into_a_device(self):
        path = os.path.join(self.tmp, "damaged.bird")
        birdfile.make_bird(path, build=100, serial=SERIAL, firmware=[(0, bytes(64))],
                           extra_blocks=[birdfile.Block(1, bytes(12), length=400)])
        # Refused before any device is looked for.
        r = self.updater("-U", "-d", SERIAL, "-f", path, "-OVERRIDE")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["BIRD file %s is not usable: its block data is damaged: "
                                       "block 3 of 3 is cut short" % path])


class HostileServer(st.ServerCase):
    """Answers of an update server that cannot be trusted."""

    def serve(self, data):
        with open(os.path.join(self.birds, LATEST + ".bird"), "wb") as f:
            f.write(data)

    def test_download_that_is_not_a_whole_bird_file_is_not_stored(self):
        cases = [
            ("half of the file", self.files[LATEST][:len(self.files[LATEST]) // 2],
             "it does not load: its compressed data is truncated or damaged"),
            ("23 bytes of HTML", b"<html>not found</html>\n", "it is not a BIRD file"),
            ("junk", os.urandom(1 << 20), "it is not a BIRD file"),
            ("a block cut short",
             birdfile.make_bird(build=int(LATEST), firmware=[(0, bytes(64))],
                                extra_blocks=[birdfile.Block(1, bytes(12), length=400)]).to_bytes(),
             "its block data is damaged: block 3 of 3 is cut short"),
        ]
        for name, data, reason in cases:
            with self.subTest(answer=name):
                self.serve(data)
                r = self.updater("-G", "-d", SERIAL)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines, [
                    "Failed to retrieve a valid BIRD file: build %s from the server is not "
                    "usable: %s" % (LATEST, reason)])
                folder = self.device_dir()
                self.assertEqual(sorted(os.listdir(folder)), [".settings"])
                self.assertNotIn("LATEST_DOWNLOAD", self.settings())

    def restart_with(self, devices):
        self.peer.stop()
        data = os.path.join(self.tmp, "devices.json")
        with open(data, "w") as f:
            json.dump(devices, f)
        self.peer = harness.Peer("update_server.py", "--data", data, "--birds", self.birds,
                                 "--log", self.log)
        self.addCleanup(self.peer.stop)
        self.url = "http://127.0.0.1:%s/cgi/u" % self.peer.ready_line.split()[1]

    def test_images_that_would_go_where_they_do_not_belong_are_not_stored(self):
        def image(**options):
            arguments = dict(build=int(LATEST), serial=SERIAL, firmware=[(0, bytes(64))])
            arguments.update(options)
            return birdfile.make_bird(**arguments).to_bytes()
        cases = [
            ("overlapping blocks", image(firmware=[(0, bytes(64)), (0x20, bytes(64))]),
             "block 3 (firmware) at 0x00000020 overlaps block 2 (firmware) at 0x00000000"),
            ("a block past 0xFFFFFFFF", image(firmware=[(0xFFFFFF00, birdfile.synthetic_image(0x200))]),
             "block 2 (firmware) at 0xFFFFFF00 runs past the end of the address space"),
            ("the loader over the firmware", image(loader=[(0, bytes(32))]),
             "block 3 (firmware) at 0x00000000 overlaps block 2 (loader) at 0x00000000"),
            ("another build inside", image(build=1),
             "it is stored as %s.bird but holds build 1" % LATEST),
        ]
        for name, data, reason in cases:
            with self.subTest(answer=name):
                self.serve(data)
                r = self.updater("-G", "-d", SERIAL)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines, [
                    "Failed to retrieve a valid BIRD file: build %s from the server is not "
                    "usable: %s" % (LATEST, reason)])
                self.assertEqual(sorted(os.listdir(self.device_dir())), [".settings"])

    def test_chosen_build_is_fetched_when_the_latest_is_not_a_number(self):
        self.restart_with({"devices": {SERIAL: {"firmware": "CVT-HUB8-A", "latest": "NONE",
                                                "builds": {"99510000": "2.10.3"}}}})
        r = self.updater("-G", "-d", SERIAL, "-b", "99510000")
        self.assertEqual(r.code, 0, r)
        with open(os.path.join(self.device_dir(), "99510000.bird"), "rb") as f:
            self.assertEqual(f.read(), self.files["99510000"])
        # Only the latest build needs the number.
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["No build information for device"])

    def test_answers_without_end_are_cut_at_their_bound(self):
        for op, message, bound in (("qu", "No build information for device", 1 << 20),
                                   ("bird", "Download failed", 64 << 20)):
            with self.subTest(op=op):
                self.peer.stop()
                self.start_peer(["%s=endless" % op])
                start = time.monotonic()
                r = self.updater("-G", "-d", SERIAL)
                self.assertLess(time.monotonic() - start, 60, r)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines, ["%s: the answer is larger than %d bytes"
                                               % (message, bound)])
                self.assertEqual(sorted(os.listdir(self.device_dir())), [".settings"])

    def test_each_request_has_a_deadline(self):
        # A byte every half second never counts as stalled.
        self.peer.stop()
        self.start_peer(["bird=trickle"])
        start = time.monotonic()
        r = self.updater("-G", "-d", SERIAL, "--timeout", "3")
        seconds = time.monotonic() - start
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Download failed: no complete answer within 3 seconds"])
        self.assertGreaterEqual(seconds, 2.9)
        self.assertLess(seconds, 15)

    def test_current_build_that_is_not_a_number_is_a_failed_request(self):
        for latest in ("../../x", "12345678901234567890", "0x64"):
            with self.subTest(latest=latest):
                self.restart_with({"devices": {SERIAL: {"firmware": "CVT-HUB8-A",
                                                        "latest": latest, "builds": {}}}})
                r = self.updater("-G", "-d", SERIAL)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines, ["No build information for device"])
                self.assertEqual(sorted(os.listdir(self.device_dir())), [".settings"])

    def test_firmware_identifier_travels_encoded(self):
        self.restart_with({"devices": {SERIAL: {"firmware": "../../x&op=evil#",
                                                "latest": LATEST, "builds": {LATEST: "2.12.4"}}}})
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.requests()[-1], "/cgi/u?bld=%s&fw=..%%2F..%%2Fx%%26op%%3Devil%%23&"
                         "no_cal=false&op=bird&sn=%s&" % (LATEST, SERIAL))

    def test_terminal_control_characters_are_not_passed_to_the_terminal(self):
        self.restart_with({"devices": {SERIAL: {
            "firmware": "F", "latest": "1",
            "builds": {"100": "1.0.0\x1b[2J", "200\x1b]0;owned\x07": "2.0.0"},
            "jwt": "aa\x1b[2J.bb.cc\x07"}}})
        for args in (["-B", "-d", SERIAL], ["-J", "-d", SERIAL]):
            with self.subTest(args=args):
                r = self.updater(*args)
                self.assertEqual(r.code, 0, r)
                self.assertNotIn("\x1b", r.stdout + r.stderr)
                self.assertNotIn("\x07", r.stdout + r.stderr)
        r = self.updater("-J", "-d", SERIAL)
        self.assertEqual(r.out_lines[-1], "aa?[2J.bb.cc?")
        path = os.path.join(self.tmp, "escape.bird")
        birdfile.make_bird(path, build=100, version="1.0\x1b[2J", serial=SERIAL,
                           model="Hub\x1b]0;x\x07", firmware=[(0, bytes(64))])
        r = self.updater("-C", "-f", path)
        self.assertNotIn("\x1b", r.stdout)
        self.assertIn("Version:       1.0?[2J", r.out_lines)


class Https(st.ServerCase):
    """The update server over HTTPS with a certificate the test makes, trusted with --cacert."""

    def setUp(self):
        super().setUp()
        self.cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        made = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
             self.cert], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if made.returncode != 0:
            self.skipTest("openssl cannot make a test certificate here")
        self.peer.stop()
        self.start_peer([], ["--tls-cert", self.cert, "--tls-key", key])
        self.url = self.url.replace("http://", "https://")

    def test_untrusted_certificate_is_refused_with_its_reason(self):
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(len(r.err_lines), 1, r)
        self.assertTrue(r.err_lines[0].startswith(
            "Server request failed for %s: certificate not trusted: " % self.url), r)
        self.assertEqual(self.requests(), [])
        self.assertFalse(os.path.exists(self.device_dir()))

    def test_site_certificate_trusted_with_cacert(self):
        r = self.updater("-G", "-d", SERIAL, "--cacert", self.cert)
        self.assertEqual(r.code, 0, r)
        # Fetched over HTTPS from a server that proved who it is: no warning.
        self.assertEqual(r.stderr, "")
        with open(os.path.join(self.device_dir(), LATEST + ".bird"), "rb") as f:
            self.assertEqual(f.read(), self.files[LATEST])
        r = self.updater("-B", "-d", SERIAL, "--cacert", self.cert)
        self.assertEqual(r.code, 0, r)

    def test_certificate_file_that_cannot_be_read_is_refused_up_front(self):
        missing = os.path.join(self.tmp, "none.pem")
        r = self.updater("-G", "-d", SERIAL, "--cacert", missing)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines[0], "Cannot read certificate file [%s]: No such file or "
                         "directory" % missing)
        self.assertEqual(self.requests(), [])


class CommandLine(st.ServerCase):
    def test_update_with_a_build_that_is_not_a_build_number_is_refused(self):
        for value in ("12abc", "0x64", "12345678901234567890"):
            with self.subTest(value=value):
                r = self.updater("-U", "-d", SERIAL, "-b", value)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines[0], "Build number '%s' must be an number" % value)
        self.assertEqual(self.requests(), [])

    def test_identity_build_beyond_32_bits_is_not_wrapped(self):
        path = os.path.join(self.tmp, "big.bird")
        birdfile.make_bird(path, build="999999999999999", serial=SERIAL, firmware=[(0, bytes(64))])
        r = self.updater("-C", "-f", path)
        self.assertEqual(r.code, 0, r)
        self.assertIn("Build:         none (999999999999999 is not a 32-bit build number)",
                      r.out_lines)
        self.assertNotIn("2764472319", r.stdout)

    def test_stream_expanding_more_than_eight_times_is_named_so(self):
        path = os.path.join(self.tmp, "x8plus1.bird")
        birdfile.make_expanding(path, extra=1)
        r = self.updater("-C", "-f", path)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["BIRD file check failed: %s does not load: its block data "
                                       "expands to more than eight times its compressed size"
                                       % path])


class Interrupted(st.ServerCase):
    """A throttled 4 MB download killed with SIGKILL at random moments."""

    BUILD = "99600000"

    def test_kill_at_twenty_random_moments(self):
        image = os.urandom(4 << 20)
        path = os.path.join(self.birds, self.BUILD + ".bird")
        birdfile.make_bird(path, build=int(self.BUILD), version="2.13.0", serial=SERIAL,
                           firmware=[(0, image)])
        with open(path, "rb") as f:
            expected = f.read()
        self.peer.stop()
        self.start_peer(["bird=slow"], ["--rate", str(16 << 20)])
        args = [harness.UPDATER_BIN, "-i", self.storage, "-u", self.url, "-G", "-d", SERIAL,
                "-b", self.BUILD, "-OVERRIDE"]
        # One whole run shows how long a download takes; the kills fall anywhere in it.
        start = time.monotonic()
        first = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        whole = time.monotonic() - start
        self.assertEqual(first.returncode, 0, first)
        folder = self.device_dir()
        stored = os.path.join(folder, self.BUILD + ".bird")
        settings = os.path.join(folder, ".settings")
        rng = random.Random(int(os.environ.get("KILL_SEED", "12")))
        # The file is written after the last byte arrived: most moments fall late.
        moments = sorted(rng.uniform(0.0, whole) if n < 5 else rng.uniform(whole * 0.6, whole)
                         for n in range(20))
        left = 0
        for moment in moments:
            if os.path.exists(stored):
                os.remove(stored)
            proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(moment)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            # Never a partial file under its real name, the settings always whole.
            if os.path.exists(stored):
                with open(stored, "rb") as f:
                    self.assertTrue(f.read() == expected, "partial %s after a kill at %.2f s"
                                    % (stored, moment))
            assert_whole_settings(self, settings)
            left += len(hidden_temporaries(folder))
        r = self.updater("-G", "-d", SERIAL, "-b", self.BUILD, "-OVERRIDE")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(hidden_temporaries(folder), [])
        with open(stored, "rb") as f:
            self.assertTrue(f.read() == expected)
        assert_whole_settings(self, settings)
        sys.stderr.write("\nkilled 20 downloads of %.2f s at %s s; %d temporaries left behind "
                         "were removed by the next -G\n" % (
                             whole, ", ".join("%.2f" % m for m in moments), left))


if __name__ == "__main__":
    unittest.main()
