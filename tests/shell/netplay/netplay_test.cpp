// The netplay facade of a build without the netplay library: the launch
// record and its environment, the start-failure and start-error texts, the
// session policy functions, the frame functions and the Start-button
// diagnostics.
#include "shell/netplay/netplay.h"

#include "gpu/mdec.h"
#include "gpu/ws.h"
#include "input/gamepad_slots.h"
#include "input/sio.h"
#include "input/sio_pad.h"
#include "platform/host_input_double.h"
#include "tests/shell/scoped_env.h"
#include "shell/frame/frame.h"
#include "shell/osd/osd.h"
#include "shell/netplay/netplay_profile.h"
#include "shell/shell_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Every test starts with these unset, so the environment of the person running the tests cannot
// change a result. A variable newly read for the launch record belongs in this list too.
const char* const kLaunchVariables[] = {
    "PSX_NETPLAY",     "PSX_NET_SLOT",       "PSX_NET_SLOTS",         "PSX_NET_INPUT_PLAYER",   "PSX_NET_DELAY",
    "PSX_NET_PREDICTION", "PSX_NET_SESSION_ID", "PSX_NET_BIND",       "PSX_NET_PEER",           "PSX_NET_TRANSPORT",
    "PSX_NET_FORCE_TURN", "PSX_NET_MODE",     "PSX_NET_GUEST_MEMCARD", "PSX_NET_HOST_SPECTATES",
};

// The netplay code, the profile registry and the shell service keep state between calls. All three
// are reset before and after each test, so neither an earlier test nor an earlier suite can leak
// into the next.
class Netplay : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kLaunchVariables) env_.unset(v);
        // These are not part of the launch record, but they switch on held pads, extra traces or
        // another lobby address in the tests further down.
        for (const char* v : {"PSX_HOLD_PADS", "PSX_START_CONSUMER", "PSX_START_BISECT", "PSX_NET_LOBBY_URL"})
            env_.unset(v);
        netplay_reset_for_tests();
        netplay_profile_reset_for_tests();
        shell_service_reset();
    }
    void TearDown() override {
        netplay_reset_for_tests();
        netplay_profile_reset_for_tests();
        shell_service_reset();
    }
    // Builds the record in two steps whose order matters: the defaults fill every field, then the
    // environment replaces only the fields whose variables are set. Swapped, the defaults would
    // wipe out the environment.
    NetplayLaunchConfig launch() {
        NetplayLaunchConfig c;
        std::memset(&c, 0x5A, sizeof c);  // defaults must set every field
        netplay_launch_defaults(&c);
        netplay_launch_from_env(&c);
        return c;
    }

    ScopedEnv env_;
};

// launch() also runs the environment reader, so this shows as well that unset variables leave the
// defaults alone.
TEST_F(Netplay, LaunchRecordDefaults) {
    const NetplayLaunchConfig c = launch();
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.slot, 0);
    EXPECT_EQ(c.host_spectates, 0);
    EXPECT_EQ(c.slot_count, 2);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.input_delay, 2);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.force_turn, 0);
    EXPECT_EQ(c.transport, 0);
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.guest_memcard, 0);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind_address, "0.0.0.0:7777");
    EXPECT_STREQ(c.peer_address, "");
    netplay_launch_defaults(nullptr);  // ignored
}

TEST_F(Netplay, LaunchRecordFromTheEnvironment) {
    const std::string long_bind(100, 'b');
    // Each row sets one variable and tests the one field it controls. The words are matched by
    // exact spelling: "ice" and "ICE" both give transport 1, but "Lan" and "Rollback" leave their
    // fields at 0. The session id row uses the largest 32-bit value, which a signed conversion
    // would not hold. The bind row captures long_bind, so the predicates are std::function objects
    // and not plain pointers.
    struct Case {
        const char* variable;
        const char* value;
        std::function<bool(const NetplayLaunchConfig&)> holds;
    } cases[] = {
        {"PSX_NETPLAY", "1", [](auto& c) { return c.enabled == 1; }},
        {"PSX_NETPLAY", "0", [](auto& c) { return c.enabled == 0; }},
        {"PSX_NETPLAY", "yes", [](auto& c) { return c.enabled == 1; }},
        {"PSX_NET_SLOT", "3", [](auto& c) { return c.slot == 3; }},
        {"PSX_NET_SLOTS", "", [](auto& c) { return c.slot_count == 2; }},  // empty leaves the field
        {"PSX_NET_SLOTS", "4", [](auto& c) { return c.slot_count == 4; }},
        {"PSX_NET_INPUT_PLAYER", "1", [](auto& c) { return c.input_player == 1; }},
        {"PSX_NET_DELAY", "6", [](auto& c) { return c.input_delay == 6; }},
        {"PSX_NET_PREDICTION", "8", [](auto& c) { return c.prediction == 8; }},
        {"PSX_NET_SESSION_ID", "4294967295", [](auto& c) { return c.session_id == 0xFFFFFFFFu; }},
        {"PSX_NET_BIND", long_bind.c_str(), [&](auto& c) { return std::string(c.bind_address) == long_bind.substr(0, 63); }},
        {"PSX_NET_PEER", "10.0.0.2:9000", [](auto& c) { return std::string(c.peer_address) == "10.0.0.2:9000"; }},
        {"PSX_NET_TRANSPORT", "ice", [](auto& c) { return c.transport == 1; }},
        {"PSX_NET_TRANSPORT", "ICE", [](auto& c) { return c.transport == 1; }},
        {"PSX_NET_TRANSPORT", "LAN", [](auto& c) { return c.transport == 2; }},
        {"PSX_NET_TRANSPORT", "Lan", [](auto& c) { return c.transport == 0; }},
        {"PSX_NET_FORCE_TURN", "1", [](auto& c) { return c.force_turn == 1; }},
        {"PSX_NET_FORCE_TURN", "0", [](auto& c) { return c.force_turn == 0; }},
        {"PSX_NET_MODE", "rollback", [](auto& c) { return c.mode == 1; }},
        {"PSX_NET_MODE", "rb", [](auto& c) { return c.mode == 1; }},
        {"PSX_NET_MODE", "Rollback", [](auto& c) { return c.mode == 0; }},
        {"PSX_NET_GUEST_MEMCARD", "yes", [](auto& c) { return c.guest_memcard == 1; }},
        {"PSX_NET_HOST_SPECTATES", "1", [](auto& c) { return c.host_spectates == 1; }},
        {"PSX_NET_HOST_SPECTATES", "0", [](auto& c) { return c.host_spectates == 0; }},
    };
    // The variable is unset again after its row, so that each row sees only its own setting.
    for (const Case& c : cases) {
        env_.set(c.variable, std::string(c.value));
        EXPECT_TRUE(c.holds(launch())) << c.variable << "=" << c.value;
        env_.unset(c.variable);
    }
    // A later mode word moves rollback back to delay-sync.
    NetplayLaunchConfig c = launch();
    // The record starts in rollback here, so the 0 below has to be written by the reader. Through
    // launch() it could not be told apart from the default.
    c.mode = 1;
    env_.set("PSX_NET_MODE", std::string("delay-sync"));
    netplay_launch_from_env(&c);
    EXPECT_EQ(c.mode, 0);
}

