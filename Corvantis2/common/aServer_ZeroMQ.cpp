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
const uint64_t kReplyWaitMS = 2000;
const uint64_t kReplySliceMS = 20; // a stopping server does not wait out a reply
const int kBeaconIntervalMS = 100;
const int kActorStopMS = 250;
const uint8_t kStreamControl = 0x5D;
const uint8_t kStreamEnable = 0x81;
const uint8_t kFlushSignal = 5;
} // namespace

// One client's byte-string set while its packets arrive.
struct aUEIBytesPool {
    zframe_t *identity;
    int ttl;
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

// Keeps the chunks of one client's byte string together on the device link. True when the
// packet was taken (pooled, sent with its pool, or dropped as out of sequence).
bool _handleSetUEIBytes(aServer *s, zframe_t *identity, const aPacket *p) {
    if (!aUEI_isUEIPayload(p))
        return false;
    std::vector<aUEIBytesPool *> &pools = *s->pools;
    for (size_t i = 0; i < pools.size();) {
        if (pools[i]->ttl == 0) {
            aDEBUG_TRACE(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            sDestroyPool(&pools[i]);
            pools.erase(pools.begin() + (long)i);
            continue;
        }
        pools[i]->ttl--;
        ++i;
    }
    size_t index = 0;
    while (index < pools.size() && !zframe_eq(pools[index]->identity, identity))
        ++index;
    const uint8_t sequence = aUEI_getBytesSequence(p);
    const bool more = aUEI_getBytesContinue(p) != 0;
    if (index == pools.size()) {
        if (p->dataSize != aPACKET_MAXDATA || !more || sequence != 0)
            return false;
        aUEIBytesPool *pool = new aUEIBytesPool{zframe_dup(identity), aSERVER_POOL_TTL, 0, {}};
        pool->packets.push_back(aPacket_Copy(p));
        pools.push_back(pool);
        return true;
    }
    aUEIBytesPool *pool = pools[index];
    if (sequence != (uint8_t)(pool->last + 1)) {
        aDEBUG_TRACE(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    pool->packets.push_back(aPacket_Copy(p));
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
    sDestroyPool(&pools[index]);
    pools.erase(pools.begin() + (long)index);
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

void sHandleRequest(aServer *s, zframe_t *identity, zframe_t *content, const aPacket *p) {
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
    zframe_t *forward = zframe_dup(content);
    if (zframe_send(&forward, s->syncListen, ZFRAME_DONTWAIT) != 0) {
        aDEBUG_TRACE(aDEBUG_SERVER, "Failed to send packet out!\n");
        zframe_destroy(&forward);
    }
}

void _serverWorker_broker_frontend(aServer *s) {
    zmsg_t *message = zmsg_recv(s->frontend);
    if (message == nullptr)
        return;
    zframe_t *identity = zmsg_pop(message);
    zframe_t *content = zmsg_pop(message);
    // A message of any other shape than identity and one packet frame is dropped.
    aPacket *p =
        identity && content && zmsg_size(message) == 0 ? _zFrame_To_aPacket(content) : nullptr;
    if (p != nullptr)
        sHandleRequest(s, identity, content, p);
    aPacket_Destroy(&p);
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

aPacket *sAwaitReply(aServer *s) {
    const uint64_t deadline = aTime_GetMSTicks() + kReplyWaitMS;
    aPacket *reply = nullptr;
    while (reply == nullptr && !s->stopping.load()) {
        uint64_t now = aTime_GetMSTicks();
        if (now >= deadline)
            break;
        uint64_t wait = deadline - now < kReplySliceMS ? deadline - now : kReplySliceMS;
        reply = aLink_AwaitPacket(s->link, wait);
        if (reply == nullptr && aLink_GetStatus(s->link) == kLinkStatusNoStream)
            break; // the served link is gone
    }
    return reply;
}

void _serverWorker_syncCommands_syncBackend(aServer *s) {
    zframe_t *frame = zframe_recv(s->syncConnect);
    aPacket *request = _zFrame_To_aPacket(frame);
    zframe_destroy(&frame);
    if (request == nullptr) {
        aDEBUG_TRACE(aDEBUG_SERVER, "bad-packet\n");
        return;
    }
    aErr err = aLink_PutPacket(s->link, request);
    if (err != aErrNone) {
        if (sExpectsReply(request))
            sSendCommand(s->syncConnect, SERVER_CMD_DROPPED_PACKET, 0);
        sTraceRequest(request);
        aDEBUG_TRACE(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", (int)err);
    } else if (!sExpectsReply(request)) {
        aDEBUG_TRACE(aDEBUG_SERVER, "don't wait on this packet\n");
    } else {
        std::vector<aPacket *> replies;
        aPacket *reply;
        while ((reply = sAwaitReply(s)) != nullptr) {
            replies.push_back(reply);
            if (!_doesPacketContinue(reply))
                break;
        }
        if (replies.empty()) {
            sSendCommand(s->syncConnect, SERVER_CMD_DROPPED_PACKET, 0);
            sTraceRequest(request);
            aDEBUG_TRACE(aDEBUG_SERVER, "Failed to AWAIT packet\n");
        } else {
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

bool sAcceptAll(const aPacket *, void *) {
    return true;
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

void _configureBeacon(aServer *s) {
    zsock_send(s->discovery, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
    char *hostname = zstr_recv(s->discovery);
    aDEBUG_TRACE(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n",
                 hostname ? hostname : "", aDISCOVERY_BEACON_PORT);
    zsock_send(s->discovery, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_PREFIX,
               strlen(aDISCOVERY_BEACON_PREFIX));
    zsock_set_rcvtimeo(s->discovery, kBeaconIntervalMS);
    s->beaconHost = 0;
    if (hostname)
        inet_pton(AF_INET, hostname, &s->beaconHost);
    zstr_free(&hostname);
}

bool sStartActor(zactor_t **actor, zactor_fn *fn, aServer *s) {
    *actor = zactor_new(fn, s);
    if (*actor == nullptr)
        return false;
    zsock_wait(*actor);
    return true;
}

void _configureInterface(aServer *s) {
    uint32_t addresses[aDISCOVERY_MAX_INTERFACES];
    uint32_t count = aDiscovery_GetIPv4Interfaces(addresses, aDISCOVERY_MAX_INTERFACES);
    aDEBUG_TRACE(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", (int)count);
    if (!s->localOnly && count > 0) {
        if (s->interfaceAddress == 0 || s->interfaceAddress == kLoopback)
            s->interfaceAddress = addresses[0];
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &s->interfaceAddress, text, sizeof text);
        if (zBeaconInterface_setAndLock(text)) {
            s->discovery = zactor_new(zbeacon, nullptr);
            aDEBUG_TRACE(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text,
                         (int)s->interfaceAddress);
            // The beacon reads the interface when it is configured: keep it until then.
            if (s->discovery)
                _configureBeacon(s);
            zBeaconInterface_unlock();
        }
        s->discoveryIsBeacon = true;
        return;
    }
    s->beaconHost = kLoopback;
    s->discoveryIsBeacon = false;
    sStartActor(&s->discovery, _serverWorker_multicastDiscovery, s);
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
    _configureInterface(s);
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
