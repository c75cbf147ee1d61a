"""-U of several modules at once against one module's update, timed in the same run.

Eight module peers with their upgrade entity answer over TCP/IP (and four modules on the
simulated USB bus, where umockdev can run). For each transport: the wall time of one module's
-U (the median of three, each on another module), then of -U of all of them named with -d
(the search ends once it found them; over TCP/IP the median of three), and of -U -d all (the
search waits its 2 s for every answer). The processor time of the tool's runs a module (from
the children's resource usage) is set against that of one module alone: many runs waiting at
once must not spend more of the processors. Over TCP/IP the peers' own processor time a module
is shown too: on a machine of two cores the peers, which stand in for modules with processors
of their own, decide the figure. The TCP/IP modules are measured twice: taking their firmware
in data packets, and as UEI byte strings in pooled packets. With data packets a bare client
(build/tests/tcp_data_probe: one thread a module, a blocking socket each, no device library)
makes the same round trips to the same peers, one module alone and all at once: the time the
tool's runs take above one module's is set against the bare client's, and the processor time
a round trip against the bare client's.

Runs inside the private network namespace; scripts/bench runs it as
    tests/e2e/netns_run python3 tests/bench/update_many_bench.py
with the tool in $UPDATER_BIN and the peers in $PEERS_DIR.
"""
import os
import resource
import shutil
import statistics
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

LATEST = update_test.LATEST
TCP_SERIALS = [0x61000001 + i for i in range(8)]
USB_SERIALS = [0x62000001 + i for i in range(4)]
PROBE = os.path.join(os.path.dirname(harness.UPDATER_BIN or "."), "tests", "tcp_data_probe")


def image(path, serial):
    return birdfile.make_bird(
        path, build=LATEST, version="2.12.4", serial=serial, model="AnalogScope",
        loader=birdfile.synthetic_image(1024, seed=1), loader_address=0x10000000,
        firmware=[(0x0, birdfile.synthetic_image(64 * 1024, seed=2))],
        serial_offsets=update_test.SERIAL_OFFSETS)


def store_for(tmp, serials):
    store = tempfile.mkdtemp(prefix="store-", dir=tmp)
    for serial in serials:
        folder = os.path.join(store, "updater", "%08X" % serial)
        os.makedirs(folder)
        image(os.path.join(folder, "%d.bird" % LATEST), serial)
    return store


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def peers_cpu(pids):
    """The processor time the peer processes have used so far, in seconds."""
    total = 0.0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def timed(args, env):
    started = time.monotonic()
    result = harness.run(args, timeout=600, env_extra=env)
    took = time.monotonic() - started
    if result.code != 0:
        raise SystemExit("update failed: %r" % result)
    return took


def measure(name, serials, env, extra, peer_pids=()):
    tmp = tempfile.mkdtemp(prefix="many-bench-")
    try:
        base = ["-u", harness.NO_SERVER_URL, "-U", "-b", str(LATEST)]
        singles = []
        cpu = children_cpu()
        for serial in serials[:3]:
            store = store_for(tmp, serials)
            singles.append(timed(["-i", store] + base + ["-d", "%08X" % serial], env))
        cpu_one = (children_cpu() - cpu) / len(singles)
        one = statistics.median(singles)
        # As for one module, the median of three runs (one on the slow simulated USB bus).
        runs = 3 if peer_pids else 1
        cpu, peers = children_cpu(), peers_cpu(peer_pids)
        named_runs = []
        for _ in range(runs):
            store = store_for(tmp, serials)
            named_runs.append(timed(["-i", store] + base +
                                    ["-d", ",".join("%08X" % s for s in serials)], env))
        named = statistics.median(named_runs)
        cpu_named = (children_cpu() - cpu) / len(serials) / runs
        peers_named = (peers_cpu(peer_pids) - peers) / len(serials) / runs
        store = store_for(tmp, serials)
        everything = timed(["-i", store] + base + ["-d", "all"] + extra, env)
        n = len(serials)
        print("%s: one module %.2f s (%s), %d named %.2f s (%s), all %.2f s, tool %.0f ms a "
              "module (%.0f ms alone), peers %.0f ms a module"
              % (name, one, " ".join("%.2f" % s for s in singles), n, named,
                 " ".join("%.2f" % s for s in named_runs), everything,
                 cpu_named * 1000, cpu_one * 1000, peers_named * 1000))
        print("ROW|-U of %d modules named, %s|%.2f s|%.2f s one module|%.2f|<=1.5"
              % (n, name, named, one, named / one))
        print("ROW|-U -d all of %d modules, %s (2 s search)|%.2f s|%.2f s one module|%.2f|-"
              % (n, name, everything, one, everything / one))
        print("ROW|processor time of the tool a module, %d at once, %s|%.0f ms|%.0f ms alone|"
              "%.2f|-" % (n, name, cpu_named * 1000, cpu_one * 1000, cpu_named / cpu_one))
        if peer_pids:
            print("ROW|processor time of the peers a module, %d at once, %s|%.0f ms|"
                  "%.0f ms the tool's|%.2f|-" % (n, name, peers_named * 1000, cpu_named * 1000,
                                                peers_named / cpu_named))
        return one, named, cpu_named
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def tcp_port(peer):
    """The module's TCP port, from the start-up report after the ready line."""
    while True:
        line = peer.peer.proc.stdout.readline().decode()
        if not line:
            raise SystemExit("the module peer reported no TCP port")
        key, _, value = line.strip().partition("=")
        if key == "tcp_port":
            return int(value)


