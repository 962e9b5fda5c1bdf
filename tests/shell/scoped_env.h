// Environment variables set or removed for one test and put back afterwards;
// the switch cache is emptied on both ends.
#pragma once

#include "config/env_switch.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

class ScopedEnv {
public:
    ScopedEnv() { env_cache_reset(); }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        env_cache_reset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets the variable (nullopt removes it).
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
        env_cache_reset();
    }
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};
