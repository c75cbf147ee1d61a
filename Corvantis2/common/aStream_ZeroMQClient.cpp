#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <mutex>
#include <new>

#include "Corvantis2/unix/unix_time.h"
#include "aDebug.h"
#include "zSysInterruptHandler.h"

namespace {

const int kActorPollMS = 1000;
// A read waits this long for a frame. Shorter than the actor's poll so that a link that stops
// has its reader back quickly.
const int kGetWaitMS = 100;
const int kSendAttempts = 100;
const int kActorStopMS = 250;

struct aClientStream {
    zsock_t *server = nullptr;       // DEALER connected to the server's frontend
    zsock_t *outBound = nullptr;     // written by the link's writer thread
    zsock_t *outConnected = nullptr; // read by the actor
    uint16_t outPort = 0;
    zsock_t *inBound = nullptr;     // read by the link's reader thread
    zsock_t *inConnected = nullptr; // written by the actor
    uint16_t inPort = 0;
    zactor_t *actor = nullptr;
    zpoller_t *poller = nullptr; // over inBound
    zframe_t *frame = nullptr;   // the frame being read
    size_t position = 0;
    size_t size = 0;
    // Taken by the actor as it ends and by delete after it (see the server's actorExit).
    std::mutex actorExit;
};

bool sValid(const aClientStream *c) {
    return c != nullptr && c->server != nullptr;
}

// Sends without waiting, trying again for a while when the pair is full.
void sSendFrame(zsock_t *socket, zframe_t **frame, int attempts, const char *failure) {
    for (int i = 0; i < attempts && *frame != nullptr; ++i) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(frame);
            return;
        }
        aDEBUG_TRACE(aDEBUG_CLIENT, failure, zmq_errno());
        if (i + 1 < attempts)
            aTime_MSSleep(1);
    }
    zframe_destroy(frame);
}