def data_round_trips(peer, serial):
    """The data packets of one module's update: counted by its peer during one -U."""
    tmp = tempfile.mkdtemp(prefix="many-bench-")
    try:
        before = int(peer.status()["data"])
        timed(["-i", store_for(tmp, [serial]), "-u", harness.NO_SERVER_URL, "-U", "-b",
               str(LATEST), "-d", "%08X" % serial], {})
        return int(peer.status()["data"]) - before
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def probe(trips, ports):
    """(wall s, processor s) of bare transfers of `trips` data packets to each port at once;
    the median of three."""
    runs = []
    for _ in range(3):
        out = subprocess.run([PROBE, str(trips)] + [str(p) for p in ports],
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise SystemExit("tcp_data_probe failed: %s" % out.stderr.strip())
        words = dict(w.split("=") for w in out.stdout.split())
        runs.append((float(words["wall_s"]), float(words["cpu_s"])))
    return sorted(runs)[1]


def against_bare_client(peers, serials, one, named, cpu_named):
    """What a bare client (tcp_data_probe) makes of the same transfers: the time eight take
    above one, against the tool's; and the processor time a round trip."""
    trips = data_round_trips(peers[-1], serials[-1])
    ports = [tcp_port(p) for p in peers]
    bare_one, _ = probe(trips, ports[:1])
    bare_all, bare_cpu = probe(trips, ports)
    n = len(ports)
    print("bare client: %d round trips a module, one module %.3f s, %d at once %.3f s, "
          "%.1f us of processor time a round trip" % (trips, bare_one, n, bare_all,
                                                     bare_cpu / n / trips * 1e6))
    print("ROW|data-packet transfers of %d modules at once, bare sockets|%.2f s|"
          "%.2f s one module (%d round trips)|%.2f|-" % (n, bare_all, bare_one, trips,
                                                         bare_all / bare_one))
    print("ROW|-U of %d modules named above one module, TCP/IP|%.2f s|%.2f s bare sockets|"
          "%.2f|-" % (n, named - one, bare_all - bare_one, (named - one) / (bare_all - bare_one)))
    print("ROW|processor time a data round trip, %d at once, TCP/IP|%.1f us|%.1f us bare "
          "socket|%.2f|-" % (n, cpu_named / trips * 1e6, bare_cpu / n / trips * 1e6,
                             cpu_named / (bare_cpu / n)))


def over_tcp(name, more, bare=False):
    peers = [update_test.ModulePeer("--upgrade", "--serial", hex(s), "--model",
                                    hex(update_test.MODEL), *more) for s in TCP_SERIALS]
    try:
        figures = measure(name, TCP_SERIALS, {}, ["-t", "TCPIP"],
                          [p.peer.proc.pid for p in peers])
        if bare:
            against_bare_client(peers, TCP_SERIALS, *figures)
    finally:
        for p in peers:
            p.stop()


def main():
    if not harness.UPDATER_BIN:
        raise SystemExit("UPDATER_BIN is not set")
    over_tcp("TCP/IP", [], bare=True)
    # Modules that take their firmware as UEI byte strings in pooled packets: a tenth of the
    # round trips, and so of the peers' work.
    over_tcp("TCP/IP, byte strings", ["--upgrade-uei", "--upgrade-pooled"])
    if harness.usb_bus_unavailable():
        print("USB: %s" % harness.usb_bus_unavailable())
        return
    bus = harness.UsbBus(*[usb_test.module(s, update_test.MODEL, "--upgrade")
                           for s in USB_SERIALS])
    try:
        measure("simulated USB", USB_SERIALS, bus.environment(), [])
    finally:
        bus.stop()


if __name__ == "__main__":
    main()
