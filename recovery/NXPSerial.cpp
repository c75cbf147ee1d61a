/*
 * Speaks a microcontroller boot loader's line-based serial protocol. Connect or Attach supplies
 * the stream, Sync runs the handshake, and each command method sends one text command and judges
 * the return-code line that follows. Every read goes through readByte, which filters out XON/XOFF
 * bytes and first serves bytes that writeBytes pulled in earlier; writeBytes waits while the
 * device has sent XOFF. Write and Read move data as uuencoded lines, each group followed by a
 * decimal checksum and an OK or RESEND verdict that can rewind to the last confirmed byte. The
 * echo flag decides whether echoed command bytes are consumed before an answer is read.
 */
#include "NXPSerial.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvantis2/unix/unix_streamserial.h"
#include "Corvantis2/unix/unix_time.h"
#include "log/Log.h"

namespace {

// Must stay in ascending order, because ChooseBaudRate returns the first entry that is not below
// the request.
const uint32_t kLineRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// Used for any request above the table's top rate.
const uint32_t kFallbackRate = 9600;
// Silence after which a return-code line and a data verdict are given up. A chip answers a
// command within milliseconds; the margin is for a host busy with other work.
const int kCodeLineSilenceMs = 250;
// How long Write() waits for OK or RESEND after sending a checksum.
const int kVerdictSilenceMs = 2000;
// An erase answers when it is done: about 100 ms a sector by the data sheet, budgeted
// generously on top of the usual wait.
const uint32_t kEraseMsPerSector = 250;
// How long the boot loader may hold the line off with DC3.
const uint32_t kHoldOffLimitMs = 10000;
const uint8_t kXON = 0x11;
const uint8_t kXOFF = 0x13;
// Lines read while looking for the return code of a boot loader synchronised earlier.
const int kCodeSearchLines = 4;
// The number of not-ready reads, each followed by a 1 ms sleep, that GetEcho and Response tolerate
// before giving up.
const int kEmptyReadBudget = 100;
// Added to the computed transmit time in Response and ExecuteFrom.
const uint32_t kResponseSlackMs = 20;
// The only byte counts CopyToFlash accepts; CopyLength rounds up to one of them.
const uint32_t kCopySizes[] = {256, 512, 1024, 4096};
const char *const kUnlockCode = "23130";

bool sActive(unsigned package) {
    return (Log::ActivePackages() & package) != 0;
}

// Gives bytes as space-separated hex pairs: "AB" becomes "41 42".
std::string sHex(const char *bytes, size_t n) {
    std::string out;
    char piece[8];
    for (size_t i = 0; i < n; ++i) {
        snprintf(piece, sizeof(piece), "%s%02X", i == 0 ? "" : " ", (unsigned char)bytes[i]);
        out += piece;
    }
    return out;
}

// CR and LF appear as escapes and other unprintable bytes as spaces, so a dump stays on one log
// line.
std::string sPrintable(const char *bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (isprint(c))
            out += (char)c;
        else
            out += ' ';
    }
    return out;
}

// The log cuts a line at 2047 characters, so long dumps go out in pieces.
void sLogText(unsigned package, const std::string &text) {
    // Pieces of 1024 characters stay under the log's cut: a 2500-character dump goes out as three
    // writes.
    const size_t kPiece = 1024;
    for (size_t at = 0; at < text.size(); at += kPiece)
        Log::log(package, "%s", text.substr(at, kPiece).c_str());
}

// "PREFIX[hex] [printable]SUFFIX" on the package.
void sDump(unsigned package, const char *prefix, const char *bytes, size_t n, const char *suffix) {
    // Returns before any hex or printable text is built when the package is off.
    if (!sActive(package))
        return;
    sLogText(package, std::string(prefix) + sHex(bytes, n) + "] [" + sPrintable(bytes, n) + suffix);
}

// A return-code line: digits, then CR LF.
bool sIsCodeLine(const char *line, size_t count) {
    // Needs at least one digit before CR LF: "0" or "19" followed by CR LF passes, while "OK" with
    // CR LF and a bare CR LF do not.
    if (count < 3 || line[count - 2] != '\r' || line[count - 1] != '\n')
        return false;
    for (size_t i = 0; i + 2 < count; ++i)
        if (!isdigit((unsigned char)line[i]))
            return false;
    return true;
}

bool sLineIs(const char *line, size_t count, const char *text) {
    // Matches only exactly: the lengths must be equal, so a longer line that begins with the text
    // fails.
    return count == strlen(text) && memcmp(line, text, count) == 0;
}