// The same word gives mode 1 in the table above when no profile is registered, so the 0 here comes
// from the profile. The profile must therefore be registered before the environment is read.
TEST_F(Netplay, ATitleThatForbidsRollbackKeepsDelaySync) {
    TitleNetplayProfile profile{};
    profile.id = "title";
    profile.name = "Title";
    profile.allow_rollback = 0;
    ASSERT_TRUE(netplay_profile_register(&profile));
    env_.set("PSX_NET_MODE", std::string("rollback"));
    EXPECT_EQ(launch().mode, 0);
}

TEST_F(Netplay, StartFailureNamesTheMissingLibrary) {
    NetplayLaunchConfig c = launch();
    c.slot = 1;
    netplay_copy_address(c.peer_address, "10.0.0.2:7777");
    CaptureStderr();
    // netplay_start returns -1 in this build. The report combines that code, its explanation and
    // the slot and addresses of the record. The bind address is the default, since only the slot
    // and the peer were changed.
    netplay_report_start_failure(netplay_start(&c), &c);
    EXPECT_EQ(GetCapturedStderr(),
              "kelvane: netplay start failed (-1) — This build has no netplay: it was built without the netplay "
              "library. (slot=1 bind=0.0.0.0:7777 peer=10.0.0.2:7777)\n");
}

// The rows follow the order of the decisions. Without the library, the text is the same whatever
// the other arguments say. For code -3 the stage picks the sentence, and in stage 1 the kind of
// system error picks its ending: 98 and 10048 mean a port in use, 13 a forbidden port, 99 a
// foreign address, and 5 has no advice. An empty host, as in ":7777", is shown as 0.0.0.0. The
// system's own text is appended only if it is fit to print, so the one with a tab is left out.
TEST_F(Netplay, StartErrorTexts) {
    struct Case {
        int code, library, stage, system_error;
        const char* bind;
        const char* system_text;
        const char* text;
    } cases[] = {
        {-3, 0, 1, 10048, "192.168.1.5:7777", nullptr,
         "This build has no netplay: it was built without the netplay library."},
        {-3, 1, 1, 10048, "192.168.1.5:7777", nullptr,
         "Netplay could not open UDP port 7777 on 192.168.1.5 (system error 10048). Another program or the operating "
         "system holds that port. Choose another port and start again."},
        {-3, 1, 1, 98, ":7777", nullptr,
         "Netplay could not open UDP port 7777 on 0.0.0.0 (system error 98). Another program or the operating system "
         "holds that port. Choose another port and start again."},
        {-3, 1, 1, 13, "10.0.0.1:80", nullptr,
         "Netplay could not open UDP port 80 on 10.0.0.1 (system error 13). The operating system does not allow this "
         "port. Choose another port and start again."},
        {-3, 1, 1, 99, "10.9.9.9:7777", nullptr,
         "Netplay could not listen on 10.9.9.9 (system error 99). That address is not one of this computer's "
         "addresses. Check the listen address and start again."},
        {-3, 1, 1, 5, "10.0.0.1:7777", "I/O error", "Netplay could not open UDP port 7777 on 10.0.0.1 (system error 5: I/O error)."},
        {-3, 1, 1, 5, "10.0.0.1:7777", "tab\there", "Netplay could not open UDP port 7777 on 10.0.0.1 (system error 5)."},
        {-3, 1, 1, 5, "no-port", nullptr, "Netplay could not open UDP port  on  (system error 5)."},
        {-3, 1, 2, 0, "nonsense", nullptr, "Netplay could not start: \"nonsense\" is not an address and a port to listen on."},
        {-3, 1, 3, 24, "", "Too many open files", "Netplay could not open a network socket (system error 24: Too many open files)."},
        {-3, 1, 4, 0, "", nullptr, "Netplay could not start: the other player's address \"peer:1\" could not be used."},
        {-3, 1, 9, 0, "0.0.0.0:7777", nullptr, "Netplay could not start its connection on 0.0.0.0:7777."},
        {-4, 1, 0, 0, "", nullptr, "Netplay could not start the online connection."},
        {-7, 1, 0, 0, "", nullptr, "Netplay could not start (code -7)."},
    };
    for (const Case& c : cases) {
        char text[512];
        netplay_start_error_text(c.code, c.library, c.bind, "peer:1", c.stage, c.system_error, c.system_text, text,
                                 sizeof text);
        EXPECT_STREQ(text, c.text) << c.code << " stage " << c.stage << " error " << c.system_error;
    }
    // Eight bytes hold seven characters and the terminator, which is exactly the first word of the
    // message.
    char small[8];
    netplay_start_error_text(-4, 1, "", "", 0, 0, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "Netplay") << "cut to the buffer and terminated";
    netplay_start_error_text(-4, 1, "", "", 0, 0, nullptr, nullptr, 64);  // nothing to write to
}

