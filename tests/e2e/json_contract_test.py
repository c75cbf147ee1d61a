"""The JSON contract: every command writes one document with --json, on success and on failure,
with exactly the members the README lists for it, and the shared members (serial, build,
version, model) have one type everywhere. The README's table is read by this test, so the two
cannot drift apart.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import everyday_test  # noqa: E402
import harness  # noqa: E402
import update_test  # noqa: E402

SERIAL = update_test.SERIAL_TEXT
LATEST = update_test.LATEST
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
ALWAYS = {"schema", "command"}
# Members the README lists as present only in some cases ("only then").
OPTIONAL = {"settings_error"}


def readme_members():
    """{command name: set of members} from the README's table of JSON documents."""
    with open(README) as f:
        text = f.read()
    section = text[text.index("## JSON output (`--json`)"):]
    section = section[:section.index("\n## ", 3)]
    members = {}
    for line in section.split("\n"):
        cells = [c.strip() for c in line.split("|")]
        if len(cells) < 5 or not cells[2].startswith('`"'):
            continue
        names = re.findall(r'`"([a-z-]+)"`', cells[2])
        fields = set(re.findall(r"`([a-z_][a-z_0-9]*)`", cells[3]))
        for name in names:
            members[name] = fields
    return members


class Contract(everyday_test.Case):
    def setUp(self):
        super().setUp()
        self.members = readme_members()

    def check(self, result, command, failed=False):
        doc = self.document(result)
        self.assertEqual(doc["schema"], 1, result)
        self.assertEqual(doc["command"], command, result)
        listed = self.members[command] | ALWAYS
        keys = set(doc) - {"error"}
        if failed:
            self.assertNotEqual(result.code, 0, result)
            self.assertIn("error", doc, result)
            self.assertLessEqual(keys, listed, result)
        else:
            self.assertEqual(result.code, 0, result)
            self.assertNotIn("error", doc, result)
            self.assertLessEqual(listed - OPTIONAL, keys, result)
            self.assertLessEqual(keys, listed, result)
        self.check_types(doc)
        return doc

    def check_types(self, value, key=None):
        """The shared members keep their one type wherever they are."""
        if isinstance(value, dict):
            for k, v in value.items():
                self.check_types(v, k)
        elif isinstance(value, list):
            for v in value:
                self.check_types(v, key)
        if key == "serial":
            self.assertRegex(value, r"^[0-9A-F]{8}$")
        elif key in ("build", "from_build", "to_build"):
            self.assertTrue(value is None or isinstance(value, int), (key, value))
        elif key == "version" and not isinstance(value, list):
            self.assertEqual(set(value), {"text", "major", "minor", "patch"}, value)
            for part in ("major", "minor", "patch"):
                self.assertTrue(value[part] is None or isinstance(value[part], int), value)
        elif key == "model" and value is not None:
            self.assertEqual(set(value), {"code", "name"}, value)
            self.assertTrue(value["code"] is None or isinstance(value["code"], int), value)

    def test_every_command_documented(self):
        self.assertEqual(set(self.members), {
            "discover", "list-builds", "list-local", "jwt", "fingerprint", "check", "info",
            "update", "download", "version"})

    def test_server_and_store_commands(self):
        self.start_server()
        bird = update_test.make_image(os.path.join(self.birds, "%d.bird" % LATEST), LATEST)
        self.assertIsNotNone(bird)
        self.check(self.tool("-B", "-d", SERIAL, "--json"), "list-builds")
        self.check(self.tool("-J", "-d", SERIAL, "--json"), "jwt")
        doc = self.check(self.tool("-G", "-d", SERIAL, "-b", str(LATEST), "--json"), "download")
        self.assertEqual(doc["build"], LATEST)
        self.check(self.tool("-G", "-d", "00000BAD", "--json"), "download", failed=True)
        doc = self.check(self.tool("-L", "-d", SERIAL, "--json"), "list-local")
        self.assertEqual(doc["builds"][0]["build"], LATEST)
        self.check(self.tool("-I", "-d", SERIAL, "--json"), "info")
        self.check(self.tool("-I", "-d", "0000ABCD", "--json"), "info", failed=True)
        path = os.path.join(self.storage, "updater", SERIAL, "%d.bird" % LATEST)
        self.check(self.tool("-C", "-f", path, "--json"), "check")
        self.check(self.tool("-N", "-s", os.path.join(self.tmp, "none"), "--json"),
                   "fingerprint", failed=True)
        self.check(harness.run(["--version", "--json"]), "version")

    def test_discovery_and_update(self):
        if os.environ.get("UPDATER_IN_NETNS") != "1" or not os.environ.get("UPDATER_NETNS_VETH"):
            self.skipTest("needs the private network namespace with its veth pair")
        module = update_test.ModulePeer(*update_test.DEVICE)
        self.addCleanup(module.stop)
        self.check(self.tool("-D", "-t", "TCPIP", "--json"), "discover")
        folder = os.path.join(self.storage, "updater", SERIAL)
        os.makedirs(folder)
        update_test.make_image(os.path.join(folder, "%d.bird" % LATEST), LATEST)
        doc = self.check(self.tool("-U", "-d", SERIAL, "-b", str(LATEST), "--json"), "update")
        self.assertEqual([(r["serial"], r["result"], r["to_build"]) for r in doc["modules"]],
                         [(SERIAL, "updated", LATEST)])
        doc = self.check(self.tool("-U", "-d", SERIAL, "-b", "7", "--json"), "update",
                         failed=True)
        self.assertEqual(doc["modules"][0]["result"], "failed")
        self.assertEqual(doc["modules"][0]["error"], doc["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
