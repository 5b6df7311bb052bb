#pragma once

/* The exported C interface of libDrovana. Usable from C and C++; every
   function runs on the caller's thread. */

#include <stdbool.h>

#include "sti/Export.h"

/* Sets the folder of the application's data (a NUL-terminated UTF-8 path). */
DROVANA_C_API void SMSetAppDataDir(const char* path);

/* Ends the library: destroys its process-wide objects in their teardown
   order. */
DROVANA_C_API void Finalize(void);

/* --- Ant transport -------------------------------------------------------
   The rest of the library reaches the peer-to-peer transport through these
   functions; each runs on the caller's thread and talks to the transport's
   own thread through its command queue. */

/* Statistics of one Ant socket; nothing fills it. */
typedef struct ant_socket_stats {
  unsigned long long reserved;
} ant_socket_stats_t;

/* Starts the transport: binds the UDP port wanted (another one when it is
   taken). 0 on success, 1 when no port could be bound. */
DROVANA_C_API int ant_init(unsigned short port, bool enableLocalConnections);
/* This node's Ant id, used by the handshakes that follow. Returns 0. */
DROVANA_C_API int ant_set_id(unsigned int id);
/* The UDP port the last successful ant_init bound (0 before). */
DROVANA_C_API int ant_get_local_port(void);
/* A new descriptor for an Ant connection; -1 on failure. */
DROVANA_C_API int ant_socket(void);
/* Starts the connection on fd and returns as soon as fd is joined to it,
   before the peer is reached: 0, or -1 when the transport did not answer.
   Addresses and ports in host byte order. */
DROVANA_C_API int ant_async_connect(int fd, unsigned int hsIP, unsigned short hsPort,
                                    unsigned int peerID, unsigned long long token);
/* As ant_async_connect, then waits for fd to become usable: 0 or -1. */
DROVANA_C_API int ant_connect(int fd, unsigned int hsIP, unsigned short hsPort,
                              unsigned int peerID, unsigned long long token);
/* Sets the priority (0..3, the congestion strategy) of fd's connection:
   0, or -1 for a priority outside 0..3. */
DROVANA_C_API int ant_set_priority(int fd, int priority);
/* Returns 0 and leaves the structure untouched. */
DROVANA_C_API int ant_get_socket_stats(int fd, ant_socket_stats_t* stats);