void _broker_task(zsock_t *pipe, void *argument) {
    aClientStream *c = static_cast<aClientStream *>(argument);
    zsock_signal(pipe, 0);
    zpoller_t *poller = zpoller_new(pipe, c->server, c->outConnected, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void *which = zpoller_wait(poller, kActorPollMS);
        zSysInterruptHandler_process();
        if (which == pipe)
            break;
        if (which == c->server) {
            zframe_t *frame = zframe_recv(c->server);
            sSendFrame(c->inConnected, &frame, kSendAttempts,
                       "Client send error Frontend->incomming: %d\n");
        } else if (which == c->outConnected) {
            zframe_t *frame = zframe_recv(c->outConnected);
            sSendFrame(c->server, &frame, 1, "Client send error Frontend->client: %d\n");
        } else if (which == nullptr && zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    aDEBUG_TRACE(aDEBUG_CLIENT, "Client task exit\n");
    { std::lock_guard<std::mutex> exit(c->actorExit); }
    zsock_signal(pipe, 0);
}

aErr sGet(uint8_t *byte, void *reference) {
    aClientStream *c = static_cast<aClientStream *>(reference);
    if (!sValid(c) || byte == nullptr)
        return aErrParam;
    if (c->frame == nullptr) {
        void *which = zpoller_wait(c->poller, kGetWaitMS);
        zSysInterruptHandler_process();
        if (which == nullptr)
            return aErrNotReady;
        c->frame = zframe_recv(c->inBound);
        if (c->frame == nullptr)
            return aErrIO;
        c->position = 0;
        c->size = zframe_size(c->frame);
    }
    if (c->position >= c->size) {
        // An empty frame holds nothing; the next read waits for a new one.
        zframe_destroy(&c->frame);
        return aErrIndexRange;
    }
    *byte = zframe_data(c->frame)[c->position++];
    if (c->position >= c->size)
        zframe_destroy(&c->frame);
    return aErrNone;
}

aErr sPut(uint8_t, void *) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t *bytes, size_t length, void *reference) {
    aClientStream *c = static_cast<aClientStream *>(reference);
    if (!sValid(c))
        return aErrParam;
    zframe_t *frame = zframe_new(bytes, length);
    if (frame != nullptr)
        sSendFrame(c->outBound, &frame, kSendAttempts,
                   "--Client send error outgoing->frontend: %d\n");
    // A server that is gone shows up as missing replies, not as a write error.
    return aErrNone;
}

aErr sDelete(void *reference) {
    aClientStream *c = static_cast<aClientStream *>(reference);
    aDEBUG_TRACE(aDEBUG_CLIENT, "Client delete: start\n");
    if (c == nullptr)
        return aErrIO;
    aErr result = sValid(c) ? aErrNone : aErrIO;
    if (c->actor != nullptr) {
        zsock_set_sndtimeo(c->actor, kActorStopMS);
        zsock_set_rcvtimeo(c->actor, kActorStopMS);
        zsock_signal(c->actor, 0);
        zsock_wait(c->actor);
        zsock_set_sndtimeo(c->actor, -1);
        zsock_set_rcvtimeo(c->actor, -1);
        zactor_destroy(&c->actor);
    }
    { std::lock_guard<std::mutex> exited(c->actorExit); }
    zpoller_destroy(&c->poller);
    zsock_destroy(&c->server);
    zsock_destroy(&c->inBound);
    zsock_destroy(&c->outBound);
    zsock_destroy(&c->inConnected);
    zsock_destroy(&c->outConnected);
    zframe_destroy(&c->frame);
    delete c;
    aDEBUG_TRACE(aDEBUG_CLIENT, "Client delete: end\n");
    return result;
}

aErr sMakePair(zsock_t **bound, zsock_t **connected, uint16_t *port, const char *boundText,
               const char *failText) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connected == nullptr)
        return aErrMemory;
    int p = zsock_bind(*bound, "tcp://127.0.0.1:*");
    if (p <= 0)
        return aErrConnection;
    *port = (uint16_t)p;
    aDEBUG_TRACE(aDEBUG_CLIENT, boundText, p);
    if (zsock_connect(*connected, "tcp://127.0.0.1:%d", p) != 0) {
        aDEBUG_TRACE(aDEBUG_CLIENT, "%s", failText);
        return aErrConnection;
    }
    return aErrNone;
}

aErr sBuild(aClientStream *c, uint32_t address, uint16_t port) {
    aErr err = sMakePair(&c->outBound, &c->outConnected, &c->outPort,
                         "outgoing connected to port: %d\n", "client: outgoing connecting fail\n");
    if (err == aErrNone)
        err = sMakePair(&c->inBound, &c->inConnected, &c->inPort,
                        "incoming connected to port: %d\n", "client: incoming connecting fail\n");
    if (err != aErrNone)
        return err;
    c->server = zsock_new(ZMQ_DEALER);
    if (c->server == nullptr)
        return aErrMemory;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    char endpoint[36];
    snprintf(endpoint, sizeof endpoint, "tcp://%s:%d", dotted, (int)port);
    aDEBUG_TRACE(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", endpoint);
    int rc = zsock_connect(c->server, "%s", endpoint);
    if (rc != 0) {
        aDEBUG_TRACE(aDEBUG_CLIENT, "Error connecting to socket: %d\n", rc);
        return aErrConnection;
    }
    aDEBUG_TRACE(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", (int)port, rc);
    c->poller = zpoller_new(c->inBound, nullptr);
    if (c->poller == nullptr)
        return aErrMemory;
    c->actor = zactor_new(_broker_task, c);
    if (c->actor == nullptr)
        return aErrResource;
    zsock_wait(c->actor);
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream **stream) {
    if (stream == nullptr)
        return aErrParam;
    *stream = nullptr;
    aClientStream *c = new (std::nothrow) aClientStream();
    if (c == nullptr)
        return aErrMemory;
    aErr err = sBuild(c, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (*stream == nullptr)
            err = aErrResource;
    }
    if (err != aErrNone)
        sDelete(c); // tears down whatever was made
    return err;
}