// The one character of a return-code line that carries the verdict.
char sCodeCharacter(const char *line, size_t count, bool echo) {
    // With echo on, this is the character just before CR LF; with echo off, the first character.
    // Either way, a line holding 0 and CR LF yields '0', while a two-digit code such as 19 yields
    // a non-zero digit and counts as failure.
    if (echo && count > 2)
        return line[count - 3];
    return count > 0 ? line[0] : '\0';
}

char sUUChar(unsigned value) {
    // Maps a 6-bit value to its uuencoding character: 0 becomes a backquote rather than a space,
    // and any other value v becomes v + 32, so 33 becomes 'A'.
    return value == 0 ? '`' : (char)(value + 32);
}

} // namespace

// Indexed by return code: 0 is CMD_SUCCESS and 9 is SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION.
// GetErrorText maps any code out of range to the entry at MAX_ERROR.
const char *const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Start, size and number of each flash sector: sixteen 4 KiB sectors up to 0x10000, then fourteen
// 32 KiB sectors up to 0x80000. The row starting at 0xFFFFFFFF ends SectorFromAddress's scan and
// supplies its answer for addresses past the table.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

void NXPSerialClass::StreamCloser::operator()(aStream *s) const {
    // aStream_Destroy takes the pointer's address. The unique_ptr calls this whenever the stream
    // is replaced or the object goes away.
    aStream_Destroy(&s);
}

NXPSerialClass::NXPSerialClass() = default;
NXPSerialClass::~NXPSerialClass() = default;

// Milliseconds to send bytes at rate, plus a margin: 14 bytes at 9600 baud give (126000 + 18000) /
// 9600 + 1 = 16 ms. A zero rate gives 1 ms rather than dividing by zero.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t bytes, uint32_t rate) {
    if (rate == 0)
        return 1;
    return (uint32_t)(((uint64_t)bytes * 9000 + 18000) / rate + 1);
}

uint32_t NXPSerialClass::ChooseBaudRate(uint32_t requested) {
    // Picks the smallest table rate at or above the request: 100000 gives 115200, 0 gives 2400,
    // and 500000 falls back to 9600.
    for (uint32_t rate : kLineRates)
        if (rate >= requested)
            return rate;
    return kFallbackRate;
}

aErr NXPSerialClass::Connect(const std::string &path, uint32_t rate) {
    // Drops any previous stream and the flow-control state first. A failed open therefore leaves
    // no stream, and reads and writes then fail with aErrConnection.
    stream.reset();
    held.clear();
    holdOff = false;
    port = path;
    baudRate = ChooseBaudRate(rate);
    // The stream is opened with the library's index for the chosen rate, not with the rate itself.
    int index = aStream_SerialBaudIndex(baudRate);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port.c_str(),
             index, (int)baudRate);
    aStream *created = nullptr;
    aErr err = aStream_CreateSerial(port.c_str(), (uint32_t)index, 0, 0, 0, &created);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port.c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    stream.reset(created);
    return aErrNone;
}

// Takes ownership of s; it is destroyed by the next Connect, Attach or Disconnect, or with this
// object. port is cleared, so ChangeBaudRate only records a new rate on an attached stream instead
// of reopening it.
aErr NXPSerialClass::Attach(aStream *s, uint32_t rate) {
    if (!aVALIDSTREAM(s))
        return aErrParam;
    stream.reset(s);
    port.clear();
    held.clear();
    holdOff = false;
    baudRate = rate;
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    stream.reset();
    return aErrNone;
}

// Drains every byte available now, without waiting. DC3 and DC1 update holdOff and the rest queue
// in held for readByte, so no answer byte is lost while writeBytes looks for flow control.
void NXPSerialClass::pullInput() {
    uint8_t byte = 0;
    while (stream && aStream_Read(stream.get(), &byte, 1) == aErrNone) {
        if (byte == kXOFF)
            holdOff = true;
        else if (byte == kXON)
            holdOff = false;
        else
            held.push_back((char)byte);
    }
}

// Queued bytes come first, in arrival order. Only when the queue is empty is the stream read,
// skipping flow-control bytes until a data byte or an error arrives; callers poll again on
// aErrNotReady.
aErr NXPSerialClass::readByte(uint8_t &byte) {
    if (!stream)
        return aErrConnection;
    // The boot loader's DC3 and DC1 are flow control, never part of an answer.
    while (held.empty()) {
        aErr err = aStream_Read(stream.get(), &byte, 1);
        if (err != aErrNone)
            return err;
        if (byte == kXOFF)
            holdOff = true;
        else if (byte == kXON)
            holdOff = false;
        else
            return aErrNone;
    }
    byte = (uint8_t)held[0];
    held.erase(0, 1);
    return aErrNone;
}

