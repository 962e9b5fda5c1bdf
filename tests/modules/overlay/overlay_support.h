// A scratch overlay cache for the loader tests: the machine reset, the loader
// reset, guest code in RAM, fixture modules copied into the flavor
// directories with manifests whose CRCs are computed from that code.
#pragma once

#include "core/test_machine.h"
#include "kelvane/types.h"

#include <optional>
#include <string>
#include <vector>

namespace overlay_support {

// The fixture functions' guest entries and their code (16 words each).
constexpr u32 kFnA = 0x8001A000, kFnB = 0x8001A100, kFnC = 0x8001A200, kFnD = 0x8001A300;
constexpr u32 kFnBytes = 0x40;

std::string fixture(const char* variant, const char* compiler);

class ScratchCache {
public:
    ScratchCache();
    ~ScratchCache();
    ScratchCache(const ScratchCache&) = delete;
    ScratchCache& operator=(const ScratchCache&) = delete;

    const std::string& root() const { return root_; }
    // root/GAME/<toolchain>/linux-x64/cg18_0bea7895_gc00000000_f2[/sub]
    std::string dir(const char* toolchain, const char* sub = "") const;
    // Copies the fixture into dir under name and writes its manifest listing
    // entries (CRC of their code as RAM holds it now unless given).
    std::string add(const std::string& dir, const std::string& name, const std::string& module,
                    const std::vector<u32>& entries, std::optional<u64> pair = std::nullopt,
                    const char* segment_line = nullptr);
    void write(const std::string& path, const std::string& text) const;

private:
    std::string root_;
};

// A message as the loader's 256-byte last-message buffer keeps it. Messages
// that name a scratch path (in the build tree) are cut wherever the
// checkout's depth takes them.
inline std::string kept_message(const std::string& whole) { return whole.substr(0, 255); }

// Writes a function's code (nops ending in jr ra; nop) into RAM at entry.
void put_code(u32 entry, u32 filler = 0);
u32 code_crc(u32 entry);
// The manifest text of functions of kFnBytes each.
std::string manifest_text(const std::vector<u32>& entries, const std::vector<u32>& crcs, std::optional<u64> pair,
                          const char* segment_line);

}  // namespace overlay_support
