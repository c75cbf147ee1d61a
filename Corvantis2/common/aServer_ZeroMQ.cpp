#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <czmq.h>
#include <mutex>
#include <vector>

#include "Corvantis2/unix/unix_time.h"
#include "aDebug.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aUEI.h"
#include "zBeaconInterface.h"
#include "zSysInterruptHandler.h"

#define aSERVER_CHECK 0x5EED

namespace {
const int kPollMS = 1000;
// The server waits for a reply at least as long as a program on a direct link would: 2000 ms,
// 3000 ms for opening a store slot, 4000 ms for the acknowledgment of a long byte string.
const uint64_t kReplyWaitMS = 2000;
const uint64_t kSlotOpenWaitMS = 3000;
const uint64_t kLongStringWaitMS = 4000;
const uint64_t kReplySliceMS = 20; // a stopping server does not wait out a reply
// A byte string whose next packet has not come for this long was abandoned by its client.
const uint64_t kPoolStaleMS = aSERVER_POOL_TTL;
const uint8_t kStoreCommand = 0x04;
const uint8_t kSlotOpenRead = 3;
const uint8_t kSlotOpenWrite = 4;
const uint8_t kSlotFirstHandleSub = 5;
const uint8_t kEchoCommand = 0x17;
const uint8_t kUEISet = 0x80;
const uint8_t kUEIGet = 0x40;
const uint8_t kUEIAck = 0xC0;
const uint8_t kUEIOptionMask = 0x3F;
const uint8_t kUEIIndexMask = 0x1F;
const int kBeaconIntervalMS = 100;
const int kActorStopMS = 250;
const uint8_t kStreamControl = 0x5D;
const uint8_t kStreamEnable = 0x81;
const uint8_t kFlushSignal = 5;
} // namespace

// One client's byte-string set while its packets arrive.
struct aUEIBytesPool {
    zframe_t *identity;
    uint64_t lastTick; // when its last packet came
    uint8_t last;
    std::vector<aPacket *> packets;
};

struct aServer {
    uint16_t check = 0;
    aLinkRef link = 0;
    uint32_t serial = 0;
    uint32_t transportType = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    uint32_t kind = 0;
    uint8_t localOnly = 0;
    uint32_t interfaceAddress = 0;
    uint64_t beaconStart = 0;
    bool beaconPublishing = false;
    zactor_t *broker = nullptr;
    zactor_t *sync = nullptr;
    zactor_t *discovery = nullptr;
    bool discoveryIsBeacon = false;
    uint16_t frontendPort = 0;
    zsock_t *frontend = nullptr;
    // The sync and streaming pairs join threads of this process only: in-process endpoints
    // cost no network hop and cannot be reached by other programs on the host.
    zsock_t *syncListen = nullptr;
    zsock_t *syncConnect = nullptr;
    zsock_t *streamListen = nullptr;
    zsock_t *streamConnect = nullptr;
    bool connected = false;
    uint8_t batch[aSERVER_BATCH_SIZE];
    uint16_t batchLength = 0;
    uint32_t beaconHost = 0;
    std::vector<aUEIBytesPool *> *pools = nullptr;
    uint16_t expected = 0;
    // The broker's own lists of identity frames.
    zlist_t *streaming = nullptr;
    zlist_t *pending = nullptr;
    std::atomic<bool> stopping{false};
    // Taken by each actor as it ends and by the shutdown after it, so that what an actor wrote
    // is ordered before the record is freed (the messaging library's own wait is invisible to
    // thread checkers).
    std::mutex actorExit;
};

namespace {

bool sValid(const aServer *s) {
    return s != nullptr && s->check == aSERVER_CHECK;
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// --- frames and packets ---------------------------------------------------------------------

aPacket *_zFrame_To_aPacket(zframe_t *frame) {
    size_t size = frame ? zframe_size(frame) : 0;
    if (size < 2 || size > aPACKET_MAXWIRE) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", (int)size);
        return nullptr;
    }
    const uint8_t *data = zframe_data(frame);
    if (data[1] > aPACKET_MAXDATA || data[1] > size - 2) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", (int)size);
        return nullptr;
    }
    return aPacket_CreateWithData(data[0], data[1], data + 2);
}

// A client link that pools its writes sends several packet images back to back in one frame.
// Every packet of the frame is taken, in order; a frame that does not split into whole packets
// is dropped as a whole.
bool sSplitFrame(zframe_t *frame, std::vector<aPacket *> *packets) {
    const size_t size = frame ? zframe_size(frame) : 0;
    const uint8_t *data = frame ? zframe_data(frame) : nullptr;
    size_t at = 0;
    bool whole = size >= 2;
    while (whole && at < size) {
        const size_t left = size - at;
        whole = left >= 2 && data[at + 1] <= aPACKET_MAXDATA && data[at + 1] <= left - 2;
        aPacket *p =
            whole ? aPacket_CreateWithData(data[at], data[at + 1], data + at + 2) : nullptr;
        if (p != nullptr)
            packets->push_back(p);
        whole = whole && p != nullptr;
        at += whole ? 2u + data[at + 1] : 0u;
    }
    if (!whole) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", (int)size);
        for (aPacket *&p : *packets)
            aPacket_Destroy(&p);
        packets->clear();
    }
    return whole;
}

