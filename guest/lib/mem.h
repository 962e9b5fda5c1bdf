/* memcpy and friends: the guest runtime's on the console, the C library's on
   the host, so the pure modules build both ways. */
#ifndef KELVANE_GUEST_LIB_MEM_H
#define KELVANE_GUEST_LIB_MEM_H

#if defined(__mips__)
#include "rt.h"
#else
#include <string.h>
#endif

#endif
