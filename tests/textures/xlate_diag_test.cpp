// The diagnostics command: the exact stats reply, reload, and every list as
// valid JSON in buffers of any size, with texts that need escaping.
#include "xlate_fixture.h"

#include "gpu/gpu.h"
#include "gpu/renderer.h"

#include <cctype>
#include <cstring>

namespace xlate_diag_test {

// A small validating JSON reader: true when the text is exactly one JSON value.
class JsonCheck {
public:
    // Surrounding white space is skipped, but anything else after the value fails: "{} x" stops
    // with i_ before the end of the text.
    static bool valid(const std::string& text) {
        JsonCheck c(text);
        c.space();
        if (!c.value()) return false;
        c.space();
        return c.i_ == text.size();
    }

private:
    // The text is held by reference, so it must outlive the checker. valid() keeps the checker
    // local, which also covers a temporary string built from a literal.
    explicit JsonCheck(const std::string& t) : t_(t) {}
    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
    void space() {
        while (i_ < t_.size() && std::strchr(" \t\r\n", t_[i_])) ++i_;
    }
    // A mismatch leaves i_ where it was, which lets value() try one word after another from the
    // same place.
    bool word(const char* w) {
        const size_t n = std::strlen(w);
        if (t_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    // On success i_ stands just past the closing quote, where list() looks for a colon, a comma or
    // a closing bracket.
    bool string() {
        if (!at('"')) return false;
        for (++i_; i_ < t_.size(); ++i_) {
            // The unsigned cast keeps bytes from 0x80 up from looking negative, and so below 0x20,
            // where char is signed.
            const unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (++i_ >= t_.size()) return false;
            const char e = t_[i_];
            if (e == 'u') {
                // The loop ends with i_ on the fourth hex digit, and the outer loop's own step
                // then moves past it.
                for (int k = 0; k < 4; ++k)
                    if (++i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
            } else if (!std::strchr("\"\\/bfnrt", e)) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        const size_t start = i_;
        if (at('-')) ++i_;
        while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || std::strchr(".eE+-", t_[i_])))
            ++i_;
        // Something must have been read before the character at i_ - 1 may be looked at. Ending on
        // a digit rules out "-" and "1.".
        return i_ > start && std::isdigit(static_cast<unsigned char>(t_[i_ - 1]));
    }
    // Objects and arrays share this walk and differ only in the brackets and in what item reads.
    // The closing bracket is accepted straight after the opening one or after an item, not after a
    // comma, so "[]" passes and "[1,]" fails.
    template <typename Item>
    bool list(char open, char close, Item item) {
        if (!at(open)) return false;
        ++i_;
        space();
        if (at(close)) return ++i_, true;
        for (;;) {
            space();
            if (!item()) return false;
            space();
            if (at(close)) return ++i_, true;
            if (!at(',')) return false;
            ++i_;
        }
    }
    // The first character picks the form, and nested values come back here through list(). Numbers
    // come last because the words before them consume nothing when they do not match.
    bool value() {
        if (at('{'))
            return list('{', '}', [&] {
                if (!string()) return false;
                space();
                if (!at(':')) return false;
                ++i_;
                space();
                return value();
            });
        if (at('[')) return list('[', ']', [&] { return value(); });
        if (at('"')) return string();
        return word("true") || word("false") || word("null") || number();
    }
    const std::string& t_;
    size_t i_ = 0;
};

// The checker is tested first, since a reader that accepted everything would make the list test
// below meaningless.
TEST(XlateJsonCheck, TellsValidFromBroken) {
    for (const char* ok : {"{}", "[]", "{\"a\":[1,-2.5e3,true,null,\"x\\\"\\n\\u0001\"]}"})
        EXPECT_TRUE(JsonCheck::valid(ok)) << ok;
    // In order: no value, an unclosed object, a trailing comma, a missing colon, a raw newline
    // inside a string, an unclosed array and an unknown escape.
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"a\nb\"", "[{\"a\":1}", "{\"a\":\"x\\q\"}"})
        EXPECT_FALSE(JsonCheck::valid(bad)) << bad;
}

class XlateDiag : public XlateFixture {
public:
    // The buffer starts full of 0x7F, so a zero at index n shows that the command wrote the
    // terminator there itself. The returned length does not count that terminator and must stay
    // below the buffer size.
    std::string diag(const char* command, size_t size = 65536) {
        std::string buffer(size, '\x7F');
        const size_t n = xlate_diag(command, buffer.data(), size);
        EXPECT_LT(n, size);
        EXPECT_EQ(buffer[n], '\0');
        return buffer.substr(0, n);
    }
};

// The fixture resets the state and this test never calls load(), so the language is the default
// and every counter is zero.
TEST_F(XlateDiag, StatsWithNothingLoaded) {
    EXPECT_EQ(diag(nullptr),
              "{\"lang\":\"en\",\"apply\":false,\"capture\":false,\"table_entries\":0,\"distinct_captured\":0,"
              "\"calls\":0,\"hits\":0,\"glyph_labels\":0,\"glyph_patched\":0,\"glyph_pending\":0,\"vram_patches\":0,"
              "\"vram_applied\":0,\"msg_inplace\":0,\"msg_inplace_patched\":0,\"msg_inplace_pending\":0}");
    EXPECT_EQ(diag("stats"), diag(nullptr));
    EXPECT_EQ(xlate_diag("stats", nullptr, 64), 0u);
    char one[1] = {'x'};
    EXPECT_EQ(xlate_diag("stats", one, 1), 0u);
    EXPECT_EQ(one[0], '\0') << "too small a buffer gives an empty reply, not a cut one";
}

TEST_F(XlateDiag, ReloadReadsTheFilesAgain) {
    write_file("a.toml", "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"OK!\"\n");
    load();
    // The second file appears only after the first load, so a count of two proves that the folder
    // was read again and not just reported from memory.
    write_file("b.toml", "[[entry]]\nsrc_hex = \"82A482A6\"\nen = \"CD\"\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(diag("reload"), "{\"reloaded\":true,\"entries\":2}");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("loaded 2 entries"), std::string::npos);
}

TEST_F(XlateDiag, EveryListIsValidJsonInEveryBufferSize) {
    // Labels whose texts need escaping, one VRAM patch, and captured strings
    // (one translated) whose records are long.
    std::string toml;
    // Label i carries 7 * i extra letters, from 0 to 273, so record lengths vary and the buffer
    // ends cut the list at different places. The text mixes quotes, a backslash and a newline,
    // each of which needs escaping in the reply.
    for (int i = 0; i < 40; ++i)
        toml += "[[glyph_label]]\naddr = " + std::to_string(0x80050000 + 16 * i) +
                "\nsrc_hex = \"4142\"\nen = \"say \\\"hi\\\" \\\\ back\\nslash " + std::string(i * 7, 'x') + "\"\n";
    toml += "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"0100\"\n";
    toml += "[[entry]]\nsrc_hex = \"834183428343834483458346\"\nen = \"Hi\"\n";
    write_file("en.toml", toml);
    render_select_backend(RENDERER_SOFTWARE);
    gpu_module_reset();
    // VRAM must hold the patch's source word, 0000, or the first "vpatch" would find nothing to
    // apply.
    backend_poke(0, 0, 0x0000);
    env_.set("PSX_XLATE_CAPTURE", std::string("1"));
    load();
    for (u32 i = 0; i < 30; ++i) {
        std::vector<u8> s;
        // String i has 6 + i characters, so the lengths alone make all thirty distinct. For i = 0
        // the second bytes run from 41 to 46, which is exactly the entry above and the single
        // translated one.
        for (u32 k = 0; k < 6 + i; ++k) s.insert(s.end(), {0x83, static_cast<u8>(0x41 + (k + i) % 20)});
        s.push_back(0);
        put(0x80040000u + 0x100 * i, s);
        ctx_.gpr[4] = 0x80040000u + 0x100 * i;
        // 0x80000800 less the 2304 bytes of scratch space falls below the start of RAM.
        ctx_.gpr[29] = 0x80000800u;  // too low for replacement: only capture
        dispatch();
    }
    ASSERT_EQ(xlate_stats().captured, 30u);
    const struct {
        const char* command;
        const char* head;
    } lists[] = {{"glyph", "["}, {"vpatch", "{\"applied_now\":"}, {"todo", "["}, {"all", "["}};
    for (const auto& l : lists) {
        size_t previous = 0;
        // The sizes must stay in rising order for the check that a larger buffer never gives a
        // shorter reply. At 64 bytes not even the first label fits, as its record alone takes 83
        // characters, yet the reply must still be closed properly.
        for (size_t size : {size_t{64}, size_t{100}, size_t{300}, size_t{600}, size_t{1000}, size_t{4096},
                            size_t{20000}, size_t{65536}}) {
            const std::string reply = diag(l.command, size);
            EXPECT_TRUE(JsonCheck::valid(reply)) << l.command << " in " << size << " bytes: " << reply;
            EXPECT_EQ(reply.rfind(l.head, 0), 0u) << l.command << " in " << size;
            EXPECT_GE(reply.size(), previous) << l.command << " in " << size;
            previous = reply.size();
        }
    }
    const std::string glyphs = diag("glyph");
    EXPECT_NE(glyphs.find("{\"addr\":\"80050000\",\"width\":2,\"patched\":false,"
                          "\"en\":\"say \\\"hi\\\" \\\\ back\\u000Aslash \"}"),
              std::string::npos)
        << glyphs;
    // The last label has i = 39, and 16 * 39 is 0x270.
    EXPECT_NE(glyphs.find("\"addr\":\"80050270\""), std::string::npos) << "all 40 labels fit in 64 KiB";
    const std::string all = diag("all"), todo = diag("todo");
    EXPECT_NE(all.find("\"xl\":true,\"hex\":\"834183428343834483458346\"}"), std::string::npos) << all;
    EXPECT_EQ(todo.find("\"xl\":true"), std::string::npos) << todo;
    EXPECT_NE(todo.find("\"term\":\"nul\",\"xl\":false"), std::string::npos) << todo;
    // The first "vpatch" above applied the patch; VRAM no longer holds its source.
    EXPECT_EQ(diag("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":0,\"y\":0,\"w\":1,\"h\":1,\"applied\":1}]}");
}

}  // namespace xlate_diag_test