// Each platform has its own number for the same condition. Address in use is 48 on macOS, 98 on
// Linux and 10048 on Windows, and all three give kind 1. Kind 2 is permission denied and kind 3 an
// address this machine does not have. Other errors, such as 10054, and 0 give kind 0, which gets
// the plain message without advice.
TEST_F(Netplay, SocketErrorKinds) {
    const std::pair<int, int> cases[] = {{48, 1}, {98, 1}, {10048, 1}, {13, 2},    {10013, 2},
                                         {49, 3}, {99, 3}, {10049, 3}, {10054, 0}, {0, 0}};
    for (const auto& [error, kind] : cases) EXPECT_EQ(netplay_socket_error_kind(error), kind) << error;
}

// The initialiser goes by position, so these values must stay in the order of the record's fields.
// The third one is 1 for a seat with a usable dump; the row for a seat without a dump below sets
// it and the identity to 0.
NetplayBiosRecord dump(u32 identity, bool openbios = false, bool flag_a = false, bool flag_b = false) {
    return NetplayBiosRecord{1, openbios, 1, flag_a, identity, flag_b};
}

// Verdict 1 carries the shared identity, and verdict 2 carries the indexes of the seats at odds,
// with -1 where there is none. Two different dumps on seats 0 and 1 give {2, 0, 0, 1}, while a
// missing dump on seat 1 gives {2, 0, 1, -1}. OpenBIOS on both seats turns different dumps into
// verdict 0. With one common dump the flags decide: no flag A keeps the dump, flag A on a seat
// gives 0, and a seat with flag B but not A brings the dump back.
TEST_F(Netplay, BiosAgreementAndItsText) {
    struct Case {
        const char* what;
        std::vector<NetplayBiosRecord> seats;
        NetplayBiosVerdict verdict;
        const char* text;
    } cases[] = {
        {"no seats", {}, {0, 0, -1, -1}, ""},
        {"one dump everywhere", {dump(0x37157331), dump(0x37157331)}, {1, 0x37157331, -1, -1}, ""},
        {"two dumps", {dump(0x37157331), dump(0x8D8CB7E4)}, {2, 0, 0, 1},
         "Players use different BIOS images (SCPH-1001 and SCPH-5501), and not everyone has OpenBIOS. Use the same "
         "BIOS dump."},
        {"a seat without a dump", {dump(0x37157331), NetplayBiosRecord{1, 0, 0, 0, 0, 0}}, {2, 0, 1, -1},
         "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS."},
        {"two dumps but OpenBIOS everywhere", {dump(1, true), dump(2, true)}, {0, 0, -1, -1}, ""},
        {"one dump, OpenBIOS everywhere and flag A", {dump(5, true, true), dump(5, true)}, {0, 0, -1, -1}, ""},
        {"one dump, OpenBIOS everywhere, no flag A", {dump(5, true), dump(5, true)}, {1, 5, -1, -1}, ""},
        {"flag B without A wins the dump", {dump(5, true, true), dump(5, true, false, true)}, {1, 5, -1, -1}, ""},
    };
    for (const Case& c : cases) {
        NetplayBiosVerdict v{};
        netplay_bios_agreement(&v, c.seats.data(), static_cast<int>(c.seats.size()));
        EXPECT_EQ(v.verdict, c.verdict.verdict) << c.what;
        EXPECT_EQ(v.identity, c.verdict.identity) << c.what;
        EXPECT_EQ(v.first, c.verdict.first) << c.what;
        EXPECT_EQ(v.second, c.verdict.second) << c.what;
        // The old content shows that the text function empties the buffer itself when the verdict
        // is no disagreement.
        char text[256] = "stale";
        // The text is made from the verdict just computed, not from the expected one, and needs
        // the same seats to name the two images.
        netplay_bios_disagreement_text(&v, c.seats.data(), static_cast<int>(c.seats.size()), text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.what;
    }
}

TEST_F(Netplay, BiosNamesAndIds) {
    char name[32];
    netplay_bios_name(0x37157331u, name, sizeof name);
    EXPECT_STREQ(name, "SCPH-1001");
    netplay_bios_name(0xFF3EEB8Cu, name, sizeof name);
    EXPECT_STREQ(name, "SCPH-5500");
    // An identity that has no model name is shown as eight hex digits.
    netplay_bios_name(0x12345678u, name, sizeof name);
    EXPECT_STREQ(name, "BIOS 12345678");
    // The id is padded to eight digits in lower case. Zero stands for no identity, so it gives an
    // empty text and not eight zeros.
    netplay_bios_id_text(0xABCu, name, sizeof name);
    EXPECT_STREQ(name, "00000abc");
    netplay_bios_id_text(0, name, sizeof name);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(netplay_bios_class_name(0), "openbios");
    EXPECT_STREQ(netplay_bios_class_name(1), "scph1001");
    EXPECT_STREQ(netplay_bios_class_name(2), "");

    // Exactly eight hex digits in either case are accepted, with white space around them but not
    // inside. "0x371573" is eight characters long too, so it is the x that rules it out and not
    // the length. Failure gives 0, the same value as no identity.
    const std::pair<const char*, u32> parses[] = {
        {"37157331", 0x37157331u}, {" 37157331 ", 0x37157331u}, {"\t8d8cB7E4\n", 0x8D8CB7E4u},
        {"37157331a", 0},          {"3715733", 0},              {"3715 7331", 0},
        {"", 0},                   {"0x371573", 0},
    };
    for (const auto& [text, id] : parses) EXPECT_EQ(netplay_parse_bios_id(text), id) << '"' << text << '"';
    EXPECT_EQ(netplay_parse_bios_id(nullptr), 0u);
}

// A slot is found in one of two ways. Without ids it is the seat number plus the offset: seats 0
// and 1 with offset 1 take slots 1 and 2. By id it is the position in the table: 503, 501, 502
// take slots 3, 1, 2. Slot 0 counts towards slot_count but may not be assigned, so three slots
// need exactly two seats. Result 1 is an unusable request, 2 a seat outside the range, 3 a slot
// taken twice and 4 a slot left empty.
TEST_F(Netplay, SeatAssignment) {
    const s32 ids[4] = {0, 501, 502, 503};
    struct Case {
        const char* what;
        int by_id, slot_count, offset;
        std::vector<s32> seats;
        int result;
        std::vector<s32> slots;
    } cases[] = {
        {"two seats into slots 1 and 2", 0, 3, 1, {0, 1}, 0, {1, 2}},
        {"the same seat twice", 0, 3, 1, {0, 0}, 3, {}},
        {"one seat leaves a slot empty", 0, 3, 1, {0}, 4, {}},
        {"a seat on slot 0", 0, 3, 0, {0, 1}, 2, {}},
        {"a seat beyond the slots", 0, 3, 1, {0, 2}, 2, {}},
        {"a negative seat", 0, 3, 1, {-1, 0}, 2, {}},
        {"by id", 1, 4, 0, {503, 501, 502}, 0, {3, 1, 2}},
        {"an unknown id", 1, 3, 0, {501, 777}, 2, {}},
        {"one slot only", 0, 1, 1, {0}, 1, {}},
        {"nine seats", 0, 32, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 1, {}},
    };
    for (const Case& c : cases) {
        // Eight entries are enough for every row, because the request with nine seats is refused.
        s32 slots[8] = {};
        s32 extra = 99;
        EXPECT_EQ(netplay_assign_seats(ids, c.by_id, c.slot_count, c.offset, c.seats.data(),
                                       static_cast<int>(c.seats.size()), slots, &extra),
                  c.result)
            << c.what;
        // The slots mean something only on success, so the refused rows leave their list empty.
        if (c.result == 0) EXPECT_EQ(std::vector<s32>(slots, slots + c.seats.size()), c.slots) << c.what;
    }
    EXPECT_EQ(netplay_assign_seats(nullptr, 1, 3, 0, ids, 2, nullptr, nullptr), 1);
    EXPECT_STREQ(netplay_seat_result_name(0), "ok");
    EXPECT_STREQ(netplay_seat_result_name(3), "two connections for one seat");
    EXPECT_STREQ(netplay_seat_result_name(4), "a session slot has no connection");
    EXPECT_STREQ(netplay_seat_result_name(5), "unknown");
}

TEST_F(Netplay, SmallDecisionsAndTexts) {
    // The arguments are the start time, the current time and the required span. A start of 0 means
    // that nothing is being held, however late it is. The limit itself counts: 1100 - 1000 is 100
    // and passes, 99 does not.
    EXPECT_FALSE(netplay_held_for(0, 5000, 100)) << "never started";
    EXPECT_TRUE(netplay_held_for(1000, 1100, 100));
    EXPECT_FALSE(netplay_held_for(1000, 1099, 100));

    // Each row gives the type, six flags in the order of the call, and the expected answer. The
    // same flags can lead to different answers by type: with the first and last set, type 0 gives
    // 2 and type 2 gives -1.
    struct Source {
        int type, a, b, c, d, e, f, result;
    } sources[] = {
        {0, 1, 0, 0, 0, 0, 1, 2}, {2, 1, 0, 0, 0, 0, 1, -1}, {0, 0, 1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, -1}, {1, 0, 0, 0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 0},
    };
    for (const Source& s : sources)
        EXPECT_EQ(netplay_input_source(s.type, s.a, s.b, s.c, s.d, s.e, s.f), s.result)
            << s.type << s.a << s.b << s.c << s.d << s.e << s.f;

    char text[16];
    // Both start at 7, so that the zeros checked below must have been written by the calls.
    s32 a = 7, b = 7;
    // "openbios" needs eight characters and a terminator. Nine bytes are therefore enough, and
    // eight are refused with -1, where the status text further down is cut to fit instead.
    EXPECT_EQ(netplay_report_openbios(text, 9, &a, &b), 0);
    EXPECT_STREQ(text, "openbios");
    EXPECT_EQ(a + b, 0);
    EXPECT_EQ(netplay_report_openbios(text, 8, nullptr, nullptr), -1);

    a = b = 7;
    EXPECT_EQ(netplay_mode_name(text, sizeof text, &a, &b), 0);
    EXPECT_STREQ(text, "off");
    EXPECT_EQ(a + b, 0);
    netplay_status_text(text, 3, nullptr, nullptr);
    EXPECT_STREQ(text, "of") << "cut to the buffer";
    netplay_link_text(text, sizeof text);
    EXPECT_STREQ(text, "off");

    // rfind with position 0 tests for a prefix. The variable is unset at this point, so this is
    // the built-in address.
    EXPECT_EQ(std::string(netplay_lobby_url()).rfind("ws://", 0), 0u);
    env_.set("PSX_NET_LOBBY_URL", std::string("wss://example.org/lobby"));
    EXPECT_STREQ(netplay_lobby_url(), "wss://example.org/lobby");
    // The call fails but still leaves an explanation in the buffer, here the 15 characters that
    // fit before the terminator.
    EXPECT_EQ(netplay_lobby_list(netplay_lobby_url(), text, sizeof text), -1);
    EXPECT_STREQ(text, "this build has ") << "cut to the buffer";
    // The 0x prefix is honoured, so 0x20 is read as 32. An empty value counts as unset and gives
    // the fallback, 5.
    env_.set("NETPLAY_TEST_NUMBER", std::string("0x20"));
    EXPECT_EQ(netplay_env_number("NETPLAY_TEST_NUMBER", 5), 32u);
    env_.set("NETPLAY_TEST_NUMBER", std::string(""));
    EXPECT_EQ(netplay_env_number("NETPLAY_TEST_NUMBER", 5), 5u);
}

TEST_F(Netplay, MatchEndTexts) {
    EXPECT_STREQ(netplay_match_end_text("netplay_link_stall"),
                 "The match ended: could not connect to the other player in time.");
    // A reason without a message for the player gives a null pointer and not an empty text, so
    // callers have to check before printing.
    for (const char* silent : {"sdl_window_close", "netplay_barrier_escape", "anything", static_cast<const char*>(nullptr)})
        EXPECT_EQ(netplay_match_end_text(silent), nullptr);
    // netplay_stop ends the process, so the call runs in a child process and the test program goes
    // on. The exit code is 0, because the end of a match is not an error.
    EXPECT_EXIT(netplay_stop("netplay_peer_disconnect"), testing::ExitedWithCode(0),
                "kelvane: The match ended: the other player left or stopped responding.\n");
}

// The words are active-low: a cleared bit is a pressed button. 0xFFF7 has only bit 3 clear, which
// is Start, and 0xBFFF has only bit 14 clear.
TEST_F(Netplay, HeldPadsForceTheButtonWordsEveryFrame) {
    sio_init();
    env_.set("PSX_HOLD_PADS", std::string("FFF7"));
    // The capture spans both calls below, so the single expected line also shows that the second
    // frame does not announce the pads again.
    CaptureStdout();
    frame_hold_pads();
    EXPECT_EQ(sio_pad_port_buttons(0), 0xFFF7) << "Start held, active-low";
    // Releases everything, as fresh input would between two frames. Without this the second check
    // would pass even if the pads were forced only once.
    sio_pad_set_buttons(0, 0xFFFF);
    frame_hold_pads();
    EXPECT_EQ(sio_pad_port_buttons(0), 0xFFF7) << "held again on the next frame";
    EXPECT_EQ(GetCapturedStdout(), "kelvane: PSX_HOLD_PADS 1 port(s)\n");
    EXPECT_FALSE(sio_pad_connected(1)) << "port 1 is left alone";

    // The reset lets the next call read the new value and announce it. This time there is one word
    // for each port, separated by a comma and in lower case.
    netplay_reset_for_tests();
    sio_init();
    env_.set("PSX_HOLD_PADS", std::string("fff7,bfff"));
    CaptureStdout();
    frame_hold_pads();
    EXPECT_EQ(GetCapturedStdout(), "kelvane: PSX_HOLD_PADS 2 port(s)\n");
    EXPECT_TRUE(sio_pad_connected(1));
    EXPECT_EQ(sio_pad_port_buttons(1), 0xBFFF);

    netplay_reset_for_tests();
    sio_init();
    sio_pad_reset(0);
    // A pattern that no value above uses, so any write by the call would show.
    sio_pad_set_buttons(0, 0x1234);
    env_.set("PSX_HOLD_PADS", std::string("zz"));
    CaptureStdout();
    frame_hold_pads();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(sio_pad_port_buttons(0), 0x1234) << "a value without a word leaves the pads alone";
}

TEST_F(Netplay, StartConsumerTracesNewSimsAndStartEdges) {
    env_.set("PSX_START_CONSUMER", std::string("1 "));
    CaptureStderr();
    EXPECT_FALSE(start_consumer_enabled());
    EXPECT_EQ(start_consumer_tick(), 0u);
    start_consumer_sample(0, 1, 0xFFF7);
    EXPECT_EQ(GetCapturedStderr(), "") << "only the exact value 1 turns it on";

    // The reset makes the changed variable count. The tick counter starts at 1 afterwards, whereas
    // the disabled trace above answers 0.
    netplay_reset_for_tests();
    env_.set("PSX_START_CONSUMER", std::string("1"));
    CaptureStderr();
    EXPECT_EQ(start_consumer_tick(), 1u);
    EXPECT_EQ(start_consumer_tick(), 2u);
    // The arguments are the seat, the sim number and the button word. A line is printed when the
    // seat shows a new sim number or a changed Start bit, and silence is correct for a repeat and
    // for seat 3.
    start_consumer_sample(0, 2, 0xFFFF);  // first sample: no edge
    start_consumer_sample(0, 2, 0xFFFF);  // same sim, same bit: nothing
    start_consumer_sample(0, 3, 0xFFFF);  // new sim
    start_consumer_sample(0, 3, 0xFFF7);  // pressed
    start_consumer_sample(1, 3, 0xFFF7);  // another seat has its own history
    start_consumer_sample(0, 3, 0xFFFF);  // released
    start_consumer_sample(3, 3, 0xFFF7);  // no such seat
    std::string err = GetCapturedStderr();
    const std::string announcement =
        "kelvane: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; hold Start offline + "
        "online; compare game-visible timelines)\n";
    // This has to stop the test on failure, because the code below cuts off as many characters as
    // the announcement has.
    ASSERT_EQ(err.rfind(announcement, 0), 0u) << err;
    EXPECT_EQ(err.find(announcement, 1), std::string::npos) << "announced once";
    err.erase(0, announcement.size());
    // The wall-clock field varies; compare the lines without it.
    std::string lines;
    // Cuts the wall-clock field out of each line, from the space before it up to the next space:
    // "a wall_ms=12 b" becomes "a b". Each line must contain the field, with another one after it,
    // and end in a newline.
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        std::string line = err.substr(at, end - at);
        const size_t wall = line.find(" wall_ms=");
        line.erase(wall, line.find(' ', wall + 1) - wall);
        lines += line + "\n";
        at = end + 1;
    }
    // The number n counts printed lines and not ticks, so neither the two ticks nor the silent
    // samples leave a gap. Seat 1 appears with Start already down, yet its edge is "-", because a
    // first sample has nothing to compare with.
    EXPECT_EQ(lines,
              "kelvane: start-consumer n=1 mode=offline sim=2 slot=0 start=0 edge=- buttons=ffff resim=0\n"
              "kelvane: start-consumer n=2 mode=offline sim=3 slot=0 start=0 edge=- buttons=ffff resim=0\n"
              "kelvane: start-consumer n=3 mode=offline sim=3 slot=0 start=1 edge=↓ buttons=fff7 resim=0\n"
              "kelvane: start-consumer n=4 mode=offline sim=3 slot=1 start=1 edge=- buttons=fff7 resim=0\n"
              "kelvane: start-consumer n=5 mode=offline sim=3 slot=0 start=0 edge=↑ buttons=ffff resim=0\n");
}

