"""End-to-end tests of what a user of the command line relies on every day: rejected options
named (and firmware writes and downloads refused with them), --version, honest exit codes of
-B and -J, and --json for each command, parsed with the json module and compared field by
field with the text form of the same run. The module and the update server are the peers of
tests/peers inside the private network namespace of tests/e2e/netns_run.
"""
import json
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402  (module peer and images)

SERIAL = update_test.SERIAL_TEXT
LATEST = update_test.LATEST
VERSION_LINE = re.compile(r"^Updater \(Version: 2\.12\.4 [A-Z][a-z]{2} [ 0-9]\d \d{4}\)$")


class Case(unittest.TestCase):
    def setUp(self):
        harness.require_binary(self)
        self.tmp = harness.TempDir().__enter__()
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.storage = os.path.join(self.tmp, "home")
        self.url = harness.NO_SERVER_URL

    def tool(self, *args, url=None):
        return harness.run(["-i", self.storage, "-u", url or self.url] + list(args), timeout=120)

    def document(self, result):
        """The whole standard output as one JSON document (fails on anything else there)."""
        return json.loads(result.stdout)

    def start_server(self, builds=None, jwt="aa.bb.cc"):
        self.birds = os.path.join(self.tmp, "birds")
        os.makedirs(self.birds, exist_ok=True)
        data = {"devices": {SERIAL: {"firmware": "CVT-SCOPE", "latest": str(LATEST),
                                     "builds": builds or {str(LATEST): "2.12.4",
                                                          "99510000": "2.11.0"},
                                     "jwt": jwt}}}
        path = os.path.join(self.tmp, "devices.json")
        with open(path, "w") as f:
            json.dump(data, f)
        self.requests = os.path.join(self.tmp, "requests.log")
        self.server = harness.Peer("update_server.py", "--data", path, "--birds", self.birds,
                                   "--log", self.requests, "--port", "0")
        self.addCleanup(self.server.stop)
        self.url = "http://127.0.0.1:%s/cgi/u" % self.server.ready_line.split()[1]

    def requests_made(self):
        if not os.path.exists(self.requests):
            return []
        with open(self.requests) as f:
            return f.read().split()


class DroppedOptions(Case):
    def test_every_rejected_word_is_named_and_the_rest_still_runs(self):
        r = self.tool("-L", "-d", SERIAL, "--htps", "--ht", "-L=1", "-X")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err_lines, ["Ignoring unrecognised option [--htps]",
                                       "Ignoring ambiguous option [--ht]",
                                       "Ignoring option [-L=1]: it takes no value",
                                       "Ignoring option [-X]: it needs a value"])
        self.assertEqual(r.out_lines[1:], ["No builds found for device [%s]" % SERIAL])

    def test_update_download_and_recovery_refuse_to_run(self):
        self.start_server()
        cases = [
            (["-U", "-d", SERIAL, "--buld", "99528558"], "-U", "[--buld]"),
            (["-G", "-d", SERIAL, "--buld", "99528558"], "-G", "[--buld]"),
            (["-G", "-U", "-d", SERIAL, "-Q", "--jsn"], "-U", "[-Q] [--jsn]"),
            (["-U", "-t", "RECOVER", "-s", "/dev/null", "-b5"], "recovery", "[-b5]"),
        ]
        for args, what, words in cases:
            with self.subTest(args=args):
                r = self.tool(*args)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines[-1], "Refusing to run %s with an option that was "
                                 "not understood: %s" % (what, words), r)
                self.assertEqual(len(r.err_lines), len(words.split()) + 1, r)
                self.assertEqual(len(r.out_lines), 1, r)
                self.assertRegex(r.out_lines[0], VERSION_LINE)
        # Nothing reached the server and nothing was stored.
        self.assertEqual(self.requests_made(), [])
        self.assertFalse(os.path.exists(os.path.join(self.storage, "updater", SERIAL)))

    def test_a_command_that_was_not_understood_is_not_success(self):
        r = self.tool("-GU", "-d", SERIAL)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err_lines[0], "Ignoring unrecognised option [-GU]")
        self.assertIn("Application Usage:", r.stderr)


class Version(Case):
    def test_version_line_alone(self):
        for args in (["--version"], ["--vers"], ["--version", "-D", "-Y"]):
            with self.subTest(args=args):
                r = harness.run(args)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.stderr, "")
                self.assertEqual(len(r.out_lines), 1, r)
                self.assertRegex(r.out_lines[0], VERSION_LINE)


