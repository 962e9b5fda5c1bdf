// UI squash pre-scan: ordering tables built in guest RAM, the seeding of the
// front slot, backing panels, union-find grouping, anchors, the dense rule and
// the invalidation by the DMA's packet notes.
#include "ws_fixture.h"

#include <string>
#include <vector>

namespace {

constexpr u32 OT = 0x80070000u;

struct Pkt {
    std::vector<u32> words;  // empty: an ordering-table slot
};

class WsUi : public WsTest {
protected:
    void SetUp() override {
        WsTest::SetUp();
        gpu_ws_set_full_2d(true);
        projection_169();
        gpu_ws_set_auto_ui_squash(true);
        draw_area(0, 0, 319, 239);
    }
    // Writes the packets as one linked list from OT; returns each packet's
    // header address.
    std::vector<u32> build(const std::vector<Pkt>& pkts) {
        std::vector<u32> addrs;
        u32 a = OT;
        for (const Pkt& p : pkts) {
            addrs.push_back(a);
            a += 4 * static_cast<u32>(1 + p.words.size());
        }
        for (size_t i = 0; i < pkts.size(); ++i) {
            const u32 next = i + 1 < pkts.size() ? (addrs[i + 1] & 0xFFFFFF) : 0xFFFFFF;
            mem_write32(addrs[i], static_cast<u32>(pkts[i].words.size()) << 24 | next);
            for (size_t k = 0; k < pkts[i].words.size(); ++k)
                mem_write32(addrs[i] + 4 + 4 * static_cast<u32>(k), pkts[i].words[k]);
        }
        return addrs;
    }
    static u32 xy(int x, int y) { return static_cast<u32>(y & 0xFFFF) << 16 | static_cast<u32>(x & 0xFFFF); }
    static Pkt sprite(int x, int y) { return Pkt{{0x74808080, xy(x, y), 0x00000000}}; }
    static Pkt slot() { return Pkt{}; }
    static std::string groups() {
        char buf[16384];
        const int n = gpu_ws_ui_groups_json(buf, sizeof buf);
        return std::string(buf, static_cast<size_t>(n));
    }
    // Runs the 8 x 8 sprite packet at `header` (at x, y) and returns the x
    // the backend drew it at; -1 when it drew nothing.
    static int drawn_x(u32 header, int x, int y) {
        recording_backend_clear();
        gp0_from(header + 4, {0x74808080, xy(x, y), 0x00000000});
        for (const std::string& line : recording_backend_log())
            if (line.rfind("draw_textured_rect_span ", 0) == 0) return std::stoi(line.substr(24));
        return -1;
    }
    static int anchor_of(int i) {
        const std::string g = groups();
        size_t p = 0;
        for (int k = 0; k <= i; ++k) p = g.find("{\"i\":", p + 1);
        p = g.find("\"anchor\":", p);
        return std::stoi(g.substr(p + 9));
    }
};

TEST_F(WsUi, TextSpriteOnPanelShareAnAnchorAndSquash) {
    const auto a = build({slot(), Pkt{{0x60000040, xy(250, 10), xy(60, 30)}}, slot(), sprite(260, 20)});
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 2);
    UiSquashCounters c;
    gpu_ws_ui_counters(&c);
    EXPECT_EQ(c.backing_panels, 1u);
    EXPECT_EQ(anchor_of(0), 320);
    EXPECT_EQ(anchor_of(1), 320);
    EXPECT_NE(groups().find("\"rank\":1,"), std::string::npos);
    // The sprite, run from its packet, squashes toward the right edge.
    recording_backend_clear();
    gp0_from(a[3] + 4, {0x74808080, xy(260, 20), 0x00000000});
    EXPECT_EQ(recording_backend_log().back(), "draw_textured_rect_span 275 20 6 8 0 0 8 8 0 0 0x000");
    WidescreenState s;
    gpu_ws_get_state(&s);
    EXPECT_EQ(s.auto_ui.transforms, 1u);
    EXPECT_EQ(s.auto_ui.ot_rank, 1);
}