TEST_F(Netplay, StartBisectSampleLine) {
    env_.set("PSX_START_BISECT", std::string("1"));
    CaptureStderr();
    // A null path is printed as "?" and a deb of -1 as "na". The other values appear in the order
    // they are passed, starting with sim=12.
    netplay_start_trace(nullptr, 12, 1, 0, -1, 1, 1, 0, 0);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: start-bisect ON (PSX_START_BISECT=1"), std::string::npos) << err;
    // The line is checked in two parts around the wall-clock value, which differs on every run.
    // The second search starts at the first match, so it cannot match earlier text.
    const size_t line = err.find("kelvane: start-bisect n=1 mode=offline path=? wall_ms=");
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.find(" sim=12 sdl=1 cap=0 deb=na sio=1 latch=1 tip_hold=0 resim=0\n", line), std::string::npos)
        << err;
}

// The guest clock the MDEC reads, moved a frame at a time.
u64 g_cycles = 0;
// A plain function has no state of its own, so the time is kept in g_cycles, which the test sets
// and moves forward.
u64 fake_clock() { return g_cycles; }
constexpr u64 kFrameCycles = 0x52B00;

// One colour decode of a single all-zero macroblock: six blocks, each a DC
// value followed by the end-of-block code.
void colour_decode() {
    // The word count in the command must match the loop below, or the decoder would take the next
    // command for data or keep waiting for more. In each word the low half, 0x0000, comes first
    // and is the DC value, and the high half, 0xFE00, ends the block. All output is then read, so
    // that nothing is left over for the next frame's decode.
    mdec_write_command(0x30000000u | 6u);  // decode, 24-bit colour, 6 words
    for (int w = 0; w < 6; ++w) mdec_write_command(0xFE000000u);
    while (mdec_dma_out_ready()) mdec_dma_read_word();
}