class DeadServer(Case):
    def test_list_and_token_exit_1_without_an_empty_token_line(self):
        for command in ("-B", "-J"):
            with self.subTest(command=command):
                r = self.tool(command, "-d", SERIAL)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err_lines, ["Server request failed for " + self.url +
                                               ": Couldn't connect to server"])
                expected = [] if command == "-J" else ["No builds found for device [%s]" % SERIAL]
                self.assertEqual(r.out_lines[1:], expected)
                j = self.tool(command, "-d", SERIAL, "--json")
                self.assertEqual(j.code, 1, j)
                doc = self.document(j)
                self.assertEqual(doc["error"], "Server request failed for " + self.url +
                                 ": Couldn't connect to server")
                self.assertEqual(doc["serial"], SERIAL)


class Json(Case):
    def test_server_list_matches_the_text_form(self):
        self.start_server()
        text = self.tool("-B", "-d", SERIAL)
        j = self.tool("-B", "-d", SERIAL, "--json")
        self.assertEqual((text.code, j.code), (0, 0), (text, j))
        doc = self.document(j)
        self.assertEqual(doc["command"], "list-builds")
        self.assertEqual(doc["serial"], SERIAL)
        self.assertNotIn("error", doc)
        rows = [line.split("\t") for line in text.out_lines[4:]]
        self.assertEqual(len(rows), len(doc["builds"]))
        for (build, version), entry in zip(rows, doc["builds"]):
            self.assertEqual(int(build.strip()), entry["build"])
            self.assertEqual(version.strip(), entry["version"]["text"])
            major, minor, patch = (int(x) for x in entry["version"]["text"].split("."))
            self.assertEqual([entry["version"][k] for k in ("major", "minor", "patch")],
                             [major, minor, patch])
            self.assertIsInstance(entry["version"]["major"], int)
        self.assertEqual([e["build"] for e in doc["builds"]], [LATEST, 99510000])
        self.assertEqual(j.stderr, "")

    def test_token_matches_the_text_form_and_a_refusal_has_an_error(self):
        self.start_server()
        text = self.tool("-J", "-d", SERIAL)
        doc = self.document(self.tool("-J", "-d", SERIAL, "--json"))
        self.assertEqual(doc, {"command": "jwt", "serial": SERIAL, "token": text.out_lines[1],
                               "schema": 1})
        bad = self.tool("-J", "-d", "00000BAD", "--json")
        self.assertEqual(bad.code, 1, bad)
        self.assertEqual(self.document(bad)["error"], "Failed to retrieve jwt for 00000BAD")
        self.assertIsNone(self.document(bad)["token"])

    def stored_image(self):
        folder = os.path.join(self.storage, "updater", SERIAL)
        os.makedirs(folder)
        bird = update_test.make_image(os.path.join(folder, "%d.bird" % LATEST), LATEST)
        with open(os.path.join(folder, "7.bird"), "wb") as f:
            f.write(b"not a bird")
        return folder, bird

    def test_local_list_and_info_match_the_text_form(self):
        folder, _ = self.stored_image()
        text = self.tool("-L", "-d", SERIAL)
        doc = self.document(self.tool("-L", "-d", SERIAL, "--json"))
        rows = [[c.strip() for c in line.split("\t")] for line in text.out_lines[4:]]
        self.assertEqual(rows, [[str(e["build"]), e["version"]["text"]] for e in doc["builds"]])
        self.assertEqual(doc["builds"][0]["version"]["minor"], 12)

        text = self.tool("-I", "-d", SERIAL)
        j = self.tool("-I", "-d", SERIAL, "--json")
        self.assertEqual((text.code, j.code), (0, 0))
        doc = self.document(j)
        self.assertEqual(text.out_lines[2], "Folder: " + doc["folder"])
        self.assertEqual(doc["folder"], folder)
        files = [l.split()[0] for l in text.out_lines if l.startswith("    ") and ".bird" in l]
        self.assertEqual(files, [f["file"] for f in doc["bird_files"]])
        good = [f for f in doc["bird_files"] if f["valid"]][0]
        self.assertIn("build %d, version %s" % (good["build"], good["version"]["text"]),
                      [l for l in text.out_lines if l.strip().startswith(good["file"])][0])
        self.assertEqual([f["valid"] for f in doc["bird_files"]], [False, True])
        missing = self.tool("-I", "-d", "0000ABCD", "--json")
        self.assertEqual(missing.code, 1)
        self.assertEqual(self.document(missing)["error"],
                         "No stored information for device [0000ABCD]")

    def test_check_matches_the_text_form_including_a_failure(self):
        folder, bird = self.stored_image()
        path = os.path.join(folder, "%d.bird" % LATEST)
        text = self.tool("-C", "-f", path)
        j = self.tool("-C", "-f", path, "--json")
        self.assertEqual((text.code, j.code), (0, 0), (text, j))
        doc = self.document(j)
        lines = dict((l.split(":", 1)[0], l.split(":", 1)[1].strip())
                     for l in text.out_lines[1:] if ":" in l and not l.startswith(" "))
        self.assertEqual(lines["File size"], "%d bytes" % doc["size"])
        self.assertEqual(lines["Build"], str(doc["identity"]["build"]))
        self.assertEqual(lines["Version"], doc["identity"]["version"]["text"])
        self.assertEqual(lines["Serial number"], doc["identity"]["serial"])
        self.assertEqual(lines["Blocks"], str(doc["block_count"]))
        self.assertTrue(lines["Checksum"].startswith(doc["checksum"]))
        self.assertEqual(lines["Result"], "usable")
        self.assertTrue(doc["usable"] and doc["verified"] and doc["loaded"])
        self.assertEqual(len(doc["blocks"]), doc["block_count"])

        damaged = os.path.join(folder, "7.bird")
        text = self.tool("-C", "-f", damaged)
        j = self.tool("-C", "-f", damaged, "--json")
        self.assertEqual((text.code, j.code), (1, 1))
        doc = self.document(j)
        self.assertEqual(doc["error"], text.err_lines[-1])
        self.assertEqual((doc["verified"], doc["usable"]), (False, False))

    def test_fingerprint_failure_is_a_document(self):
        r = self.tool("-N", "-s", os.path.join(self.tmp, "no-such-port"), "--json")
        self.assertEqual(r.code, 1, r)
        doc = self.document(r)
        self.assertIn("error", doc)
        self.assertEqual(doc["error"], r.err_lines[-1])

    def test_usage_errors_are_documents_too(self):
        r = self.tool("-B", "--json")
        self.assertEqual(r.code, 1)
        self.assertEqual(self.document(r)["error"],
                         "Error must supply a serial number for the List Builds command")
        r = self.tool("-D", "-d", "0", "--json")
        self.assertEqual(r.code, 1)
        self.assertEqual(self.document(r)["error"],
                         "Invalid serial number obtained from argument [0]")


