/*
 * Builds a host's offer as a fixed-size record and drives a mod session through setup and cleanup
 * for netplay tests. start has to run before disc_identity, because it writes the disc image whose
 * path disc_identity fingerprints. TearDown resets the netplay state first and leaves the base
 * fixture's own cleanup for last.
 */
#include "netplay_support.h"

#include <algorithm>
#include <cstring>

#include "shell/netplay/netplay_profile.h"

namespace modtest {

namespace {
template <size_t N>
void put(char (&field)[N], const std::string& text) {
    // One byte stays reserved for the terminator, so a text of N or more bytes is cut to N - 1.
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}
}  // namespace

NetplayPeerSettings netplay_offer(const std::string& fingerprint, const std::vector<OfferedPackage>& packages) {
    NetplayPeerSettings record{};
    record.valid = 1;
    put(record.content_fingerprint, fingerprint);
    record.package_count = static_cast<s32>(packages.size());
    // Only the slots the record has are filled; package_count above keeps the full list size.
    for (size_t i = 0; i < packages.size() && i < NETPLAY_PEER_PACKAGES_MAX; ++i) {
        put(record.packages[i].package_id, packages[i].id);
        put(record.packages[i].version, packages[i].version);
        put(record.packages[i].features, packages[i].features);
    }
    return record;
}

void NetplayModTest::start(const std::vector<std::pair<std::string, std::string>>& manifests) {
    for (const auto& [path, text] : manifests) scratch_.write("mods/" + path, text);
    disc_ = scratch_.write("disc.iso", std::string(4096, 'd'));
    std::string error;
    ASSERT_TRUE(mod_session_start(root().c_str(), "SLES-15001", 0x80010000u, "", &error)) << error;
}

void NetplayModTest::TearDown() {
    netplay_reset_for_tests();
    netplay_profile_reset_for_tests();
    KelvaneV4::mod_session_set_message("");
    ModPluginTest::TearDown();
}

std::string NetplayModTest::disc_identity() const {
    std::string identity;
    KelvaneV4::mod_image_fingerprint(disc_, identity, nullptr);
    return identity;
}

}  // namespace modtest
