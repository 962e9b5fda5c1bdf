// A small XA-ADPCM encoder for the tests: 4-bit sound units, the best of the
// four prediction filters and thirteen ranges per unit, with the decoder's
// history carried from unit to unit and sector to sector.
#pragma once

#include <vector>

#include "kelvane/types.h"

namespace cdrom_test {

struct XaEncoder {
    s32 history[2][2] = {};  // per channel: s1, s2 as the decoder will hold them
};

// Encodes one sector's 18 sound groups (2304 bytes). Stereo takes 2016
// interleaved frames, mono 4032 samples.
std::vector<u8> xa_encode_sector(XaEncoder& encoder, const std::vector<s16>& samples, bool stereo);

}  // namespace cdrom_test
