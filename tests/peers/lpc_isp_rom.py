#!/usr/bin/env python3
"""Plays the serial In-System Programming boot ROM of an LPC17xx chip on a pseudo-terminal,
as the silicon behaves.

    lpc_isp_rom.py [--id W0,W1,W2,W3] [--baud RATE] [--no-pacing] [--erase-ms MS]
                   [--xonxoff] [--isp-pin] [--silent] [--refuse-unlock]
                   [--corrupt N] [--corrupt-write K] [--die-after-copies N] [--crp]
                   [--flash-in FILE] [--flash-out FILE] [--log FILE]

Prints "PTY <path>" when the slave side is ready to be opened.

The chip:
- At reset (start, and SIGHUP: the reset switch) the ROM checks the vector table: when word 7
  (0x1C) is the two's complement of the sum of words 0 to 6, the user code runs and the ROM
  says nothing; otherwise (or with --isp-pin, the ISP entry pin held low) the ISP handler runs.
- Auto-baud once per reset: "?" is answered "Synchronized\\r\\n" at the line rate the host
  uses then; the host's "Synchronized\\r\\n" is echoed and answered "OK\\r\\n"; then the crystal
  frequency in kHz, echoed and answered "OK\\r\\n". From then on until the next reset a "?" is
  only a character of a command line. Bytes before the first "?" are ignored.
- Commands are lines ending in CR LF, decimal numbers. While echo is on (the start state)
  every received byte is sent back as it arrives. ESC drops the command line being typed.
  Each command answers a return-code line "%d\\r\\n": A (echo), U 23130 (unlock), N (four
  words follow), K (two numbers), J (part number), B rate stop (the ROM's UART takes the rate
  after answering), P/E (prepare/erase sectors), W (write RAM), C (copy RAM to flash),
  G address T|A (go: answers 0 and branches there), R (read).
- W and R carry UU-encoded lines of up to 45 bytes; after every 20 lines and after the last
  one a checksum line (decimal byte sum of the lines since the last checksum) is answered
  "OK\\r\\n" or "RESEND\\r\\n" (on R the host answers it).
- Flash: 512 KB, sectors 0-15 of 4 KB and 16-29 of 32 KB; erased bytes read 0xFF. A sector
  must be prepared before each erase or copy, which protect it again. An erase takes
  --erase-ms (default 100, the data sheet's typical time) per sector, a copy 1 ms per 256
  bytes; the answer comes when the work is done. C copies exactly count bytes from RAM,
  whatever they are, and only onto blank flash (else SECTOR_NOT_BLANK: programming a line
  twice would leave garbage). RAM: 32 KB at 0x10000000 and 32 KB at 0x2007C000, holding
  stale data from before the reset.
- G branches: to the reset handler of the image in flash (vector word 1, bit 0 cleared) the
  user code runs; anywhere else the core faults. Either way the ROM is gone until reset.
- The UART passes bytes only when both ends use the same rate: bytes at another rate arrive
  garbled (dropped here) and the host receives garbage. Bytes take their time on the wire at
  the host's configured rate (10 bits a byte); --baud paces at a fixed rate instead and
  --no-pacing not at all.
- --xonxoff: the ROM sends DC3 before each erase, copy and data verdict and DC1 when done.

Other options: --silent never answers; --refuse-unlock answers U with INVALID_CODE; --corrupt
N damages the first data line of the K-th W command (--corrupt-write, default 1) N times, so
its checksum fails N times; --die-after-copies N exits after the N-th successful copy; --crp
makes the chip code-read protected (R refused). --flash-in loads the flash at start,
--flash-out saves it at exit.
--log writes one line per command ("CMD <text> BAUD <line rate of the terminal>"), per
checksum verdict ("VERDICT OK"/"VERDICT RESEND"), per erase ("ERASE first last"), per copy
("COPY flash ram count"), per reset ("RESET ISP" or "RESET RUN 0x%08X"), per jump ("GO
0x%08X" then "RUN 0x%08X" or "FAULT 0x%08X"), per rate change ("RATE n"), per garbled chunk
("GARBLED n"), and at exit and on SIGUSR1 "WIRE <bytes received> <bytes sent> <seconds of
erase and copy work>".

Standard library only; written from the chip's documentation, not from the program under
test.
"""

import argparse
import os
import random
import select
import signal
import struct
import sys
import termios
import time
import tty