// The detector fires on the first decode after a quiet spell and asks for two blank frames. Each
// movie_blank_take() uses up one of them, so the calls themselves change what later checks see.
TEST_F(Netplay, MovieStartIsDetectedOnceAfterAQuietSpell) {
    mdec_init();
    mdec_set_cycle_source(&fake_clock);
    g_cycles = 100 * kFrameCycles;
    // The order inside a frame matters: the clock moves, the decode runs, and only then does the
    // detector look, so it sees the decode of the same frame. The argument 1 tells it that the
    // display is in 24-bit mode.
    const auto frame = [](bool decode) {
        g_cycles += kFrameCycles;
        if (decode) colour_decode();
        movie_start_detect(1);
    };
    frame(false);
    EXPECT_FALSE(movie_blank_take());
    frame(true);
    EXPECT_TRUE(movie_blank_take()) << "a movie started: two frames are blanked";
    EXPECT_TRUE(movie_blank_take());
    EXPECT_FALSE(movie_blank_take());
    for (int i = 0; i < 10; ++i) frame(true);
    EXPECT_FALSE(movie_blank_take()) << "a running movie starts nothing";
    // Ten quiet frames are fewer than the 30 needed, so the decode after them counts as the same
    // movie.
    for (int i = 0; i < 10; ++i) frame(false);
    frame(true);
    EXPECT_FALSE(movie_blank_take()) << "a short pause does not re-arm";
    for (int i = 0; i < 31; ++i) frame(false);
    frame(true);
    EXPECT_TRUE(movie_blank_take()) << "30 quiet frames re-arm the detector";
    // One of the two blank frames is still pending here. The call drops it, and with true it also
    // disarms the detector, so the decode after only five quiet frames starts nothing.
    movie_blank_clear(true);
    EXPECT_FALSE(movie_blank_take());
    for (int i = 0; i < 5; ++i) frame(false);
    frame(true);
    EXPECT_FALSE(movie_blank_take()) << "disarmed until 30 quiet frames pass";
    movie_start_detect(0);  // the display left 24-bit: the detector starts afresh
    frame(true);
    EXPECT_TRUE(movie_blank_take()) << "a movie playing when the display turns 24-bit starts there";
    // Removes the fake clock, so that later users of the MDEC do not run on a time that no longer
    // moves.
    mdec_set_cycle_source(nullptr);
}

