// SHA-256 of a whole file. There is no platform hash provider on Linux: the
// file goes through Sha256Context, read in 1 MiB chunks.
#include "core/hash/hash.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

constexpr size_t FILE_DIGEST_CHUNK = 0x100000;

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

int file_sha256(const char* path, u8 out[SHA256_DIGEST_SIZE]) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FILE_SHA256_OPEN_FAILED;
    FdCloser closer{fd};

    std::unique_ptr<u8[]> chunk(new (std::nothrow) u8[FILE_DIGEST_CHUNK]);
    if (!chunk) return FILE_SHA256_READ_FAILED;

    Sha256Context ctx;
    sha256_init(&ctx);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), FILE_DIGEST_CHUNK);
        if (got < 0) {
            if (errno == EINTR) continue;
            return FILE_SHA256_READ_FAILED;
        }
        if (got == 0) break;
        sha256_update(&ctx, chunk.get(), u64(got));
    }
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_final(&ctx, digest);
    std::memcpy(out, digest, sizeof digest);
    return FILE_SHA256_OK;
}