aErr NXPSerialClass::writeBytes(const char *text, size_t length) {
    if (!stream)
        return aErrConnection;
    // Fetches any pending XOFF before writing. While held off, it polls every millisecond for XON
    // for up to 10 s, then writes regardless and logs how long it waited.
    pullInput();
    if (holdOff) {
        const uint64_t started = aTime_GetMSTicks();
        while (holdOff && aTime_GetMSTicks() - started < kHoldOffLimitMs) {
            aTime_MSSleep(1);
            pullInput();
        }
        Log::log(DEBUG_NXPSerial_E, "held off by the device for %d ms\n",
                 (int)(aTime_GetMSTicks() - started));
    }
    return aStream_Write(stream.get(), (const uint8_t *)text, length);
}

// With readEcho set, consumes the echo of all but the last byte; a mismatch is not reported. When
// CR LF is sent in its own call, this leaves the echoed LF in the input, and GetLine and Response
// skip it as a leading byte.
aErr NXPSerialClass::Send(const char *text, size_t length, bool readEcho) {
    sDump(DEBUG_NXPSerial_SR, "Sending:[", text, length, "]\n");
    aErr err = writeBytes(text, length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (readEcho && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, matched);
    }
    return err;
}

// Reads until n expected bytes have been seen in order, or until 100 not-ready polls have passed.
// A byte that differs from the next expected one is dropped and matching goes on with the
// following byte. count tells how many matched, and the result is the last read's code, which is
// aErrNotReady when the budget ran out.
aErr NXPSerialClass::GetEcho(const char *text, size_t n, size_t &count) {
    const bool logging = sActive(DEBUG_NXPSerial_E);
    if (logging)
        sLogText(DEBUG_NXPSerial_E,
                 "GetEcho([" + sHex(text, n) + "] " + std::to_string(n) + ", ...)\n");
    std::string trace = "recv Echo:[";
    count = 0;
    int budget = kEmptyReadBudget;
    aErr err = aErrNone;
    char piece[16];
    while (count < n && budget > 0) {
        uint8_t byte = 0;
        err = readByte(byte);
        if (err == aErrNotReady) {
            --budget;
            if (logging)
                trace += ".";
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone)
            break;
        if (byte == (uint8_t)text[count]) {
            if (logging) {
                snprintf(piece, sizeof(piece), " %02X", byte);
                trace += piece;
            }
            ++count;
        } else if (logging) {
            snprintf(piece, sizeof(piece), " %.2X!=%.2X", byte, (uint8_t)text[count]);
            trace += piece;
        }
    }
    if (logging)
        sLogText(DEBUG_NXPSerial_E, trace + "]\n");
    return err;
}

// A positive waitMs is slept after the write even if the write failed. With echo on, a short echo
// is only logged; the result depends on the write alone.
aErr NXPSerialClass::SendCommand(const char *text, int waitMs) {
    size_t length = strlen(text);
    if (sActive(DEBUG_NXPSerial_SR))
        sLogText(DEBUG_NXPSerial_SR,
                 "Sending:[" + sHex(text, length) + "] [" + sPrintable(text, length) + "]\n");
    aErr err = writeBytes(text, length);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep((uint32_t)waitMs);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (echo && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, matched);
        if (matched < length - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", (int)matched,
                     (int)length);
    }
    return err;
}

// Reads one line into buffer and always zero-terminates it. It stops at CR LF, at size - 1 bytes,
// after silenceMs with no stored byte, or on a read error. A leading LF is skipped without
// restarting the silence clock. The result is the last read's code: aErrNone for a terminated or
// full line, aErrNotReady when silence ended it.
aErr NXPSerialClass::GetLine(char *buffer, size_t size, size_t &count, int silenceMs) {
    count = 0;
    if (size == 0)
        return aErrParam;
    bool terminated = false;
    aErr err = aErrNone;
    // Waited by the clock, not by a count of reads: an erase answers only when it is done.
    uint64_t lastByte = aTime_GetMSTicks();
    std::string marks;
    while (!terminated && count < size - 1 && aTime_GetMSTicks() - lastByte < (uint64_t)silenceMs) {
        uint8_t byte = 0;
        err = readByte(byte);
        if (err == aErrNotReady) {
            marks += ".";
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone)
            break;
        if (count == 0 && byte == '\n') {
            marks += ",";
            continue;
        }
        lastByte = aTime_GetMSTicks();
        buffer[count++] = (char)byte;
        terminated = count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
    }
    buffer[count] = '\0';
    if (!marks.empty() && sActive(DEBUG_NXPSerial_E))
        sLogText(DEBUG_NXPSerial_E, marks);
    if (sActive(DEBUG_NXPSerial_SR)) {
        char tail[96];
        snprintf(tail, sizeof(tail), "] %d %s [%s]\n", (int)count, terminated ? "term" : "non-term",
                 aError_GetErrorText(err));
        sDump(DEBUG_NXPSerial_SR, "GetLine() Received: [", buffer, count, tail);
    }
    return err;
}

