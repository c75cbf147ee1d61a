"""Store slots, factory data and streaming of a peer module, for tests.

Plugs into module_peer.py: `attach(peer, args)` gives `peer.module` handlers for the store
slot command (0x04), factory data (0x5E) and stream control (0x5D), and the control commands
below. Written from the wire forms (data bytes of packets to / from the module's address):

Store slots (bit 7 of the sub-command set in a reply reporting an error; numbers big-endian)
    04 01 store slot            ->  04 01 store slot capacity(2)        capacity
    04 02 store slot            ->  04 02 store slot size(2)            size
    04 03|04 store slot         ->  04 03|04 store slot handle          open for reading / writing
    04 06 handle                ->  04 06 handle bytes...               read (up to 25 bytes)
    04 07 handle bytes...       ->  04 07 handle sum                    write; sum of the bytes
    04 08 handle                ->  04 08 handle status                 close (status: the
                                                                        device's note, 0 unless
                                                                        slot-close-status)
    error, sub-commands 1 to 4  ->  04 sub|80 store slot code
    error, sub-commands 6 to 8  ->  04 sub|80 handle code
Factory data
    5E item|40? (read)          ->  5E item data...   (26 bytes a reply; a full reply: more)
    5E item|10|40? data...      ->  5E item           (write chunk)
    5E 20 total(2)              ->  5E 00 | 5E 80 code  (close: total must match; the
                                                     closing request names no item, its
                                                     reply carries item bits 0)
    error                       ->  5E item|80 code
Streaming
    5D 81|82 20 key(4)          ->  5D C1|C2 00       enable / disable (key: module, command,
                                                       option, index; FF any)
    5D 41 20                    ->  5D 01 00 state    streaming now?
    sample                      ->  command, option, index|40, type, [subindex], time(8),
                                    value(1/2/4), 00
    byte string                 ->  command, option, index|40, bytes..., sequence (nonzero)

Control commands:
    slot-define STORE SLOT CAPACITY [HEX]   a slot with its capacity and contents
    slot-get STORE SLOT                     the slot's contents as hex
    slot-refuse-open on|off                 open requests get an error reply (aErrMedia 31)
    slot-mute SUB on|off                    no reply to that sub-command
    slot-error SUB CODE                     error reply with CODE to that sub-command (0: off)
    slot-bad-sum on|off                     write acknowledgments echo a wrong checksum
    slot-trace                              sub-commands received, in order (e.g. 4 7 7 8)
    slot-close-status N                     status byte of close acknowledgments (default 0)
    slot-next-handle N                      the handle the next open gives (any byte)
    factory-set ITEM HEX                    an item's contents
    factory-get ITEM                        an item's contents as hex
    factory-error CODE                      error reply with CODE to every request (0: off)
    factory-mute on|off                     no replies to factory data requests
    factory-close-echo on|off               the closing reply echoes 0x20 (A0 on error)
    stream-count                            enable= disable= requests seen
    stream-refuse CODE                      stream control answered with an error (0: off)
    stream-mute on|off                      no answers to stream control
    stream-start N RATE SPEC...             sends N samples (RATE per second, 0: as fast as the
                                            link takes them); SPEC is command:option:index:
                                            type[:subindex]; values count up from 1 and cycle
                                            through the specs; answers at once
    stream-wait MS                          waits until the last stream-start has sent all
    stream-sent                             samples sent, and the last value of each spec
    stream-packet HEX                       sends one stream packet as given
    stream-bytes COMMAND OPTION INDEX HEX   sends a byte-string stream packet
"""

import struct
import threading
import time

STORE = 0x04
FACTORY = 0x5E
STREAM = 0x5D
ERROR_BIT = 0x80
ERR_MEDIA = 31
ERR_RANGE = 13
ERR_SIZE = 14
CHUNK_READ = 25
FACTORY_CHUNK = 26

SAMPLE_VALUE_SIZE = {1: 1, 2: 2, 3: 4, 5: 1, 6: 2, 7: 4}


