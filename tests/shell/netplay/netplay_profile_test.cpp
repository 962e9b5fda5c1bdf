// The title netplay profile: answers without a profile, the registration
// rules, mode selection, the settings digest and the fingerprint.
#include "shell/netplay/netplay_profile.h"

#include "build_constants.h"
#include "core/hash/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Sixty-four hex digits in upper case. kDigestLower is the same value in lower case, so a test can
// tell a digest that was normalised from one that was merely copied.
const std::string kDigest(64, 'A');
const std::string kDigestLower(64, 'a');

// Used as a state_digest hook. Its answer differs from 0, which is what the digest call returns
// while no profile is active.
u32 digest_seven() { return 7; }

// The smallest profile the tests register. Value initialisation leaves the other pointers null and
// modes at 0, so a test sets only the fields it is about.
TitleNetplayProfile plain_profile() {
    TitleNetplayProfile p{};
    p.id = "title.test";
    p.name = "Test Title";
    p.allow_rollback = 1;
    p.allow_savestates = 1;
    return p;
}

// Registers successfully as it stands, so a test that spoils one field knows that this field
// caused the refusal. The value 3 sets bits 0 and 1 and so lists modes 0 and 1.
TitleNetplayProfile packaged_profile() {
    TitleNetplayProfile p = plain_profile();
    p.modes = 3;
    p.renderer_plugin_id = "render.split";
    p.settings_package_id = "pkg.settings";
    p.settings_feature_id = "feature.settings";
    p.simulation_feature_id = "feature.sim";
    p.simulation_plugin_id = "plugin.sim";
    p.state_digest = digest_seven;
    return p;
}

// The '#' filling makes sure that an empty result was written by the call and is not left over
// from the buffer. A refusal becomes the word "refused", which no hex digest can equal.
std::string fingerprint(const std::string& digest) {
    char out[NETPLAY_DIGEST_HEX + 1];
    std::memset(out, '#', sizeof out);
    if (!netplay_profile_fingerprint(digest.c_str(), out)) return "refused";
    return out;
}

// The registered profile, the selected mode and the settings digest outlive a single test, so they
// are dropped on both sides of each one.
class NetplayProfile : public ::testing::Test {
protected:
    void SetUp() override { netplay_profile_reset_for_tests(); }
    void TearDown() override { netplay_profile_reset_for_tests(); }
};

TEST_F(NetplayProfile, AnswersWithoutAProfile) {
    EXPECT_EQ(netplay_profile_get(), nullptr);
    EXPECT_STREQ(netplay_profile_name("fallback"), "fallback");
    EXPECT_TRUE(netplay_profile_allows_rollback());
    EXPECT_TRUE(netplay_profile_allows_savestates());
    EXPECT_FALSE(netplay_profile_allows_enhancements());
    for (int mode : {0, 1, 2}) EXPECT_TRUE(netplay_profile_check_mode(mode)) << mode;
    // Asking for activation has no effect until a profile is registered, so the active flag still
    // reads 0.
    netplay_profile_set_active(1);
    EXPECT_EQ(netplay_profile_active(), 0) << "nothing to activate";
    EXPECT_FALSE(netplay_profile_has_digest_hook());
    EXPECT_EQ(netplay_profile_digest_hook(), 0u);
    // With no name or mode to fold in, the argument comes back unchanged.
    EXPECT_EQ(netplay_profile_mix(0x1234u), 0x1234u);
    EXPECT_FALSE(netplay_profile_set_settings_digest(kDigest.c_str())) << "no settings package to digest";
    // With no profile the content digest itself is the answer, in lower case. An empty digest
    // stays empty, and one of 63 digits is refused.
    EXPECT_EQ(fingerprint(kDigest), kDigestLower);
    EXPECT_EQ(fingerprint(""), "");
    EXPECT_EQ(fingerprint(kDigest.substr(1)), "refused");
}