zframe_t *sPacketFrame(const aPacket *p) {
    uint8_t image[aPACKET_MAXWIRE];
    size_t count = 0;
    if (aPacket_GetBytes(p, image, sizeof image, &count) != aErrNone)
        return nullptr;
    return zframe_new(image, count);
}

// An inner chunk of a byte string: more packets of the same transfer follow.
bool _doesPacketContinue(const aPacket *p) {
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p) != 0;
}

// The device answers every request but route control and the inner chunks of a byte string.
bool sExpectsReply(const aPacket *p) {
    return p->address != cmdFORCEROUTE && !_doesPacketContinue(p);
}

// Whether a packet from the device answers the request: the device answers from the address
// the request went to, with the request's command, and echoes what tells its answers apart
// (the option and index of a UEI exchange, the sub-command and slot or handle of a store slot
// request, the whole packet of an echo). The address query is answered by an empty packet.
bool sIsReplyTo(const aPacket *reply, void *reference) {
    const aPacket *request = static_cast<const aPacket *>(reference);
    if (request->address == aLINK_SYNC_ADDRESS || request->dataSize == 0)
        return reply->dataSize == 0 &&
               (request->address == aLINK_SYNC_ADDRESS || reply->address == request->address);
    if (reply->address != request->address || reply->dataSize == 0 ||
        reply->data[0] != request->data[0])
        return false;
    const uint8_t *want = request->data;
    const uint8_t *got = reply->data;
    if (want[0] == kEchoCommand)
        return reply->dataSize == request->dataSize && memcmp(got, want, request->dataSize) == 0;
    if (want[0] == kStoreCommand) {
        if (request->dataSize < 3 || reply->dataSize < 4 || (got[1] & 0x7F) != want[1] ||
            got[2] != want[2])
            return false;
        return want[1] >= kSlotFirstHandleSub || request->dataSize < 4 || got[3] == want[3];
    }
    if (aUEI_isUEIPayload(request) && request->dataSize >= 3) {
        if (reply->dataSize < 3 || (got[2] & kUEIIndexMask) != (want[2] & kUEIIndexMask))
            return false;
        const uint8_t option = want[1] & kUEIOptionMask;
        if (want[1] & kUEISet)
            return got[1] == (option | kUEIAck);
        if (want[1] & kUEIGet)
            return got[1] == option;
        return (got[1] & kUEIOptionMask) == option;
    }
    return true;
}

// How long the device may take: as long as a program on a direct link would wait for it.
uint64_t sReplyWaitMS(const aPacket *request) {
    if (request->dataSize >= 4 && request->data[0] == kStoreCommand &&
        (request->data[1] == kSlotOpenRead || request->data[1] == kSlotOpenWrite))
        return kSlotOpenWaitMS;
    // The last packet of a byte string of several packets: a long one is acknowledged late.
    if (aUEI_isUEIPayload(request) && request->dataSize >= 4 && (request->data[1] & kUEISet) &&
        aUEI_getBytesContinue(request) == 0 && aUEI_getBytesSequence(request) > 0)
        return kLongStringWaitMS;
    return kReplyWaitMS;
}

bool sAcceptAll(const aPacket *, void *) {
    return true;
}

bool sSendToSync(aServer *s, const aPacket *p) {
    zframe_t *frame = sPacketFrame(p);
    return frame != nullptr && zframe_send(&frame, s->syncListen, ZFRAME_DONTWAIT) == 0;
}

void sSendCommand(zsock_t *socket, uint8_t command, uint16_t count) {
    uint8_t bytes[3] = {command, (uint8_t)(count >> 8), (uint8_t)(count & 0xFF)};
    zframe_t *frame = zframe_new(bytes, sizeof bytes);
    if (frame && zframe_send(&frame, socket, ZFRAME_DONTWAIT) != 0) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
        zframe_destroy(&frame);
    }
}

void sTraceRequest(const aPacket *p) {
    aDEBUG_TRACE(aDEBUG_SERVER, "packet: %02X %02X [%02X ...]\n", p->address, p->dataSize,
                 p->dataSize ? p->data[0] : 0);
}

// --- discovery record -----------------------------------------------------------------------

linkSpec sDiscoveryRecord(const aServer *s, bool beaconAnswer) {
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = s->kind;
    spec.serial_num = s->serial;
    spec.module = s->moduleAddress.load();
    spec.model = s->model.load();
    spec.ip_address = beaconAnswer && s->localOnly ? kLoopback : s->beaconHost;
    spec.ip_port = s->frontendPort;
    aDEBUG_TRACE(aDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n",
                 (int)spec.ip_address, (int)spec.ip_port);
    return spec;
}

// --- byte-string pooling --------------------------------------------------------------------

void sDestroyPool(aUEIBytesPool **pool) {
    zframe_destroy(&(*pool)->identity);
    for (aPacket *&p : (*pool)->packets)
        aPacket_Destroy(&p);
    delete *pool;
    *pool = nullptr;
}

void sDropPool(std::vector<aUEIBytesPool *> &pools, size_t index) {
    sDestroyPool(&pools[index]);
    pools.erase(pools.begin() + (long)index);
}

