// Host side of the BIOS logic tests: the guest RAM image and the recorder of
// event handler calls.
#include "bios_host_support.h"

#include <cstring>

extern "C" {
u8* k_host_ram = nullptr;

void k_call_handler(u32 handler, u32 cls, u32 spec) {
    bios_test::handler_calls().push_back({handler, cls, spec});
}
}

namespace bios_test {

std::vector<HandlerCall>& handler_calls() {
    static std::vector<HandlerCall> calls;
    return calls;
}

GuestRam::GuestRam() : bytes(kSize, 0) {
    k_host_ram = bytes.data();
    handler_calls().clear();
}

GuestRam::~GuestRam() { k_host_ram = nullptr; }

u32 GuestRam::word(u32 addr) const {
    u32 v;
    std::memcpy(&v, &bytes[addr & (kSize - 1)], 4);
    return v;
}

}  // namespace bios_test