TEST_F(WsUi, OffOrFourThreeRecordsNothing) {
    build({slot(), sprite(10, 10)});
    gpu_ws_set_display_aspect(4, 3, 0, 0, 1);
    gpu_ws_prescan_ordering_table(OT);
    EXPECT_EQ(gpu_ws_ui_item_count(), 0);
    projection_169();
    gpu_ws_set_auto_ui_squash(false);
    gpu_ws_prescan_ordering_table(OT);
    EXPECT_EQ(gpu_ws_ui_item_count(), 0);
}

TEST_F(WsUi, FullWidthBackgroundIsTooBig) {
    build({slot(), Pkt{{0x60000000, xy(0, 0), xy(320, 240)}}, sprite(10, 10)});
    gpu_ws_prescan_ordering_table(OT);
    UiSquashCounters c;
    gpu_ws_ui_counters(&c);
    EXPECT_EQ(c.rejected_too_big, 1u);
    EXPECT_EQ(gpu_ws_ui_item_count(), 1);
}

// Each sprite is then drawn squashed toward its anchor a by 3/4 (a 4:3
// picture on 16:9): x' = a + (x - a) * 3 / 4, rounded half away from zero.
struct AnchorCase {
    const char* name;
    bool in_place;
    int a0, a1, a2;
    int x0, x1, x2;  // where the sprites at 36, 156 and 286 are drawn
};
class WsUiAnchors : public WsUi, public ::testing::WithParamInterface<AnchorCase> {};

TEST_P(WsUiAnchors, ThreeSeparateGroups) {
    gpu_ws_set_auto_ui_anchor(GetParam().in_place);
    const auto a = build({slot(), sprite(36, 100), sprite(156, 100), sprite(286, 100)});
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 3);
    EXPECT_EQ(anchor_of(0), GetParam().a0);
    EXPECT_EQ(anchor_of(1), GetParam().a1);
    EXPECT_EQ(anchor_of(2), GetParam().a2);
    EXPECT_EQ(drawn_x(a[1], 36, 100), GetParam().x0);
    EXPECT_EQ(drawn_x(a[2], 156, 100), GetParam().x1);
    EXPECT_EQ(drawn_x(a[3], 286, 100), GetParam().x2);
}

INSTANTIATE_TEST_SUITE_P(Table, WsUiAnchors,
                         ::testing::Values(AnchorCase{"Edges", false, 0, 160, 320, 27, 157, 294},
                                           AnchorCase{"InPlace", true, 40, 160, 290, 37, 157, 287}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(WsUi, UnionFindJoinsChainsOfNeighbours) {
    gpu_ws_set_auto_ui_anchor(true);
    // Same family key, gaps of 22: A-B and B-C join, so A and C share a group.
    const auto a = build({slot(), sprite(0, 100), sprite(100, 200), sprite(30, 100), sprite(60, 100)});
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 4);
    EXPECT_EQ(anchor_of(0), 34);
    EXPECT_EQ(anchor_of(1), 104);
    EXPECT_EQ(anchor_of(2), 34);
    EXPECT_EQ(anchor_of(3), 34);
    // Drawn about the shared anchor 34: 34 + round(-34 * 3/4) = 8,
    // 34 + round(-4 * 3/4) = 31, 34 + round(26 * 3/4) = 54 (19.5 away from 0).
    EXPECT_EQ(drawn_x(a[1], 0, 100), 8);
    EXPECT_EQ(drawn_x(a[3], 30, 100), 31);
    EXPECT_EQ(drawn_x(a[4], 60, 100), 54);
    EXPECT_EQ(drawn_x(a[2], 100, 200), 101) << "its own anchor 104: 104 + round(-3)";
}

TEST_F(WsUi, DenseMenuAnchorsAtCentre) {
    std::vector<Pkt> p{slot()};
    for (int i = 0; i < 32; ++i) p.push_back(sprite(10 + (i % 4) * 70, 10 + (i / 4) * 25));
    const auto a = build(p);
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 32);
    EXPECT_NE(groups().find("\"dense\":1"), std::string::npos);
    EXPECT_EQ(anchor_of(0), 160);
    EXPECT_EQ(anchor_of(31), 160);
    // The first sprite (10, 10) and the last (220, 185), both about 160:
    // 160 + round(-150 * 3/4) = 47 (-112.5 away from 0), 160 + 45 = 205.
    EXPECT_EQ(drawn_x(a[1], 10, 10), 47);
    EXPECT_EQ(drawn_x(a[32], 220, 185), 205);
}