CMD_SUCCESS = 0
INVALID_COMMAND = 1
SRC_ADDR_ERROR = 2
DST_ADDR_ERROR = 3
SRC_ADDR_NOT_MAPPED = 4
DST_ADDR_NOT_MAPPED = 5
COUNT_ERROR = 6
INVALID_SECTOR = 7
SECTOR_NOT_BLANK = 8
SECTOR_NOT_PREPARED = 9
PARAM_ERROR = 12
ADDR_ERROR = 13
ADDR_NOT_MAPPED = 14
CMD_LOCKED = 15
INVALID_CODE = 16
INVALID_BAUD_RATE = 17
INVALID_STOP_BIT = 18
CODE_READ_PROTECTION_ENABLED = 19

UNLOCK_CODE = 23130
FLASH_SIZE = 512 * 1024
RAM_BANKS = [(0x10000000, 32 * 1024), (0x2007C000, 32 * 1024)]
COPY_COUNTS = (256, 512, 1024, 4096)
LINES_PER_CHECKSUM = 20
COPY_MS_PER_PAGE = 1.0
DC1, DC3, ESC = 0x11, 0x13, 0x1B
RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)

SPEEDS = {getattr(termios, "B%d" % r): r for r in RATES if hasattr(termios, "B%d" % r)}


def sectors():
    table, start = [], 0
    for number in range(30):
        size = 4096 if number < 16 else 32768
        table.append((start, size))
        start += size
    return table


SECTORS = sectors()


def sector_of(address):
    for number, (start, size) in enumerate(SECTORS):
        if start <= address < start + size:
            return number
    return None


def vector_words(flash):
    return list(struct.unpack("<8I", bytes(flash[:32])))


def valid_user_code(flash):
    """The boot ROM's criterion: the eight vector words add up to zero."""
    return sum(vector_words(flash)) & 0xFFFFFFFF == 0


def reset_handler(flash):
    return vector_words(flash)[1] & ~1


def uu_value(char):
    return (char - 32) & 63


def uu_decode(line):
    """Bytes of one UU line (without CR LF); None when it is malformed."""
    if not line:
        return None
    count = uu_value(line[0])
    out = bytearray()
    body = line[1:]
    for at in range(0, len(body) - 3, 4):
        c = [uu_value(x) for x in body[at:at + 4]]
        out += bytes([(c[0] << 2 | c[1] >> 4) & 0xFF, (c[1] << 4 | c[2] >> 2) & 0xFF,
                      (c[2] << 6 | c[3]) & 0xFF])
    if len(out) < count:
        return None
    return bytes(out[:count])


def uu_char(value):
    return b"`" if value == 0 else bytes([value + 32])


def uu_encode(data):
    out = uu_char(len(data))
    padded = data + bytes((3 - len(data) % 3) % 3)
    for at in range(0, len(padded), 3):
        b0, b1, b2 = padded[at:at + 3]
        for v in (b0 >> 2, (b0 & 3) << 4 | b1 >> 4, (b1 & 15) << 2 | b2 >> 6, b2 & 63):
            out += uu_char(v)
    return out


