// Threads of the device library: joinable POSIX threads.
#ifndef _unix_thread_H_
#define _unix_thread_H_

#include "Corvantis2/common/aExport.h"

// The procedure a thread runs.
typedef void *(*aThreadProc)(void *argument);

// A thread handle.
typedef struct aThread *aThreadRef;

// Starts procedure(argument) on a new joinable thread; null if it cannot start.
aEXPORT aThreadRef aThread_Create(aThreadProc procedure, void *argument);
// Waits for the thread to end (tell it to stop first), frees the handle and nulls *thread.
// Returns the join's raw system error number (0 on success; EINVAL for a null handle).
aEXPORT int aThread_Destroy(aThreadRef *thread);
// Gives up the processor briefly (5 microseconds).
aEXPORT void aThread_Yield();

#endif