// Reads up to length bytes when expected is given, otherwise up to size - 1, stopping early at CR
// LF or after 100 empty polls. A leading CR or LF and any zero byte among the first three are
// skipped. Bytes that differ from expected are logged but still kept and counted. The buffer is
// not zero-terminated, and the result is the last read's code.
aErr NXPSerialClass::Response(char *buffer, size_t size, size_t &count, const char *expected,
                              size_t length) {
    count = 0;
    if (size == 0)
        return aErrParam;
    size_t take = expected ? length : size - 1;
    if (take > size)
        take = size;
    // For Synchronized with CR LF, 14 bytes at 9600 baud, the sleep is 16 + 20 = 36 ms.
    uint32_t wait = WAIT_TIME_MS((uint32_t)length, baudRate) + kResponseSlackMs;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", (int)length,
             (int)baudRate, (int)wait);
    aTime_MSSleep(wait);

    const bool logging = sActive(DEBUG_NXPSerial_E);
    std::string marks;
    int empty = 0;
    bool terminated = false;
    aErr err = aErrNone;
    while (count < take && !terminated && empty < kEmptyReadBudget) {
        uint8_t byte = 0;
        err = readByte(byte);
        if (err == aErrNotReady) {
            ++empty;
            if (logging)
                marks += ".";
            aTime_MSSleep(1);
            continue;
        }
        if (err != aErrNone)
            break;
        if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (count == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        if (byte == 0 && count < 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        buffer[count] = (char)byte;
        if (expected && byte != (uint8_t)expected[count]) {
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     (int)count, byte, isprint(byte) ? byte : ' ', expected[count],
                     (uint8_t)expected[count]);
        }
        ++count;
        terminated = count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
    }
    if (!marks.empty())
        sLogText(DEBUG_NXPSerial_E, marks);
    sDump(DEBUG_NXPSerial_SR, "Response: [", buffer, count, "]\n");
    return err;
}

// The handshake runs in this order: send ?, expect Synchronized, send it back and read its echo,
// expect OK, then send the crystal value, read its echo and read the final OK. The read status of
// that last OK is the result.
aErr NXPSerialClass::Sync() {
    const char *const kSynchronized = "Synchronized\r\n";
    const char *const kOK = "OK\r\n";
    char buffer[64];
    size_t count = 0;

    aErr err = Send("?", 1, false);
    if (err != aErrNone)
        return err;
    err = Response(buffer, sizeof(buffer), count, kSynchronized, strlen(kSynchronized));
    // After its handshake the boot loader takes "?" as a character of a command line: it
    // echoes it or says nothing, and only a reset brings the handshake back.
    if ((count == 0 || buffer[count - 1] == '?') && alreadySynchronised())
        return aErrNone;
    // A failed read of the first answer ends the handshake. A wrong but complete answer is only
    // logged, and the handshake goes on.
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 aError_GetErrorText(err), sPrintable(buffer, count).c_str());
        return err;
    }
    if (!sLineIs(buffer, count, kSynchronized))
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n",
                 sPrintable(buffer, count).c_str());

    err = Send(kSynchronized, strlen(kSynchronized), false);
    if (err != aErrNone)
        return err;
    // Reads the echo of the sent line without its final LF, which the next Response skips as a
    // leading byte. The outcome is not checked.
    Response(buffer, sizeof(buffer), count, kSynchronized, strlen(kSynchronized) - 1);

    memset(buffer, 0, sizeof(buffer));
    Response(buffer, sizeof(buffer), count, kOK, strlen(kOK));
    // Only the first two characters decide: any reply starting with OK passes.
    if (count < 2 || buffer[0] != 'O' || buffer[1] != 'K') {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 sPrintable(buffer, count).c_str(), sPrintable(kOK, strlen(kOK)).c_str());
        return aErrIO;
    }

    char crystal[32];
    // The crystal value is multiplied by 1000, rounded and sent in decimal followed by CR LF; a
    // value of 11.0592 would go out as 11059.
    snprintf(crystal, sizeof(crystal), "%d\r\n", (int)(0.5 + CRYSTAL_DEFAULT * 1000));
    err = Send(crystal, strlen(crystal), false);
    if (err != aErrNone)
        return err;
    Response(buffer, sizeof(buffer), count, crystal, strlen(crystal) - 1);
    return Response(buffer, sizeof(buffer), count, kOK, strlen(kOK));
}

