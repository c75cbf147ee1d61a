// The link engine: creation of links for each transport, the receive and send threads, the
// sync handshake, heartbeats, the user filter, pooled writes, reset and teardown.
#include "aLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "Corvantis2/unix/unix_streamserial.h"
#include "Corvantis2/unix/unix_streamusb.h"
#include "Corvantis2/unix/unix_time.h"
#include "aDebug.h"
#include "aLinkManagerInternal.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aStreamsocket.h"

namespace {

const int kPollCount = 200; // forced sync: 200 x 10 ms
const uint32_t kPollMS = 10;
// The threads of a starting link are ready within a fraction of a millisecond; a link is
// created under a lock of its creators, so the wait for them is looked at often.
const int kStartPollCount = 2000; // 2000 x 1 ms
const uint32_t kStartPollMS = 1;
const uint64_t kSendWaitMS = 100;    // send thread queue wait; bounds how long a stop waits
const uint64_t kSyncRetryMS = 500;   // sync rounds are at least this far apart
const uint64_t kFinalFlushMS = 1000; // a stopping send thread writes queued packets this long
const uint32_t kIOErrorPauseMS = 100;
const uint32_t kSyncSettleMS = 100;
const int kResetAttempts = 20;
const uint32_t kResetPauseMS = 100;
const uint64_t kQueryTimeoutMS = 1000;
const int kServerDetailAttempts = 5;
const uint32_t kServerDetailPauseMS = 10;
const unsigned kSpinIdleReads = 200;    // empty reads answered by giving up the processor
const unsigned kFastIdleReads = 300;    // then by a few microseconds of sleep, then by 1 ms
const uint64_t kSelfPacedReadUS = 1000; // an empty read this long was a wait of the stream's
// While callers read a TCP/IP stream in place of the receive thread, the receive thread looks
// again every kStandByMS, and reads again kStandBackUS after the last of them stopped; a caller
// that cannot read (another one does, or the stream does not wait for bytes) looks in the
// receive queue for up to kInPlaceRetryMS before it tries again.
const uint32_t kStandByMS = 2;
const uint64_t kStandBackUS = 4000;
const uint64_t kInPlaceRetryMS = 1;
const size_t kPoolBufferSize = 4096;
const size_t kPoolFillLimit = kPoolBufferSize - aPACKET_MAXWIRE; // 4066: room for one more

const uint8_t kModelQuery[] = {0x03, 0x48, 0x20}; // UEI get, system option 8, index 0

// Serialises the look-up and creation of direct links so that two creates of one device
// cannot make two links.
std::mutex sCreateMutex;

bool aVALIDLINK(const aLinkRecord *record) {
    return record != nullptr && record->check.load() == aLINK_CHECK;
}

bool sAcceptAll(const aPacket *, void *) {
    return true;
}

aLinkRecord *sRecordOf(const aLinkEntryPtr &entry) {
    return entry && aVALIDLINK(&entry->record) ? &entry->record : nullptr;
}

// Queues a packet for the send thread, numbered in the order it will go out.
aErr sQueuePacket(aLinkRecord *r, const aPacket *packet) {
    std::lock_guard<std::mutex> order(r->putOrder);
    aErr err = aPacketFifo_Put(r->sendFifo.load(), packet);
    if (err == aErrNone)
        r->packetsPut++;
    return err;
}

// After packets left the send queue (written or dropped), with writeLock held when written.
void sPacketsDone(aLinkRecord *r, uint64_t count, bool written) {
    if (written)
        r->writtenOn = aStream_Connection(r->stream);
    r->packetsDone += count;
}

aErr sQueueControl(aLinkRecord *r, uint8_t address, uint8_t length, const uint8_t *data) {
    static const uint8_t none = 0;
    aPacket *packet = aPacket_CreateWithData(address, length, length ? data : &none);
    if (packet == nullptr)
        return aErrMemory;
    aErr err = sQueuePacket(r, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr sQueueRoute(aLinkRecord *r, uint8_t value) {
    uint8_t data[1] = {value};
    return sQueueControl(r, aLINK_ROUTE_ADDRESS, 1, data);
}

void sTracePacket(const char *where, aLinkRef id, const aPacket *p) {
    if (!aDebug_Enabled(aDEBUG_PACKETS))
        return;
    aDebug_Print(" %s(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", where, (int)id, p->address,
                 p->dataSize, p->data[0], p->data[1], p->data[2]);
}

// The packet log (type 1 sent, 2 received); a link without one records nothing.
void sLogPacket(aLinkRecord *r, uint8_t type, const aPacket *p) {
    aLink_PacketDebug_Record(r, type, p);
}

// --- receive side ------------------------------------------------------------------------

// Queues one round of sync packets. Rounds go out at most every kSyncRetryMS, however the
// module answers, so a module that answers wrongly (or a line busy with its traffic) is never
// flooded with sync packets.
void sQueueSyncRound(aLinkRecord *r) {
    r->syncRoundTick = aTime_GetMSTicks();
    for (int i = 0; i < aLINK_SYNC_PACKETS; ++i)
        sQueueControl(r, aLINK_SYNC_ADDRESS, 0, nullptr);
}

// A round goes out once the last one is due again: an unanswered (or wrongly answered) round
// is repeated, and a new handshake right after a round (a forced sync queues its own) waits.
void sRepeatSyncRoundWhenDue(aLinkRecord *r) {
    if (aTime_GetMSTicks() - r->syncRoundTick.load() >= kSyncRetryMS)
        sQueueSyncRound(r);
}

// A new handshake (framing lost on a running link, a forced sync, a transport that came back):
// the search for the answers starts afresh.
void sBeginSync(aLinkRecord *r) {
    aDEBUG_TRACE(aDEBUG_LINK, "syncStart\n");
    r->status = kLinkStatusSyncing;
    r->syncState = kSyncStateByte1;
    aPacket_Reset(r->building);
    sRepeatSyncRoundWhenDue(r);
}

// One byte of the handshake. The module answers each sync packet with an empty packet from
// its own address, so the handshake completes on address, 0, address, 0. Heartbeats and
// streamed packets may arrive before and between those answers: a byte that breaks the
// pattern may itself begin it, so no answer of the module is ever passed over.
void sSyncByte(aLinkRecord *r, uint8_t byte) {
    aDEBUG_TRACE(aDEBUG_LINK, "sByte %d\n", byte);
    switch (r->syncState.load()) {
    case kSyncStateByte2:
        if (byte == 0) {
            r->syncState = kSyncStateByte3;
            aDEBUG_TRACE(aDEBUG_LINK, "sync3\n");
            return;
        }
        break;
    case kSyncStateByte3:
        if (byte == r->syncAddress) {
            r->syncState = kSyncStateByte4;
            aDEBUG_TRACE(aDEBUG_LINK, "sync4\n");
            return;
        }
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            r->syncState = kSyncStateNone;
            r->status = kLinkStatusRunning;
            aDEBUG_TRACE(aDEBUG_LINK, "synced\n");
            return;
        }
        break;
    case kSyncStateByte1:
        break;
    default:
        // A handshake asked for from outside begins with this byte.
        aDEBUG_TRACE(aDEBUG_LINK, "sync default\n");
        sBeginSync(r);
        break;
    }
    if (byte != 0 && (byte & 1) == 0) {
        r->syncAddress = byte;
        r->syncState = kSyncStateByte2;
        aDEBUG_TRACE(aDEBUG_LINK, "sync2\n");
        return;
    }
    r->syncState = kSyncStateByte1;
    sRepeatSyncRoundWhenDue(r);
}

// Answers a heartbeat from the module; true if the packet was one (it is not queued then).
bool sHandleHBBackChannel(aLinkRecord *r, const aPacket *p) {
    if (p->dataSize != 2 || p->data[0] != 0 || r->heartbeatState >= kHBStateUp)
        return false;
    uint8_t n = p->data[1];
    aDEBUG_TRACE(aDEBUG_PACKETS,
                 " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
                 (int)r->id, p->dataSize, p->data[0], p->data[1]);
    if (n == 0) {
        r->heartbeatState = kHBStateUp;
        aDEBUG_TRACE(aDEBUG_PACKETS, " sHandleHBBackChannel(%d) %s\n", (int)r->id, "sending HB UP");
    } else if (n == 1) {
        r->heartbeatState = kHBStateDown;
        aDEBUG_TRACE(aDEBUG_PACKETS, " sHandleHBBackChannel(%d) %s\n", (int)r->id,
                     "sending HB DOWN");
    }
    uint8_t answer[2] = {0x00, static_cast<uint8_t>(n + 2)};
    sQueueControl(r, p->address, 2, answer);
    r->heartbeatState = kHBStateIdle;
    return true;
}

// A complete packet goes to the user filter, the heartbeat answer or the receive queue;
// *queued tells whether it went into the queue.
aErr sHandlePacket(aLinkRecord *r, bool *queued) {
    aPacket *p = r->building;
    if (!aPacket_IsComplete(p))
        return aErrNone;
    sLogPacket(r, 2, p);
    bool consumed = false;
    aMutex_Lock(r->filterMutex);
    if (r->userFilter != nullptr)
        consumed = r->userFilter(p, r->userFilterRef);
    aMutex_Unlock(r->filterMutex);
    aErr err = aErrNone;
    if (!consumed && !sHandleHBBackChannel(r, p)) {
        sTracePacket("sHandlePacket", r->id, p);
        err = aPacketFifo_Put(r->receiveFifo.load(), p);
        *queued = true;
    }
    aPacket_Reset(p);
    return err;
}

// Streams that return at once when nothing is waiting (those that do not wait for a byte
// themselves) are paced here. Right after traffic a reply is likely within a fraction of a
// millisecond, so poll briskly; then back off to a short sleep, and to a millisecond once the
// link is idle, so an idle link costs little.
void sPace(unsigned idleReads) {
    if (idleReads < kSpinIdleReads)
        std::this_thread::yield();
    else if (idleReads < kFastIdleReads)
        aThread_Yield();
    else
        aTime_MSSleep(1);
}

// The stream connected anew (the module closed the connection): answers to requests written
// on the old one will never come, so their waiters look again.
void sNoteConnection(aLinkRecord *r) {
    const uint32_t connection = aStream_Connection(r->stream);
    if (connection == r->readingFrom.load())
        return;
    r->readingFrom = connection;
    aPacketFifo_WakeWaiters(r->receiveFifo.load());
}

enum class ReadResult {
    Nothing, // no byte (the stream may have waited for one)
    Byte,    // a byte taken, no packet queued
    Queued,  // a byte that completed a packet for the receive queue
    Failed   // the stream failed; the link's status says so
};

// One read of the stream and what its byte means to the link. Called with readLock held, by
// the receive thread or by a caller reading in its place. *readUS is how long an empty read took.
ReadResult sReadOne(aLinkRecord *r, uint64_t *readUS) {
    uint8_t byte = 0;
    const uint64_t readStart = aTime_GetUSTicks();
    aErr err = aStream_Read(r->stream, &byte, 1);
    sNoteConnection(r);
    if (err == aErrNotReady) {
        *readUS = aTime_GetUSTicks() - readStart;
        uint8_t status = r->status.load();
        if (status == kLinkStatusIOError) {
            sBeginSync(r);
        } else if (status == kLinkStatusSyncing) {
            // A handshake asked for from outside begins; an unanswered one is repeated at a
            // steady pace, not on every empty read.
            if (r->syncState.load() == kSyncStateNone)
                sBeginSync(r);
            else
                sRepeatSyncRoundWhenDue(r);
        }
        return ReadResult::Nothing;
    }
    if (err != aErrNone) {
        r->status = kLinkStatusIOError;
        // Nothing comes in until the link runs again: waiters need not wait it out.
        aPacketFifo_WakeWaiters(r->receiveFifo.load());
        aDEBUG_TRACE(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n",
                     (int)r->id, (int)err);
        return ReadResult::Failed;
    }
    if (r->status.load() == kLinkStatusSyncing) {
        sSyncByte(r, byte);
        return ReadResult::Byte;
    }
    if (aPacket_AddByte(r->building, byte) != aErrNone || (r->building->address & 1)) {
        aDEBUG_TRACE(aDEBUG_LINK, "Out of sync\n");
        sBeginSync(r);
        return ReadResult::Byte;
    }
    bool queued = false;
    if (sHandlePacket(r, &queued) != aErrNone)
        r->status = kLinkStatusPacketError;
    return queued ? ReadResult::Queued : ReadResult::Byte;
}

// Whether the receive thread leaves the stream to the callers: while one reads or did a
// moment ago, on a running link without a user filter, between packets (a packet begun is
// finished first).
bool sStandBack(aLinkRecord *r) {
    if (r->hasUserFilter.load())
        return false;
    if (r->callersReading.load() == 0 &&
        aTime_GetUSTicks() - r->callerReadUS.load() >= kStandBackUS)
        return false;
    return r->status.load() == kLinkStatusRunning && r->building->fillCount == 0;
}

void *sInPipeProcess(void *argument) {
    aLinkRecord *r = static_cast<aLinkRecord *>(argument);
    r->heartbeatState = kHBStateIdle;
    r->syncAddress = 1;
    r->receiveReady = true;
    r->status = kLinkStatusRunning;
    r->syncState = kSyncStateNone;
    aDEBUG_TRACE(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", (int)r->id);
    r->readingFrom = aStream_Connection(r->stream);
    unsigned idleReads = 0;
    while (r->running.load()) {
        std::unique_lock<std::mutex> reading(r->readLock, std::try_to_lock);
        if (!reading.owns_lock() || sStandBack(r)) {
            // A caller reads in our place.
            if (reading.owns_lock())
                reading.unlock();
            aTime_MSSleep(kStandByMS);
            continue;
        }
        uint64_t readUS = 0;
        const ReadResult result = sReadOne(r, &readUS);
        reading.unlock();
        if (result == ReadResult::Nothing) {
            // A stream that waited for a byte itself needs no pacing (the socket and the
            // serial link streams wait a few milliseconds).
            if (readUS >= kSelfPacedReadUS)
                idleReads = 0;
            else
                sPace(idleReads++);
            continue;
        }
        idleReads = 0;
        if (result == ReadResult::Failed)
            aTime_MSSleep(kIOErrorPauseMS);
    }
    aDEBUG_TRACE(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", (int)r->id);
    return nullptr;
}

// --- send side ---------------------------------------------------------------------------

void sWriteOne(aLinkRecord *r, const aPacket *p) {
    uint8_t image[aPACKET_MAXWIRE];
    size_t count = 0;
    if (aPacket_GetBytes(p, image, sizeof image, &count) != aErrNone)
        return;
    aErr err = aStream_Write(r->stream, image, count);
    if (err != aErrNone)
        aDEBUG_TRACE(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", (int)err);
    sLogPacket(r, 1, p);
}

// Gathers packet images into one write of at most kPoolBufferSize bytes.
class PoolWriter {
public:
    PoolWriter(aLinkRecord *record, uint8_t *buffer) : r(record), buf(buffer) {}
    ~PoolWriter() { flush(); }
    bool full() const { return total > kPoolFillLimit; }
    void add(const aPacket *p) {
        if (full())
            flush();
        size_t count = 0;
        if (aPacket_GetBytes(p, buf + total, kPoolBufferSize - total, &count) == aErrNone)
            total += count;
        // Every packet of the write is recorded, not only the first.
        sLogPacket(r, 1, p);
    }
    void flush() {
        if (total == 0)
            return;
        aErr err = aStream_Write(r->stream, buf, total);
        if (err != aErrNone)
            aDEBUG_TRACE(aDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", (int)err);
        total = 0;
    }

private:
    aLinkRecord *r;
    uint8_t *buf;
    size_t total = 0;
};

// Packs the packet and as many queued ones as fit into one write; how many it wrote.
uint64_t sWritePooled(aLinkRecord *r, aPacket *first, uint8_t *buffer) {
    PoolWriter pool(r, buffer);
    pool.add(first);
    uint64_t count = 1;
    while (!pool.full()) {
        aPacket *next = aPacketFifo_Get(r->sendFifo.load());
        if (next == nullptr)
            break;
        sTracePacket("sOutPipeProcess", r->id, next);
        pool.add(next);
        aPacket_Destroy(&next);
        count++;
    }
    pool.flush();
    return count;
}

// A caller whose packets would be the next to go writes them itself on a running link:
// handing them to the send thread costs a thread wake-up on every request. When the send
// thread is writing, or packets wait before it, they are queued behind them instead. A link
// with pooled packets writes a caller's packets together, as the send thread would.
bool sWriteDirect(aLinkRecord *r, const aPacket *const *packets, size_t count) {
    if (!r->running.load() || !r->sendReady.load() || r->status.load() != kLinkStatusRunning)
        return false;
    std::unique_lock<std::mutex> writing(r->writeLock, std::try_to_lock);
    if (!writing.owns_lock() || !r->running.load() || r->stream == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> order(r->putOrder);
        if (aPacketFifo_GetLength(r->sendFifo.load()) != 0)
            return false;
        r->packetsPut += count;
    }
    if (r->pooled.load() && count > 1) {
        uint8_t buffer[kPoolBufferSize];
        PoolWriter pool(r, buffer);
        for (size_t i = 0; i < count; ++i) {
            sTracePacket("aLink_PutPackets", r->id, packets[i]);
            pool.add(packets[i]);
        }
        pool.flush();
    } else {
        for (size_t i = 0; i < count; ++i) {
            sTracePacket("aLink_PutPacket", r->id, packets[i]);
            sWriteOne(r, packets[i]);
        }
    }
    sPacketsDone(r, count, true);
    return true;
}

void *sOutPipeProcess(void *argument) {
    aLinkRecord *r = static_cast<aLinkRecord *>(argument);
    uint8_t buffer[kPoolBufferSize];
    r->sendReady = true;
    while (r->running.load()) {
        if (!aPacketFifo_AwaitAny(r->sendFifo.load(), kSendWaitMS))
            continue;
        std::lock_guard<std::mutex> writing(r->writeLock);
        aPacket *p = aPacketFifo_Get(r->sendFifo.load());
        if (p == nullptr)
            continue;
        sTracePacket("sOutPipeProcess", r->id, p);
        uint64_t written = 1;
        if (r->pooled.load())
            written = sWritePooled(r, p, buffer);
        else
            sWriteOne(r, p);
        sPacketsDone(r, written, true);
        aPacket_Destroy(&p);
    }
    // What is still queued goes out (route control 0 among it), but a dead transport must not
    // hold the stop up for long.
    const uint64_t deadline = aTime_GetMSTicks() + kFinalFlushMS;
    std::lock_guard<std::mutex> writing(r->writeLock);
    aPacket *p;
    while ((p = aPacketFifo_Get(r->sendFifo.load())) != nullptr) {
        const bool write = aTime_GetMSTicks() < deadline;
        if (write)
            sWriteOne(r, p);
        sPacketsDone(r, 1, write);
        aPacket_Destroy(&p);
    }
    aDEBUG_TRACE(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", (int)r->id);
    return nullptr;
}

// --- control (callers hold the record's control mutex) ------------------------------------

void sDestroyFifo(std::atomic<aPacketFifoRef> &fifo, aErr *result) {
    aPacketFifoRef ref = fifo.exchange(0);
    if (ref != 0) {
        aErr err = aPacketFifo_Destroy(&ref);
        if (result)
            *result = err;
    }
}

// Replaces (and frees) the link's stream; a caller writing its packet directly finishes first.
void sSetStream(aLinkRecord *r, aStream *stream) {
    std::lock_guard<std::mutex> writing(r->writeLock);
    if (r->stream != nullptr && r->stream != stream)
        aStream_Destroy(&r->stream);
    r->stream = stream;
}

aLinkRef sInit(aLinkEntry *entry, aStream *stream) {
    aLinkRecord *r = &entry->record;
    r->check = aLINK_CHECK;
    r->id = entry->id;
    r->running = false;
    sSetStream(r, stream);
    r->status = stream != nullptr ? kLinkStatusStopped : kLinkStatusNoStream;
    sDestroyFifo(r->receiveFifo, nullptr);
    sDestroyFifo(r->sendFifo, nullptr);
    r->receiveFifo = aPacketFifo_Create();
    r->sendFifo = aPacketFifo_Create();
    r->receiveReady = false;
    r->sendReady = false;
    r->heartbeatState = kHBStateIdle;
    r->syncState = kSyncStateNone;
    if (r->building == nullptr)
        r->building = aPacket_Create();
    else
        aPacket_Reset(r->building);
    if (r->filterMutex == nullptr) {
        char name[64];
        snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void *>(r));
        r->filterMutex = aMutex_Create(name);
    }
    if (r->filterMutex != nullptr) {
        aMutex_Lock(r->filterMutex);
        r->userFilter = nullptr;
        r->userFilterRef = nullptr;
        r->hasUserFilter = false;
        aMutex_Unlock(r->filterMutex);
    }
    r->pooled = false;
    // A socket stream waits a few milliseconds for a byte itself, so a caller can wait in it.
    r->readsInPlace = entry->type == TCPIP;
    if (r->receiveFifo.load() == 0 || r->sendFifo.load() == 0 || r->building == nullptr ||
        r->filterMutex == nullptr)
        return 0;
    return entry->id;
}

aErr sStart(aLinkRecord *r) {
    if (!aVALIDLINK(r) || r->stream == nullptr)
        return aErrParam;
    if (r->running.load())
        return aErrNone;
    r->running = true;
    r->status = kLinkStatusStarting;
    r->heartbeatState = kHBStateIdle;
    r->receiveReady = false;
    r->sendReady = false;
    r->receiveThread = aThread_Create(sInPipeProcess, r);
    if (r->receiveThread != nullptr)
        r->sendThread = aThread_Create(sOutPipeProcess, r);
    if (r->receiveThread == nullptr || r->sendThread == nullptr) {
        r->running = false;
        if (r->receiveThread != nullptr)
            aThread_Destroy(&r->receiveThread);
        r->status = kLinkStatusStopped;
        return aErrResource;
    }
    bool started = false;
    for (int i = 0; i < kStartPollCount && !started; ++i) {
        started =
            r->receiveReady.load() && r->sendReady.load() && r->status.load() == kLinkStatusRunning;
        if (!started)
            aTime_MSSleep(kStartPollMS);
    }
    if (!started)
        return aErrIndexRange;
    return sQueueRoute(r, 1);
}

aErr sStop(aLinkRecord *r) {
    uint8_t status = r->status.load();
    if (status == kLinkStatusStopping || status == kLinkStatusStopped)
        return aErrNone;
    if (r->receiveThread == nullptr && r->sendThread == nullptr) {
        r->running = false;
        r->status = r->stream != nullptr ? kLinkStatusStopped : kLinkStatusNoStream;
        return aErrNone;
    }
    r->status = kLinkStatusStopping;
    sQueueRoute(r, 0);
    r->running = false;
    // A send thread that went back to waiting for packets sees the stop now, not after its
    // wait has run out.
    aPacketFifo_WakeWaiters(r->sendFifo.load());
    aErr err = aErrNone;
    if (r->receiveThread != nullptr && aThread_Destroy(&r->receiveThread) != 0)
        err = aErrUnknown;
    if (r->sendThread != nullptr && aThread_Destroy(&r->sendThread) != 0)
        err = aErrUnknown;
    r->receiveReady = false;
    r->sendReady = false;
    {
        // A caller reading in place finishes its read; later ones see the link stopped.
        std::lock_guard<std::mutex> reading(r->readLock);
        aPacket_Reset(r->building);
    }
    r->status = kLinkStatusStopped;
    r->heartbeatState = kHBStateIdle;
    r->syncState = kSyncStateNone;
    return err;
}

aErr sTeardown(const aLinkEntryPtr &entry) {
    aLinkRecord *r = &entry->record;
    if (r->filterMutex != nullptr) {
        aMutex_Lock(r->filterMutex);
        r->userFilter = nullptr;
        r->userFilterRef = nullptr;
        aMutex_Unlock(r->filterMutex);
    }
    std::lock_guard<std::mutex> control(r->control);
    sStop(r);
    // The link is stopped: its sharing server loses the device and goes.
    if (entry->server != nullptr)
        aServer_Destroy(&entry->server);
    if (entry->parent != 0) {
        aLinkRef parent = entry->parent;
        entry->parent = 0;
        aLink_Destroy(&parent);
    }
    aErr err = aErrNone;
    sDestroyFifo(r->receiveFifo, nullptr);
    sDestroyFifo(r->sendFifo, &err);
    aPacket_Destroy(&r->building);
    // The log mutex stays with the record, like the filter mutex.
    aLink_PacketDebug_Teardown(r);
    aDEBUG_TRACE(aDEBUG_LINK, " Destroy stream\n");
    sSetStream(r, nullptr);
    r->status = kLinkStatusNoStream;
    r->check = 0;
    // The filter mutex stays until the last owner of the entry lets go (see the destructor),
    // since a caller that looked the link up just before may still be about to lock it.
    return err;
}

// --- stream makers ------------------------------------------------------------------------

aErr sMakeSocketStream(const aLinkEntry *entry, aStream **stream) {
    return aStream_CreateSocket(entry->ident1, static_cast<uint16_t>(entry->ident2), stream);
}

aErr sMakeSerialStream(const aLinkEntry *entry, aStream **stream) {
    int index = aStream_SerialBaudIndex(entry->baudRate);
    if (index < 0)
        return aErrParam;
    return aStream_CreateSerial_Packetized(entry->portName.c_str(), static_cast<uint32_t>(index), 0,
                                           0, 0, stream);
}

aErr sMakeClientStream(const aLinkEntry *entry, aStream **stream) {
    return aStream_CreateClient(entry->ident0, static_cast<uint16_t>(entry->ident1), stream);
}

struct SerialConfig {
    const char *portName;
    uint32_t baudRate;
};

void sConfigureSerial(aLinkEntry *entry, const void *reference) {
    const SerialConfig *config = static_cast<const SerialConfig *>(reference);
    entry->portName = config->portName;
    entry->baudRate = config->baudRate;
}

const char *sRecreateText(uint32_t type) {
    switch (type) {
    case USB:
        return " recreate USB stream\n";
    case TCPIP:
        return " recreate TCPIP stream\n";
    case SERIAL:
        return " recreate serial stream\n";
    case AFABRIC:
    case AFABRIC_USB:
    case AFABRIC_TCPIP:
    case AFABRIC_SERIAL:
        return " recreate aFabric stream\n";
    default:
        return " recreate invalid stream type\n";
    }
}

} // namespace

// --- creation ----------------------------------------------------------------------------

aLinkRef aLink_CreateDirect(uint32_t type, uint32_t serial, uint32_t ident1, uint32_t ident2,
                            aLinkStreamMaker maker, aLinkEntryConfigure configure,
                            const void *configureRef, bool sync, const char *name) {
    if (maker == nullptr)
        return 0;
    std::lock_guard<std::mutex> serialise(sCreateMutex);
    aLinkEntryPtr existing = aLinkManager_LookupBySerial(serial, type);
    if (existing) {
        if (existing->server != nullptr && type != SERIAL) {
            aDEBUG_TRACE(aDEBUG_LINK, "This device is already being used as a \"SERVER\". \nYou "
                                      "must connect by \"CLIENT\" ");
            return 0;
        }
        if (aLinkManager_AddHolder(existing->id))
            return existing->id;
        // Its last holder let go meanwhile and it is being torn down: make a new link.
    }
    aLinkEntryPtr entry = aLinkManager_CreateEntry(type, serial, ident1, ident2);
    if (!entry)
        return 0;
    entry->makeStream = maker;
    if (configure != nullptr)
        configure(entry.get(), configureRef);
    aLinkRef id = entry->id;
    aStream *stream = nullptr;
    aErr err = maker(entry.get(), &stream);
    if (err != aErrNone) {
        aDEBUG_TRACE(aDEBUG_LINK, " %s() error creating stream %d\n", name, (int)err);
        stream = nullptr;
    }
    if (aLink_Init(id, stream) != id && err == aErrNone)
        err = aErrConnection;
    if (err == aErrNone) {
        aLinkManager_AddHolder(id);
        err = aLink_Start(id);
        if (err == aErrNone && sync)
            err = aLink_Sync(id);
    }
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

static aErr sMakeUSBStream(const aLinkEntry *entry, aStream **stream) {
    // A link made for one port keeps to it (portName holds the USB port path then).
    return aStream_CreateUSBAt(entry->ident0, entry->portName.c_str(), stream);
}

aLinkRef aLink_CreateUSB(uint32_t serial) {
    // USB links regain the packet framing with the sync handshake right after the start.
    return aLink_CreateDirect(USB, serial, 0, 0, sMakeUSBStream, nullptr, nullptr, true,
                              "aLink_CreateUSB");
}

static void sConfigureUSBPort(aLinkEntry *entry, const void *reference) {
    entry->portName = static_cast<const char *>(reference);
}

aLinkRef aLink_CreateUSBAt(uint32_t serial, const char *portPath) {
    if (portPath == nullptr || portPath[0] == '\0')
        return aLink_CreateUSB(serial);
    return aLink_CreateDirect(USB, serial, 0, 0, sMakeUSBStream, sConfigureUSBPort, portPath, true,
                              "aLink_CreateUSBAt");
}

aLinkRef aLink_CreateTCPIP(uint32_t serial, uint32_t address, uint16_t port) {
    return aLink_CreateDirect(TCPIP, serial, address, port, sMakeSocketStream, nullptr, nullptr,
                              false, "aLink_CreateTCPIP");
}

aLinkRef aLink_CreateSerial(uint32_t serial, const char *portName, uint32_t baudRate) {
    // A rate the port cannot take leaves no entry behind.
    if (portName == nullptr || aStream_SerialBaudIndex(baudRate) < 0) {
        aDEBUG_TRACE(aDEBUG_LINK, " aLink_CreateSerial() error creating stream %d\n",
                     (int)aErrParam);
        return 0;
    }
    SerialConfig config{portName, baudRate};
    return aLink_CreateDirect(SERIAL, serial, 0, 0, sMakeSerialStream, sConfigureSerial, &config,
                              false, "aLink_CreateSerial");
}

aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef reference) {
    if (reference != 0) {
        if (aLinkManager_AddHolder(reference))
            return reference;
        aDEBUG_TRACE(aDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    // Each client link is its own entry: the sequence number tells them apart.
    static std::atomic<uint32_t> sequence{0};
    aLinkEntryPtr entry = aLinkManager_CreateEntry(AFABRIC, address, port, sequence++);
    if (!entry)
        return 0;
    entry->makeStream = sMakeClientStream;
    aLinkRef id = entry->id;
    aStream *stream = nullptr;
    aErr err = sMakeClientStream(entry.get(), &stream);
    if (err != aErrNone)
        stream = nullptr;
    if (aLink_Init(id, stream) != id && err == aErrNone)
        err = aErrConnection;
    if (err == aErrNone) {
        aLinkManager_AddHolder(id);
        err = aLink_Start(id);
    }
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

aErr _aLink_ConfigureServerDetails(aLinkRef client, aServer *server) {
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(client, &address);
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(client, address, &model);
        if (err == aErrNone)
            aServer_SetModel(server, model);
    }
    if (err != aErrNone) {
        aDEBUG_TRACE(aDEBUG_LINK, "_getDeviceInfo: Flush FIFO\n");
        aServer_FlushFIFO(server);
    }
    return err;
}

aLinkRef aLink_CreateServer(aLinkRef served, uint16_t *port, uint32_t *interfaceAddress,
                            uint8_t option) {
    if (port == nullptr || interfaceAddress == nullptr || served == 0)
        return 0;
    const char *failure = nullptr;
    bool made = false; // this call made the server (and must remove it on failure)
    aLinkRef client = 0;
    aLinkEntryPtr entry = aLinkManager_LookupByID(served);
    aLinkEntryPtr clientEntry;
    uint32_t address = *interfaceAddress;
    if (!entry) {
        failure = "FAIL: sLookupEntryByID:\n";
    } else if (entry->server != nullptr) {
        failure = "FAIL: aServer_Create:\n"; // one server per device
    } else if (aLinkManager_Holders(served) > 1) {
        // Another user reads this link's replies itself: a server would take them away.
        failure = "FAIL: aServer_Create: the link is in direct use\n";
    } else if ((entry->server = aServer_Create(served, address, option)) == nullptr) {
        failure = "FAIL: aServer_Create:\n";
    } else if (!(made = true)) {
    } else if (aServer_Start(entry->server) != aErrNone) {
        failure = "FAIL: aServer_Start:\n";
    } else if (aServer_GetPort(entry->server, port) != aErrNone) {
        failure = "FAIL: aServer_GetPort:\n";
    } else if (aServer_GetInterface(entry->server, &address) != aErrNone) {
        failure = "FAIL: aServer_GetInterface:\n";
    } else if ((client = aLink_CreateClient(address, *port, 0)) == 0) {
        failure = "FAIL: aLink_CreateClient:\n";
    } else if (!(clientEntry = aLinkManager_LookupByID(client))) {
        failure = "FAIL: NULL != clientItem:\n";
    } else {
        clientEntry->parent = served;
        aErr err = aErrUnknown;
        for (int attempt = 0; attempt < kServerDetailAttempts && err != aErrNone; ++attempt) {
            if (attempt > 0) {
                aDEBUG_TRACE(aDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
                aTime_MSSleep(kServerDetailPauseMS);
            }
            err = _aLink_ConfigureServerDetails(client, entry->server);
        }
        if (err == aErrNone) {
            *interfaceAddress = address;
            return client;
        }
        failure = "FAIL: NULL != _getDeviceInfo:\n";
    }
    aDEBUG_TRACE(aDEBUG_LINK, "%s", failure);
    aDEBUG_TRACE(aDEBUG_SERVER, "Failed to create server\n");
    // The served link stays with its caller, plain again.
    if (clientEntry)
        clientEntry->parent = 0;
    if (client != 0)
        aLink_Destroy(&client);
    if (made && entry->server != nullptr) {
        aLink_InstallUserPacketFilter(served, nullptr, nullptr);
        aServer_Destroy(&entry->server);
    }
    return 0;
}

aLinkRef aLink_CreateServedClient(uint32_t type, uint32_t serial, uint16_t *port,
                                  uint32_t *interfaceAddress) {
    if (port == nullptr || interfaceAddress == nullptr)
        return 0;
    aLinkEntryPtr served = aLinkManager_LookupBySerial(serial, type);
    // The hold keeps the served link and its server from being torn down meanwhile.
    if (!served || !aLinkManager_AddHolder(served->id))
        return 0;
    aLinkRef servedId = served->id;
    uint16_t serverPort = 0;
    uint32_t address = 0;
    aLinkRef client = 0;
    aLinkEntryPtr clientEntry;
    if (served->server != nullptr && aServer_GetPort(served->server, &serverPort) == aErrNone &&
        aServer_GetInterface(served->server, &address) == aErrNone &&
        (client = aLink_CreateClient(address, serverPort, 0)) != 0)
        clientEntry = aLinkManager_LookupByID(client);
    if (!clientEntry) {
        if (client != 0)
            aLink_Destroy(&client);
        aLink_Destroy(&servedId);
        return 0;
    }
    // Destroying this client drops its hold on the served link.
    clientEntry->parent = servedId;
    *port = serverPort;
    *interfaceAddress = address;
    return client;
}

aLinkRef aLink_Create(aStream **stream) {
    if (stream == nullptr)
        return 0;
    aStream *s = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(s))
        return 0;
    aLinkEntryPtr entry = aLinkManager_CreateEntry(INVALID, 0xFFFFFFFFu, 0, 0);
    if (!entry) {
        aStream_Destroy(&s);
        return 0;
    }
    aLinkRef id = entry->id;
    aDEBUG_TRACE(aDEBUG_LINK, "aLink_Create(%08X) OLD VERSION\n", (unsigned)id);
    aErr err = aLink_Init(id, s) == id ? aErrNone : aErrConnection;
    if (err == aErrNone) {
        aLinkManager_AddHolder(id);
        err = aLink_Start(id);
    }
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

// --- lifetime and control ------------------------------------------------------------------

aLinkRef aLink_Init(aLinkRef link, aStream *stream) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    if (!entry)
        return 0;
    std::lock_guard<std::mutex> control(entry->record.control);
    // The threads read the stream and the queues: never swap them under a running link.
    if (entry->record.running.load())
        return 0;
    return sInit(entry.get(), stream);
}

aErr aLink_Start(aLinkRef link) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    if (!entry)
        return aErrParam;
    std::lock_guard<std::mutex> control(entry->record.control);
    return sStart(&entry->record);
}

aErr aLink_Stop(aLinkRecord *record) {
    if (record == nullptr)
        return aErrParam;
    std::lock_guard<std::mutex> control(record->control);
    return sStop(record);
}

aErr aLink_Sync(aLinkRef link) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr)
        return aErrParam;
    // Without its threads nobody would ever finish the handshake.
    if (!r->running.load())
        return aErrNotReady;
    // The first round goes out at once rather than after the receive thread's next read,
    // which on a quiet USB link ends only with the read time-out.
    r->syncRoundTick = aTime_GetMSTicks();
    r->status = kLinkStatusSyncing;
    sQueueSyncRound(r);
    bool synced = false;
    for (int i = 0; i < kPollCount && !synced; ++i) {
        synced = r->status.load() == kLinkStatusRunning;
        if (!synced)
            aTime_MSSleep(kPollMS);
    }
    {
        // The answers to the other sync packets are not for readers.
        std::lock_guard<std::mutex> writing(r->writeLock);
        sPacketsDone(r, aPacketFifo_DrainPackets(r->sendFifo.load(), sAcceptAll, nullptr), false);
    }
    aTime_MSSleep(kSyncSettleMS);
    aPacketFifo_DrainPackets(r->receiveFifo.load(), sAcceptAll, nullptr);
    return synced ? aErrNone : aErrNotReady;
}

aErr aLink_Reset(aLinkRef link) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    if (!entry)
        return aErrParam;
    aLinkRecord *r = &entry->record;
    std::lock_guard<std::mutex> control(r->control);
    if (!aVALIDLINK(r))
        return aErrParam;
    sStop(r);
    sDestroyFifo(r->receiveFifo, nullptr);
    sDestroyFifo(r->sendFifo, nullptr);
    sSetStream(r, nullptr);
    r->status = kLinkStatusNoStream;
    if (entry->makeStream == nullptr) {
        aDEBUG_TRACE(aDEBUG_LINK, "%s", sRecreateText(INVALID));
        return aErrParam;
    }
    aStream *stream = nullptr;
    aErr err = aErrNone;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        aDEBUG_TRACE(aDEBUG_LINK, "%s", sRecreateText(entry->type));
        err = entry->makeStream(entry.get(), &stream);
        if (err == aErrNone && stream != nullptr)
            break;
        stream = nullptr;
        aTime_MSSleep(kResetPauseMS);
    }
    if (stream == nullptr) {
        aDEBUG_TRACE(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", (int)err);
        return err != aErrNone ? err : static_cast<aErr>(aErrConnection);
    }
    if (sInit(entry.get(), stream) != entry->id)
        return aErrConnection;
    return sStart(r);
}

aErr aLink_ForceRoute(aLinkRef link, uint8_t value) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    if (!entry)
        return aErrNotFound;
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr)
        return aErrParam;
    return sQueueRoute(r, value);
}

aErr aLink_Destroy(aLinkRef *link) {
    if (link == nullptr)
        return aErrParam;
    int remaining = 0;
    aLinkEntryPtr entry = aLinkManager_DropHolder(*link, &remaining);
    aLinkRef id = *link;
    *link = 0;
    if (!entry) {
        if (remaining < 0)
            return aErrParam;
        aDEBUG_TRACE(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", remaining);
        (void)id;
        return aErrNone;
    }
    return sTeardown(entry);
}

aLinkStatus aLink_GetStatus(aLinkRef link) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    if (!entry)
        return kLinkStatusNoStream;
    return static_cast<aLinkStatus>(entry->record.status.load());
}

// --- packets ---------------------------------------------------------------------------------

aErr aLink_PutPacket(aLinkRef link, const aPacket *packet) {
    return aLink_PutPackets(link, &packet, 1);
}

aErr aLink_PutPackets(aLinkRef link, const aPacket *const *packets, size_t count) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr || packets == nullptr)
        return aErrParam;
    for (size_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i]))
            return aErrParam;
    if (count == 0 || sWriteDirect(r, packets, count))
        return aErrNone;
    for (size_t i = 0; i < count; ++i) {
        aErr err = sQueuePacket(r, packets[i]);
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

aPacket *aLink_GetPacket(aLinkRef link) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    return r != nullptr ? aPacketFifo_Get(r->receiveFifo.load()) : nullptr;
}