// Types 1 and 2 fix one aspect each. Type 3 fixes 16:9 first and then makes it adaptive, hence two
// lines. Type 4 uses 16:9 only as a fallback and keeps a 21:9 that is already set.
TEST_F(Netplay, SplitViewAspectSetsTheDisplayPolicy) {
    struct Case {
        int type;
        const char* lines;
    } cases[] = {
        {1, "kelvane: mod selected fixed display aspect 16:9\n"},
        {2, "kelvane: mod selected fixed display aspect 21:9\n"},
        {3,
         "kelvane: mod selected fixed display aspect 16:9\n"
         "kelvane: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n"},
        {4, "kelvane: mod selected fixed display aspect 16:9\n"},
    };
    for (const Case& c : cases) {
        // An aspect left by the row before would change the result of type 4, which depends on
        // what is already set.
        shell_service_reset();
        netplay_set_split_view(NetplaySplitView{true, c.type});
        CaptureStdout();
        netplay_split_view_aspect(1);
        EXPECT_EQ(GetCapturedStdout(), c.lines) << c.type;
        EXPECT_EQ(gpu_ws_split_policy(), 1) << c.type;
    }
    shell_service_reset();
    // No new split view is chosen here, so type 4 from the last row still applies. The aspect is
    // set before the capture starts, which leaves only the line of the call under test.
    ASSERT_EQ(shell_set_fixed_aspect(21, 9), 1);
    CaptureStdout();
    netplay_split_view_aspect(1);
    EXPECT_EQ(GetCapturedStdout(), "kelvane: mod selected fixed display aspect 21:9\n") << "type 4 keeps 21:9";
    netplay_split_view_aspect(0);
    EXPECT_EQ(gpu_ws_split_policy(), 0);
    // The policy is already 0, so this shows that the call does not raise it for a view without a
    // vertical split, even when asked to switch it on.
    netplay_set_split_view(NetplaySplitView{false, 1});
    netplay_split_view_aspect(1);
    EXPECT_EQ(gpu_ws_split_policy(), 0) << "no vertical split, no policy";
}

