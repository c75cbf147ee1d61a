"""A peer module that streams one value when asked, for tests of streaming through links.

Plugs into module_peer.py (--stream-ms MS): a stream-control set (command 0x5D, option 0x81
enable or 0x82 disable, index byte 0x20, a 32-bit key: module, command, option, index) is
acknowledged (5D, C1 or C2, 00); while enabled, every MS milliseconds the module sends one
32-bit sample of the keyed value:
    command, option, index + 0x40, 3, timestamp (8 bytes), value (4 bytes), 0
with a value that counts up from 1. Samples go to the session that enabled streaming.

Control command:
    stream-count                the number of samples sent
"""

import struct
import threading
import time

STREAM_CONTROL = 0x5D
ENABLE = 0x81
DISABLE = 0x82
ACK = 0xC0


class StreamSource:
    def __init__(self, peer, period_ms):
        self.peer = peer
        self.period = period_ms / 1000.0
        self.lock = threading.Lock()
        self.target = None  # (session, key bytes)
        self.sent = 0
        self.value = 0
        self.packet_class = None
        threading.Thread(target=self._loop, daemon=True).start()

    def handle(self, session, packet):
        d = packet.data
        if len(d) != 7 or d[2] != 0x20 or d[1] not in (ENABLE, DISABLE):
            return False
        with self.lock:
            self.packet_class = type(packet)
            self.target = (session, bytes(d[3:7])) if d[1] == ENABLE else None
        reply = bytes([STREAM_CONTROL, (d[1] & 0x3F) | ACK, 0x00])
        session.send_packet(type(packet)(self.peer.module.address, reply))
        return True

    def _loop(self):
        while True:
            time.sleep(self.period)
            with self.lock:
                target = self.target
                if target:
                    self.value += 1
                    self.sent += 1
                    value = self.value
            if not target:
                continue
            session, key = target
            stamp = int(time.time() * 1000)
            data = bytes([key[1], key[2] & 0x3F, (key[3] & 0x1F) | 0x40, 3])
            data += struct.pack(">QI", stamp, value) + b"\x00"
            try:
                session.send_packet(self.packet_class(self.peer.module.address, data))
            except OSError:
                with self.lock:
                    self.target = None


def add_arguments(ap):
    ap.add_argument("--stream-ms", type=int, default=0,
                    help="stream a value every MS ms once asked (0 = no streaming)")


def attach(peer, args):
    if not args.stream_ms:
        return
    source = StreamSource(peer, args.stream_ms)
    peer.module.handlers[STREAM_CONTROL] = source.handle

    def cmd_count(words):
        with source.lock:
            return str(source.sent)

    peer.control_commands["stream-count"] = cmd_count