aPacket *aLink_AwaitPacket(aLinkRef link, uint64_t timeoutMS) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    return r != nullptr ? aPacketFifo_Await(r->receiveFifo.load(), timeoutMS) : nullptr;
}

aPacket *aLink_GetFirst(aLinkRef link, aPacketFilterProc filter, void *reference) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    return r != nullptr ? aPacketFifo_GetFirst(r->receiveFifo.load(), filter, reference) : nullptr;
}

namespace {

// The connection that carried a waiter's requests. Connections are numbered in the order the
// stream made them; the number of the latest write, read once every request is written, is
// never older than the connection that carried them.
class RequestsCarrier {
public:
    explicit RequestsCarrier(uint64_t requests) : m_requests(requests) {}
    // True once the receive thread reads from a newer connection than the one that carried
    // the requests: their answers can no longer come.
    bool closed(aLinkRecord *r) {
        if (!m_written && r->packetsDone.load() >= m_requests) {
            m_written = true;
            m_connection = r->writtenOn.load();
        }
        return m_written && static_cast<int32_t>(r->readingFrom.load() - m_connection) > 0;
    }

private:
    uint64_t m_requests;
    bool m_written = false;
    uint32_t m_connection = 0;
};

} // namespace

namespace {

// Counts a caller that may read the stream in place of the receive thread, while it waits.
class CallerReading {
public:
    explicit CallerReading(aLinkRecord *r) : m_r(r) { m_r->callersReading++; }
    ~CallerReading() {
        m_r->callerReadUS = aTime_GetUSTicks();
        m_r->callersReading--;
    }
    CallerReading(const CallerReading &) = delete;
    CallerReading &operator=(const CallerReading &) = delete;

private:
    aLinkRecord *m_r;
};

// Reads the stream in place of the receive thread until a packet is queued or the stream has
// waited for a byte in vain. False when the caller could not read: somebody else reads, the
// link is not running, a user filter is installed, or the stream gave nothing at once.
bool sReadInPlace(aLinkRecord *r) {
    std::unique_lock<std::mutex> reading(r->readLock, std::try_to_lock);
    if (!reading.owns_lock() || !r->running.load() || r->hasUserFilter.load())
        return false;
    for (;;) {
        if (r->status.load() != kLinkStatusRunning)
            return true;
        uint64_t readUS = 0;
        switch (sReadOne(r, &readUS)) {
        case ReadResult::Byte:
            continue;
        case ReadResult::Nothing:
            return readUS >= kSelfPacedReadUS;
        default:
            return true;
        }
    }
}

// The wait for a packet on a link whose callers read in place. Ends as the wait in the queue
// alone does: with the packet, at the deadline, when the connection that carried the requests
// has closed, or when the link stops; while the link is not running (a handshake), the queue
// is waited on as usual.
aPacket *sAwaitReadingInPlace(aLinkRecord *r, aPacketFilterProc filter, void *reference,
                              uint64_t deadline, RequestsCarrier &carrier) {
    CallerReading counted(r);
    for (;;) {
        aPacket *found = aPacketFifo_GetFirst(r->receiveFifo.load(), filter, reference);
        const uint64_t now = aTime_GetMSTicks();
        if (found != nullptr || now >= deadline || !r->running.load() || carrier.closed(r))
            return found;
        if (r->status.load() != kLinkStatusRunning)
            return aPacketFifo_AwaitFirst(r->receiveFifo.load(), filter, reference, deadline - now);
        if (sReadInPlace(r))
            continue;
        found = aPacketFifo_AwaitFirst(r->receiveFifo.load(), filter, reference,
                                       std::min(kInPlaceRetryMS, deadline - now));
        if (found != nullptr)
            return found;
    }
}

} // namespace

