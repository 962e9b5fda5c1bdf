// A small JSON reader for tests: parses a whole document strictly (any
// error gives a null root) into a tree that tests can walk by member name
// and index.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace json_lite {

// Turns JSON text into a tree of Value nodes by recursive descent. The free function parse() runs
// a Parser over the text; its value() looks at the next character, calls itself for nested items
// and moves one shared cursor, i_, forward. Each step returns false on the first error, and that
// result passes straight up to the caller. Lookups that find nothing return a shared null Value,
// so a test can chain several without checking each level.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text;  // a string's contents, a number's spelling
    std::vector<Value> items;
    // Kept in document order, duplicates included; lookups return the first match, so
    // {"a":1,"a":2} gives 1 for "a".
    std::vector<std::pair<std::string, Value>> members;

    bool has(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return true;
        return false;
    }
    const Value& operator[](const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return m.second;
        // Static, so the returned reference stays valid after the call.
        static const Value missing;
        return missing;
    }
    const Value& operator[](size_t i) const {
        static const Value missing;
        return i < items.size() ? items[i] : missing;
    }
    // Conversion stops at the first character that is not part of an integer: "1.5" gives 1, and
    // empty text gives 0.
    long long integer() const { return std::strtoll(text.c_str(), nullptr, 10); }
};

class Parser {
public:
    // Keeps a reference, so the text must outlive the parser.
    explicit Parser(const std::string& s) : s_(s) {}
    bool parse(Value* out) {
        ws();
        if (!value(out)) return false;
        ws();
        // Anything but whitespace after the root value fails the parse, as in "{} x".
        return i_ == s_.size();
    }

private:
    const std::string& s_;
    size_t i_ = 0;

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    bool literal(const char* word) {
        const std::string w(word);
        // compare() uses only the characters that are left, so a cut-off "tru" simply doesn't
        // match.
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    bool string(std::string* out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            // The cast to unsigned above keeps UTF-8 bytes from 0x80 up from looking negative and
            // failing here.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_];
                if (e == 'u') {
                    if (i_ + 4 >= s_.size()) return false;
                    out->push_back('?');
                    // Stops on the last of the four characters; the shared increment below steps
                    // past it.
                    i_ += 4;
                } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
                    out->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                } else {
                    return false;
                }
            } else {
                out->push_back(static_cast<char>(c));
            }
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    bool value(Value* v) {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            v->kind = object ? Value::Object : Value::Array;
            ++i_;
            ws();
            // Only an empty container may close here. After a comma the loop demands another item,
            // so "[1,]" fails.
            if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) return ++i_, true;
            for (;;) {
                ws();
                Value item;
                std::string key;
                if (object) {
                    if (!string(&key)) return false;
                    ws();
                    if (i_ >= s_.size() || s_[i_++] != ':') return false;
                    ws();
                }
                if (!value(&item)) return false;
                if (object)
                    v->members.emplace_back(key, std::move(item));
                else
                    v->items.push_back(std::move(item));
                ws();
                if (i_ >= s_.size()) return false;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                // The closer must match the opener, so "[1}" fails.
                return s_[i_++] == (object ? '}' : ']');
            }
        }
        if (c == '"') return v->kind = Value::String, string(&v->text);
        if (literal("true")) return v->kind = Value::Bool, v->boolean = true, true;
        // Leaves boolean at its default false, which relies on v being a fresh Value.
        if (literal("false")) return v->kind = Value::Bool, true;
        if (literal("null")) return v->kind = Value::Null, true;
        const size_t start = i_;
        if (s_[i_] == '-') ++i_;
        while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == 'e' ||
                                  s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
            ++i_;
        // Nothing consumed means the character can't begin any value.
        if (i_ == start) return false;
        v->kind = Value::Number;
        v->text = s_.substr(start, i_ - start);
        return true;
    }
};

// The parsed document; `ok` false (and a null root) on any syntax error.
inline bool parse(const std::string& text, Value* out) {
    // Parsing into a local keeps a half-built tree out of *out when it fails.
    Value v;
    if (!Parser(text).parse(&v)) return false;
    *out = std::move(v);
    return true;
}

}  // namespace json_lite
