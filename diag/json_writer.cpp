// JSON escaping and the JSON writer.
#include "diag/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Length of the UTF-8 sequence that starts with byte b, as far as b tells;
// stray continuation and invalid lead bytes count as one byte each.
size_t utf8_sequence_length(u8 b) {
    if (b >= 0xF0 && b <= 0xF7) return 4;
    // 0xF8 to 0xFF fail the test above and land here, where they count as one byte.
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC0) return 2;
    return 1;
}

}  // namespace

size_t json_escape_append(std::string& out, std::string_view text, size_t max_bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    size_t written = 0;
    size_t i = 0;
    while (i < text.size()) {
        const u8 b = static_cast<u8>(text[i]);
        if (b == '"' || b == '\\') {
            // written never passes max_bytes, so the subtraction cannot wrap. An escape that does
            // not fit whole ends the copy, so the limit never leaves half an escape.
            if (max_bytes - written < 2) break;
            out += '\\';
            out += char(b);
            written += 2;
            ++i;
        } else if (b < 0x20) {
            if (max_bytes - written < 6) break;
            const char esc[6] = {'\\', 'u', '0', '0', HEX[b >> 4], HEX[b & 15]};
            out.append(esc, 6);
            written += 6;
            ++i;
        } else {
            // A multi-byte sequence goes whole or not at all; a truncated one
            // at the end of the text is copied as it is.
            size_t n = utf8_sequence_length(b);
            if (n > text.size() - i) n = text.size() - i;
            // The sequence ends at the first byte that is not a continuation. For E2 82 22, n
            // drops from 3 to 2, so the quote is left for the next round and gets escaped.
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<u8>(text[i + k]) & 0xC0) != 0x80) n = k;
            if (max_bytes - written < n) break;
            out.append(text.data() + i, n);
            written += n;
            i += n;
        }
    }
    return written;
}

std::string json_escape(std::string_view text, size_t max_bytes) {
    std::string out;
    json_escape_append(out, text, max_bytes);
    return out;
}

// Runs before every key, value and opening bracket. A value right after its key takes no comma;
// otherwise the innermost container's flag decides, and is then set. At the top level the stack is
// empty and nothing is written.
void JsonWriter::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_ += ',';
        has_items_.back() = true;
    }
}

void JsonWriter::open(char bracket) {
    separate();
    out_ += bracket;
    has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
    // The parent's flag was already set when this container opened, so the next item there gets
    // its comma.
    if (!has_items_.empty()) has_items_.pop_back();
    after_key_ = false;
    out_ += bracket;
}

JsonWriter& JsonWriter::begin_object() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += '"';
    json_escape_append(out_, name);
    out_ += "\":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text, size_t max_escaped) {
    separate();
    out_ += '"';
    json_escape_append(out_, text, max_escaped);
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::value(const char* text) {
    return text ? value(std::string_view(text)) : null();
}

JsonWriter& JsonWriter::value(bool b) { return raw(b ? "true" : "false"); }

JsonWriter& JsonWriter::write_signed(long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return raw(std::string_view(buf, size_t(r.ptr - buf)));
}

JsonWriter& JsonWriter::write_unsigned(unsigned long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return raw(std::string_view(buf, size_t(r.ptr - buf)));
}

JsonWriter& JsonWriter::value(double v) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(v)) return null();
    char buf[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // 0.1 stays 0.1.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return raw(std::string_view(buf, size_t(r.ptr - buf)));
}

JsonWriter& JsonWriter::null() { return raw("null"); }

// The caller must pass text free of quotes, backslashes and control characters, since it goes out
// as it is.
JsonWriter& JsonWriter::value_unescaped(std::string_view text) {
    separate();
    out_ += '"';
    out_ += text;
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

std::string JsonWriter::take() {
    std::string s = std::move(out_);
    // A moved-from string has an unspecified value, so clear makes the writer ready for a new
    // document.
    clear();
    return s;
}

void JsonWriter::clear() {
    out_.clear();
    has_items_.clear();
    after_key_ = false;
}

size_t json_copy_out(std::string_view text, char* buffer, size_t length) {
    if (!buffer || length == 0) return 0;
    // One byte is kept for the terminator: 10 bytes of text into a length of 8 copy 7, and 7 is
    // returned.
    const size_t n = std::min(text.size(), length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return n;
}