def sample_packet(command, option, index, kind, value, timestamp, subindex=0):
    data = bytes([command, option & 0x3F, (index & 0x1F) | 0x40, kind])
    if kind >= 5:
        data += bytes([subindex])
    data += struct.pack(">Q", timestamp)
    size = SAMPLE_VALUE_SIZE[kind]
    data += (value & ((1 << (8 * size)) - 1)).to_bytes(size, "big")
    return data + b"\x00"


class DataServices:
    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.slots = {}  # (store, slot) -> [capacity, bytearray]
        self.handles = {}  # handle -> {"key", "mode", "pos"}
        self.next_handle = 1
        self.refuse_open = False
        self.mute = set()
        self.errors = {}
        self.bad_sum = False
        self.trace = []
        self.close_status = 0
        self.factory = {}
        self.factory_close_echo = False
        self.factory_error = 0
        self.factory_mute = False
        self.factory_read = {}  # item -> position of the read in progress
        self.factory_write = None  # (item, bytearray)
        self.factory_last_item = None
        self.stream_enable = 0
        self.stream_disable = 0
        self.stream_refuse = 0
        self.stream_mute = False
        self.streaming = 0
        self.sent = 0
        self.last = {}
        self.stream_thread = None
        m = peer.module
        m.handlers[STORE] = self.handle_store
        m.handlers[FACTORY] = self.handle_factory
        m.handlers[STREAM] = self.handle_stream

    def reply(self, session, data):
        from module_peer import Packet

        session.send_packet(Packet(self.peer.module.address, bytes(data)))

    # --- store slots ---

    def handle_store(self, session, packet):
        d = packet.data
        if len(d) < 3:
            return True
        sub = d[1]
        with self.lock:
            self.trace.append(sub)
            if sub in self.mute:
                return True
            code = self.errors.get(sub, 0)
            if sub in (3, 4) and self.refuse_open:
                code = ERR_MEDIA
            if sub in (1, 2, 3, 4):
                if len(d) < 4:
                    return True
                key = (d[2], d[3])
                head = [STORE, sub, d[2], d[3]]
                slot = self.slots.get(key)
                if code == 0 and slot is None:
                    code = ERR_RANGE
                if code:
                    self.reply(session, [STORE, sub | ERROR_BIT, d[2], d[3], code])
                    return True
                if sub == 1:
                    self.reply(session, head + list(struct.pack(">H", slot[0])))
                elif sub == 2:
                    self.reply(session, head + list(struct.pack(">H", len(slot[1]))))
                else:
                    handle = self.next_handle
                    self.next_handle = (self.next_handle + 1) % 256
                    self.handles[handle] = {"key": key, "mode": sub, "pos": 0}
                    if sub == 4:
                        slot[1] = bytearray()
                    self.reply(session, head + [handle])
                return True
            handle = d[2]
            state = self.handles.get(handle)
            if code == 0 and state is None:
                code = ERR_RANGE
            if code:
                self.reply(session, [STORE, sub | ERROR_BIT, handle, code])
                return True
            slot = self.slots[state["key"]]
            if sub == 6:
                chunk = slot[1][state["pos"] : state["pos"] + CHUNK_READ]
                state["pos"] += len(chunk)
                self.reply(session, [STORE, 6, handle] + list(chunk))
            elif sub == 7:
                data = d[3:]
                if len(slot[1]) + len(data) > slot[0]:
                    self.reply(session, [STORE, 7 | ERROR_BIT, handle, ERR_SIZE])
                    return True
                slot[1] += data
                total = sum(data) & 0xFF
                if self.bad_sum:
                    total ^= 0x55
                self.reply(session, [STORE, 7, handle, total])
            elif sub == 8:
                del self.handles[handle]
                self.reply(session, [STORE, 8, handle, self.close_status])
        return True

    # --- factory data ---

    def handle_factory(self, session, packet):
        d = packet.data
        if len(d) < 2:
            return True
        with self.lock:
            if self.factory_mute:
                return True
            sel = d[1]
            if sel == 0x20:
                total = struct.unpack(">H", d[2:4])[0] if len(d) >= 4 else -1
                code = self.factory_error
                if code == 0:
                    if self.factory_write is not None:
                        item, data = self.factory_write
                        if len(data) != total:
                            code = ERR_SIZE
                        else:
                            self.factory[item] = bytes(data)
                        self.factory_write = None
                    elif self.factory_last_item is not None:
                        item = self.factory_last_item
                        if self.factory_read.get(item) != total:
                            code = ERR_SIZE
                    elif total != 0:
                        code = ERR_SIZE
                    else:
                        pass
                self.factory_last_item = None
                selector = 0x20 if self.factory_close_echo else 0x00
                if code:
                    self.reply(session, [FACTORY, selector | ERROR_BIT, code])
                else:
                    self.reply(session, [FACTORY, selector])
                return True
            item = sel & 0x0F
            if self.factory_error:
                self.reply(session, [FACTORY, item | ERROR_BIT, self.factory_error])
                return True
            if sel & 0x10:
                if sel & 0x40 or self.factory_write is None:
                    self.factory_write = (item, bytearray())
                self.factory_write[1].extend(d[2:])
                self.reply(session, [FACTORY, item])
                return True
            if sel & 0x40:
                self.factory_read[item] = 0
            pos = self.factory_read.get(item, 0)
            data = self.factory.get(item, b"")
            chunk = data[pos : pos + FACTORY_CHUNK]
            self.factory_read[item] = pos + len(chunk)
            self.factory_last_item = item
            self.reply(session, [FACTORY, item] + list(chunk))
        return True

    # --- streaming ---

    def handle_stream(self, session, packet):
        d = packet.data
        if len(d) < 3:
            return True
        with self.lock:
            if self.stream_mute:
                return True
            option = d[1]
            if option in (0x81, 0x82):
                if option == 0x81:
                    self.stream_enable += 1
                    self.streaming = 1
                else:
                    self.stream_disable += 1
                ack = option + 0x40
                if self.stream_refuse:
                    self.reply(session, [STREAM, ack, ERROR_BIT, self.stream_refuse])
                else:
                    self.reply(session, [STREAM, ack, 0])
            elif option == 0x41:
                self.reply(session, [STREAM, 0x01, 0, self.streaming])
        return True

    def start_stream(self, count, rate, specs):
        from module_peer import Packet

        address = self.peer.module.address

        def run():
            interval = 1.0 / rate if rate > 0 else 0.0
            # As fast as the link takes them: samples go out in batches of one write each,
            # and the other threads of the peer (its requests) get their turn between them.
            batch = 1 if interval else 64
            start = time.monotonic()
            i = 0
            while i < count:
                chunk = bytearray()
                last = {}
                for _ in range(min(batch, count - i)):
                    command, option, index, kind, sub = specs[i % len(specs)]
                    value = i + 1
                    data = sample_packet(command, option, index, kind, value,
                                         int(time.time() * 1e6), sub)
                    chunk += Packet(address, data).image()
                    last[(command, option, index, kind, sub)] = value & (
                        (1 << (8 * SAMPLE_VALUE_SIZE[kind])) - 1)
                    i += 1
                for s in self.peer.live_sessions():
                    s.send_raw(bytes(chunk))
                with self.lock:
                    self.sent = i
                    self.last.update(last)
                if interval:
                    delay = start + i * interval - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                else:
                    time.sleep(0.0002)

        with self.lock:
            self.sent = 0
            self.last = {}
        self.stream_thread = threading.Thread(target=run, daemon=True)
        self.stream_thread.start()