class JsonDiscovery(Case):
    def setUp(self):
        super().setUp()
        if os.environ.get("UPDATER_IN_NETNS") != "1" or not os.environ.get("UPDATER_NETNS_VETH"):
            self.skipTest("needs the private network namespace with its veth pair")

    def test_tcp_discovery_matches_the_text_form(self):
        module = update_test.ModulePeer(*update_test.DEVICE)
        self.addCleanup(module.stop)
        text = self.tool("-D", "-t", "TCPIP")
        j = self.tool("-D", "-t", "TCPIP", "--json")
        self.assertEqual((text.code, j.code), (0, 0), (text, j))
        doc = self.document(j)
        self.assertEqual(doc["command"], "discover")
        self.assertEqual(doc["transport"], "TCPIP")
        self.assertEqual(text.out_lines[1], "Discovered Devices: (TCPIP)")
        rows = text.out_lines[3:]
        self.assertEqual(len(rows), len(doc["devices"]), (text, doc))
        device = [d for d in doc["devices"] if d["serial"] == SERIAL][0]
        row = [r for r in rows if r.split()[0] == SERIAL][0]
        words = row.split()
        self.assertEqual(words[1], "%02X" % device["module"])
        self.assertEqual(words[2], "%02X" % device["router"])
        self.assertEqual(words[3], device["model"]["name"])
        self.assertEqual(device["model"]["code"], update_test.MODEL)
        self.assertEqual(words[4], device["version"]["text"])
        self.assertIn("(%10d)" % device["build"], row)
        self.assertIn("[%s]" % device["address"], row)
        self.assertEqual(device["transport"], "TCPIP")
        self.assertEqual(device["error"], {"code": 0, "name": "aErrNone"})
        self.assertTrue(row.endswith(device["name"]))
        self.assertIsInstance(device["version"]["major"], int)


if __name__ == "__main__":
    unittest.main(verbosity=2)
