// The client stream: how a client link of the link engine talks to a sharing server. Every
// write becomes one ZeroMQ frame to the server; every frame from the server (a reply packet or
// a batch of streamed packets) is handed out byte by byte.
#ifndef _aStream_ZeroMQClient_H_
#define _aStream_ZeroMQClient_H_

#include <cstdint>

#include "aError.h"
#include "aStream.h"

// A stream to the server at address (IPv4, network order) and its frontend port (host order).
// aErrParam (null result), aErrMemory, aErrConnection, aErrResource.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream **stream);

#endif