TEST_F(NetplayProfile, RegistrationRefusesBrokenProfiles) {
    const std::string long_name(64, 'n');
    // The spoilers are plain function pointers, which only lambdas without captures convert to.
    // That is why the long name is passed in as an argument.
    struct Case {
        const char* what;
        void (*spoil)(TitleNetplayProfile&, const std::string&);
    } cases[] = {
        {"no id", [](TitleNetplayProfile& p, const std::string&) { p.id = nullptr; }},
        {"empty id", [](TitleNetplayProfile& p, const std::string&) { p.id = ""; }},
        {"empty name", [](TitleNetplayProfile& p, const std::string&) { p.name = ""; }},
        {"64-character name", [](TitleNetplayProfile& p, const std::string& n) { p.name = n.c_str(); }},
        {"modes 8", [](TitleNetplayProfile& p, const std::string&) { p.modes = 8; }},
        {"empty renderer plug-in id", [](TitleNetplayProfile& p, const std::string&) { p.renderer_plugin_id = ""; }},
        {"settings package without its feature id",
         [](TitleNetplayProfile& p, const std::string&) { p.settings_feature_id = nullptr; }},
        {"simulation pair without a renderer plug-in id",
         [](TitleNetplayProfile& p, const std::string&) { p.renderer_plugin_id = nullptr; }},
        {"simulation feature without its plug-in",
         [](TitleNetplayProfile& p, const std::string&) { p.simulation_plugin_id = nullptr; }},
    };
    EXPECT_FALSE(netplay_profile_register(nullptr));
    // The null check after each refusal also protects the next row: a profile left registered
    // could cause the next refusal by itself and hide a missing rule.
    for (const Case& c : cases) {
        TitleNetplayProfile p = packaged_profile();
        c.spoil(p, long_name);
        EXPECT_FALSE(netplay_profile_register(&p)) << c.what;
        EXPECT_EQ(netplay_profile_get(), nullptr) << c.what;
    }
    // The longest accepted name is 63 characters, one fewer than in the refused row above. The
    // profile stores only a pointer, so name63 has to live as long as the profile is used.
    TitleNetplayProfile max_name = plain_profile();
    const std::string name63(63, 'n');
    max_name.name = name63.c_str();
    EXPECT_TRUE(netplay_profile_register(&max_name)) << "63 characters are allowed";
}

// The registry hands back the address it was given, so a registered profile must stay alive and in
// place. A refused second profile leaves the first one and its name in force.
TEST_F(NetplayProfile, OnlyTheSameProfileRegistersTwice) {
    TitleNetplayProfile first = plain_profile(), second = plain_profile();
    second.name = "Other";
    ASSERT_TRUE(netplay_profile_register(&first));
    EXPECT_FALSE(netplay_profile_register(&second));
    EXPECT_EQ(netplay_profile_get(), &first);
    EXPECT_TRUE(netplay_profile_register(&first));
    EXPECT_STREQ(netplay_profile_name("fallback"), "Test Title");
}

TEST_F(NetplayProfile, ModesSelectTheFirstListedMode) {
    TitleNetplayProfile p = plain_profile();
    // Bit n lists mode n: 6 is binary 110, so modes 1 and 2 are listed and registration starts
    // with the lowest, mode 1.
    p.modes = 6;
    ASSERT_TRUE(netplay_profile_register(&p));
    EXPECT_EQ(netplay_profile_mode(), 1);
    EXPECT_FALSE(netplay_profile_select_mode(0)) << "mode 0 is not listed";
    EXPECT_EQ(netplay_profile_mode(), 1);
    EXPECT_TRUE(netplay_profile_select_mode(2));
    EXPECT_EQ(netplay_profile_mode(), 2);
    EXPECT_FALSE(netplay_profile_select_mode(3));
}

// Some answers follow registration alone (rollback, enhancements), while save states and the
// digest hook follow the profile only once it is active.
TEST_F(NetplayProfile, ActiveProfileDecidesSaveStatesAndDigests) {
    TitleNetplayProfile p = packaged_profile();
    p.allow_savestates = 0;
    p.allow_rollback = 0;
    p.enhancements_allowed = 1;
    ASSERT_TRUE(netplay_profile_register(&p));
    EXPECT_FALSE(netplay_profile_allows_rollback());
    EXPECT_TRUE(netplay_profile_allows_savestates()) << "not active yet";
    EXPECT_TRUE(netplay_profile_allows_enhancements());
    EXPECT_TRUE(netplay_profile_check_mode(1));
    EXPECT_FALSE(netplay_profile_check_mode(0)) << "enhancements need the rollback launch mode";
    // The hook is set in the profile but is not run before activation, so the answer is 0 here and
    // 7 after netplay_profile_set_active(1).
    EXPECT_EQ(netplay_profile_digest_hook(), 0u);
    netplay_profile_set_active(1);
    EXPECT_FALSE(netplay_profile_allows_savestates());
    EXPECT_TRUE(netplay_profile_has_digest_hook());
    EXPECT_EQ(netplay_profile_digest_hook(), 7u);
}

TEST_F(NetplayProfile, MixFoldsTheNameAndTheSelectedMode) {
    TitleNetplayProfile p = plain_profile();
    p.name = "a";
    ASSERT_TRUE(netplay_profile_register(&p));
    // FNV-1a of "a" is 0xE40C292C (published test vector).
    EXPECT_EQ(netplay_profile_mix(0), 0xE40C292Cu);
    // The mask is changed between the reset and the new registration, so that the mode is chosen
    // from the new value: 2 is binary 10, which gives mode 1.
    netplay_profile_reset_for_tests();
    p.modes = 2;  // selects mode 1
    ASSERT_TRUE(netplay_profile_register(&p));
    // The mode is folded as one more FNV-1a step, an XOR with 1 and then a multiplication by the
    // 32-bit prime 16777619. The argument is XORed into the result, so all ones inverts every bit.
    EXPECT_EQ(netplay_profile_mix(0xFFFFFFFFu), ~((0xE40C292Cu ^ 1u) * 16777619u));
}