// A pool whose client sent nothing more for a while was abandoned: its packets never reach the
// device.
void sAgePools(aServer *s) {
    std::vector<aUEIBytesPool *> &pools = *s->pools;
    const uint64_t now = aTime_GetMSTicks();
    for (size_t i = 0; i < pools.size();) {
        if (now - pools[i]->lastTick > kPoolStaleMS) {
            aDEBUG_TRACE(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            sDropPool(pools, i);
        } else {
            ++i;
        }
    }
}

// A packet of the same transfer: same module, command, option and index as the pool's first.
bool sSameTransfer(const aUEIBytesPool *pool, const aPacket *p) {
    const aPacket *first = pool->packets.front();
    return p->address == first->address && p->dataSize >= 4 && p->data[0] == first->data[0] &&
           p->data[1] == first->data[1] && p->data[2] == first->data[2];
}

// Keeps the chunks of one client's byte string together on the device link. True when the
// packet was taken (pooled, sent with its pool, or dropped with a broken transfer).
bool _handleSetUEIBytes(aServer *s, zframe_t *identity, const aPacket *p) {
    if (!aUEI_isUEIPayload(p))
        return false;
    sAgePools(s);
    std::vector<aUEIBytesPool *> &pools = *s->pools;
    size_t index = 0;
    while (index < pools.size() && !zframe_eq(pools[index]->identity, identity))
        ++index;
    const uint8_t sequence = aUEI_getBytesSequence(p);
    const bool more = aUEI_getBytesContinue(p) != 0;
    if (index < pools.size()) {
        // Another request of the same client between the packets of its string goes its way.
        if (!sSameTransfer(pools[index], p))
            return false;
        if (sequence == 0) {
            // A new transfer: what the client left unfinished is dropped, never spliced in.
            aDEBUG_TRACE(aDEBUG_SERVER, "setUEIBytes restarted, dropping the old one\n");
            sDropPool(pools, index);
            index = pools.size();
        }
    }
    if (index == pools.size()) {
        if (p->dataSize != aPACKET_MAXDATA || !more || sequence != 0)
            return false;
        aUEIBytesPool *pool = new aUEIBytesPool{zframe_dup(identity), aTime_GetMSTicks(), 0, {}};
        pool->packets.push_back(aPacket_Copy(p));
        pools.push_back(pool);
        return true;
    }
    aUEIBytesPool *pool = pools[index];
    if (sequence != (uint8_t)(pool->last + 1)) {
        // A packet of the string is missing: the device must not get the rest.
        aDEBUG_TRACE(aDEBUG_SERVER, "BOOM: Sequence mix up, dropping the transfer. \n");
        sDropPool(pools, index);
        return true;
    }
    pool->packets.push_back(aPacket_Copy(p));
    pool->lastTick = aTime_GetMSTicks();
    if (aUEI_getBytesFullPacket(p) && more) {
        pool->last = sequence;
        return true;
    }
    zlist_append(s->pending, zframe_dup(identity));
    for (aPacket *pooled : pool->packets) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Pool Packet: %d\n", (int)aUEI_getBytesSequence(pooled));
        if (!sSendToSync(s, pooled))
            aDEBUG_TRACE(aDEBUG_SERVER, "Failed to send setUEIBytes!\n");
    }
    sDropPool(pools, index);
    return true;
}

// --- broker ---------------------------------------------------------------------------------

bool sListHas(zlist_t *list, zframe_t *identity) {
    for (zframe_t *f = (zframe_t *)zlist_first(list); f; f = (zframe_t *)zlist_next(list))
        if (zframe_eq(f, identity))
            return true;
    return false;
}

void sClearList(zlist_t **list) {
    if (*list == nullptr)
        return;
    zframe_t *f;
    while ((f = (zframe_t *)zlist_pop(*list)) != nullptr)
        zframe_destroy(&f);
    zlist_destroy(list);
}

void sHandleRequest(aServer *s, zframe_t *identity, const aPacket *p) {
    if (p->dataSize == 7 && p->data[0] == kStreamControl) {
        if (p->data[1] == kStreamEnable) {
            aDEBUG_TRACE(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n",
                         zlist_size(s->streaming));
            if (!sListHas(s->streaming, identity)) {
                zlist_append(s->streaming, zframe_dup(identity));
                aDEBUG_TRACE(aDEBUG_SERVER, "Added stream entry\n");
            }
        } else {
            aDEBUG_TRACE(aDEBUG_SERVER, "unknown stream enable: %d\n", p->data[1]);
        }
    }
    if (_handleSetUEIBytes(s, identity, p)) {
        aDEBUG_TRACE(aDEBUG_SERVER, "UEIBytes\n");
        return;
    }
    // Only requests the sync worker answers wait for a reply; an identity left for a request
    // that draws none would take the next client's reply.
    if (sExpectsReply(p))
        zlist_append(s->pending, zframe_dup(identity));
    if (p->address == cmdFORCEROUTE && p->dataSize == 1) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return;
    }
    if (!sSendToSync(s, p))
        aDEBUG_TRACE(aDEBUG_SERVER, "Failed to send packet out!\n");
}