aPacket *aLink_AwaitFirst(aLinkRef link, aPacketFilterProc filter, void *reference,
                          uint64_t timeoutMS) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr)
        return nullptr;
    const uint64_t deadline = aTime_GetMSTicks() + timeoutMS;
    // The wait may be for answers to any packet handed to the link so far.
    RequestsCarrier carrier(r->packetsPut.load());
    aPacket *found = nullptr;
    // At least one look, so that a timeout of 0 still finds a packet already queued, and an
    // answer that came before its connection closed is still taken.
    bool first = true;
    while (found == nullptr && r->running.load() && r->status.load() == kLinkStatusRunning) {
        uint64_t now = aTime_GetMSTicks();
        if (now >= deadline && !first)
            break;
        const bool closed = carrier.closed(r);
        if (closed && !first)
            break;
        first = false;
        if (r->readsInPlace && now < deadline && !closed)
            found = sAwaitReadingInPlace(r, filter, reference, deadline, carrier);
        else
            found = aPacketFifo_AwaitFirst(r->receiveFifo.load(), filter, reference,
                                           now < deadline && !closed ? deadline - now : 0);
    }
    return found;
}

size_t aLink_DrainPackets(aLinkRef link, aPacketFilterProc filter, void *reference) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    return r != nullptr ? aPacketFifo_DrainPackets(r->receiveFifo.load(), filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef link, aPacketFilterProc filter, void *reference) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr || r->filterMutex == nullptr)
        return aErrParam;
    aErr err = aMutex_Lock(r->filterMutex);
    if (err != aErrNone)
        return err;
    r->userFilter = filter;
    r->userFilterRef = filter != nullptr ? reference : nullptr;
    r->hasUserFilter = filter != nullptr;
    err = aMutex_Unlock(r->filterMutex);
    if (filter != nullptr) {
        // The filter runs on the receive thread: a caller reading in place finishes its read,
        // and no caller reads after it.
        std::lock_guard<std::mutex> reading(r->readLock);
    }
    return err;
}