// Tests whether the boot loader is already past its handshake. After sending CR LF, it reads up to
// four lines for a return code and stops at the first empty one. If a code comes, it sends A 1 and
// looks through the next four lines for the answer. A false result leaves echo unchanged, and Sync
// then reports the first answer's error.
bool NXPSerialClass::alreadySynchronised() {
    // End the line that holds the "?": a synchronised boot loader answers it with a return
    // code (INVALID_COMMAND).
    if (Send("\r\n", 2, false) != aErrNone)
        return false;
    char line[128];
    size_t count = 0;
    bool answered = false;
    for (int i = 0; i < kCodeSearchLines && !answered; ++i) {
        GetLine(line, sizeof(line), count, kCodeLineSilenceMs);
        answered = sIsCodeLine(line, count);
        if (count == 0)
            break;
    }
    if (!answered)
        return false;
    // Echo on, as after a fresh handshake; the answer is the last line, echo or not.
    if (Send("A 1\r\n", 5, false) != aErrNone)
        return false;
    for (int i = 0; i < kCodeSearchLines; ++i) {
        GetLine(line, sizeof(line), count, kCodeLineSilenceMs);
        if (sIsCodeLine(line, count)) {
            // Only 0 followed by CR LF is accepted; any other code means the echo command was
            // refused.
            if (line[0] != '0' || count != 3)
                return false;
            echo = true;
            Log::log(DEBUG_NXPSerial, "Sync() the boot loader was synchronised already\n");
            return true;
        }
        if (count == 0)
            break;
    }
    return false;
}

// Sends the command with no wait, then reads one line for its return code, allowing 250 ms plus
// waitMs of silence; the longer silence is what lets an erase answer only once it is done. Only
// '0' counts as success, as picked by sCodeCharacter. Every refusal becomes aErrParam, logged with
// the code's name when errorFormat is given. A failed send is logged with sendErrorFormat and
// returned unchanged.
aErr NXPSerialClass::CommandWithCode(const char *text, const char *errorFormat,
                                     const char *sendErrorFormat, uint32_t waitMs) {
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, sendErrorFormat, sPrintable(text, strlen(text)).c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    char line[128];
    size_t count = 0;
    GetLine(line, sizeof(line), count, kCodeLineSilenceMs + (int)waitMs);
    if (sCodeCharacter(line, count, echo) == '0')
        return aErrNone;
    if (errorFormat) {
        // Write's refusal is a dump-level line; the others are errors of the dialogue.
        unsigned package =
            strncmp(errorFormat, "Write()", 7) == 0 ? DEBUG_NXPSerial_SR : DEBUG_NXPSerial;
        Log::log(package, errorFormat, GetErrorText(line));
    }
    return aErrParam;
}

// Parses with base 0, so decimal and 0x-prefixed hex are both accepted. value is set even when the
// read failed, from whatever digits arrived, or 0 if there were none.
aErr NXPSerialClass::ReadNumberLine(unsigned long long &value) {
    char line[128];
    size_t count = 0;
    aErr err = GetLine(line, sizeof(line), count, kCodeLineSilenceMs);
    value = strtoull(line, nullptr, 0);
    return err;
}

// deviceID[0] to deviceID[3] are filled in order. The first failed read stops there and leaves the
// later words as they were.
aErr NXPSerialClass::GetDeviceID() {
    aErr err = SendCommand("N\r\n", 0);
    if (err != aErrNone)
        return err;
    unsigned long long code = 0;
    // The return-code line is not judged; the four words follow it.
    err = ReadNumberLine(code);
    for (int i = 0; i < 4 && err == aErrNone; ++i) {
        unsigned long long word = 0;
        err = ReadNumberLine(word);
        if (err == aErrNone)
            deviceID[i] = (uint32_t)word;
    }
    return err;
}

