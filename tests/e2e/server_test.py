"""End-to-end tests of the update server commands -B, -L, -J, -G and -I against the peer
tests/peers/update_server.py. Every run passes -i <tempdir> and -u http://127.0.0.1:PORT/cgi/u.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

sys.path.insert(0, harness.PEERS_DIR)
import birdfile  # noqa: E402

SERIAL = "40F5849A"
LATEST = "99528558"

DEVICES = {
    "devices": {
        SERIAL: {
            "firmware": "CVT-HUB8-A",
            "latest": LATEST,
            "builds": {
                LATEST: "2.12.4",
                "99500000": "2.9.0",
                "99510000": "2.10.3",
                "1234567890123456789": "1.2.3-candidate-long",
                "99000000": "beta",
            },
            "jwt": "eyJhbGciOiJFUzI1NiJ9.eyJmZWF0dXJlcyI6WyJhIl19.c2lnbmF0dXJl",
        },
        "00000BAD": {"firmware": "F", "latest": "1", "builds": {}, "jwt": "abcdef"},
    },
}

VERSION_LINE_PREFIX = "Updater (Version: 2.12.4 "


def closed_port_url():
    """A URL on 127.0.0.1 where nothing listens."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d/cgi/u" % port


class ServerCase(unittest.TestCase):
    """One peer and one storage directory per test."""

    misbehave = ()

    def setUp(self):
        harness.require_binary(self)
        self.tmp = harness.TempDir().__enter__()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.birds = os.path.join(self.tmp, "birds")
        os.mkdir(self.birds)
        self.files = {}
        for build, version in ((LATEST, "2.12.4"), ("99510000", "2.10.3"), ("12345", "3.0.0")):
            path = os.path.join(self.birds, build + ".bird")
            birdfile.make_bird(path, build=int(build), version=version, serial=SERIAL,
                               firmware=[(0, birdfile.synthetic_image(2048, seed=int(build)))])
            with open(path, "rb") as f:
                self.files[build] = f.read()
        self.storage = os.path.join(self.tmp, "home")
        self.store = os.path.join(self.storage, "updater")
        self.log = os.path.join(self.tmp, "requests.log")
        self.start_peer(self.misbehave)

    def start_peer(self, misbehave=(), extra=()):
        data = os.path.join(self.tmp, "devices.json")
        with open(data, "w") as f:
            json.dump(DEVICES, f)
        args = ["--data", data, "--birds", self.birds, "--log", self.log]
        for m in misbehave:
            args += ["--misbehave", m]
        args += list(extra)
        self.peer = harness.Peer("update_server.py", *args)
        self.addCleanup(self.peer.stop)
        self.url = "http://127.0.0.1:%s/cgi/u" % self.peer.ready_line.split()[1]

    def updater(self, *args, url=None):
        return harness.run(["-i", self.storage, "-u", url or self.url] + list(args))

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def device_dir(self, serial=SERIAL):
        return os.path.join(self.store, serial)

    def settings(self, serial=SERIAL):
        values = {}
        with open(os.path.join(self.device_dir(serial), ".settings")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                values[key] = value
        return values

    def assertVersionLine(self, result):
        self.assertTrue(result.out_lines and result.out_lines[0].startswith(VERSION_LINE_PREFIX),
                        result)


class BuildListTest(ServerCase):
    def test_server_list_newest_first_cut_to_15(self):
        r = self.updater("-B", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertVersionLine(r)
        self.assertEqual(r.out_lines[1:], [
            "Build List for device [40F5849A]:",
            "",
            "Build          \tVersion        ",
            "99528558       \t2.12.4         ",
            "99510000       \t2.10.3         ",
            "99500000       \t2.9.0          ",
            "123456789012345\t1.2.3-candidate",
            "99000000       \tbeta           ",
        ])
        self.assertEqual(r.stderr, "")
        self.assertEqual(self.requests(), ["/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=40F5849A&"])

    def test_empty_server_list(self):
        r = self.updater("-B", "-d", "00000BAD")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], ["No builds found for device [00000BAD]"])

    def test_failed_ping(self):
        url = closed_port_url()
        r = self.updater("-B", "-d", SERIAL, url=url)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Server request failed for " + url +
                                       ": Couldn't connect to server"])
        self.assertEqual(r.out_lines[1:], ["No builds found for device [40F5849A]"])

    def test_refused_list(self):
        self.peer.stop()
        self.start_peer(["builds=500"])
        r = self.updater("-B", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Failed to retrieve builds for 40F5849A"])
        self.assertEqual(r.out_lines[1:], ["No builds found for device [40F5849A]"])

    def test_local_list(self):
        folder = self.device_dir()
        os.makedirs(folder)
        birdfile.make_bird(os.path.join(folder, "100.bird"), build=100, version="1.5.0",
                           serial=SERIAL, firmware=[(0, b"\x01" * 64)])
        birdfile.make_bird(os.path.join(folder, "200.bird"), build=200, version="2.0.0",
                           serial=SERIAL, firmware=[(0, b"\x02" * 64)])
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not firmware\n")
        r = self.updater("-L", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], [
            "Build List for device [40F5849A]:",
            "",
            "Build          \tVersion        ",
            "200            \t2.0.0          ",
            "100            \t1.5.0          ",
            "notes.txt      \t               ",
        ])
        self.assertEqual(self.requests(), [], "the local list asks no server")

    def test_local_list_without_folder(self):
        r = self.updater("-L", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], ["No builds found for device [40F5849A]"])


