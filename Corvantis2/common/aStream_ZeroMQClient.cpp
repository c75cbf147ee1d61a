#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "Corvantis2/unix/unix_time.h"
#include "aDebug.h"
#include "zSysInterruptHandler.h"

namespace {

// A read waits this long for a frame, so that a link that stops has its reader back quickly.
const int kGetWaitMS = 100;
const int kSendAttempts = 100;

// The link's writer thread sends on the server socket and its reader thread receives from it,
// each under the lock: a frame goes straight between the link and the messaging library, with
// no thread of its own in between to wake. The reader sleeps in poll on the socket's event
// descriptor and on a wake-up descriptor of its own. The event descriptor only signals news,
// and a writer's send takes the news in for the socket as well, so a writer that finds a frame
// waiting after its send wakes the reader.
struct aClientStream {
    std::mutex lock;
    zsock_t *server = nullptr;  // DEALER connected to the server's frontend
    int events = -1;            // the server socket's event descriptor
    int wake = -1;              // eventfd: a writer saw a frame waiting
    std::vector<uint8_t> frame; // the frame being read (the reader's alone)
    size_t position = 0;
    bool reading = false;
};

bool sValid(const aClientStream *c) {
    return c != nullptr && c->server != nullptr;
}

// Takes a waiting frame off the server socket; false when none waits. Called under the lock.
bool sTakeFrame(aClientStream *c) {
    if ((zsock_events(c->server) & ZMQ_POLLIN) == 0)
        return false;
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, zsock_resolve(c->server), ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&message);
        return false;
    }
    const uint8_t *data = static_cast<const uint8_t *>(zmq_msg_data(&message));
    c->frame.assign(data, data + zmq_msg_size(&message));
    zmq_msg_close(&message);
    c->position = 0;
    c->reading = true;
    return true;
}

// Waits up to timeoutMS for a frame from the server.
bool sAwaitFrame(aClientStream *c, int timeoutMS) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;) {
        {
            std::lock_guard<std::mutex> held(c->lock);
            if (sTakeFrame(c))
                return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{c->events, POLLIN, 0}, {c->wake, POLLIN, 0}};
        int ready = poll(fds, 2, (int)left);
        zSysInterruptHandler_process();
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            eventfd_t count = 0;
            eventfd_read(c->wake, &count);
        }
    }
}

aErr sGet(uint8_t *byte, void *reference) {
    aClientStream *c = static_cast<aClientStream *>(reference);
    if (!sValid(c) || byte == nullptr)
        return aErrParam;
    if (!c->reading && !sAwaitFrame(c, kGetWaitMS))
        return aErrNotReady;
    if (c->position >= c->frame.size()) {
        // An empty frame holds nothing; the next read waits for a new one.
        c->reading = false;
        return aErrIndexRange;
    }
    *byte = c->frame[c->position++];
    if (c->position >= c->frame.size())
        c->reading = false;
    return aErrNone;
}

aErr sPut(uint8_t, void *) {
    return aErrUnimplemented;
}

aErr sWrite(const uint8_t *bytes, size_t length, void *reference) {
    aClientStream *c = static_cast<aClientStream *>(reference);
    if (!sValid(c))
        return aErrParam;
    for (int i = 0; i < kSendAttempts; ++i) {
        bool sent, frameWaits;
        {
            std::lock_guard<std::mutex> held(c->lock);
            sent = zmq_send(zsock_resolve(c->server), bytes, length, ZMQ_DONTWAIT) >= 0;
            if (!sent)
                aDEBUG_TRACE(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n",
                             zmq_errno());
            frameWaits = (zsock_events(c->server) & ZMQ_POLLIN) != 0;
        }
        if (frameWaits)
            eventfd_write(c->wake, 1);
        if (sent)
            break;
        if (i + 1 < kSendAttempts)
            aTime_MSSleep(1);
    }
    // A server that is gone shows up as missing replies, not as a write error.
    return aErrNone;
}

aErr sDelete(void *reference) {
    aClientStream *c = static_cast<aClientStream *>(reference);
    aDEBUG_TRACE(aDEBUG_CLIENT, "Client delete: start\n");
    if (c == nullptr)
        return aErrIO;
    aErr result = sValid(c) ? aErrNone : aErrIO;
    zsock_destroy(&c->server);
    if (c->wake >= 0)
        close(c->wake);
    delete c;
    aDEBUG_TRACE(aDEBUG_CLIENT, "Client delete: end\n");
    return result;
}

aErr sBuild(aClientStream *c, uint32_t address, uint16_t port) {
    zSysInterruptHandler_init();
    c->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wake < 0)
        return aErrResource;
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
    c->events = zsock_fd(c->server);
    return c->events >= 0 ? aErrNone : aErrResource;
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
