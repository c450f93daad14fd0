/* Debian's options for lwIP, changed where 64-bit Windows differs. */
#ifndef WANDREL_WINDOWS_LWIPOPTS_H
#define WANDREL_WINDOWS_LWIPOPTS_H

#include "lwipopts_debian.h"

/* Only the raw TCP API is used; lwIP's sockets would clash with Winsock's. */
#undef LWIP_SOCKET
#define LWIP_SOCKET 0
#undef LWIP_POLL
#define LWIP_POLL 0
#undef LWIP_SOCKET_EXTERNAL_HEADERS

/* The C runtime's errno values, as on Linux. */
#define LWIP_ERRNO_STDINCLUDE 1

/* Windows is LLP64: no __LP64__, yet pointers are 8 bytes. */
#undef MEM_ALIGNMENT
#define MEM_ALIGNMENT 8
#define IPV6_FRAG_COPYHEADER 1

#endif
