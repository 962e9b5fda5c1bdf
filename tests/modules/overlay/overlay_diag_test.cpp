// The loader's diagnostics: the JSON texts for a fixture loader state (one
// gcc module, one native run), each also read by a small JSON parser; the
// last-message buffer; the function log file; the hottest-function counts.
#include "core/memory/code_validity.h"
#include "modules/overlay/overlay_loader.h"
#include "modules/overlay/overlay_support.h"
#include "modules/overlay_runtime.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace overlay_diag_test {

using namespace overlay_support;

// A strict JSON reader that only answers whether the whole text is one value.
class JsonReader {
public:
    explicit JsonReader(const std::string& t) : t_(t) {}
    // Whitespace is allowed on both sides of the value, but p_ must then stand at the end, so "[]
    // x" fails although "[]" alone passes.
    bool valid() {
        ws();
        if (!value()) return false;
        ws();
        return p_ == t_.size();
    }

private:
    void ws() {
        while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    // Skips whitespace before comparing, and keeps that skip even on a mismatch; only the
    // character itself stays unread, so a caller may try another one next.
    bool eat(char c) {
        ws();
        if (p_ < t_.size() && t_[p_] == c) return ++p_, true;
        return false;
    }
    bool string() {
        if (!eat('"')) return false;
        while (p_ < t_.size() && t_[p_] != '"') {
            // JSON wants control characters escaped. The cast matters where char is signed: a
            // UTF-8 byte from 0x80 up would otherwise be negative and be refused here.
            if (static_cast<unsigned char>(t_[p_]) < 0x20) return false;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. If the backslash is the last character, p_ lands one past the end and the
            // return below gives false.
            p_ += t_[p_] == '\\' ? 2 : 1;
        }
        return p_++ < t_.size();
    }
    // Reads an optional minus and decimal digits, with no fraction or exponent. Being the default
    // case of value(), it also turns away words such as true and null, which leave p_ where it
    // was.
    bool number() {
        const size_t s = p_;
        if (p_ < t_.size() && t_[p_] == '-') ++p_;
        while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
        // The second test refuses a minus with no digit after it.
        return p_ > s && t_[p_ - 1] != '-';
    }
    // Shared by objects and arrays; item reads one element and moves p_ past it. An empty list is
    // settled first, so after a comma another item is required: in "[1,]" the second item meets
    // the closing bracket, fails, and the list fails with it.
    template <typename Item>
    bool list(char open, char close, Item item) {
        if (!eat(open)) return false;
        if (eat(close)) return true;
        do {
            if (!item()) return false;
        } while (eat(','));
        return eat(close);
    }
    bool value() {
        ws();
        if (p_ >= t_.size()) return false;
        switch (t_[p_]) {
            case '{': return list('{', '}', [&] { return string() && eat(':') && value(); });
            case '[': return list('[', ']', [&] { return value(); });
            case '"': return string();
            default: return number();
        }
    }
    // Only a reference, so the text must outlive the reader; parses() uses the reader up within
    // one expression.
    const std::string& t_;
    size_t p_ = 0;
};

bool parses(const std::string& text) { return JsonReader(text).valid(); }

// Gives the form the loader's JSON uses, eight upper-case digits with leading zeros: 0x1A000
// becomes 0x0001A000.
std::string hex(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

class OverlayDiag : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        mem_configure_code_layout(0x80010000u, 0x1000, 0);
        overlay_loader_reset();
        // The code is in RAM before the module is added, so that the manifest describes what RAM
        // holds; the texts below expect crc and live to be equal.
        put_code(kFnA);
        cache.add(cache.dir("gcc"), "0001A000_00000000.so", fixture("good", "gcc"), {kFnA});
    }
    void TearDown() override { overlay_loader_reset(); }
    // ASSERT_EQ returns from the function it stands in, so a failure here ends this helper and is
    // reported, but the calling test goes on.
    void init_and_run() {
        overlay_runtime_init(cache.root().c_str(), "GAME", 0);
        ASSERT_EQ(overlay_run_native(&cpu.ctx, kFnA), 1);
    }
    // Gives the producer a zeroed buffer of the stated capacity and cuts the string to the length
    // it returns, so the comparisons also check that returned length.
    template <typename F>
    std::string text(F produce, s32 capacity = 8192) {
        std::string b(static_cast<size_t>(capacity), '\0');
        const s32 n = produce(b.data(), capacity);
        b.resize(static_cast<size_t>(n));
        return b;
    }
    ScratchCache cache;
    TestCpu cpu;
};

