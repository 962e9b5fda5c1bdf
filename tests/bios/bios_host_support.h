// Host side of the BIOS logic tests: a 2 MiB guest RAM image that the kernel's
// C code addresses through K_PTR, and the event handler calls it made.
#pragma once

#ifndef K_HOST
#define K_HOST 1
#endif
extern "C" {
#include "kernel.h"
}

#include <vector>

namespace bios_test {

struct HandlerCall {
    u32 handler, cls, spec;
    bool operator==(const HandlerCall&) const = default;
};

std::vector<HandlerCall>& handler_calls();

// Owns the RAM image for the life of a test; kernel variables (heaps, the
// configuration) are plain host statics and are set up again by each test.
struct GuestRam {
    static constexpr u32 kSize = 2 * 1024 * 1024;
    std::vector<u8> bytes;
    GuestRam();
    ~GuestRam();
    GuestRam(const GuestRam&) = delete;
    GuestRam& operator=(const GuestRam&) = delete;
    u32 word(u32 addr) const;
};

}  // namespace bios_test
