// A strict JSON reader that only answers whether the whole text is one value
// (the loader's diagnostics and the capture files are checked with it).
#pragma once

#include <cctype>
#include <string>

namespace json_check {

// A strict JSON reader that only answers whether the whole text is one value.
class JsonReader {
public:
    explicit JsonReader(const std::string& t) : t_(t) {}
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
    bool eat(char c) {
        ws();
        if (p_ < t_.size() && t_[p_] == c) return ++p_, true;
        return false;
    }
    bool string() {
        if (!eat('"')) return false;
        while (p_ < t_.size() && t_[p_] != '"') {
            if (static_cast<unsigned char>(t_[p_]) < 0x20) return false;
            p_ += t_[p_] == '\\' ? 2 : 1;
        }
        return p_++ < t_.size();
    }
    bool number() {
        const size_t s = p_;
        if (p_ < t_.size() && t_[p_] == '-') ++p_;
        while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
        return p_ > s && t_[p_ - 1] != '-';
    }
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
    const std::string& t_;
    size_t p_ = 0;
};

inline bool parses(const std::string& text) { return JsonReader(text).valid(); }

}  // namespace json_check