TEST_F(OverlayDiag, CandidateTextsForAFixtureState) {
    init_and_run();
    const OverlayCandidate& k = *overlay_candidate(0);
    const std::string crc = hex(code_crc(kFnA));
    // The fields common to both candidate texts. The write sum is read from the candidate instead
    // of being written out as a number, and val_gen and gen must agree because nothing writes the
    // code between validation and this point.
    const std::string fields = "\"state\":0,\"nranges\":1,\"crc\":\"" + crc + "\",\"live\":\"" + crc +
                               "\",\"match\":1,\"val_gen\":" + std::to_string(k.write_sum) +
                               ",\"gen\":" + std::to_string(k.write_sum) + ",\"dll\":0,\"diff_passes\":0";
    const std::string all = text(overlay_candidates_json);
    EXPECT_EQ(all, "[{\"addr\":\"0x0001A000\"," + fields + "}]");
    const std::string by_index =
        text([](char* b, s32 n) { return overlay_candidates_by_index_json(0x8001A000, b, n); });
    EXPECT_EQ(by_index,
              "[{\"index\":0,\"addr\":\"0x0001A000\",\"seg\":\"0x80000000\"," + fields + ",\"device_touch\":0}]");
    // A single record is longer than 100 characters, so it is left out whole and the array is
    // still closed, rather than the text being cut inside the record.
    EXPECT_EQ(text(overlay_candidates_json, 100), "[]") << "no room for a record";

    // The run has already returned, so in_progress is zero and its one entry in recent is marked
    // as returned.
    const std::string ring = text(overlay_native_ring_json);
    EXPECT_EQ(ring,
              "{\"native_exec\":1,\"calls_total\":1,\"would_run\":0,\"in_progress\":\"0x00000000\",\"recent\":["
              "{\"addr\":\"0x0001A000\",\"crc\":\"" + crc + "\",\"frame\":0,\"seq\":0,\"returned\":1}]}");

    // The address asked for is 0x10 bytes into the function, not its entry. The region is still
    // found and named by its physical start, and contains is 1.
    const std::string region = text([](char* b, s32 n) { return overlay_recovered_region_json(0x8001A010, b, n); });
    EXPECT_EQ(region,
              "{\"recovered_region\":\"0x0001A000\",\"entries\":[{\"li\":0,\"ci\":0,\"region\":\"0x0001A000\","
              "\"entry\":\"0x8001A000\",\"file\":\"0001A000_00000000.so\",\"funcs\":1,\"indexed\":1,\"loaded\":1,"
              "\"crc\":\"" + crc + "\",\"live\":\"" + crc + "\",\"match\":1,\"contains\":1}]}");
    for (const std::string* t : {&all, &by_index, &ring, &region}) EXPECT_TRUE(parses(*t)) << *t;
}

// Before any shadow run has diverged, both texts must keep their full shape, with zeros and empty
// arrays, so that a reader needs no special case.
TEST_F(OverlayDiag, ShadowTextsWithNothingCaptured) {
    init_and_run();
    const std::string detail = text(overlay_shadow_detail_json);
    EXPECT_EQ(detail,
              "{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],\"hi\":{\"native\":\"0x00000000\",\"interp\":"
              "\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}");
    const std::string dump = text(overlay_shadow_dump_json);
    EXPECT_EQ(dump,
              "{\"diff_mode\":0,\"shadow_calls\":0,\"divergences\":0,\"skipped_device\":0,\"interior_gated\":0,"
              "\"in_shadow\":0,\"native_exec\":1,\"escapes\":0,\"escapes_native\":0,\"records\":[]}");
    EXPECT_TRUE(parses(detail));
    EXPECT_TRUE(parses(dump));
}

