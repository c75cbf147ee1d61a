"""End-to-end tests of --packet-log: the packet log of every device link the tool makes goes
into one file, whose lines are the exchange the module peer saw.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from update_test import LATEST, SERIAL_TEXT, UpdateCase  # noqa: E402

ROUTE_CONTROL = "AF"
LINE = re.compile(r"^(\d+) ([<>]) (.*)\r$")


def read_log(path):
    """The file's packet lines as (marker, hex image) and its text entries."""
    packets, texts = [], []
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").split("\n"):
            if not raw:
                continue
            m = LINE.match(raw)
            assert m, "bad line %r" % raw
            length, marker, rest = int(m.group(1)), m.group(2), m.group(3)
            if rest.startswith("0x"):
                values = [int(w, 16) for w in rest.split()]
                assert len(values) == length, raw
                packets.append((marker, " ".join("%02X" % v for v in values)))
            else:
                texts.append(rest)
    return packets, texts


def read_hex(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


class PacketLog(UpdateCase):
    def test_update_over_tcp_logs_the_exchange_the_peer_saw(self):
        self.store_image(LATEST)
        rx = os.path.join(self.tmp, "rx.log")
        tx = os.path.join(self.tmp, "tx.log")
        log = os.path.join(self.tmp, "packets.log")
        self.start_module("--rx-log", rx, "--tx-log", tx)
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, "--packet-log", log)
        self.assertEqual(result.code, 0, result)
        packets, texts = read_log(log)
        # One START per link: the first one and the one after the restart into the loader.
        self.assertGreaterEqual(len(texts), 2)
        self.assertTrue(all(t == "START\0" for t in texts), texts)
        sent = [image for marker, image in packets if marker == ">"]
        received = [image for marker, image in packets if marker == "<"]
        # Route control goes out as a link starts, before its log exists. An address query
        # that asks whether the module has left after LOAD may go out on a link the module
        # is closing and never reach it.
        peer_rx = read_hex(rx)
        self.assertEqual([p for p in sent if not p.startswith(ROUTE_CONTROL) and p != "AD 00"
                          and not p.startswith("06 02 00 ")],
                         [p for p in peer_rx if not p.startswith(ROUTE_CONTROL) and p != "AD 00"
                          and not p.startswith("06 02 00 ")])
        # The link's last packet, route control 0, is in the log as well.
        self.assertEqual(sent[-1], "AF 01 00")
        # Likewise its empty answer may be lost with the closing link, and so may a heartbeat
        # the module sends as the link closes (heartbeats and their answers are left out).
        def exchange(images):
            return [p for p in images if p != "06 00" and not p.startswith("06 02 00 ")]
        self.assertEqual(exchange(received), exchange(read_hex(tx)))
        self.assertGreater(len(sent), 50)

    def test_a_file_that_cannot_be_opened_is_one_line_and_the_update_runs(self):
        bird = self.store_image(LATEST)
        self.start_module()
        path = os.path.join(self.tmp, "missing", "packets.log")
        result = self.run_tool("-U", "-b", str(LATEST), "-d", SERIAL_TEXT, "--packet-log", path)
        self.assertEqual(result.code, 0, result)
        self.assertIn("Cannot open packet log file [%s]: No such file or directory" % path,
                      result.err_lines)
        self.assertEqual(sum("packet log" in l for l in result.err_lines), 1, result)
        self.assert_flash_holds(bird)
        self.assertFalse(os.path.exists(path))

    def test_option_is_listed_in_the_extended_usage(self):
        result = harness.run(["-X", "0", "-H"])
        self.assertIn("     --packet-log <filename>  - every packet exchanged with a device is "
                      "appended", result.err_lines)


if __name__ == "__main__":
    unittest.main()