void _serverWorker_broker_frontend(aServer *s) {
    zmsg_t *message = zmsg_recv(s->frontend);
    if (message == nullptr)
        return;
    zframe_t *identity = zmsg_pop(message);
    zframe_t *content = zmsg_pop(message);
    // A message of any other shape than identity and one frame of packets is dropped.
    std::vector<aPacket *> packets;
    if (identity && content && zmsg_size(message) == 0 && sSplitFrame(content, &packets)) {
        for (aPacket *&p : packets) {
            sHandleRequest(s, identity, p);
            aPacket_Destroy(&p);
        }
    }
    zframe_destroy(&identity);
    zframe_destroy(&content);
    zmsg_destroy(&message);
}

void _serverWorker_broker_sync(aServer *s) {
    zframe_t *frame = zframe_recv(s->syncListen);
    if (frame == nullptr)
        return;
    // While replies are announced the next frames are replies, whatever their size (a reply
    // with one data byte is 3 bytes long too).
    if (s->expected == 0 && zframe_size(frame) == 3) {
        const uint8_t *cmd = zframe_data(frame);
        zframe_t *identity = (zframe_t *)zlist_pop(s->pending);
        if (identity == nullptr)
            aDEBUG_TRACE(aDEBUG_SERVER, "no id to pop\n");
        if (cmd[0] == SERVER_CMD_DROPPED_PACKET) {
            aDEBUG_TRACE(aDEBUG_SERVER, "dropping id: fifo size: %d\n",
                         (int)zlist_size(s->pending));
        } else if (cmd[0] == SERVER_CMD_INCOMING_PACKETS) {
            uint16_t count = (uint16_t)(cmd[1] << 8 | cmd[2]);
            for (uint16_t i = 0; identity != nullptr && i < count; ++i)
                zlist_push(s->pending, zframe_dup(identity));
            s->expected = count;
        } else {
            aDEBUG_TRACE(aDEBUG_SERVER, "Unknown Server cmd: %d\n", cmd[0]);
        }
        zframe_destroy(&identity);
        zframe_destroy(&frame);
        return;
    }
    if (s->expected == 0)
        aDEBUG_TRACE(aDEBUG_SERVER, "Error, sending more packets then expected\n");
    else
        s->expected--;
    zframe_t *identity = (zframe_t *)zlist_pop(s->pending);
    if (identity == nullptr) {
        aDEBUG_TRACE(aDEBUG_SERVER, "no id to pop\n");
        zframe_destroy(&frame);
        return;
    }
    if (zframe_send(&identity, s->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0 ||
        zframe_send(&frame, s->frontend, ZFRAME_DONTWAIT) != 0)
        aDEBUG_TRACE(aDEBUG_SERVER, "failed to send sync message\n");
    zframe_destroy(&identity);
    zframe_destroy(&frame);
}

void _serverWorker_broker_streaming(aServer *s) {
    zframe_t *batch = zframe_recv(s->streamListen);
    if (batch == nullptr) {
        aDEBUG_TRACE(aDEBUG_SERVER, "your content has no content!\n");
        return;
    }
    for (zframe_t *id = (zframe_t *)zlist_first(s->streaming); id;
         id = (zframe_t *)zlist_next(s->streaming)) {
        zframe_t *to = zframe_dup(id);
        zframe_t *copy = zframe_dup(batch);
        if (zframe_send(&to, s->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0 ||
            zframe_send(&copy, s->frontend, ZFRAME_DONTWAIT) != 0)
            aDEBUG_TRACE(aDEBUG_SERVER, "failed to send id\n");
        zframe_destroy(&to);
        zframe_destroy(&copy);
    }
    zframe_destroy(&batch);
}

void _serverWorker_broker_beacon(aServer *s) {
    char *sender = zstr_recv(s->discovery);
    zframe_t *content = sender ? zframe_recv(s->discovery) : nullptr;
    const size_t prefix = strlen(aDISCOVERY_BEACON_PREFIX);
    if (content && zframe_size(content) >= prefix &&
        memcmp(zframe_data(content), aDISCOVERY_BEACON_PREFIX, prefix) == 0) {
        linkSpec record = sDiscoveryRecord(s, true);
        if (s->model.load() == 0) {
            aDEBUG_TRACE(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        } else {
            uint32_t from = 0;
            inet_pton(AF_INET, sender, &from);
            if (s->localOnly)
                aDEBUG_TRACE(aDEBUG_SERVER, "beacon client: %d, beacon host: %d\n", (int)from,
                             (int)s->beaconHost);
            switch (
                aServer_BeaconQueryAction(s->localOnly, from, s->beaconHost, s->beaconPublishing)) {
            case kBeaconQueryIgnored:
                aDEBUG_TRACE(aDEBUG_SERVER,
                             "Heard outside beacon, ignoring because we are local\n");
                s->beaconPublishing = true;
                s->beaconStart = aTime_GetMSTicks();
                break;
            case kBeaconQueryPublish:
                zsock_send(s->discovery, "sbi", "PUBLISH", &record, sizeof record,
                           kBeaconIntervalMS);
                s->beaconPublishing = true;
                s->beaconStart = aTime_GetMSTicks();
                break;
            case kBeaconQueryPublishing:
                break;
            }
        }
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

void _serverWorker_broker(zsock_t *pipe, void *argument) {
    aServer *s = static_cast<aServer *>(argument);
    zsock_signal(pipe, 0);
    aDEBUG_TRACE(aDEBUG_SERVER, "broker create\n");
    zpoller_t *poller = zpoller_new(pipe, s->syncListen, s->frontend, s->streamListen, nullptr);
    if (poller && s->discoveryIsBeacon && s->discovery)
        zpoller_add(poller, s->discovery);
    s->beaconPublishing = false;
    s->beaconStart = 0;
    s->streaming = zlist_new();
    s->pending = zlist_new();
    zsock_signal(pipe, 0);
    bool running = poller != nullptr;
    while (running) {
        void *which = zpoller_wait(poller, kPollMS);
        zSysInterruptHandler_process();
        if (which == s->streamListen) {
            _serverWorker_broker_streaming(s);
        } else if (which == s->syncListen) {
            _serverWorker_broker_sync(s);
        } else if (which == s->frontend) {
            _serverWorker_broker_frontend(s);
        } else if (which != nullptr && which == s->discovery) {
            _serverWorker_broker_beacon(s);
        } else if (which == pipe) {
            zframe_t *signal = zframe_recv(pipe);
            if (signal && zframe_size(signal) == 8 && zframe_data(signal)[0] == kFlushSignal) {
                aDEBUG_TRACE(aDEBUG_SERVER, "Flushing FIFO\n");
                zframe_t *f;
                while ((f = (zframe_t *)zlist_pop(s->pending)) != nullptr)
                    zframe_destroy(&f);
            } else {
                aDEBUG_TRACE(aDEBUG_SERVER, "pre exit 1\n");
                running = false;
            }
            // The rest of a multi-frame message.
            while (zsock_rcvmore(pipe)) {
                zframe_t *more = zframe_recv(pipe);
                zframe_destroy(&more);
            }
            zframe_destroy(&signal);
        } else if (zpoller_terminated(poller)) {
            running = false;
        }
        sAgePools(s);
        if (s->beaconPublishing &&
            aTime_GetMSTicks() - s->beaconStart > aSERVER_BEACON_SILENCE_MS) {
            if (s->discoveryIsBeacon && s->discovery)
                zstr_sendx(s->discovery, "SILENCE", nullptr);
            s->beaconPublishing = false;
            aDEBUG_TRACE(aDEBUG_SERVER, "Beacon silenced\n");
        }
    }
    sClearList(&s->streaming);
    sClearList(&s->pending);
    zpoller_destroy(&poller);
    aDEBUG_TRACE(aDEBUG_SERVER, "broker task exit\n");
    { std::lock_guard<std::mutex> exit(s->actorExit); }
    zsock_signal(pipe, 0);
}

// --- sync worker ----------------------------------------------------------------------------

// The device's answer to the request within waitMS, or null. Packets of other exchanges (a
// reply that came after its request gave up, anything the device sends unasked) are not it.
aPacket *sAwaitReply(aServer *s, const aPacket *request, uint64_t waitMS) {
    const uint64_t deadline = aTime_GetMSTicks() + waitMS;
    aPacket *reply = nullptr;
    while (reply == nullptr && !s->stopping.load()) {
        uint64_t now = aTime_GetMSTicks();
        if (now >= deadline)
            break;
        uint64_t wait = deadline - now < kReplySliceMS ? deadline - now : kReplySliceMS;
        reply = aLink_AwaitFirst(s->link, sIsReplyTo, const_cast<aPacket *>(request), wait);
        if (reply == nullptr && aLink_GetStatus(s->link) != kLinkStatusRunning)
            break; // the served link is gone or lost its framing: no answer is coming
    }
    return reply;
}

void sSendReplies(aServer *s, const aPacket *request, std::vector<aPacket *> &replies) {
    if (replies.empty()) {
        sSendCommand(s->syncConnect, SERVER_CMD_DROPPED_PACKET, 0);
        sTraceRequest(request);
        aDEBUG_TRACE(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        return;
    }
    sSendCommand(s->syncConnect, SERVER_CMD_INCOMING_PACKETS, (uint16_t)replies.size());
    for (aPacket *&r : replies) {
        zframe_t *out = sPacketFrame(r);
        if (out == nullptr || zframe_send(&out, s->syncConnect, ZFRAME_DONTWAIT) != 0) {
            aDEBUG_TRACE(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
            zframe_destroy(&out);
        }
        aPacket_Destroy(&r);
    }
}

void _serverWorker_syncCommands_syncBackend(aServer *s) {
    zframe_t *frame = zframe_recv(s->syncConnect);
    aPacket *request = _zFrame_To_aPacket(frame);
    zframe_destroy(&frame);
    if (request == nullptr) {
        aDEBUG_TRACE(aDEBUG_SERVER, "bad-packet\n");
        return;
    }
    const bool expects = sExpectsReply(request);
    // What the device sent before this request (late replies of requests that gave up,
    // unasked packets) is nobody's answer now.
    if (expects) {
        size_t stale = aLink_DrainPackets(s->link, sAcceptAll, nullptr);
        if (stale > 0)
            aDEBUG_TRACE(aDEBUG_SERVER, "dropped %d packets nobody asked for\n", (int)stale);
    }
    aErr err = aLink_PutPacket(s->link, request);
    if (err != aErrNone) {
        if (expects)
            sSendCommand(s->syncConnect, SERVER_CMD_DROPPED_PACKET, 0);
        sTraceRequest(request);
        aDEBUG_TRACE(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", (int)err);
    } else if (!expects) {
        aDEBUG_TRACE(aDEBUG_SERVER, "don't wait on this packet\n");
    } else {
        // A byte string comes back as several packets, each with the same header.
        std::vector<aPacket *> replies;
        aPacket *reply = sAwaitReply(s, request, sReplyWaitMS(request));
        while (reply != nullptr) {
            replies.push_back(reply);
            reply = _doesPacketContinue(reply) ? sAwaitReply(s, request, kReplyWaitMS) : nullptr;
        }
        sSendReplies(s, request, replies);
    }
    aPacket_Destroy(&request);
}

void _serverWorker_syncCommands(zsock_t *pipe, void *argument) {
    aServer *s = static_cast<aServer *>(argument);
    zsock_signal(pipe, 0);
    aDEBUG_TRACE(aDEBUG_SERVER, "sync task start\n");
    zpoller_t *poller = zpoller_new(pipe, s->syncConnect, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void *which = zpoller_wait(poller, kPollMS);
        zSysInterruptHandler_process();
        if (which == pipe)
            break;
        if (which == s->syncConnect)
            _serverWorker_syncCommands_syncBackend(s);
        else if (which == nullptr && zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
    aDEBUG_TRACE(aDEBUG_SERVER, "sync task exit\n");
    { std::lock_guard<std::mutex> exit(s->actorExit); }
    zsock_signal(pipe, 0);
}

// --- multicast worker -----------------------------------------------------------------------

void _serverWorker_multicastDiscovery(zsock_t *pipe, void *argument) {
    aServer *s = static_cast<aServer *>(argument);
    zsock_signal(pipe, 0);
    aDEBUG_TRACE(aDEBUG_SERVER, "multicast task start\n");
    uint32_t group = 0;
    inet_pton(AF_INET, aDISCOVERY_LOCAL_GROUP, &group);
    aMulticastRef listener = nullptr;
    aMulticastRef sender = nullptr;
    int offset = -1;
    for (int round = 0; round < aSERVER_DISCOVERY_OFFSETS && sender == nullptr; ++round) {
        for (int j = 0; j < aSERVER_DISCOVERY_OFFSETS && listener == nullptr; ++j) {
            listener = aMulticast_Create(kLoopback, group,
                                         (uint16_t)(aDISCOVERY_LOCAL_QUERY_PORT + j), false);
            offset = j;
        }
        if (listener == nullptr)
            break;
        sender = aMulticast_Create(kLoopback, group,
                                   (uint16_t)(aDISCOVERY_LOCAL_ANSWER_PORT + offset), true);
        if (sender == nullptr)
            aMulticast_Destroy(&listener);
    }
    aDEBUG_TRACE(aDEBUG_SERVER, "Discovery port offset: %d\n", listener ? offset : -1);
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                                   {nullptr, aMulticast_GetHandle(listener), ZMQ_POLLIN, 0}};
        int rc = zmq_poll(items, listener ? 2 : 1, kPollMS);
        zSysInterruptHandler_process();
        if (rc < 0 && zmq_errno() != EINTR)
            break;
        if (items[0].revents & ZMQ_POLLIN)
            break;
        if (listener && (items[1].revents & ZMQ_POLLIN)) {
            uint8_t query[4] = {0, 0, 0, 0};
            int length = aMulticast_Receive(listener, query, sizeof query);
            uint32_t magic = (uint32_t)query[0] | (uint32_t)query[1] << 8 |
                             (uint32_t)query[2] << 16 | (uint32_t)query[3] << 24;
            if (length == 4 && magic == aDISCOVERY_LOCAL_MAGIC) {
                aDEBUG_TRACE(aDEBUG_SERVER, "We got the multicast magic value\n");
                if (s->model.load() != 0) {
                    linkSpec record = sDiscoveryRecord(s, false);
                    int sent = aMulticast_Send(sender, (const uint8_t *)&record, sizeof record);
                    aDEBUG_TRACE(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
                } else {
                    aDEBUG_TRACE(aDEBUG_SERVER,
                                 "Discovery not allowed (Multicast), model not set.\n");
                }
            } else if (length >= 0) {
                aDEBUG_TRACE(aDEBUG_SERVER, "We something else on multicast\n");
            }
        }
    }
    aMulticast_Destroy(&sender);
    aMulticast_Destroy(&listener);
    aDEBUG_TRACE(aDEBUG_SERVER, "multicast task exit\n");
    { std::lock_guard<std::mutex> exit(s->actorExit); }
    zsock_signal(pipe, 0);
}

// --- streaming filter (the served link's reader thread) -------------------------------------

void sSendBatch(aServer *s) {
    if (s->batchLength == 0)
        return;
    zmq_send(zsock_resolve(s->streamConnect), s->batch, s->batchLength, ZMQ_DONTWAIT);
    s->batchLength = 0;
}

bool _streamingPacketFilter(const aPacket *p, void *reference) {
    aServer *s = static_cast<aServer *>(reference);
    bool consumed = false;
    if (aUEI_isStreamPacket(p)) {
        size_t count = 0;
        if (aPacket_GetBytes(p, s->batch + s->batchLength, sizeof s->batch - s->batchLength,
                             &count) == aErrNone)
            s->batchLength = (uint16_t)(s->batchLength + count);
        consumed = true;
    }
    bool heartbeat = p->dataSize == 2 && p->data[0] == 0;
    if (heartbeat || s->batchLength > aSERVER_BATCH_FLUSH)
        sSendBatch(s);
    return consumed;
}

// --- start-up and shutdown ------------------------------------------------------------------

// Each pair has a name of its own: a closed socket gives its name back only once the
// messaging library has reaped it, and the next server may well get the same address.
bool sBindPair(zsock_t *listen, zsock_t *connect, const char *name) {
    static std::atomic<unsigned> pairs{0};
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://corvantis-server-%s-%u", name, ++pairs);
    aDEBUG_TRACE(aDEBUG_SERVER, "_initServer: %s pair: %s\n", name, endpoint);
    return zsock_bind(listen, "%s", endpoint) == 0 && zsock_connect(connect, "%s", endpoint) == 0;
}

void _findPortAndBindSocket(aServer *s) {
    char address[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!s->localOnly)
        inet_ntop(AF_INET, &s->interfaceAddress, address, sizeof address);
    int port = zsock_bind(s->frontend, "tcp://%s:*", address);
    s->frontendPort = port > 0 ? (uint16_t)port : 0;
    aDEBUG_TRACE(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, address);
}

// False when the beacon did not come up on the interface (it then reports no host name).
bool _configureBeacon(aServer *s) {
    zsock_send(s->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char *hostname = zstr_recv(s->discovery);
    aDEBUG_TRACE(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n",
                 hostname ? hostname : "", aDISCOVERY_BEACON_PORT);
    s->beaconHost = 0;
    const bool up = hostname != nullptr && hostname[0] != '\0' &&
                    inet_pton(AF_INET, hostname, &s->beaconHost) == 1;
    zstr_free(&hostname);
    if (!up)
        return false;
    zsock_send(s->discovery, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_PREFIX,
               strlen(aDISCOVERY_BEACON_PREFIX));
    zsock_set_rcvtimeo(s->discovery, kBeaconIntervalMS);
    return true;
}

bool sStartActor(zactor_t **actor, zactor_fn *fn, aServer *s) {
    *actor = zactor_new(fn, s);
    if (*actor == nullptr)
        return false;
    zsock_wait(*actor);
    return true;
}

// The interfaces a beacon can use (up, not the loopback, able to broadcast), in the order the
// system lists them, as the messaging library's beacon itself finds them.
std::vector<uint32_t> sBeaconInterfaces() {
    std::vector<uint32_t> found;
    ziflist_t *list = ziflist_new();
    for (const char *name = list ? ziflist_first(list) : nullptr; name != nullptr;
         name = ziflist_next(list)) {
        uint32_t address = 0;
        if (inet_pton(AF_INET, ziflist_address(list), &address) == 1 && address != kLoopback &&
            found.size() < aDISCOVERY_MAX_INTERFACES)
            found.push_back(address);
    }
    ziflist_destroy(&list);
    return found;
}

// Chooses the interface and starts the discovery responder: the UDP beacon on a network
// interface, or the multicast worker on the loopback. False when the responder could not
// start; it is never left to fail (and complain) later.
bool _configureInterface(aServer *s) {
    const std::vector<uint32_t> usable =
        s->localOnly ? std::vector<uint32_t>() : sBeaconInterfaces();
    aDEBUG_TRACE(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", (int)usable.size());
    const bool chosen = s->interfaceAddress != 0 && s->interfaceAddress != kLoopback;
    if (!s->localOnly && (chosen || !usable.empty())) {
        // Without a named interface the first one that is up serves; a named one must be up.
        if (!chosen)
            s->interfaceAddress = usable.front();
        s->discoveryIsBeacon = true;
        bool named = false;
        for (uint32_t address : usable)
            named = named || address == s->interfaceAddress;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &s->interfaceAddress, text, sizeof text);
        if (!named) {
            aDEBUG_TRACE(aDEBUG_SERVER, "No beacon on interface %s: not up\n", text);
            return false;
        }
        bool up = false;
        if (zBeaconInterface_setAndLock(text)) {
            s->discovery = zactor_new(zbeacon, nullptr);
            aDEBUG_TRACE(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text,
                         (int)s->interfaceAddress);
            // The beacon reads the interface when it is configured: keep it until then.
            up = s->discovery != nullptr && _configureBeacon(s);
            zBeaconInterface_unlock();
        }
        return up;
    }
    s->beaconHost = kLoopback;
    s->discoveryIsBeacon = false;
    return sStartActor(&s->discovery, _serverWorker_multicastDiscovery, s);
}

bool _initServer(aServer *s) {
    zSysInterruptHandler_init();
    s->expected = 0;
    s->frontend = zsock_new(ZMQ_ROUTER);
    s->streamListen = zsock_new(ZMQ_DEALER);
    s->streamConnect = zsock_new(ZMQ_DEALER);
    s->syncListen = zsock_new(ZMQ_DEALER);
    s->syncConnect = zsock_new(ZMQ_DEALER);
    if (!s->frontend || !s->streamListen || !s->streamConnect || !s->syncListen ||
        !s->syncConnect) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Could not find open port\n");
        return false;
    }
    // The broker uses the pool list from its first request on: it exists before the broker.
    s->pools = new std::vector<aUEIBytesPool *>();
    if (!_configureInterface(s)) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Could not start the discovery responder\n");
        return false;
    }
    _findPortAndBindSocket(s);
    aDEBUG_TRACE(aDEBUG_SERVER, "_initServer: server->frontendPort: %d\n", s->frontendPort);
    bool connected = sBindPair(s->streamListen, s->streamConnect, "streaming");
    connected = sBindPair(s->syncListen, s->syncConnect, "sync") && connected;
    if (s->frontendPort && connected) {
        sStartActor(&s->broker, _serverWorker_broker, s);
        sStartActor(&s->sync, _serverWorker_syncCommands, s);
    }
    if (s->broker && s->sync) {
        aLink_InstallUserPacketFilter(s->link, _streamingPacketFilter, s);
        aLink_DrainPackets(s->link, sAcceptAll, nullptr);
    }
    bool ok = s->frontendPort && connected && s->broker && s->sync && s->discovery && s->pools;
    if (!ok)
        aDEBUG_TRACE(aDEBUG_SERVER, "Could not find open port\n");
    return ok;
}

void _signalWaitDestroyActor(zactor_t **actor) {
    if (*actor == nullptr)
        return;
    zsock_set_sndtimeo(*actor, kActorStopMS);
    zsock_set_rcvtimeo(*actor, kActorStopMS);
    zsock_signal(*actor, 0);
    zsock_wait(*actor);
    zsock_set_sndtimeo(*actor, -1);
    zsock_set_rcvtimeo(*actor, -1);
    zactor_destroy(actor);
}

void _deinitServer(aServer *s) {
    aDEBUG_TRACE(aDEBUG_SERVER, "PIPE! - Task\n");
    s->stopping = true;
    aLink_InstallUserPacketFilter(s->link, nullptr, nullptr);
    _signalWaitDestroyActor(&s->sync);
    _signalWaitDestroyActor(&s->broker);
    if (s->discoveryIsBeacon)
        zactor_destroy(&s->discovery);
    else
        _signalWaitDestroyActor(&s->discovery);
    { std::lock_guard<std::mutex> exited(s->actorExit); }
    zsock_destroy(&s->syncListen);
    zsock_destroy(&s->syncConnect);
    zsock_destroy(&s->streamListen);
    zsock_destroy(&s->streamConnect);
    zsock_destroy(&s->frontend);
    if (s->pools) {
        for (aUEIBytesPool *&pool : *s->pools)
            sDestroyPool(&pool);
        delete s->pools;
        s->pools = nullptr;
    }
    aDEBUG_TRACE(aDEBUG_SERVER, "server task exit\n");
}

} // namespace

// --- interface ------------------------------------------------------------------------------

aServerBeaconAction aServer_BeaconQueryAction(bool localOnly, uint32_t senderAddress,
                                              uint32_t beaconHostAddress, bool publishing) {
    if (localOnly && senderAddress != beaconHostAddress)
        return kBeaconQueryIgnored;
    return publishing ? kBeaconQueryPublishing : kBeaconQueryPublish;
}

aServer *aServer_Create(aLinkRef link, uint32_t interfaceAddress, uint8_t localOnly) {
    aLinkEntryPtr entry = aLinkManager_LookupByID(link);
    if (!entry) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    uint32_t kind = 0;
    switch (entry->type) {
    case USB:
        kind = AFABRIC_USB;
        break;
    case TCPIP:
        kind = AFABRIC_TCPIP;
        break;
    case SERIAL:
        kind = AFABRIC_SERIAL;
        break;
    default:
        aDEBUG_TRACE(aDEBUG_SERVER, "Unhandled linkType: %d\n", (int)entry->type);
        return nullptr;
    }
    aServer *s = new aServer();
    s->check = aSERVER_CHECK;
    s->link = link;
    s->serial = entry->ident0;
    s->transportType = entry->type;
    s->kind = kind;
    s->localOnly = localOnly;
    s->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : kLoopback;
    return s;
}

aErr aServer_Start(aServer *server) {
    if (!sValid(server))
        return aErrParam;
    return _initServer(server) ? aErrNone : aErrResource;
}

aErr aServer_Destroy(aServer **server) {
    if (server == nullptr || !sValid(*server))
        return aErrParam;
    _deinitServer(*server);
    (*server)->check = 0;
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(const aServer *server, uint16_t *port) {
    if (!sValid(server) || port == nullptr)
        return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer *server, uint32_t *interfaceAddress) {
    if (!sValid(server) || interfaceAddress == nullptr)
        return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer *server, uint8_t address) {
    if (!sValid(server))
        return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer *server, uint8_t model) {
    if (!sValid(server))
        return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer *server) {
    if (!sValid(server) || server->broker == nullptr)
        return aErrParam;
    aDEBUG_TRACE(aDEBUG_SERVER, "aServer_FlushFIFO\n");
    zsock_signal(server->broker, kFlushSignal);
    return aErrNone;
}
