// The host's offer as the mod session reads it. The record comes from the
// other end of a network link: every text is taken only within its field
// (an unterminated one ends at the field's end), the package count is
// clamped to the record's array, and a fingerprint counts only when it is
// exactly 64 hexadecimal digits.
#pragma once

#include <string>
#include <vector>

#include "shell/netplay/netplay.h"

namespace KelvaneV4 {

struct ModOfferPackage {
    std::string id;
    std::string version;
    std::string features;
};

struct ModNetplayOffer {
    bool valid = false;
    std::string fingerprint;  // 64 hex digits, or empty when missing or malformed
    std::vector<ModOfferPackage> packages;
};

// A null record reads as no offer.
ModNetplayOffer mod_read_netplay_offer(const NetplayPeerSettings* record);

// Whether the offer exists and lists at least one package.
inline bool mod_offer_has_packages(const ModNetplayOffer& offer) {
    return offer.valid && !offer.packages.empty();
}

}  // namespace KelvaneV4
