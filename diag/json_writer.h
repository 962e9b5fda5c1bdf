// JSON text building: string escaping with an optional length cap, and a small
// writer for objects and arrays that places the commas and colons.
#pragma once

#include "kelvane/types.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t JSON_NO_LIMIT = static_cast<size_t>(-1);

// Appends text as the inside of a JSON string: a double quote or backslash
// gets a backslash, a byte below 0x20 becomes \u00XX (upper-case hex), every
// other byte, UTF-8 sequences included, is copied. At most max_bytes are
// appended: a character (a byte, or a whole UTF-8 sequence) is written only
// when its whole escape still fits, so the text is cut before the first one
// that does not. Returns the number of bytes appended.
size_t json_escape_append(std::string& out, std::string_view text, size_t max_bytes = JSON_NO_LIMIT);
std::string json_escape(std::string_view text, size_t max_bytes = JSON_NO_LIMIT);

// Copies text into a caller's buffer of length bytes, cut to fit and
// NUL-terminated; the characters written (0 without a buffer).
size_t json_copy_out(std::string_view text, char* buffer, size_t length);

// Builds one JSON text. Members and elements are separated automatically:
//   JsonWriter w;
//   w.begin_object().key("ok").value(true).key("path").value(p).end_object();
// The writer does not check nesting; callers close what they open.
class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();

    // A member name inside an object; the next value belongs to it.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text, size_t max_escaped = JSON_NO_LIMIT);
    JsonWriter& value(const char* text);  // null pointer writes null
    JsonWriter& value(bool b);
    JsonWriter& value(int v) { return write_signed(v); }
    JsonWriter& value(long v) { return write_signed(v); }
    JsonWriter& value(long long v) { return write_signed(v); }
    JsonWriter& value(unsigned v) { return write_unsigned(v); }
    JsonWriter& value(unsigned long v) { return write_unsigned(v); }
    JsonWriter& value(unsigned long long v) { return write_unsigned(v); }
    JsonWriter& value(double v);  // shortest round-trip form; NaN and infinities write null
    JsonWriter& null();

    // Raw mode, for the few texts that are written exactly as they are:
    // a string whose content is copied between quotes without escaping, and
    // a fragment of JSON (a number in a fixed format, a nested document)
    // inserted verbatim as a value.
    JsonWriter& value_unescaped(std::string_view text);
    JsonWriter& raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string take();
    void clear();

private:
    JsonWriter& write_signed(long long v);
    JsonWriter& write_unsigned(unsigned long long v);
    void separate();
    void open(char bracket);
    void close(char bracket);

    std::string out_;
    std::vector<bool> has_items_;  // one entry per open object or array
    bool after_key_ = false;
};
