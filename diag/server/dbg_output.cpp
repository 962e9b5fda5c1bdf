/*
 * Walks a checked path one folder at a time by descriptor and returns a stream on a temporary file
 * in the last one. That folder stays open in DbgOutputFile, so the later rename or removal acts
 * there even if the path is moved meanwhile. A successful open is ended by one commit or abandon,
 * which releases the stream and the folder.
 */
#include "diag/server/dbg_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<unsigned> g_sequence{0};

}  // namespace

bool dbg_output_path_ok(const char* path) {
    if (!path || !*path || *path == '/' || std::strlen(path) > 511) return false;
    for (const char* p = path; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    }
    const std::string s(path);
    size_t start = 0;
    // Whole elements are compared: "a/../b" is refused at its second, "a/..b" passes.
    while (start <= s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos) end = s.size();
        if (s.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return s.back() != '/';
}

bool dbg_output_open(const char* path, DbgOutputFile* out) {
    *out = DbgOutputFile{};
    if (!dbg_output_path_ok(path)) return false;
    const std::string s(path);
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    size_t start = 0;
    // For "a/b/c.txt" this opens a, then b inside it, and leaves start at "c.txt"; only one folder
    // is open between steps.
    for (size_t slash; (slash = s.find('/', start)) != std::string::npos; start = slash + 1) {
        if (slash == start) continue;  // "a//b"
        const std::string element = s.substr(start, slash - start);
        const int next = ::openat(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return false;
        dir = next;
    }
    const std::string name = s.substr(start);
    struct stat st;
    // A longer name would be cut in final_name. A missing target passes, since fstatat then fails.
    if (name.size() >= sizeof out->final_name ||
        (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))) {
        ::close(dir);
        return false;
    }
    std::snprintf(out->temp_name, sizeof out->temp_name, ".dbg-out.%d.%u.tmp", static_cast<int>(::getpid()),
                  g_sequence.fetch_add(1));
    const int fd = ::openat(dir, out->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        ::close(dir);
        return false;
    }
    out->file = ::fdopen(fd, "wb");
    if (!out->file) {
        ::close(fd);
        ::unlinkat(dir, out->temp_name, 0);
        ::close(dir);
        return false;
    }
    out->dir_fd = dir;
    std::snprintf(out->final_name, sizeof out->final_name, "%s", name.c_str());
    return true;
}

bool dbg_output_commit(DbgOutputFile* out) {
    if (!out->file) return false;
    // Read before fclose, which frees the stream; fclose flushes the buffer, so a full disk may
    // show only in its result.
    const bool written = std::ferror(out->file) == 0;
    const bool closed = std::fclose(out->file) == 0;
    out->file = nullptr;
    bool ok = written && closed && ::renameat(out->dir_fd, out->temp_name, out->dir_fd, out->final_name) == 0;
    if (!ok) ::unlinkat(out->dir_fd, out->temp_name, 0);
    ::close(out->dir_fd);
    out->dir_fd = -1;
    return ok;
}

void dbg_output_abandon(DbgOutputFile* out) {
    if (out->file) std::fclose(out->file);
    out->file = nullptr;
    // After a commit dir_fd is -1, so a late abandon does nothing.
    if (out->dir_fd >= 0) {
        ::unlinkat(out->dir_fd, out->temp_name, 0);
        ::close(out->dir_fd);
    }
    out->dir_fd = -1;
}