// The return code is read and ignored. The two numbers after it become first and second, cut to 8
// bits; on any failure both keep their previous values.
aErr NXPSerialClass::GetBootLoaderVersion(uint8_t &first, uint8_t &second) {
    aErr err = SendCommand("K\r\n", 0);
    unsigned long long code = 0, a = 0, b = 0;
    if (err == aErrNone)
        err = ReadNumberLine(code);
    if (err == aErrNone)
        err = ReadNumberLine(a);
    if (err == aErrNone)
        err = ReadNumberLine(b);
    if (err == aErrNone) {
        first = (uint8_t)a;
        second = (uint8_t)b;
        Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", first, second);
    }
    return err;
}

// One number follows the ignored return code; part keeps its previous value on any failure.
aErr NXPSerialClass::GetPartNumber(uint64_t &part) {
    aErr err = SendCommand("J\r\n", 0);
    unsigned long long code = 0, value = 0;
    if (err == aErrNone)
        err = ReadNumberLine(code);
    if (err == aErrNone)
        err = ReadNumberLine(value);
    if (err == aErrNone) {
        part = value;
        Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)part);
    }
    return err;
}

aErr NXPSerialClass::Unlock() {
    std::string text = std::string("U ") + kUnlockCode + "\r\n";
    return CommandWithCode(text.c_str(), nullptr, "Error Sending command [%s] [%s]\n");
}

// The A command is sent, and its echo checked, under the old setting. echo changes only after the
// device answers 0, so the next command's echo is handled the way the device will send it.
aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    snprintf(text, sizeof(text), "A %d\r\n", on ? 1 : 0);
    if (CommandWithCode(text, nullptr, "Error Sending command [%s] [%s]\n") != aErrNone)
        return aErrParam;
    echo = on;
    return aErrNone;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char text[48];
    snprintf(text, sizeof(text), "B %d %d\r\n", (int)rate, 1);
    return CommandWithCode(text, nullptr, "Error Sending command [%s] [%s]\n");
}

// Nothing is sent when the chosen rate equals the current one, for example when 100000 is asked
// for at 115200.
aErr NXPSerialClass::ChangeBaudRate(uint32_t rate) {
    uint32_t chosen = ChooseBaudRate(rate);
    if (chosen == baudRate)
        return aErrNone;
    aErr err = SetBaudRate(chosen);
    if (err != aErrNone)
        return err;
    Log::log(DEBUG_NXPSerial, "Device switched to %d baud\n", (int)chosen);
    // The answer came at the old rate; the device listens at the new one from now on.
    if (port.empty()) {
        baudRate = chosen;
        return aErrNone;
    }
    // Connect clears flow-control state and held bytes before reopening; if it fails, no stream is
    // left.
    return Connect(port, chosen);
}

// Sectors 3 to 5 give 3 × 250 = 750 ms; a reversed range gives 0.
uint32_t NXPSerialClass::EraseBudgetMs(int first, int last) {
    return last < first ? 0 : (uint32_t)(last - first + 1) * kEraseMsPerSector;
}

// A reversed range is refused with aErrParam before anything is sent. Erase differs from Prepare
// only in command letter and the longer silence it allows.
aErr NXPSerialClass::Prepare(int first, int last) {
    if (last < first)
        return aErrParam;
    char text[48];
    snprintf(text, sizeof(text), "P %d %d\r\n", first, last);
    return CommandWithCode(text, "Error response ==>[%s]\n", "Error Sending command [%s] [%s]\n");
}

aErr NXPSerialClass::Erase(int first, int last) {
    if (last < first)
        return aErrParam;
    char text[48];
    snprintf(text, sizeof(text), "E %d %d\r\n", first, last);
    return CommandWithCode(text, "Error response ==>[%s]\n", "Error Sending command [%s] [%s]\n",
                           EraseBudgetMs(first, last));
}

// flash must be a multiple of 256 and count exactly 256, 512, 1024 or 4096. Flash 0x1080 or count
// 300 is refused before sending; ram is not checked here.
aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    bool sized = false;
    for (uint32_t size : kCopySizes)
        sized = sized || count == size;
    if (flash % 256 != 0 || !sized)
        return aErrParam;
    char text[64];
    snprintf(text, sizeof(text), "C %u %u %u\r\n", flash, ram, count);
    return CommandWithCode(text, "Error response ==>[%s]\n", "Error Sending command [%s] [%s]\n");
}