// A backlog of 24 is still silent and 25 is the first to be reported. One capture covers both
// calls, so the single line also shows that the first printed nothing.
TEST_F(Netplay, CatchUpLineWaitsForARealBacklog) {
    CaptureStderr();
    EXPECT_FALSE(netplay_catchup_report(24));
    EXPECT_TRUE(netplay_catchup_report(25));
    EXPECT_EQ(GetCapturedStderr(), "kelvane: rb catchup frontier_rem=25 sim=0 target=0 present=live\n");
}

// A binding is one number with several ranges. Small codes are a button number plus 1, so 1 is the
// south button. 100 and 101 are the left stick's horizontal axis pushed left and right. Above 1000
// the rest is a bit mask of buttons: 1003 is bits 0 and 1, south and east, and 1272 is 256 + 16,
// the right stick and Back. A mask with two buttons works alone; single buttons and axes also need
// Back.
TEST_F(Netplay, GamepadHotKeyBindingsOnPlayerOnesPad) {
    HostInputDoubleScope host;
    input_slots_reset();
    EXPECT_FALSE(hotkey_binding_held(0, 1001)) << "no gamepad";
    const HostJoystickId id = host_input_double_add_gamepad("Pad", "03000000de2800000112000001000000").id;
    input_player_slot(0)->gamepad = host_open_gamepad(id);
    constexpr int S = HOST_GAMEPAD_BUTTON_SOUTH, E = HOST_GAMEPAD_BUTTON_EAST, B = HOST_GAMEPAD_BUTTON_BACK,
                  RS = HOST_GAMEPAD_BUTTON_RIGHT_STICK;
    // Bit n of shortcuts enables the pad shortcut of slot n, which lets a one-button chord work
    // without Back. Slot 0 belongs to rewind, so its shortcut also needs rewind to be on and not
    // blocked by the title. The axis rows enclose the limit: 16000 is not enough, and -16001 is.
    struct Case {
        const char* what;
        int slot, code;
        std::vector<int> held;
        s16 left_x;
        u32 shortcuts;
        bool rewind_on, rewind_blocked, expected;
    } cases[] = {
        {"code 0", 0, 0, {S, B}, 0, 0, false, false, false},
        {"two-button chord without Back", 1, 1003, {S, E}, 0, 0, false, false, true},
        {"chord with a button missing", 1, 1003, {S}, 0, 0, false, false, false},
        {"one-button chord needs Back", 1, 1001, {S}, 0, 0, false, false, false},
        {"one-button chord with Back", 1, 1001, {S, B}, 0, 0, false, false, true},
        {"one-button chord as an enabled shortcut", 1, 1001, {S}, 0, 1u << 1, false, false, true},
        {"another slot's shortcut bit", 2, 1001, {S}, 0, 1u << 1, false, false, false},
        {"slot 0 shortcut with rewind on", 0, 1001, {S}, 0, 1u << 0, true, false, true},
        {"slot 0 shortcut with rewind off", 0, 1001, {S}, 0, 1u << 0, false, false, false},
        {"slot 0 shortcut with rewind blocked", 0, 1001, {S}, 0, 1u << 0, true, true, false},
        {"the default rewind chord, Back and right stick", 0, 1272, {B, RS}, 0, 0, false, false, true},
        {"button code with Back", 0, 1, {S, B}, 0, 0, false, false, true},
        {"button code without Back", 0, 1, {S}, 0, 0, false, false, false},
        {"axis pushed right", 0, 101, {B}, 20000, 0, false, false, true},
        {"axis not far enough", 0, 101, {B}, 16000, 0, false, false, false},
        {"axis pushed left", 0, 100, {B}, -16001, 0, false, false, true},
        {"axis code without Back", 0, 100, {}, -20000, 0, false, false, false},
        {"an unused code", 0, 500, {B}, 0, 0, false, false, false},
        {"code 1000", 0, 1000, {S, B}, 0, 0, false, false, false},
        {"a chord beyond button 25", 0, 1000 + (1 << 26) + 1, {S, B}, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        HostInputDoubleGamepad& pad = *host_input_double_gamepad(id);
        // The pad keeps its state between rows, so all buttons are released before this row's are
        // pressed. The axis, the shortcuts and both rewind settings are likewise set anew for each
        // row.
        std::fill(std::begin(pad.buttons), std::end(pad.buttons), false);
        for (int b : c.held) pad.buttons[b] = true;
        pad.axes[HOST_GAMEPAD_AXIS_LEFTX] = c.left_x;
        shell_service_reset();
        for (u32 a = 0; a < 4; ++a)
            if (c.shortcuts >> a & 1) shell_enable_pad_shortcut(a);
        frame_set_rewind_on(c.rewind_on);
        rewind_set_title_blocked(c.rewind_blocked);
        EXPECT_EQ(hotkey_binding_held(c.slot, c.code), c.expected) << c.what;
    }
    // The slot refers to a gamepad opened through the host double, so it is emptied while that
    // double still exists. The rewind settings are put back for the tests that follow.
    frame_set_rewind_on(false);
    rewind_set_title_blocked(0);
    input_slots_reset();
}

TEST_F(Netplay, AdmissionStepReturnsAtOnceOfflineAndOnTheFirstAdmittedFrameInASession) {
    HostInputDoubleScope host;
    HostEvent motion{};
    motion.type = HostEventType::MouseMotion;
    HostEvent key{};
    key.type = HostEventType::KeyDown;
    // The mouse motion is placed first, so the step has to remove it from in front of the key
    // event and leave the key in the queue.
    host->events = {motion, key};
    CaptureStderr();
    netplay_admit_step(-1);
    EXPECT_EQ(host->events.size(), 2u) << "offline: nothing is pumped or dropped";

    // Turns the session on without the library. Frames are still reported as admitted in this
    // build, so the step can return without waiting.
    netplay_set_session_active_for_tests(1);
    netplay_admit_step(0xFFFF);
    // Stops the test if the queue does not hold exactly one event, because front() below needs
    // one.
    ASSERT_EQ(host->events.size(), 1u) << "pending mouse motion is dropped";
    EXPECT_EQ(host->events.front().type, HostEventType::KeyDown) << "the admitted frame leaves the other events";
    EXPECT_EQ(host->gamepad_updates, 0) << "no waiting round ran";
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The previous test leaves the session switched on, so the first check depends on the reset in
// SetUp. The answers let callers go on without special cases: every frame is admitted, and the
// peer settings are a record marked as not valid, not a null pointer.
TEST_F(Netplay, FixedLibraryAnswersKeepTheOfflinePaths) {
    EXPECT_EQ(netplay_session_active(), 0);
    EXPECT_EQ(netplay_resimulating(), 0);
    EXPECT_EQ(netplay_is_host(), 0);
    EXPECT_EQ(netplay_peer_settings()->valid, 0u);
    EXPECT_EQ(netplay_local_split_side(), -1);
    EXPECT_EQ(netplay_frame_admitted(), 1);
    EXPECT_EQ(netplay_poll_interval_ms(), 1500u);
    EXPECT_STREQ(netplay_transport_name(), "none");
    EXPECT_STREQ(netplay_version_text(), "0.0.0");
    // The override changes the answer of the same function that returned 0 above. It stays until
    // the next reset, which TearDown makes.
    netplay_set_session_active_for_tests(1);
    EXPECT_EQ(netplay_session_active(), 1);
}

}  // namespace
