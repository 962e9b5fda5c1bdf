/* A SIO0 register a poll may read once an iteration: any but the data port,
 * whose read takes the received byte. C and C++: the safe point's inline
 * visit in compiled units tests it too. */
#ifndef KELVANE_INPUT_SIO_POLL_H
#define KELVANE_INPUT_SIO_POLL_H

#include "kelvane/abi.h"

#if defined(__GNUC__) && !defined(__TINYC__)
__attribute__((always_inline))
#endif
static inline int sio_poll_address(u32 p) {
    return (p & ~0xFu) == 0x1F801040u && (p & ~3u) != 0x1F801040u;
}

#endif