class Rom:
    def __init__(self, args, master, slave):
        self.args = args
        self.master = master
        self.slave = slave
        self.words = [int(w, 0) for w in args.id.split(",")]
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        if args.flash_in and os.path.exists(args.flash_in):
            with open(args.flash_in, "rb") as f:
                data = f.read()
            self.flash[:len(data)] = data[:FLASH_SIZE]
        # Whatever the RAM held before the reset.
        stale = random.Random(1768)
        self.ram = {base: bytearray(stale.getrandbits(8) for _ in range(size))
                    for base, size in RAM_BANKS}
        self.copies = 0
        self.writes = 0
        self.corrupt_left = args.corrupt
        self.in_clock = time.monotonic()
        self.bytes_in = 0
        self.bytes_out = 0
        self.work = 0.0
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.reset()

    def reset(self):
        self.state = "unsynced"
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.pending = bytearray()
        self.data = None  # the W or R transfer in progress
        self.rom_rate = None  # the rate auto-baud locked onto
        if valid_user_code(self.flash) and not self.args.isp_pin:
            self.state = "gone"
            self.note("RESET RUN 0x%08X" % reset_handler(self.flash))
        else:
            self.note("RESET ISP")

    # -- the wire ----------------------------------------------------------------------

    def line_rate(self):
        try:
            speed = termios.tcgetattr(self.slave)[4]
            return SPEEDS.get(speed, speed)
        except termios.error:
            return 0

    def pace_rate(self):
        if self.args.no_pacing:
            return 0
        return self.args.baud or self.line_rate()

    def in_step(self, rate=None):
        """Same rate at both ends: the bytes pass."""
        return self.rom_rate is None or self.rom_rate == (rate or self.line_rate())

    def send(self, data):
        if self.args.silent or not data or self.state == "gone":
            return
        data = bytes(data)
        if not self.in_step():
            # The host listens at another rate: it receives framing garbage.
            data = bytes((b ^ 0xA5) | 0x80 for b in data)
        self.bytes_out += len(data)
        rate = self.pace_rate()
        if rate:
            time.sleep(len(data) * 10.0 / rate)
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            view = view[n:]

    def code(self, value):
        self.send(b"%d\r\n" % value)

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")

    def wire(self):
        return "WIRE %d %d %.3f" % (self.bytes_in, self.bytes_out, self.work)

    def busy(self, seconds):
        """Work the ROM does before it answers; with --xonxoff it holds the host off."""
        self.work += seconds
        if self.args.xonxoff:
            self.send(bytes([DC3]))
        time.sleep(seconds)
        if self.args.xonxoff:
            self.send(bytes([DC1]))

    def arrive(self, chunk):
        """Bytes are there only once the wire has carried them."""
        self.bytes_in += len(chunk)
        rate = self.pace_rate()
        if rate:
            now = time.monotonic()
            self.in_clock = max(self.in_clock, now) + len(chunk) * 10.0 / rate
            delay = self.in_clock - now
            if delay > 0:
                time.sleep(delay)

    def received(self, chunk):
        # The rate the host sent these bytes at, taken before they finish crossing the wire.
        rate = self.line_rate()
        self.arrive(chunk)
        if self.state == "gone":
            return
        if not self.in_step(rate):
            self.note("GARBLED %d" % len(chunk))
            return
        if self.state == "unsynced":
            at = chunk.find(b"?")
            if at < 0:
                return
            chunk = chunk[at + 1:]
            self.rom_rate = rate
            self.send(b"Synchronized\r\n")
            self.state = "sync"
        if self.echo:
            self.send(chunk)
        self.pending += chunk
        self.take_lines()

    def take_lines(self):
        while True:
            if self.data is None and self.state == "command":
                esc = self.pending.rfind(bytes([ESC]))
                if esc >= 0:
                    del self.pending[:esc + 1]
            end = self.pending.find(b"\n")
            if end < 0:
                return
            line = bytes(self.pending[:end + 1])
            del self.pending[:end + 1]
            self.handle_line(line.rstrip(b"\r\n"))
            if self.state == "gone":
                return

    # -- the dialogue ------------------------------------------------------------------

    def handle_line(self, text):
        if self.state == "sync":
            if text == b"Synchronized":
                self.send(b"OK\r\n")
                self.state = "crystal"
            else:
                # Still auto-bauding: the next "?" starts again.
                self.state = "unsynced"
                self.rom_rate = None
            return
        if self.state == "crystal":
            if text.isdigit():
                self.send(b"OK\r\n")
                self.state = "command"
            return
        if self.data is not None:
            self.data_line(text)
            return
        if not text:
            return
        self.note("CMD %s BAUD %d" % (text.decode("latin-1"), self.line_rate()))
        words = text.split()
        name, params = words[0], words[1:]
        handler = getattr(self, "cmd_" + name.decode("latin-1"), None)
        if handler is None or not name.isalpha():
            self.code(INVALID_COMMAND)
            return
        try:
            numbers = [int(p) for p in params if p not in (b"T", b"A")]
        except ValueError:
            self.code(PARAM_ERROR)
            return
        handler(numbers, params)

    def cmd_A(self, n, params):
        if len(n) != 1 or n[0] not in (0, 1):
            self.code(PARAM_ERROR)
            return
        self.code(CMD_SUCCESS)
        self.echo = n[0] == 1

    def cmd_U(self, n, params):
        if len(n) != 1 or n[0] != UNLOCK_CODE or self.args.refuse_unlock:
            self.code(INVALID_CODE)
            return
        self.unlocked = True
        self.code(CMD_SUCCESS)

    def cmd_N(self, n, params):
        self.code(CMD_SUCCESS)
        self.send(b"".join(b"%d\r\n" % w for w in self.words))

    def cmd_K(self, n, params):
        self.code(CMD_SUCCESS)
        self.send(b"13\r\n4\r\n")

    def cmd_J(self, n, params):
        self.code(CMD_SUCCESS)
        self.send(b"637866291\r\n")

    def cmd_B(self, n, params):
        if len(n) != 2:
            self.code(PARAM_ERROR)
            return
        if n[0] not in RATES:
            self.code(INVALID_BAUD_RATE)
            return
        if n[1] not in (1, 2):
            self.code(INVALID_STOP_BIT)
            return
        self.code(CMD_SUCCESS)
        # The answer goes out at the old rate; the UART takes the new one after it.
        self.rom_rate = n[0]
        self.note("RATE %d" % n[0])

    def sector_range(self, n):
        if len(n) != 2 or n[0] > n[1] or n[0] < 0 or n[1] >= len(SECTORS):
            return None
        return range(n[0], n[1] + 1)

    def cmd_P(self, n, params):
        span = self.sector_range(n)
        if span is None:
            self.code(INVALID_SECTOR)
            return
        self.prepared.update(span)
        self.code(CMD_SUCCESS)

    def cmd_E(self, n, params):
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        span = self.sector_range(n)
        if span is None:
            self.code(INVALID_SECTOR)
            return
        if any(s not in self.prepared for s in span):
            self.code(SECTOR_NOT_PREPARED)
            return
        self.busy(len(span) * self.args.erase_ms / 1000.0)
        for s in span:
            start, size = SECTORS[s]
            self.flash[start:start + size] = b"\xff" * size
            self.prepared.discard(s)
        self.note("ERASE %d %d" % (span[0], span[-1]))
        self.code(CMD_SUCCESS)

    def ram_at(self, address, count):
        for base, size in RAM_BANKS:
            if base <= address and address + count <= base + size:
                return self.ram[base], address - base
        return None, 0

    def cmd_W(self, n, params):
        if len(n) != 2:
            self.code(PARAM_ERROR)
            return
        address, count = n
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        if address % 4:
            self.code(ADDR_ERROR)
            return
        if count % 4 or count == 0:
            self.code(COUNT_ERROR)
            return
        bank, offset = self.ram_at(address, count)
        if bank is None:
            self.code(ADDR_NOT_MAPPED)
            return
        self.writes += 1
        self.code(CMD_SUCCESS)
        self.data = {"bank": bank, "offset": offset, "count": count, "done": 0, "lines": 0,
                     "chunk": bytearray(), "expect_sum": False,
                     "corrupt": self.writes == self.args.corrupt_write}

    def data_line(self, text):
        d = self.data
        if d["expect_sum"]:
            good = text.isdigit() and int(text) == sum(d["chunk"])
            if good:
                start = d["offset"] + d["done"]
                d["bank"][start:start + len(d["chunk"])] = d["chunk"]
                d["done"] += len(d["chunk"])
            self.note("VERDICT %s" % ("OK" if good else "RESEND"))
            self.busy(0)
            self.send(b"OK\r\n" if good else b"RESEND\r\n")
            d["chunk"] = bytearray()
            d["lines"] = 0
            d["expect_sum"] = False
            if d["done"] >= d["count"]:
                self.data = None
            return
        decoded = uu_decode(text)
        if decoded is None:
            decoded = b""
        if d["corrupt"] and d["lines"] == 0 and self.corrupt_left > 0 and decoded:
            # A line damaged on the wire: one byte arrives changed.
            self.corrupt_left -= 1
            decoded = bytes([decoded[0] ^ 0x5A]) + decoded[1:]
        d["chunk"] += decoded
        d["lines"] += 1
        if d["lines"] >= LINES_PER_CHECKSUM or d["done"] + len(d["chunk"]) >= d["count"]:
            d["expect_sum"] = True

    def cmd_C(self, n, params):
        if len(n) != 3:
            self.code(PARAM_ERROR)
            return
        flash, ram, count = n
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        if flash % 256:
            self.code(DST_ADDR_ERROR)
            return
        if ram % 4:
            self.code(SRC_ADDR_ERROR)
            return
        if count not in COPY_COUNTS:
            self.code(COUNT_ERROR)
            return
        if flash + count > FLASH_SIZE:
            self.code(DST_ADDR_NOT_MAPPED)
            return
        bank, offset = self.ram_at(ram, count)
        if bank is None:
            self.code(SRC_ADDR_NOT_MAPPED)
            return
        span = range(sector_of(flash), sector_of(flash + count - 1) + 1)
        if any(s not in self.prepared for s in span):
            self.code(SECTOR_NOT_PREPARED)
            return
        if self.flash[flash:flash + count] != b"\xff" * count:
            self.note("NOT BLANK %d %d" % (flash, count))
            self.code(SECTOR_NOT_BLANK)
            return
        self.busy(count / 256 * COPY_MS_PER_PAGE / 1000.0)
        self.flash[flash:flash + count] = bank[offset:offset + count]
        for s in span:
            self.prepared.discard(s)
        self.copies += 1
        self.note("COPY %d %d %d" % (flash, ram, count))
        self.code(CMD_SUCCESS)
        if self.args.die_after_copies and self.copies >= self.args.die_after_copies:
            self.note("DIED")
            self.finish()
            os._exit(0)

    def cmd_G(self, n, params):
        if not self.unlocked:
            self.code(CMD_LOCKED)
            return
        if len(n) != 1 or len(params) != 2 or params[1] not in (b"T", b"A"):
            self.code(PARAM_ERROR)
            return
        self.code(CMD_SUCCESS)
        address = n[0]
        self.note("GO 0x%08X" % address)
        if address == reset_handler(self.flash) and address < FLASH_SIZE:
            self.note("RUN 0x%08X" % address)
        else:
            # Address 0 holds the initial stack pointer, not code.
            self.note("FAULT 0x%08X" % address)
        self.state = "gone"

    def cmd_R(self, n, params):
        if self.args.crp:
            self.code(CODE_READ_PROTECTION_ENABLED)
            return
        if len(n) != 2:
            self.code(PARAM_ERROR)
            return
        address, count = n
        if count % 4 or count == 0:
            self.code(COUNT_ERROR)
            return
        if address + count <= FLASH_SIZE:
            source = self.flash[address:address + count]
        else:
            bank, offset = self.ram_at(address, count)
            if bank is None:
                self.code(ADDR_NOT_MAPPED)
                return
            source = bank[offset:offset + count]
        self.code(CMD_SUCCESS)
        self.read_out(bytes(source))

    def read_out(self, data):
        at = 0
        while at < len(data):
            group = data[at:at + 45 * LINES_PER_CHECKSUM]
            for i in range(0, len(group), 45):
                self.send(uu_encode(group[i:i + 45]) + b"\r\n")
            self.send(b"%d\r\n" % sum(group))
            answer = self.read_line(2.0)
            if answer == b"OK":
                at += len(group)
            elif answer != b"RESEND":
                return

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            end = self.pending.find(b"\n")
            if end >= 0:
                line = bytes(self.pending[:end + 1])
                del self.pending[:end + 1]
                return line.rstrip(b"\r\n")
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    return None
                self.arrive(chunk)
                if self.echo:
                    self.send(chunk)
                self.pending += chunk
        return None

    def finish(self):
        self.note(self.wire())
        if self.args.flash_out:
            tmp = self.args.flash_out + ".tmp"
            with open(tmp, "wb") as f:
                f.write(self.flash)
            os.replace(tmp, self.args.flash_out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--id", default="0x11111111,0x22222222,0x33333333,0x44444444")
    parser.add_argument("--baud", type=int, default=0)
    parser.add_argument("--no-pacing", action="store_true")
    parser.add_argument("--erase-ms", type=float, default=100.0)
    parser.add_argument("--xonxoff", action="store_true")
    parser.add_argument("--isp-pin", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--refuse-unlock", action="store_true")
    parser.add_argument("--corrupt", type=int, default=0)
    parser.add_argument("--corrupt-write", type=int, default=1)
    parser.add_argument("--die-after-copies", type=int, default=0)
    parser.add_argument("--crp", action="store_true")
    parser.add_argument("--flash-in")
    parser.add_argument("--flash-out")
    parser.add_argument("--log")
    args = parser.parse_args(argv)

    master, slave = os.openpty()
    tty.setraw(slave)
    rom = Rom(args, master, slave)
    resets = []

    def stop(*_):
        rom.finish()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGUSR1, lambda *_: rom.note(rom.wire()))
    # The reset switch: handled between chunks, never inside a command.
    signal.signal(signal.SIGHUP, lambda *_: resets.append(1))
    signal.signal(signal.SIGINT, stop)
    print("PTY %s" % os.ttyname(slave), flush=True)
    while True:
        if resets:
            resets.clear()
            rom.reset()
        try:
            ready, _, _ = select.select([master], [], [], 0.1)
        except InterruptedError:
            continue
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            time.sleep(0.01)
            continue
        if chunk:
            rom.received(chunk)


if __name__ == "__main__":
    main(sys.argv[1:])
