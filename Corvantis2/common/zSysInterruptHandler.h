// CZMQ catches SIGINT and SIGTERM for itself once a socket exists, and only sets its flag
// zsys_interrupted. The polling loops of the sharing server and its client stream call this
// after every wait so that the interrupt still reaches the program.
#ifndef _zSysInterruptHandler_H_
#define _zSysInterruptHandler_H_

// When CZMQ has caught an interrupt: removes CZMQ's handler, sends SIGINT to this process once
// in its life, and puts CZMQ's handler back. Safe from any thread.
void zSysInterruptHandler_process();

// Starts CZMQ once per process. CZMQ's own lazy start is not thread safe: two threads making
// their first sockets at once can both run it, and the second then asserts because sockets
// already exist. Call before making any CZMQ socket or actor.
void zSysInterruptHandler_init();

#endif