TEST_F(NetplayProfile, SettingsDigestNeedsSixtyFourHexDigits) {
    TitleNetplayProfile p = packaged_profile();
    ASSERT_TRUE(netplay_profile_register(&p));
    ASSERT_TRUE(netplay_profile_set_settings_digest(kDigest.c_str()));
    // The stored settings digest is observed through the fingerprint, which covers it. The content
    // digest stays empty throughout, so a change in the result can only come from the settings
    // digest.
    const std::string with_digest = fingerprint("");
    // One digit short, the right length with a last character that is not hex, and one digit too
    // long.
    for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')})
        EXPECT_FALSE(netplay_profile_set_settings_digest(bad.c_str())) << bad;
    EXPECT_EQ(fingerprint(""), with_digest) << "a refused digest keeps the old one";
    EXPECT_TRUE(netplay_profile_set_settings_digest(kDigestLower.c_str()));
    EXPECT_EQ(fingerprint(""), with_digest) << "stored in lower case";
    EXPECT_TRUE(netplay_profile_set_settings_digest(""));
    EXPECT_NE(fingerprint(""), with_digest) << "cleared";
}

// The fingerprint's bytes, assembled here from their published order.
std::string expected_fingerprint(const TitleNetplayProfile& p, int mode, const std::string& digest,
                                 const std::string& settings_digest) {
    // Each string is followed by a zero byte, so that the pairs "ab", "c" and "a", "bc" give
    // different bytes. A null pointer counts as an empty string and still adds its zero byte.
    std::string bytes;
    const auto text = [&](const char* t) {
        bytes += t ? t : "";
        bytes += '\0';
    };
    text(KELVANE_NETPLAY_FINGERPRINT_DOMAIN);
    text(digest.c_str());
    text(p.id);
    text(p.name);
    // The mask, the mode and the flags take one byte each, and any nonzero flag counts as 1.
    bytes += static_cast<char>(p.modes);
    bytes += static_cast<char>(mode);
    bytes += static_cast<char>(p.allow_rollback != 0);
    bytes += static_cast<char>(p.allow_savestates != 0);
    bytes += static_cast<char>(p.netplay_boot_skip != 0);
    bytes += static_cast<char>(p.enhancements_allowed != 0);
    // The renderer id enters twice: here only when the mode is not 0, and again below in every
    // mode. In mode 0 this place still holds its zero byte.
    text(mode ? p.renderer_plugin_id : "");
    text(p.settings_package_id);
    text(p.settings_feature_id);
    text(settings_digest.c_str());
    text(p.renderer_plugin_id);
    text(p.simulation_feature_id);
    text(p.simulation_plugin_id);
    u8 sum[SHA256_DIGEST_SIZE];
    sha256(bytes.data(), bytes.size(), sum);
    std::string hex;
    // The high half of each byte comes first, so 0x5E becomes "5e".
    for (u8 b : sum) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The setup order matters: selecting a mode and storing a settings digest both need a registered
// profile, and the fingerprint covers all three.
TEST_F(NetplayProfile, FingerprintOfARegisteredProfile) {
    TitleNetplayProfile p = packaged_profile();
    ASSERT_TRUE(netplay_profile_register(&p));
    ASSERT_TRUE(netplay_profile_select_mode(1));
    ASSERT_TRUE(netplay_profile_set_settings_digest(kDigest.c_str()));
    const std::string first = fingerprint(kDigest);
    // Both digests go in as upper case but are hashed as lower case, so the expected value is
    // built from the lower-case twin.
    EXPECT_EQ(first, expected_fingerprint(p, 1, kDigestLower, kDigestLower));
    EXPECT_EQ(fingerprint(kDigestLower), first) << "the digest's case does not matter";

    netplay_profile_reset_for_tests();  // a second run registers the same profile
    ASSERT_TRUE(netplay_profile_register(&p));
    ASSERT_TRUE(netplay_profile_select_mode(1));
    ASSERT_TRUE(netplay_profile_set_settings_digest(kDigest.c_str()));
    EXPECT_EQ(fingerprint(kDigest), first);
    EXPECT_NE(fingerprint(std::string(64, 'b')), first) << "another content digest";

    // A different profile is refused while p is registered, so the reset has to come before the
    // renamed copy.
    netplay_profile_reset_for_tests();
    TitleNetplayProfile renamed = p;
    renamed.name = "Test Title 2";
    ASSERT_TRUE(netplay_profile_register(&renamed));
    ASSERT_TRUE(netplay_profile_select_mode(1));
    ASSERT_TRUE(netplay_profile_set_settings_digest(kDigest.c_str()));
    EXPECT_NE(fingerprint(kDigest), first) << "another name";
    EXPECT_FALSE(netplay_profile_fingerprint(kDigest.c_str(), nullptr));
}

}  // namespace