// No return code is read, so the result is only that of the send. The sleep covers the command's
// own transmit time plus 20 ms.
aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char text[48];
    snprintf(text, sizeof(text), "G %u T\r\n", address);
    aErr err = SendCommand(text, 0);
    // Closing the port puts back the settings it had before; the command must be out on the
    // line at this rate first.
    if (err == aErrNone)
        aTime_MSSleep(WAIT_TIME_MS((uint32_t)strlen(text), baudRate) + kResponseSlackMs);
    return err;
}

// count must be a non-zero multiple of 4 and data non-null. After W is accepted, data goes out as
// uuencoded lines of at most MAX_BYTES_PER_LINE bytes. After every LINES_PER_CHECKSUM lines, and
// after the last line, the byte sum since the last confirmed point is sent in decimal and the
// verdict is read.
aErr NXPSerialClass::Write(uint32_t ram, uint32_t count, const uint8_t *data) {
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return aErrParam;
    char text[64];
    snprintf(text, sizeof(text), "W %u %u\r\n", ram, count);
    aErr err = CommandWithCode(text, "Write() Error response ==>[%s]\n",
                               "Write() Error Sending command [%s] [%s]\n");
    uint32_t confirmed = 0;
    uint32_t sent = 0;
    int lines = 0;
    int budget = MAX_READ_RETRY;
    // A refused W command skips the loop, and its aErrParam is returned.
    while (sent < count && err == aErrNone) {
        char line[80];
        size_t n = count - sent < (uint32_t)MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
        uuencode(line, data + sent, n);
        err = Send(line, strlen(line), echo);
        if (err == aErrNone)
            err = Send("\r\n", 2, echo);
        if (err != aErrNone)
            break;
        sent += (uint32_t)n;
        ++lines;
        if (lines < LINES_PER_CHECKSUM && sent < count)
            continue;

        // Covers only the bytes since the last OK, so after a RESEND the same span is summed
        // again.
        uint32_t checksum = sum(data + confirmed, sent - confirmed);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum,
                 (int)(sent - confirmed));
        char checksumLine[24];
        snprintf(checksumLine, sizeof(checksumLine), "%u\r\n", checksum);
        err = Send(checksumLine, strlen(checksumLine), echo);
        if (err != aErrNone)
            break;
        uint64_t started = aTime_GetMSTicks();
        char verdict[64];
        size_t got = 0;
        GetLine(verdict, sizeof(verdict), got, kVerdictSilenceMs);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n",
                 (int)(aTime_GetMSTicks() - started + 1));
        // OK moves the confirmed point forward. RESEND rewinds sent to that point and resends
        // those lines. Anything else, silence included, ends the transfer with aErrIO.
        if (sLineIs(verdict, got, "OK\r\n")) {
            confirmed = sent;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     (int)confirmed, (int)count, 100.0 * confirmed / count);
        } else if (sLineIs(verdict, got, "RESEND\r\n")) {
            // The retry budget is shared by the whole transfer: MAX_READ_RETRY RESENDs in total,
            // not per group, end it with aErrTimeout.
            if (--budget == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                err = aErrTimeout;
            } else {
                sent = confirmed;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n",
                     sPrintable(verdict, got).c_str());
            err = aErrIO;
        }
        // The line count starts again for the next group.
        lines = 0;
    }
    return err;
}

// Same conditions on count and buffer as Write. Lines are decoded straight into buffer, and after
// each group the device's checksum line is compared with the local sum since the last confirmed
// byte. A match is answered OK and confirmed; a mismatch sends RESEND and rewinds received, using
// a budget that lasts the whole transfer.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t *buffer) {
    if (count == 0 || count % 4 != 0 || buffer == nullptr)
        return aErrParam;
    char text[64];
    snprintf(text, sizeof(text), "R %u %u\r\n", address, count);
    aErr err =
        CommandWithCode(text, "Error response ==>[%s]\n", "Error Sending command [%s] [%s]\n");
    uint32_t confirmed = 0;
    uint32_t received = 0;
    int lines = 0;
    int budget = MAX_READ_RETRY;
    while (received < count && err == aErrNone) {
        char line[128];
        size_t got = 0;
        err = GetLine(line, sizeof(line), got, kCodeLineSilenceMs);
        if (err != aErrNone)
            break;
        // uudecode never writes past count - received. A line that claims more returns 0, and the
        // group just counts one more line.
        received += (uint32_t)uudecode(buffer + received, count - received, line);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && received < count)
            continue;

        unsigned long long checksum = 0;
        err = ReadNumberLine(checksum);
        if (err != aErrNone)
            break;
        if (checksum == sum(buffer + confirmed, received - confirmed)) {
            err = Send("OK\r\n", 4, false);
            // The ROM echoes the acknowledgement only while its echo is on; without echo
            // those bytes would be the next data line.
            if (err == aErrNone && echo) {
                char ack[8];
                size_t acked = 0;
                // The echoed OK is read in full after the last group but only up to its CR
                // otherwise. The echoed LF left behind is skipped by the next GetLine as a leading
                // byte.
                Response(ack, sizeof(ack), acked, "OK\r\n", received < count ? 3 : 4);
            }
            confirmed = received;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", (int)confirmed,
                     (int)count, 100.0 * confirmed / count);
        } else {
            if (--budget == 0) {
                err = aErrTimeout;
            } else {
                err = Send("RESEND\r\n", 8, echo);
                received = confirmed;
            }
        }
        lines = 0;
    }
    return err;
}

