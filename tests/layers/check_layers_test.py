#!/usr/bin/env python3
"""scripts/check-layers passes on the tree and fails, naming file and line, on a scratch copy
that holds an upward include, an include of another folder's private header, or a front end
that reaches past the engine."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")
FOLDERS = ["Corvantis2", "log", "store", "server", "recovery", "updater", "app"]


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="check-layers-")
        for folder in FOLDERS:
            source = os.path.join(ROOT, folder)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(self.scratch, folder))

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def add_line(self, relative, line):
        path = os.path.join(self.scratch, relative)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        lines.insert(2, line)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        return 3  # the line number of the insertion

    def test_tree_passes(self):
        result = run(self.scratch)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_bad_includes_fail_naming_file_and_line(self):
        cases = [
            ("store/UpdaterStore.cpp", '#include "updater/Updater.h"', "points up"),
            ("store/BirdFile.cpp", '#include "app/Listings.h"', "points up"),
            ("Corvantis2/unix/unix_time.cpp", '#include "Corvantis2/objects/Module.h"',
             "points up"),
            ("Corvantis2/unix/unix_time.cpp", '#include "Corvantis2/common/aLink.h"',
             "points up"),
            ("Corvantis2/common/aPacket.cpp", '#include "log/Log.h"', "points up"),
            ("updater/Updater.cpp", '#include "server/HTTPRequest.h"', "private"),
            ("Corvantis2/unix/unix_streamusb.cpp",
             '#include "Corvantis2/common/aLinkManagerInternal.h"', "private"),
            ("app/Listings.cpp", '#include "store/BirdFile.h"', "past the engine"),
            ("server/base64.cpp", '#include "../store/path.h"', "points up"),
            ("store/path.cpp", '#include "Updater.h"', "name its folder"),
        ]
        for relative, include, reason in cases:
            with self.subTest(file=relative, include=include):
                self.tearDown()
                self.setUp()
                line = self.add_line(relative, include)
                result = run(self.scratch)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{relative}:{line}:", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(len(result.stderr.strip().split("\n")), 1, result.stderr)


if __name__ == "__main__":
    unittest.main()
