/*
 * Writes the new bytes to the path with ".tmp" appended and then renames that file over the
 * target, so opening the path gives either the old content or the new. The steps stop at the first
 * failure, which is reported as the step's name with its errno text.
 */
#include "input/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool fail(std::string* error, const char* step, int err) {
    if (error) *error = std::string(step) + ": " + std::strerror(err);
    return false;
}

bool write_all(int fd, const unsigned char* p, size_t size) {
    // A write may take fewer bytes than asked, so the loop moves past what was taken; an
    // interrupted call is repeated.
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool file_replace_atomic(const std::string& path, const void* data, size_t size, bool sync,
                         std::string* error) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "create temporary file", errno);
    bool ok = write_all(fd, static_cast<const unsigned char*>(data), size);
    // Saved at once, because the close and unlink below can overwrite errno.
    int err = ok ? 0 : errno;
    const char* step = "write";
    if (ok && sync && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
        step = "fsync";
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
        step = "close";
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
        step = "rename";
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(error, step, err);
    }
    return true;
}
