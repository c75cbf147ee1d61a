// The sharing server: lets several programs use one directly attached device. Clients connect
// to a ZeroMQ ROUTER (the frontend) and send packet frames (address, data size, data); a broker
// hands the requests one at a time to a sync worker that puts them on the served link and
// collects the device's replies, which the broker routes back to the client that asked.
// Streamed values from the device are batched on the served link's reader thread and sent to
// every client that enabled streaming. Discovery queries (local multicast, or a UDP beacon on a
// network interface) are answered with a 128-byte link record once the device's model is known.
#ifndef _aServer_ZeroMQ_H_
#define _aServer_ZeroMQ_H_

#include <cstdint>

#include "aError.h"
#include "aLink.h"
#include "discover.h"

typedef struct aServer aServer;

// Server command frames from the sync worker to the broker: exactly 3 bytes.
#define SERVER_CMD_DROPPED_PACKET 0x00   // the request failed or drew no reply
#define SERVER_CMD_INCOMING_PACKETS 0x01 // count (16-bit, high byte first) reply frames follow

// Discovery: the loopback query group and ports (9850 + offset listens, 9950 + offset answers).
#define aSERVER_DISCOVERY_OFFSETS 50
#define aSERVER_BEACON_SILENCE_MS 2000
#define aSERVER_POOL_TTL 2000 // ms without its next packet: an unfinished byte string goes
#define aSERVER_BATCH_SIZE 4096
#define aSERVER_BATCH_FLUSH 4065 // a batch holding more than this is sent at once

// A server for the link (which must be in the link table and be USB, TCP/IP or serial), or
// null. interfaceAddress: IPv4 in network order, 0 for 127.0.0.1. localOnly: bind to and
// announce the loopback address only.
aServer *aServer_Create(aLinkRef link, uint32_t interfaceAddress, uint8_t localOnly);
// Starts the sockets and the broker, sync worker and discovery threads, and installs the
// streaming filter on the served link. aErrParam for null, aErrResource on any failure.
aErr aServer_Start(aServer *server);
// Stops everything, removes the filter, frees the server and nulls *server.
aErr aServer_Destroy(aServer **server);
// The frontend TCP port (host order).
aErr aServer_GetPort(const aServer *server, uint16_t *port);
// The interface the frontend is bound to (network order).
aErr aServer_GetInterface(const aServer *server, uint32_t *interfaceAddress);
// The served device's module address and model code; discovery queries are answered only once
// the model is non-zero.
aErr aServer_SetModuleAddress(aServer *server, uint8_t address);
aErr aServer_SetModel(aServer *server, uint8_t model);
// Makes the broker forget every pending reply.
aErr aServer_FlushFIFO(aServer *server);

// What a beacon query does to a server's beacon (the broker's rule, a function of its own so
// that it can be checked without a network).
typedef enum {
    kBeaconQueryIgnored = 0,   // a local-only server heard another host: stay quiet
    kBeaconQueryPublish = 1,   // start publishing the link record
    kBeaconQueryPublishing = 2 // already publishing: nothing to do
} aServerBeaconAction;
aServerBeaconAction aServer_BeaconQueryAction(bool localOnly, uint32_t senderAddress,
                                              uint32_t beaconHostAddress, bool publishing);

#endif