class TokenTest(ServerCase):
    def test_good_token(self):
        r = self.updater("-J", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], [DEVICES["devices"][SERIAL]["jwt"]])
        self.assertEqual(self.requests(),
                         ["/cgi/u?op=hi&rv=2&", "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"])

    def test_one_part_token_refused(self):
        r = self.updater("-J", "-d", "00000BAD")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Failed to retrieve jwt for 00000BAD"])
        self.assertEqual(r.out_lines[1:], [])

    def test_failed_ping(self):
        url = closed_port_url()
        r = self.updater("-J", "-d", SERIAL, url=url)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Server request failed for " + url +
                                       ": Couldn't connect to server"])
        self.assertEqual(r.out_lines[1:], [])


class DownloadTest(ServerCase):
    def assertStored(self, build):
        path = os.path.join(self.device_dir(), build + ".bird")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.files[build])

    def assertNothingStored(self):
        folder = self.device_dir()
        names = os.listdir(folder) if os.path.isdir(folder) else []
        self.assertEqual([n for n in names if n != ".settings"], [])
        if ".settings" in names:
            self.assertNotIn("LATEST_DOWNLOAD", self.settings())

    def test_latest_build(self):
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], [
            "Retrieving firmware for device with serial number 40F5849A",
            "No build specified",
            "Using Latest build",
            "Retrieving build 99528558",
            "Validating build 99528558 with server",
            "Build 99528558 is valid",
            "Downloading ...",
            "Stored %d bytes in %s" % (len(self.files[LATEST]),
                                       os.path.join(self.device_dir(), LATEST + ".bird")),
        ])
        # Over plain HTTP the firmware may come from anyone on the way: one line says so.
        self.assertEqual(r.err_lines, ["Warning: build 99528558 was fetched over plain HTTP "
                                       "from %s and is not authenticated" % self.url])
        self.assertStored(LATEST)
        self.assertEqual(self.requests(), [
            "/cgi/u?op=hi&rv=2&",
            "/cgi/u?op=qu&sn=40F5849A&",
            "/cgi/u?op=builds&sn=40F5849A&",
            "/cgi/u?bld=99528558&fw=CVT-HUB8-A&no_cal=false&op=bird&sn=40F5849A&",
        ])
        # A first download creates the folder and its settings with the download recorded.
        settings = self.settings()
        self.assertEqual(sorted(settings), ["CREATED_TIME", "LAST_DOWNLOAD_DATE",
                                            "LATEST_DOWNLOAD", "SHA256_99528558.bird",
                                            "UPDATED_TIME"])
        self.assertEqual(settings["SHA256_99528558.bird"],
                         hashlib.sha256(self.files[LATEST]).hexdigest())
        self.assertEqual(settings["LATEST_DOWNLOAD"], "99528558.bird")
        self.assertRegex(settings["LAST_DOWNLOAD_DATE"],
                         r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertEqual(sorted(os.listdir(self.device_dir())), [".settings", "99528558.bird"])

    def test_chosen_build(self):
        r = self.updater("-G", "-d", SERIAL, "-b", "99510000")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:4], [
            "Retrieving firmware for device with serial number 40F5849A",
            "Retrieving firmware build 99510000",
            "Retrieving build 99510000",
        ])
        self.assertStored("99510000")
        self.assertEqual(self.settings()["LATEST_DOWNLOAD"], "99510000.bird")
        self.assertEqual(self.requests()[-1],
                         "/cgi/u?bld=99510000&fw=CVT-HUB8-A&no_cal=false&op=bird&sn=40F5849A&")

    def test_build_not_listed(self):
        r = self.updater("-G", "-d", SERIAL, "-b", "12345")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out_lines[-2:], ["Retrieving build 12345",
                                            "Validating build 12345 with server"])
        self.assertEqual(r.err_lines, ["No valid build 12345"])
        self.assertNothingStored()
        self.assertFalse(any("op=bird" in q for q in self.requests()))

    def test_override_skips_validation(self):
        r = self.updater("-G", "-d", SERIAL, "-b", "12345", "-OVERRIDE")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Override specified, skipping validation of build 12345", r.out_lines)
        self.assertStored("12345")
        self.assertEqual(self.requests(), [
            "/cgi/u?op=hi&rv=2&",
            "/cgi/u?op=qu&sn=40F5849A&",
            "/cgi/u?bld=12345&fw=CVT-HUB8-A&no_cal=false&op=bird&sn=40F5849A&",
        ])

    def test_build_option_that_is_not_a_build_number_is_refused(self):
        # Taken as "0" it would download, and -U would write, the latest build.
        for value in ("12abc", "0x64", "12345678901234567890", "-5"):
            with self.subTest(value=value):
                r = self.updater("-G", "-d", SERIAL, "-b", value)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines[0], "Build number '%s' must be an number" % value
                                 if value != "-5" else "Option -b needs a build number")
                self.assertNothingStored()
        self.assertEqual(self.requests(), [])

    def test_failed_ping_creates_no_folder(self):
        url = closed_port_url()
        r = self.updater("-G", "-d", SERIAL, url=url)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Server request failed for " + url +
                                       ": Couldn't connect to server"])
        self.assertFalse(os.path.exists(self.device_dir()))

    def test_truncated_base64(self):
        self.peer.stop()
        self.start_peer(["bird=truncate"])
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Failed to retrieve a valid BIRD file: the server's "
                                       "answer for build 99528558 is not Base64"])
        self.assertNothingStored()

    def test_body_in_pieces(self):
        self.peer.stop()
        self.start_peer(["bird=pieces"])
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertStored(LATEST)

    def test_refused_download(self):
        self.peer.stop()
        self.start_peer(["bird=500"])
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Download failed"])
        self.assertNothingStored()

    def test_unknown_device(self):
        r = self.updater("-G", "-d", "0000ABCD")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["No build information for device"])

    def test_file_that_cannot_be_written_is_not_recorded(self):
        # A folder in the way of the file name makes the final rename fail.
        os.makedirs(os.path.join(self.device_dir(), LATEST + ".bird"))
        r = self.updater("-G", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["Failed to write file with 8: %s: Is a directory" % (
            os.path.join(self.device_dir(), LATEST + ".bird"))])
        self.assertNotIn("LATEST_DOWNLOAD", self.settings())
        self.assertEqual(sorted(os.listdir(self.device_dir())), [".settings", LATEST + ".bird"])

    def test_download_then_local_list_and_info(self):
        self.assertEqual(self.updater("-G", "-d", SERIAL).code, 0)
        r = self.updater("-L", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], [
            "Build List for device [40F5849A]:",
            "",
            "Build          \tVersion        ",
            "99528558       \t2.12.4         ",
        ])
        settings = self.settings()
        r = self.updater("-I", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], [
            "Stored information for device [40F5849A]",
            "Folder: " + self.device_dir(),
            "Settings:",
            "    CREATED_TIME=" + settings["CREATED_TIME"],
            "    LAST_DOWNLOAD_DATE=" + settings["LAST_DOWNLOAD_DATE"],
            "    LATEST_DOWNLOAD=99528558.bird",
            "    SHA256_99528558.bird=" + hashlib.sha256(self.files[LATEST]).hexdigest(),
            "    UPDATED_TIME=" + settings["UPDATED_TIME"],
            "BIRD files:",
            "    99528558.bird        build 99528558, version 2.12.4",
        ])
        # -I only reads.
        self.assertEqual(self.settings(), settings)


