"""Seeded scenarios of modules as they behave in the field: each draws what a module may do
(heartbeats or none and their period, the time it runs on after answering LOAD, how long it is
away, whether its loader comes back under 0xDEADDEAD, a new device number, a second module
on the bus or the network, a late answer to LOAD or to other requests) and runs -D and -U
end to end over USB or TCP/IP through the product binary.

SCENARIO_SEED replays a run (the seed is printed with every failure); SCENARIO_COUNT sets
how many scenarios run (default 30). Scenarios run a few at a time, each with a serial
number of its own, since most of their time is spent waiting for modules to restart.
"""
import os
import random
import re
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import update_test  # noqa: E402
import usb_test  # noqa: E402

sys.path.insert(0, harness.PEERS_DIR)
import birdfile  # noqa: E402

SERIAL = update_test.SERIAL
SERIAL_TEXT = update_test.SERIAL_TEXT
MODEL = update_test.MODEL
BUILD = 99528600
OTHER_SERIAL = 0x0B0B0C0C
DEADDEAD = 0xDEADDEAD
SEED = int(os.environ.get("SCENARIO_SEED", "0")) or int(time.time() * 1000) % 1000000007
COUNT = int(os.environ.get("SCENARIO_COUNT", "30"))
AT_ONCE = 3


def small_image(path, serial):
    """One small loader block and one firmware block: the scenarios are about timing."""
    return birdfile.make_bird(
        path, build=BUILD, version="2.12.4", serial=serial, model=update_test.MODEL_NAME,
        loader=birdfile.synthetic_image(120, seed=5), loader_address=update_test.LOADER_ADDRESS,
        firmware=[(0x0, birdfile.synthetic_image(1100, seed=6))],
        serial_offsets=update_test.SERIAL_OFFSETS)


def draw(rng, usb):
    """One module behaviour from the envelope a module may show."""
    return {
        "heartbeat": rng.choice([0, rng.randint(200, 1000)]),
        "drop_ms": rng.choice([0, rng.randint(0, 2000)]),
        "down_ms": rng.randint(100, 1500),
        "deaddead": rng.random() < 0.5,
        "new_devnum": usb and rng.random() < 0.5,
        "second": rng.choice([None, "app", "loader"] if usb else [None, "app"]),
        "load_reply": rng.choice(["now", "now", "late %d" % rng.randint(50, 600)]),
        # Now and then an answer of the upgrade exchange comes late, within the time-out.
        "late_answers": rng.choice([None, "0.05 %d" % rng.randint(100, 800)]),
    }


