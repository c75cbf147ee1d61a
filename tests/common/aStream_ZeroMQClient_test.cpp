// The client stream against a ROUTER socket of the test's own that plays the sharing server.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ListeningPorts.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stream kind's own get and put, as the link engine's reader calls them.
aErr aStream_Get(aStream *stream, uint8_t *byte) {
    return stream->getProc(byte, stream->procRef);
}
aErr aStream_Put(aStream *stream, uint8_t byte) {
    return stream->putProc(byte, stream->procRef);
}

// The server end: a ROUTER on a loopback port that remembers its one client's identity.
struct FakeServer {
    zsock_t *router = nullptr;
    int port = -1;
    zframe_t *client = nullptr;
    FakeServer() {
        router = zsock_new(ZMQ_ROUTER);
        port = zsock_bind(router, "tcp://127.0.0.1:*");
    }
    ~FakeServer() {
        zframe_destroy(&client);
        zsock_destroy(&router);
    }
    // The next frame a client wrote, or empty after timeoutMS.
    Bytes receive(int timeoutMS = 2000) {
        zsock_set_rcvtimeo(router, timeoutMS);
        zmsg_t *message = zmsg_recv(router);
        if (message == nullptr)
            return {};
        zframe_destroy(&client);
        client = zmsg_pop(message);
        zframe_t *content = zmsg_pop(message);
        Bytes bytes(zframe_data(content), zframe_data(content) + zframe_size(content));
        zframe_destroy(&content);
        zmsg_destroy(&message);
        return bytes;
    }
    void send(const Bytes &frame) {
        zframe_t *to = zframe_dup(client);
        zframe_t *content = zframe_new(frame.data(), frame.size());
        zframe_send(&to, router, ZFRAME_MORE);
        zframe_send(&content, router, 0);
    }
};

class ClientStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.port, 0);
        ASSERT_EQ(aErrNone,
                  aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint16_t)server.port, &stream));
        // The server learns the client's identity from its first frame.
        const uint8_t hello[2] = {6, 0};
        ASSERT_EQ(aErrNone, aStream_Write(stream, hello, sizeof hello));
        ASSERT_EQ((Bytes{6, 0}), server.receive());
    }
    void TearDown() override {
        if (stream)
            aStream_Destroy(&stream);
    }
    FakeServer server;
    aStream *stream = nullptr;
};

TEST_F(ClientStreamTest, BatchFrameIsHandedOutByteByByteThenTheNextGetWaits) {
    Bytes batch(32);
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i] = static_cast<uint8_t>(0xA0 + i);
    server.send(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(aErrNone, aStream_Get(stream, &byte)) << "byte " << i;
        EXPECT_EQ(batch[i], byte) << "byte " << i;
    }
    uint8_t byte = 0;
    EXPECT_EQ(aErrNotReady, aStream_Get(stream, &byte));
}

TEST_F(ClientStreamTest, EmptyFrameGivesIndexRangeAndTheNextFrameFollows) {
    server.send({});
    server.send({0x42});
    uint8_t byte = 0;
    EXPECT_EQ(aErrIndexRange, aStream_Get(stream, &byte));
    ASSERT_EQ(aErrNone, aStream_Get(stream, &byte));
    EXPECT_EQ(0x42, byte);
}

TEST_F(ClientStreamTest, EachWriteIsOneFrameAndPutIsRefused) {
    const uint8_t image[5] = {6, 3, 0x17, 1, 2};
    ASSERT_EQ(aErrNone, aStream_Write(stream, image, sizeof image));
    EXPECT_EQ((Bytes{6, 3, 0x17, 1, 2}), server.receive());
    EXPECT_EQ(aErrUnimplemented, aStream_Put(stream, 1));
}

// The link writes on one thread and reads on another, both on the one server socket: during a
// flood of writes every echo comes back, in order, and no read waits out its whole time with
// frames on the way.
TEST_F(ClientStreamTest, EchoesOfAFloodOfWritesAllArriveInOrderWhileWritesGoOn) {
    const int kRounds = 8;
    const int kFrames = 900; // a round stays below the sockets' queue limits: nothing is dropped
    std::atomic<bool> done{false};
    std::thread echo([&] {
        zsock_set_rcvtimeo(server.router, 50);
        while (!done.load()) {
            zmsg_t *message = zmsg_recv(server.router);
            if (message)
                zmsg_send(&message, server.router);
        }
    });
    int received = 0, stalls = 0;
    bool inOrder = true;
    for (int round = 0; round < kRounds && stalls < 20; ++round) {
        std::thread writer([&] {
            for (int i = 0; i < kFrames; ++i) {
                const uint8_t image[4] = {6, 2, (uint8_t)(i >> 8), (uint8_t)i};
                aStream_Write(stream, image, sizeof image);
            }
        });
        for (int i = 0; i < kFrames && stalls < 20; ++i) {
            uint8_t image[4];
            size_t got = 0;
            while (got < sizeof image && stalls < 20) {
                aErr err = aStream_Get(stream, &image[got]);
                if (err == aErrNone)
                    ++got;
                else if (err == aErrNotReady)
                    ++stalls;
            }
            if (got < sizeof image)
                break;
            inOrder = inOrder && image[2] == (uint8_t)(i >> 8) && image[3] == (uint8_t)i;
            ++received;
        }
        writer.join();
    }
    done = true;
    echo.join();
    EXPECT_EQ(kRounds * kFrames, received);
    EXPECT_TRUE(inOrder);
    // A read waits 100 ms before it gives up; the echoes take far less than that.
    EXPECT_LE(stalls, 1);
}

TEST(ClientStream, WriteToAServerThatIsNotThereSucceeds) {
    // Nothing listens on the port: the stream connects in the background.
    zsock_t *probe = zsock_new(ZMQ_ROUTER);
    int port = zsock_bind(probe, "tcp://127.0.0.1:*");
    zsock_destroy(&probe);
    ASSERT_GT(port, 0);
    aStream *stream = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint16_t)port, &stream));
    const uint8_t image[2] = {6, 0};
    EXPECT_EQ(aErrNone, aStream_Write(stream, image, sizeof image));
    uint8_t byte = 0;
    EXPECT_EQ(aErrNotReady, aStream_Get(stream, &byte));
    EXPECT_EQ(aErrNone, aStream_Destroy(&stream));
}

// The stream's inner workings join the link's own threads: it opens no port of its own.
TEST(ClientStream, ListensOnNoPort) {
    FakeServer server;
    const std::set<int> before = listeningPorts();
    aStream *stream = nullptr;
    ASSERT_EQ(aErrNone,
              aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint16_t)server.port, &stream));
    EXPECT_EQ(before, listeningPorts());
    aStream_Destroy(&stream);
}

TEST(ClientStream, NullResultIsRefused) {
    EXPECT_EQ(aErrParam, aStream_CreateClient(htonl(INADDR_LOOPBACK), 1, nullptr));
}

} // namespace