def parse_spec(text):
    parts = [int(p, 0) for p in text.split(":")]
    while len(parts) < 5:
        parts.append(0)
    return tuple(parts[:5])


def add_arguments(ap):
    pass


def attach(peer, args):
    from module_peer import Packet, unhex

    ds = DataServices(peer)
    peer.data_services = ds

    def on_off(word):
        return word == "on"

    def slot_define(w):
        with ds.lock:
            ds.slots[(int(w[1], 0), int(w[2], 0))] = [
                int(w[3], 0), bytearray(unhex(w[4]) if len(w) > 4 else b"")]
        return ""

    def slot_get(w):
        with ds.lock:
            return " ".join("%02X" % b for b in ds.slots[(int(w[1], 0), int(w[2], 0))][1])

    def slot_refuse(w):
        ds.refuse_open = on_off(w[1])
        return ""

    def slot_mute(w):
        with ds.lock:
            (ds.mute.add if on_off(w[2]) else ds.mute.discard)(int(w[1], 0))
        return ""

    def slot_error(w):
        with ds.lock:
            ds.errors[int(w[1], 0)] = int(w[2], 0)
        return ""

    def slot_bad_sum(w):
        ds.bad_sum = on_off(w[1])
        return ""

    def slot_close_status(w):
        ds.close_status = int(w[1], 0) & 0xFF
        return ""

    def slot_next_handle(w):
        with ds.lock:
            ds.next_handle = int(w[1], 0) & 0xFF
        return ""

    def factory_close_echo(w):
        ds.factory_close_echo = on_off(w[1])
        return ""

    def slot_trace(w):
        with ds.lock:
            return " ".join(str(s) for s in ds.trace)

    def factory_set(w):
        with ds.lock:
            ds.factory[int(w[1], 0)] = unhex(w[2]) if len(w) > 2 else b""
        return ""

    def factory_get(w):
        with ds.lock:
            return " ".join("%02X" % b for b in ds.factory.get(int(w[1], 0), b""))

    def factory_error(w):
        ds.factory_error = int(w[1], 0)
        return ""

    def factory_mute(w):
        ds.factory_mute = on_off(w[1])
        return ""

    def stream_count(w):
        with ds.lock:
            return "enable=%d disable=%d" % (ds.stream_enable, ds.stream_disable)

    def stream_refuse(w):
        ds.stream_refuse = int(w[1], 0)
        return ""

    def stream_mute(w):
        ds.stream_mute = on_off(w[1])
        return ""

    def stream_start(w):
        ds.start_stream(int(w[1], 0), float(w[2]), [parse_spec(s) for s in w[3:]])
        return ""

    def stream_wait(w):
        t = ds.stream_thread
        if t:
            t.join(int(w[1]) / 1000.0)
            if t.is_alive():
                raise RuntimeError("still streaming")
        return "sent=%d" % ds.sent

    def stream_sent(w):
        with ds.lock:
            last = " ".join("%d:%d:%d:%d:%d=%d" % (k + (v,)) for k, v in sorted(ds.last.items()))
            return ("sent=%d " % ds.sent + last).strip()

    def stream_packet(w):
        for s in peer.live_sessions():
            s.send_packet(Packet(peer.module.address, unhex("".join(w[1:]))))
        return ""

    def stream_bytes(w):
        data = bytes([int(w[1], 0), int(w[2], 0) & 0x3F, (int(w[3], 0) & 0x1F) | 0x40])
        data += unhex(w[4]) + b"\x81"
        for s in peer.live_sessions():
            s.send_packet(Packet(peer.module.address, data))
        return ""

    peer.control_commands.update({
        "slot-define": slot_define, "slot-get": slot_get, "slot-refuse-open": slot_refuse,
        "slot-mute": slot_mute, "slot-error": slot_error, "slot-bad-sum": slot_bad_sum,
        "slot-trace": slot_trace, "slot-close-status": slot_close_status,
        "slot-next-handle": slot_next_handle, "factory-close-echo": factory_close_echo,
        "factory-set": factory_set, "factory-get": factory_get,
        "factory-error": factory_error, "factory-mute": factory_mute,
        "stream-count": stream_count, "stream-refuse": stream_refuse, "stream-mute": stream_mute,
        "stream-start": stream_start, "stream-wait": stream_wait, "stream-sent": stream_sent,
        "stream-packet": stream_packet, "stream-bytes": stream_bytes,
    })