TEST_F(OverlayDiag, LongMessageIsCutTo255) {
    overlay_loader_reset();
    const std::string long_text(300, 'x');
    overlay_log("%s", long_text.c_str());
    EXPECT_EQ(std::string(overlay_last_message()), long_text.substr(0, 255));
}

TEST_F(OverlayDiag, FunctionLogKeepsTheLast65536OldestFirst) {
    namespace fs = std::filesystem;
    overlay_loader_reset();
    CpuContext before = cpu.ctx;
    // The log holds 65536 records, so of these 70000 the first 70000 - 65536 = 4464 are
    // overwritten and numbers 4464 to 69999 remain. Register 2 carries the loop index, which ties
    // each record to its call.
    for (u32 i = 0; i < 70000; ++i) {
        cpu.ctx.gpr[2] = i;
        overlay_fp_log_record(kFnA, &before, &cpu.ctx, 1);
    }
    const std::string path = cache.root() + "/fp_log.json";
    ASSERT_EQ(overlay_fp_log_json(path.c_str()), 65536);
    std::ifstream f(path, std::ios::binary);
    std::string line, first, last;
    size_t records = 0;
    while (std::getline(f, line)) {
        // Lines that do not hold a record are passed over, so the count below is one of records
        // and not of lines.
        if (line.find("{\"seq\":") == std::string::npos) continue;
        if (!records++) first = line;
        last = line;
    }
    EXPECT_EQ(records, 65536u);
    // The array's opening bracket shares a line with the oldest record, hence the extra character
    // compared with the last one.
    EXPECT_EQ(first.rfind("[{\"seq\":4464,", 0), 0u) << first.substr(0, 40);
    EXPECT_EQ(last.rfind("{\"seq\":69999,", 0), 0u) << last.substr(0, 40);
    // The last index, 69999, is 0x1116F.
    EXPECT_NE(last.find(",\"0x0001116F\","), std::string::npos) << "v0 of the last call";
    // These three characters close the record's own array, the record and the whole log.
    EXPECT_EQ(last.substr(last.size() - 3), "]}]");
    const auto size = fs::file_size(path);
    EXPECT_EQ(overlay_fp_log_json(path.c_str()), -1) << "an existing file is not replaced";
    EXPECT_EQ(fs::file_size(path), size);

    // A short log read whole by the parser.
    overlay_loader_reset();
    for (int i = 0; i < 3; ++i) overlay_fp_log_record(kFnA, &before, &cpu.ctx, i & 1);
    const std::string small = cache.root() + "/fp_small.json";
    ASSERT_EQ(overlay_fp_log_json(small.c_str()), 3);
    std::stringstream whole;
    // The temporary stream lives until the end of this statement, long enough for its buffer to be
    // copied.
    whole << std::ifstream(small).rdbuf();
    EXPECT_TRUE(parses(whole.str()));
    EXPECT_EQ(whole.str().substr(whole.str().size() - 2), "]\n");
}

TEST_F(OverlayDiag, HottestFunctionThenCountsStartOver) {
    ScopedEnv env;
    // Set before init_and_run, so that the run in there is counted as well; with the one that
    // follows it makes the two expected below.
    env.set("PSX_RUNTIME_PERF_DIAG", "1");
    init_and_run();
    ASSERT_EQ(overlay_run_native(&cpu.ctx, kFnA), 1);
    u32 address = 0;
    u64 count = 0;
    overlay_perf_take_hottest(&address, &count);
    EXPECT_EQ(address, 0x1A000u);
    EXPECT_EQ(count, 2u);
    // The same variables are passed again, so the zeros checked next must have been written by
    // this second call.
    overlay_perf_take_hottest(&address, &count);
    EXPECT_EQ(count, 0u) << "taking resets every count";
    EXPECT_EQ(address, 0u);
}

}  // namespace overlay_diag_test