class Scenarios(unittest.TestCase):
    def setUp(self):
        harness.require_binary(self)
        if os.environ.get("UPDATER_IN_NETNS") != "1":
            self.skipTest("needs the private network namespace of tests/e2e/netns_run")
        self.usb_reason = usb_test.usb_unavailable()
        self.tcp = bool(os.environ.get("UPDATER_NETNS_VETH"))
        if self.usb_reason and not self.tcp:
            self.skipTest(self.usb_reason)

    def module_options(self, behaviour, serial=SERIAL, upgrade=True):
        words = ["--serial", hex(serial), "--model", hex(MODEL), "--system"]
        words += ["--heartbeat", str(behaviour["heartbeat"])]
        if upgrade:
            words += ["--upgrade", "--upgrade-drop-ms", str(behaviour["drop_ms"]),
                      "--upgrade-down-ms", str(behaviour["down_ms"])]
            if behaviour["deaddead"]:
                words.append("--upgrade-deaddead")
        return words

    def run_scenario(self, number, usb, behaviour, tmp):
        serial = SERIAL + number
        serial_text = "%08X" % serial
        other_serial = OTHER_SERIAL + number
        storage = os.path.join(tmp, "home")
        device_dir = os.path.join(storage, "updater", serial_text)
        os.makedirs(device_dir)
        bird = small_image(os.path.join(device_dir, "%d.bird" % BUILD), serial)
        cleanups = []
        try:
            if usb:
                modules = [self.module_options(behaviour, serial)]
                if behaviour["second"] == "app":
                    modules.append(self.module_options(behaviour, other_serial, upgrade=False))
                elif behaviour["second"] == "loader":
                    modules.append(("--serial", hex(DEADDEAD), "--model", "0x04", "--system",
                                    "--upgrade", "--upgrade-mode", "loader"))
                bus = harness.UsbBus(*modules)
                cleanups.append(bus.stop)
                if behaviour["new_devnum"]:
                    bus.control("switch %s new-devnum on" % serial_text)
                target = usb_test.Control(bus.modules[serial_text])
                cleanups.append(target.close)
                second = None
                if behaviour["second"] == "loader":
                    second = usb_test.Control(bus.modules["DEADDEAD"])
                    cleanups.append(second.close)
                env, listing = bus.environment(), "USB"
            else:
                peer = update_test.ModulePeer(*self.module_options(behaviour, serial))
                cleanups.append(peer.stop)
                target = peer.control
                second = None
                if behaviour["second"] == "app":
                    other = update_test.ModulePeer("--serial", hex(other_serial), "--model",
                                                   hex(MODEL))
                    cleanups.append(other.stop)
                env, listing = {}, "TCPIP"
            target("upgrade-load-reply " + behaviour["load_reply"])
            if behaviour["late_answers"]:
                target("upgrade-late " + behaviour["late_answers"])
            transport = ["-t", listing]

            found = harness.run(["-i", storage, "-u", harness.NO_SERVER_URL, "-D"] + transport,
                                timeout=60, env_extra=env)
            self.assertEqual(found.code, 0, found)
            rows = [l for l in found.out_lines if "    %s  " % serial_text in l]
            self.assertEqual(len(rows), 1, found)
            self.assertRegex(rows[0], r"    %s  06       06      AnalogScope +\d+\.\d+\.\d+ "
                             % serial_text, found)

            result = harness.run(["-i", storage, "-u", harness.NO_SERVER_URL, "-U", "-b",
                                  str(BUILD), "-d", serial_text] + transport, timeout=120,
                                 env_extra=env)
            self.assertEqual(result.code, 0, result)
            self.assertIn("Module [%s] runs build %d (2.12.4)" % (serial_text, BUILD),
                          result.out_lines, result)
            self.assertRegex(result.out_lines[-1], r"^Update time: \d+\.\d{4} sec$")
            dump = os.path.join(tmp, "flash.bin")
            answer = dict(w.split("=", 1) for w in target("flash-dump " + dump).split())
            with open(dump, "rb") as f:
                data = f.read()
            self.assertEqual((int(answer["base"], 16), data), bird.flash_image(serial),
                             "the target's flash differs from the patched firmware")
            if second is not None:
                self.assertEqual(second("flash-extents"), "", "the other loader was written")
        finally:
            for cleanup in reversed(cleanups):
                cleanup()

    def test_field_scenarios(self):
        rng = random.Random(SEED)
        plan = []
        for number in range(COUNT):
            usb = not self.usb_reason and (not self.tcp or rng.random() < 0.5)
            plan.append((number, usb, draw(rng, usb)))
        failures = {}

        def worker(share):
            for number, usb, behaviour in share:
                tmp = harness.TempDir().__enter__()
                try:
                    self.run_scenario(number, usb, behaviour, tmp)
                except Exception as e:  # reported below, with the seed that replays it
                    failures[number] = e
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)

        threads = [threading.Thread(target=worker, args=(plan[i::AT_ONCE],))
                   for i in range(AT_ONCE)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for number, usb, behaviour in plan:
            with self.subTest(scenario=number, seed=SEED, usb=usb, **behaviour):
                if number in failures:
                    print("scenario %d of seed %d (SCENARIO_SEED=%d to replay): usb=%s %r"
                          % (number, SEED, SEED, usb, behaviour), file=sys.stderr, flush=True)
                    raise failures[number]

if __name__ == "__main__":
    unittest.main()