class DeviceInfoTest(ServerCase):
    def test_no_folder(self):
        r = self.updater("-I", "-d", "0000ABCD")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines, ["No stored information for device [0000ABCD]"])

    def test_folder_without_settings_and_a_damaged_file(self):
        folder = self.device_dir()
        os.makedirs(folder)
        with open(os.path.join(folder, "7.bird"), "wb") as f:
            f.write(b"not a bird")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("x")
        r = self.updater("-I", "-d", SERIAL)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out_lines[1:], [
            "Stored information for device [40F5849A]",
            "Folder: " + folder,
            "Settings: none",
            "BIRD files:",
            "    7.bird               not a valid BIRD file",
        ])
        self.assertFalse(os.path.exists(os.path.join(folder, ".settings")))


class LargeDownloadTest(ServerCase):
    """A 4 MiB image with the standard output on a terminal, so the spinner is drawn."""

    def run_on_terminal(self, args):
        if not shutil.which("script"):
            self.skipTest("script(1) is not available to give the tool a terminal")
        command = " ".join([harness.UPDATER_BIN, "-i", self.storage, "-u", self.url] + args)
        start = time.monotonic()
        proc = subprocess.run(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return proc, time.monotonic() - start

    def test_four_mib_with_spinner(self):
        image = os.urandom(4 << 20)
        path = os.path.join(self.birds, "99600000.bird")
        birdfile.make_bird(path, build=99600000, version="2.13.0", serial=SERIAL,
                           firmware=[(0, image)])
        with open(path, "rb") as f:
            expected = f.read()
        self.assertGreaterEqual(len(expected), 4 << 20)
        # Sent at about 8 MiB/s so that the download lasts long enough to watch the spinner.
        self.peer.stop()
        self.start_peer(["bird=slow"], ["--rate", str(8 << 20)])
        proc, seconds = self.run_on_terminal(["-G", "-d", SERIAL, "-b", "99600000",
                                              "-OVERRIDE"])
        out = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, out)
        frames = out.count("\r (Downloading) ")
        self.assertGreaterEqual(frames, 3, out)
        self.assertIn("\r (Downloading) .      \r\r (Downloading) ..      \r", out)
        # The spinner line is cleared at the end.
        self.assertIn("\r\033[K", out)
        with open(os.path.join(self.device_dir(), "99600000.bird"), "rb") as f:
            self.assertEqual(f.read(), expected)
        sys.stderr.write("\n4 MiB download at ~8 MiB/s: %.2f s, %d spinner frames\n"
                         % (seconds, frames))


if __name__ == "__main__":
    unittest.main()