TEST_F(WsUi, ItemsOutsideTheFrontAreDropped) {
    build({slot(), sprite(10, 10), slot(), sprite(200, 150)});
    gpu_ws_prescan_ordering_table(OT);
    EXPECT_EQ(gpu_ws_ui_item_count(), 1);
    UiSquashCounters c;
    gpu_ws_ui_counters(&c);
    EXPECT_EQ(c.rejected_rank, 1u);
    EXPECT_NE(groups().find("\"rank_dropped\":[{\"op\":\"74\",\"rank\":0,\"x\":10"), std::string::npos);
}

TEST_F(WsUi, RewrittenWordMakesTheFrameStale) {
    const auto a = build({slot(), sprite(10, 10)});
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 1);
    gpu_ws_ui_note_dma_packet(a[0], 0x00000000u | (a[1] & 0xFFFFFF));
    gpu_ws_ui_note_dma_packet(a[1], 0x03FFFFFF);
    gpu_ws_ui_note_dma_block(a[1], 3);
    EXPECT_EQ(gpu_ws_ui_item_count(), 1);
    mem_write32(a[1] + 8, xy(11, 10));
    gpu_ws_ui_note_dma_block(a[1], 3);
    EXPECT_EQ(gpu_ws_ui_item_count(), 0);
    UiSquashCounters c;
    gpu_ws_ui_counters(&c);
    EXPECT_EQ(c.stale_why[5], 1u);
    EXPECT_EQ(c.stale, 1u);
    EXPECT_NE(groups().find("\"stale_why\":[0,0,0,0,1]"), std::string::npos);
}

// A group centred on a vertical split is drawn once for each half; a packet
// rewritten since the pre-scan no longer belongs to it and is drawn once.
TEST_F(WsUi, SplitCentredItemIsDrawnTwiceUnlessRewritten) {
    gpu_ws_set_native_wide_policy(true, 0);
    gpu_core.left_age = gpu_core.right_age = 1;
    const auto a = build({slot(), sprite(156, 10)});
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 1);
    ASSERT_NE(groups().find("\"anchor\":160"), std::string::npos) << groups();
    auto draws = [&a](int x) {
        recording_backend_clear();
        gp0_from(a[1] + 4, {0x74808080, xy(x, 10), 0x00000000});
        int n = 0;
        for (const std::string& line : recording_backend_log()) n += line.rfind("draw_", 0) == 0;
        return n;
    };
    EXPECT_EQ(draws(156), 2);
    EXPECT_EQ(draws(157), 1);
}

TEST_F(WsUi, UnknownPacketAndChangedHeader) {
    const auto a = build({slot(), sprite(10, 10)});
    gpu_ws_prescan_ordering_table(OT);
    gpu_ws_ui_note_dma_packet(a[1], 0x04FFFFFF);
    UiSquashCounters c;
    gpu_ws_ui_counters(&c);
    EXPECT_EQ(c.stale_why[3], 1u);
    gpu_ws_prescan_ordering_table(OT);
    gpu_ws_ui_note_dma_packet(0x80079000u, 0);
    gpu_ws_ui_counters(&c);
    EXPECT_EQ(c.stale_why[2], 1u);
    EXPECT_EQ(c.stale_addr, 0x079000u);
}

TEST_F(WsUi, GroupsReportFitsSmallBuffers) {
    build({slot(), sprite(10, 10), sprite(100, 10), sprite(200, 10)});
    gpu_ws_prescan_ordering_table(OT);
    char buf[700];
    const int n = gpu_ws_ui_groups_json(buf, sizeof buf);
    const std::string s(buf, static_cast<size_t>(n));
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), ']');
    EXPECT_LT(n, 700);
    EXPECT_EQ(s.find("{\"i\":2"), std::string::npos);  // no partial entry
}

}  // namespace
