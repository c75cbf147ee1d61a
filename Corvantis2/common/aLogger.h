// A logger: a thread that calls the caller's procedure over and over with an open log file.
#ifndef _aLogger_H_
#define _aLogger_H_

#include <cstdint>

#include "Corvantis2/unix/unix_file.h"
#include "aError.h"
#include "aExport.h"

// Called repeatedly while the logger runs; it must pace itself and return.
typedef void (*aLoggerProc)(aFileRef file, uint32_t parameter);

// A logger handle.
typedef struct aLogger *aLoggerRef;

// True when the handle is non-null and carries the logger validity word.
aEXPORT bool aVALIDLOGGER(aLoggerRef logger);

// Opens path for appending (unbuffered) and returns a stopped logger; null on failure.
aEXPORT aLoggerRef aLogger_Create(uint32_t parameter, aLoggerProc procedure, const char *path);
// Starts the thread; 0 if already running, aErrResource if it cannot start.
aEXPORT aErr aLogger_Enable(aLoggerRef logger);
// Stops and joins the thread; 0 if not running or when called from the logger thread itself.
aEXPORT aErr aLogger_Disable(aLoggerRef logger);
// The logger's open file (null for an invalid logger); for writing what is left once the
// thread has stopped.
aEXPORT aFileRef aLogger_GetFile(aLoggerRef logger);
// Disables, closes the file and frees the logger (nulls *logger) when disabling succeeded.
// An invalid logger returns 0.
aEXPORT aErr aLogger_Destroy(aLoggerRef *logger);

#endif
