"""Device traffic of a peer module as a busy real module makes it, for tests.

Plugs into module_peer.py: `attach(peer, args)` wraps the peer's packet handling (every
transport hands its packets to `peer.on_packet`) and adds the control commands below. Nothing
changes until a command asks for it. A real module answers its requests one after the other,
may take its time over some (within the host's time-outs, or past them when it is slow), sends
packets nobody asked for between its answers, and may put several packets into one write.

Control commands:
    reply-delay PREFIX MS [COUNT]   the answer to a packet whose image starts with PREFIX
                                    (hex, address first) goes out MS milliseconds late; the
                                    module is busy meanwhile, so later requests wait behind it.
                                    COUNT answers only (default: every one)
    reply-delay-clear               forgets the delays
    unasked HEX|off [before|after]  sends the packet HEX (image) unasked next to every answer,
                                    after it (default) or before it
    pooled on|off                   all packets of one answer (with the unasked ones) go out in
                                    one write, back to back
    traffic-status                  delayed= unasked= pooled_writes= counters
Sync packets (0xAD) are answered as before: the handshake is not the module's business.
"""

import threading
import time

SYNC_ADDRESS = 0xAD


class _Answer:
    """Stands for the session while one packet is handled: delays the first packet out, adds
    the unasked packets, and gathers everything into one write when pooled. A role that keeps
    the session for later (a stream source) writes straight through once the answer is done."""

    def __init__(self, traffic, session, delay):
        self._traffic = traffic
        self._session = session
        self._delay = delay
        self._pool = [] if traffic.pooled else None
        self._sent = False
        self._done = False

    def __getattr__(self, name):
        return getattr(self._session, name)

    def _before_first(self):
        if self._sent:
            return
        self._sent = True
        if self._delay > 0:
            time.sleep(self._delay)
        if self._traffic.unasked is not None and self._traffic.unasked_before:
            self._out(self._traffic.unasked)
            self._traffic.count("unasked")

    def _out(self, packet):
        if self._pool is not None:
            self._pool.append(packet)
        else:
            self._session.send_packet(packet)

    def send_packet(self, packet, *rest):
        if self._done:
            self._session.send_packet(packet, *rest)
            return
        self._before_first()
        if rest:  # a pty frame with a wrong check byte: straight out
            self._session.send_packet(packet, *rest)
            return
        self._out(packet)

    def send_raw(self, data):
        if not self._done:
            self._before_first()
        self._session.send_raw(data)

    def finish(self):
        self._done = True
        if self._sent and self._traffic.unasked is not None and not self._traffic.unasked_before:
            self._out(self._traffic.unasked)
            self._traffic.count("unasked")
        if self._pool:
            self._traffic.write_pooled(self._session, self._pool)


class DeviceTraffic:
    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.delays = []  # [prefix bytes, seconds, answers left or None]
        self.unasked = None  # Packet
        self.unasked_before = False
        self.pooled = False
        self.counters = {"delayed": 0, "unasked": 0, "pooled_writes": 0}
        self.handle = peer.on_packet
        peer.on_packet = self.on_packet

    def count(self, key):
        with self.lock:
            self.counters[key] += 1

    def take_delay(self, packet):
        image = packet.image()
        with self.lock:
            for rule in self.delays:
                prefix, seconds, left = rule
                if image.startswith(prefix) and left != 0:
                    if left is not None:
                        rule[2] = left - 1
                    self.counters["delayed"] += 1
                    return seconds
        return 0.0

    def on_packet(self, session, packet):
        if packet.address == SYNC_ADDRESS:
            self.handle(session, packet)
            return
        answer = _Answer(self, session, self.take_delay(packet))
        self.handle(answer, packet)
        answer.finish()

    def write_pooled(self, session, packets):
        from module_peer import PtySession, frame_packet

        if session.tx_log is not None:
            for p in packets:
                session.tx_log.add(p)
        if isinstance(session, PtySession):
            data = b"".join(frame_packet(p.image()) for p in packets)
        else:
            data = b"".join(p.image() for p in packets)
        session.send_raw(data)
        self.count("pooled_writes")


def add_arguments(ap):
    pass


def attach(peer, args):
    from module_peer import Packet, unhex

    traffic = DeviceTraffic(peer)
    peer.device_traffic = traffic

    def reply_delay(w):
        count = int(w[3], 0) if len(w) > 3 else None
        with traffic.lock:
            traffic.delays.append([unhex(w[1]), int(w[2], 0) / 1000.0, count])
        return ""

    def reply_delay_clear(w):
        with traffic.lock:
            traffic.delays = []
        return ""

    def unasked(w):
        if w[1] == "off":
            traffic.unasked = None
            return ""
        packet = Packet.from_image(unhex(w[1]))
        if packet is None:
            raise ValueError("bad packet")
        traffic.unasked_before = len(w) > 2 and w[2] == "before"
        traffic.unasked = packet
        return ""

    def pooled(w):
        traffic.pooled = w[1] == "on"
        return ""

    def status(w):
        with traffic.lock:
            return " ".join("%s=%d" % kv for kv in sorted(traffic.counters.items()))

    peer.control_commands.update({
        "reply-delay": reply_delay, "reply-delay-clear": reply_delay_clear,
        "unasked": unasked, "pooled": pooled, "traffic-status": status,
    })
