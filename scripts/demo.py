#!/usr/bin/env python3
"""A tour of Updater without hardware: simulated modules (on the simulated USB bus and over
TCP/IP), a chip in its LPC serial boot ROM on a pseudo-terminal and the update-server peer of
tests/peers, all inside the private network namespace of tests/e2e/netns_run (scripts/run
--demo starts it there). Every command shown is the real tool; each runs with
-i <a temporary store> -u <the local update-server peer>.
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
import recovery_lpc_test  # noqa: E402  (the chip's fingerprint and its recovery image)
import recovery_support  # noqa: E402  (boot-ROM peers and recovery answers)

USB_SERIAL = "40F5849A"
TCP_SERIAL = "2181F0EE"
ROM_SERIAL = "5D0C7E31"  # a Hub8 whose firmware is gone: only its boot ROM answers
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

    def check_flash(self, title, rom, pieces):
        """pieces: (address, plain bytes); the end mark (4 bytes) is never written."""
        try:
            flash = rom.flash()  # the peer saves its flash when it stops
        except OSError as error:
            flash = b""
            self.say("!! no flash from the boot ROM peer: %s" % error)
        wrong = ["0x%X" % address for address, data in pieces
                 if len(data) != 4 and flash[address:address + len(data)] != data]
        if wrong:
            self.failed.append(title)
            self.say("!! %s: not at %s" % (title, ", ".join(wrong)))
        else:
            self.say("(checked: %s)" % title)

    def start_server(self):
        birds = os.path.join(self.tmp, "birds")
        os.makedirs(birds)
        self.image = update_test.make_image(os.path.join(birds, "%d.bird" % LATEST), LATEST)
        update_test.make_image(os.path.join(birds, "99510000.bird"), 99510000)
        # The recovery image of the end-to-end tests, made out for the module in the boot ROM
        # (the tests' module has the serial of the demo's USB module).
        rebuild = recovery_support.RECOVERY_BUILD
        self.recovery_image = recovery_support.birdfile.make_bird(
            os.path.join(birds, "%d.bird" % rebuild), build=rebuild, serial=int(ROM_SERIAL, 16),
            model="Hub8", firmware=recovery_lpc_test.recovery_image(None).plain_firmware(),
            scramble_key=recovery_lpc_test.CHIP)
        data = {"devices": {USB_SERIAL: {"firmware": "CVT-SCOPE", "latest": str(LATEST),
                                         "builds": {str(LATEST): "2.12.4",
                                                    "99510000": "2.11.0"},
                                         "jwt": "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6W119."},
                            ROM_SERIAL: {"firmware": "CVT-HUB8", "latest": str(rebuild),
                                         "builds": {str(rebuild): "2.12.4"}}},
                # The chip's fingerprint names the module and the build to recover it with.
                "recovery": {recovery_support.fingerprint_key(recovery_lpc_test.CHIP): {
                    "serial": ROM_SERIAL, "build": str(rebuild)}}}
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

        # Each stop gets the chip fresh in its boot ROM, as after a reset.
        rom = recovery_support.Rom("lpc_isp_rom.py", tmp, recovery_lpc_test.CHIP_ID,
                                   name="fingerprint")
        peers.append(rom)
        tour.step("Read a chip's recovery fingerprint", ["-N", "-s", rom.port])
        rom.stop()
        rom = recovery_support.Rom("lpc_isp_rom.py", tmp, recovery_lpc_test.CHIP_ID,
                                   name="recover")
        peers.append(rom)
        tour.step("Recover a module through its boot ROM",
                  ["-U", "-t", "RECOVER", "-s", rom.port])
        # The tool may exit before the peer has taken its last command.
        rom.wait_for_log(lambda lines: any(line.startswith("CMD G ") for line in lines))
        # The whole flash: the firmware, 0xFF elsewhere, and the vector checksum the boot ROM
        # checks before it runs the code.
        tour.check_flash("the boot ROM's flash holds the recovered firmware", rom,
                         [(0, recovery_lpc_test.planned_flash(tour.recovery_image))])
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
