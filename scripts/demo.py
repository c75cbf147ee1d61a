#!/usr/bin/env python3
"""A tour of Updater without hardware: simulated modules (on the simulated USB bus and over
TCP/IP) and the update-server peer of tests/peers, all inside the private network namespace
of tests/e2e/netns_run (scripts/run --demo starts it there). Every command shown is the real
tool; each runs with -i <a temporary store> -u <the local update-server peer>.
Exit code 0 when every step ended as it should.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("PEERS_DIR", os.path.join(ROOT, "tests", "peers"))
import harness  # noqa: E402
import update_test  # noqa: E402  (BIRD images and the TCP/IP module peer)

USB_SERIAL = "40F5849A"
TCP_SERIAL = "2181F0EE"
LATEST = update_test.LATEST


class Tour:
    def __init__(self, tmp):
        self.tmp = tmp
        self.store = os.path.join(tmp, "store")
        self.failed = []
        self.env = {}

    def say(self, text):
        print(text, flush=True)

    def step(self, title, args, expect=0):
        self.say("\n== %s\n$ Updater %s" % (title, " ".join(args)))
        env = dict(os.environ, HOME=self.tmp, **self.env)
        proc = subprocess.run([harness.UPDATER_BIN, "-i", self.store, "-u", self.url] + args,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=env, timeout=180)
        out = proc.stdout.decode("utf-8", "replace")
        sys.stdout.write(out)
        if proc.returncode != expect:
            self.failed.append("%s (exit %d)" % (title, proc.returncode))
            self.say("!! exit code %d, expected %d" % (proc.returncode, expect))
        return out

    def start_server(self):
        birds = os.path.join(self.tmp, "birds")
        os.makedirs(birds)
        self.image = update_test.make_image(os.path.join(birds, "%d.bird" % LATEST), LATEST)
        update_test.make_image(os.path.join(birds, "99510000.bird"), 99510000)
        data = {"devices": {USB_SERIAL: {"firmware": "CVT-SCOPE", "latest": str(LATEST),
                                         "builds": {str(LATEST): "2.12.4",
                                                    "99510000": "2.11.0"},
                                         "jwt": "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6W119."}}}
        path = os.path.join(self.tmp, "devices.json")
        with open(path, "w") as f:
            json.dump(data, f)
        self.server = harness.Peer("update_server.py", "--data", path, "--birds", birds,
                                   "--port", "0")
        self.url = "http://127.0.0.1:%s/cgi/u" % self.server.ready_line.split()[1]


def main():
    if not harness.UPDATER_BIN or not os.access(harness.UPDATER_BIN, os.X_OK):
        print("demo: UPDATER_BIN must name the built tool", file=sys.stderr)
        return 2
    if os.environ.get("UPDATER_IN_NETNS") != "1":
        print("demo: run me through tests/e2e/netns_run (scripts/run --demo does)",
              file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="updater-demo-")
    tour = Tour(tmp)
    peers = []
    try:
        tour.start_server()
        peers.append(tour.server)
        # The simulated USB bus comes with tests/peers/usb_bus.py and its harness helpers.
        if hasattr(harness, "usb_bus_unavailable"):
            usb_reason = harness.usb_bus_unavailable()
        else:
            usb_reason = "the simulated USB bus is not in this tree yet"
        bus = None
        if usb_reason is None:
            bus = harness.UsbBus(("--serial", "0x" + USB_SERIAL, "--model",
                                  hex(update_test.MODEL), "--system", "--upgrade"))
            peers.append(bus)
            tour.env = bus.environment()
        have_veth = bool(os.environ.get("UPDATER_NETNS_VETH"))
        # Without the USB bus the module to update is the one on the network.
        tcp_serial = TCP_SERIAL if bus else USB_SERIAL
        if have_veth:
            tcp = update_test.ModulePeer("--serial", "0x" + tcp_serial, "--model",
                                         hex(update_test.MODEL), *(() if bus else ("--upgrade",)))
            peers.append(tcp)
        usb_text = "%s on USB" % USB_SERIAL if bus else "none on USB (%s)" % usb_reason
        tcp_text = "%s over TCP/IP" % tcp_serial if have_veth else "none over TCP/IP (no veth)"
        tour.say("Updater demo: simulated modules: %s, %s; update server peer at %s"
                 % (usb_text, tcp_text, tour.url))

        tour.step("Discover the modules on USB", ["-D"])
        if have_veth:
            tour.step("Discover the modules on the network", ["-D", "-t", "TCPIP"])
        tour.step("List the builds the update server offers", ["-B", "-d", USB_SERIAL])
        if bus or have_veth:
            tour.step("Download the latest build and write it into the module",
                      ["-G", "-U", "-d", USB_SERIAL])
        tour.step("What the local store now holds", ["-L", "-d", USB_SERIAL])
        tour.step("The same listing as JSON", ["-L", "-d", USB_SERIAL, "--json"])
    finally:
        for peer in reversed(peers):
            peer.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    if tour.failed:
        print("\ndemo: these steps did not end as they should: " + ", ".join(tour.failed))
        return 1
    print("\ndemo: done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