// Reads the leading number of a return-code line, so 9 followed by CR LF gives
// SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION. A null line or a negative or too-large code gives the
// entry at MAX_ERROR.
const char *NXPSerialClass::GetErrorText(const char *line) {
    long code = line ? strtol(line, nullptr, 0) : MAX_ERROR;
    if (code < 0 || code > MAX_ERROR)
        code = MAX_ERROR;
    return ERROR_TEXT[code];
}

// Rounds up to the next copy size: 300 gives 512 and 4096 stays 4096. A length above 4096 is
// logged and returned unchanged.
uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    for (uint32_t size : kCopySizes)
        if (n <= size)
            return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", (int)n);
    return n;
}

// 0x0F800 lies in sector 15 and 0x12345 in sector 16, which covers 0x10000 to 0x17FFF. Addresses
// from 0x80000 up run to the end row and give 30.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
    const Sector *row = NXP_LPC17XX_sectors;
    for (; row->start != 0xFFFFFFFF; ++row)
        if (address >= row->start && address - row->start < row->size)
            return row->number;
    return row->number;
}

// Writes one uuencoded line with a terminating zero but no CR LF: a length character, then four
// characters for every three bytes, zero-padded at the end. The bytes Cat give #0V%T. out needs 1
// + 4 × ceil(n / 3) + 1 characters, and the return value is the byte count after the cut to
// MAX_BYTES_PER_LINE.
size_t NXPSerialClass::uuencode(char *out, const uint8_t *data, size_t n) {
    if (n > (size_t)MAX_BYTES_PER_LINE)
        n = MAX_BYTES_PER_LINE;
    size_t at = 0;
    out[at++] = sUUChar((unsigned)n);
    for (size_t i = 0; i < n; i += 3) {
        unsigned b0 = data[i];
        unsigned b1 = i + 1 < n ? data[i + 1] : 0;
        unsigned b2 = i + 2 < n ? data[i + 2] : 0;
        out[at++] = sUUChar(b0 >> 2);
        out[at++] = sUUChar(((b0 & 0x3) << 4) | (b1 >> 4));
        out[at++] = sUUChar(((b1 & 0xF) << 2) | (b2 >> 6));
        out[at++] = sUUChar(b2 & 0x3F);
    }
    out[at] = '\0';
    return n;
}

// The length comes from the first character masked to 6 bits, so a backquote means 0. A line
// announcing more than room bytes stores nothing and returns 0. Each four characters give three
// bytes until n are stored; a line that ends early is logged, and the announced n is still
// returned.
size_t NXPSerialClass::uudecode(uint8_t *buffer, size_t room, const char *line) {
    if (line == nullptr || line[0] == '\0')
        return 0;
    size_t n = ((unsigned char)line[0] - 32) & 63;
    if (n > room)
        return 0;
    size_t length = strlen(line);
    size_t stored = 0;
    for (size_t at = 1; stored < n; at += 4) {
        if (at + 4 > length) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        unsigned c[4];
        for (int k = 0; k < 4; ++k)
            c[k] = ((unsigned char)line[at + k] - 32) & 63;
        uint8_t bytes[3] = {(uint8_t)((c[0] << 2) | (c[1] >> 4)),
                            (uint8_t)(((c[1] & 0xF) << 4) | (c[2] >> 2)),
                            (uint8_t)(((c[2] & 0x3) << 6) | c[3])};
        for (int k = 0; k < 3 && stored < n; ++k)
            buffer[stored++] = bytes[k];
    }
    return n;
}

// A plain byte sum in 32 bits that wraps modulo 2^32; Write and Read send and compare it in
// decimal.
uint32_t NXPSerialClass::sum(const uint8_t *data, size_t n) {
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += data[i];
    return total;
}
