// Error codes shared by every layer of the device library and the device steps of
// the update engine. The values are fixed numbers that devices also send on the wire.
#ifndef _aError_H_
#define _aError_H_

#include <cstdint>

#include "aExport.h"

// A result code of the device library: aErrNone (0) or one of the codes below.
typedef uint32_t aErr;

enum {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
};

// The name of a code ("aErrTimeout"); codes above 34 read as aErrUnknown.
aEXPORT const char *aError_GetErrorText(aErr code);
// The description of a code ("Timeout occurred"); codes above 34 read as aErrUnknown.
aEXPORT const char *aError_GetErrorDescription(aErr code);

#endif
