// Netplay launches over a fixture mods folder: a started session, a disc,
// the host's offer as a NetplayPeerSettings record, and the netplay facade
// and title profile put back when the test ends.
#pragma once

#include <string>
#include <vector>

#include "session_support.h"
#include "shell/netplay/netplay.h"

namespace modtest {

struct OfferedPackage {
    std::string id;
    std::string version;
    std::string features;
};

// A valid offer (texts cut to their fields, each terminated).
NetplayPeerSettings netplay_offer(const std::string& fingerprint, const std::vector<OfferedPackage>& packages);

class NetplayModTest : public ModPluginTest {
protected:
    // Writes the manifests (path below the mods folder -> text), then starts
    // the session over them.
    void start(const std::vector<std::pair<std::string, std::string>>& manifests);
    void TearDown() override;
    // The host's offer that netplay_peer_settings hands out.
    void offer(const NetplayPeerSettings& record) { netplay_set_peer_settings_for_tests(&record); }
    // The id the host's resolver gives this disc for a selection: the
    // session's manager with `edit` applied, resolved on a copy.
    template <class Edit>
    std::string host_plan_id(Edit edit) {
        KelvaneV4::ModPackageManager host = session().manager;
        edit(host);
        return host.resolve(session().game_id, session().exe_identity, disc_identity(), false).id;
    }
    std::string disc_identity() const;

    std::filesystem::path disc_;
};

}  // namespace modtest