aErr aLink_EnablePooledPackets(aLinkRef link, bool on) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr)
        return aErrParam;
    r->pooled = on;
    return aErrNone;
}

// --- module queries ------------------------------------------------------------------------

aErr _aLink_GetModuleAddress(aLinkRef link, uint8_t *address) {
    if (address == nullptr)
        return aErrParam;
    *address = 0;
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr)
        return aErrParam;
    aErr err = sQueueControl(r, aLINK_SYNC_ADDRESS, 0, nullptr);
    if (err != aErrNone)
        return err;
    aPacket *answer = aLink_AwaitPacket(link, kQueryTimeoutMS);
    if (answer == nullptr)
        return aErrTimeout;
    if (answer->dataSize == 0 && answer->address != 0)
        *address = answer->address;
    else
        err = aErrIO;
    aPacket_Destroy(&answer);
    return err;
}

aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t *model) {
    if (model == nullptr)
        return aErrParam;
    *model = 0;
    aLinkEntryPtr entry = aLinkManager_LookupByID(link); // keeps the record alive
    aLinkRecord *r = sRecordOf(entry);
    if (r == nullptr)
        return aErrParam;
    aErr err = sQueueControl(r, address, sizeof kModelQuery, kModelQuery);
    if (err != aErrNone)
        return err;
    aPacket *answer = aLink_AwaitPacket(link, kQueryTimeoutMS);
    if (answer == nullptr)
        return aErrTimeout;
    if (answer->address == address && answer->dataSize == 4 && answer->data[0] == 0x03)
        *model = answer->data[3];
    else
        err = aErrIO;
    aPacket_Destroy(&answer);
    return err;
}
