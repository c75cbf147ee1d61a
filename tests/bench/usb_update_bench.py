"""A 256 KiB firmware update over the simulated USB bus next to the same update over TCP to
the same module (module_peer.py's upgrade entity), timed in the same run.

Runs inside the private network namespace; scripts/bench runs it as
    tests/e2e/netns_run python3 tests/bench/usb_update_bench.py
with the tool in $UPDATER_BIN and the peers in $PEERS_DIR (or the tool as the first argument).
Prints, for each transport, the wall time of the whole -U and the round trips (answers the
module sent), then one table row per way of sending data (data packets, byte strings): the
update over USB against the same update over TCP, and against the bare cost of the same
traffic on the same simulated bus: its round trips times the module's bare round trip (a
26-byte echo through libusb alone) plus the packets that draw no answer (the inner chunks of a
byte string) times a bare write, both measured by build/tests/usb_echo_probe before and after
the update. Exits 77 where the simulated bus cannot run.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
os.environ.setdefault("PEERS_DIR", os.path.join(HERE, "..", "peers"))
import harness  # noqa: E402
import update_test  # noqa: E402
import usb_test  # noqa: E402

sys.path.insert(0, harness.PEERS_DIR)
import birdfile  # noqa: E402

SERIAL = update_test.SERIAL
TEXT = update_test.SERIAL_TEXT


def image(path):
    return birdfile.make_bird(
        path, build=update_test.LATEST, version="2.12.4", serial=SERIAL, model="AnalogScope",
        loader=birdfile.synthetic_image(4096, seed=1), loader_address=0x10000000,
        firmware=[(0x0, birdfile.synthetic_image(256 * 1024, seed=2))],
        serial_offsets=update_test.SERIAL_OFFSETS)


def update(tmp, env, control, mode):
    store = os.path.join(tmp, "home-" + mode)
    os.makedirs(os.path.join(store, "updater", TEXT))
    image(os.path.join(store, "updater", TEXT, "%d.bird" % update_test.LATEST))
    control("upgrade-uei on" if mode.endswith("strings") else "upgrade-uei off")
    control("upgrade-clear")
    started = time.monotonic()
    result = harness.run(["-i", store, "-u", harness.NO_SERVER_URL, "-U", "-b",
                          str(update_test.LATEST), "-d", TEXT], timeout=600, env_extra=env)
    took = time.monotonic() - started
    status = dict(w.split("=", 1) for w in control("upgrade-status").split())
    if result.code != 0:
        raise SystemExit("update failed: %r" % result)
    return took, int(status["replies"])


def bare_usb_costs(env, rounds=300):
    """Mean microseconds of the module's bare echo round trip and of a bare write that draws
    no answer, on the simulated bus."""
    probe = os.path.join(os.path.dirname(harness.UPDATER_BIN), "tests", "usb_echo_probe")
    vendor = os.environ.get("CORVANTIS_VENDOR_ID", "0x2F5A")
    result = subprocess.run([probe, vendor, TEXT, str(rounds)], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, **env))
    if result.returncode != 0 or not result.stdout.startswith("bare_us="):
        raise SystemExit("usb_echo_probe failed: %s" % (result.stderr or result.stdout).strip())
    words = dict(w.split("=", 1) for w in result.stdout.split())
    print("bare bus: echo %s us, write %s us, write with a read pending %s us"
          % (words["bare_us"], words["write_us"], words["write_reading_us"]), flush=True)
    return float(words["bare_us"]), float(words["write_us"])


def received(control):
    """Packets the module has received so far."""
    return int(dict(w.split("=", 1) for w in control("status").split())["rx"])


def figure(value, unit):
    """A figure as tests/bench/BenchRow.h writes one."""
    return ("%.0f %s" if value >= 100 else "%.3g %s") % (value, unit)


def skip(reason):
    print(reason)
    sys.exit(77)


def main():
    harness.UPDATER_BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                                          else os.environ["UPDATER_BIN"])
    if os.environ.get("UPDATER_IN_NETNS") != "1":
        skip("needs the private network namespace of tests/e2e/netns_run")
    reason = usb_test.usb_unavailable()
    if reason:
        skip(reason)
    tmp = tempfile.mkdtemp(prefix="usb-bench-")
    try:
        rows = []
        bare = {}
        options = ("--upgrade", "--serial", hex(SERIAL), "--model", "0x13")
        for mode in ("data packets", "byte strings"):
            tcp = update_test.ModulePeer(*options)
            try:
                rows.append(("TCP", mode) + update(tmp, {}, tcp.control, "tcp-" + mode))
            finally:
                tcp.stop()
            bus = harness.UsbBus(options + ("--system",))
            try:
                c = usb_test.Control(bus.modules[TEXT])
                before = bare_usb_costs(bus.environment())
                rx = received(c)
                rows.append(("USB", mode) + update(tmp, bus.environment(), c, "usb-" + mode))
                packets = received(c) - rx
                after = bare_usb_costs(bus.environment())
                bare[mode] = ((before[0] + after[0]) / 2, (before[1] + after[1]) / 2, packets)
                c.close()
            finally:
                bus.stop()
        for transport, mode, took, trips in rows:
            print("%-4s %-13s %7.2f s  %6d round trips" % (transport, mode, took, trips))
        times = {(transport, mode): (took, trips) for transport, mode, took, trips in rows}
        for mode in ("data packets", "byte strings"):
            usb, usb_trips = times[("USB", mode)]
            tcp, tcp_trips = times[("TCP", mode)]
            print("ROW|256 KiB update (whole -U), simulated USB, %s|%s|%s over TCP (%d vs %d "
                  "round trips)|%.2f|-" % (mode, figure(usb, "s"), figure(tcp, "s"), usb_trips,
                                          tcp_trips, usb / tcp), flush=True)
            echo_us, write_us, packets = bare[mode]
            unanswered = max(packets - usb_trips, 0)
            baseline = (usb_trips * echo_us + unanswered * write_us) / 1e6
            print("ROW|256 KiB update (whole -U), simulated USB, %s, vs the bare bus|%s|"
                  "%s (%d x %s + %d x %s)|%.2f|-"
                  % (mode, figure(usb, "s"), figure(baseline, "s"), usb_trips,
                     figure(echo_us, "us"), unanswered, figure(write_us, "us"), usb / baseline),
                  flush=True)
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
