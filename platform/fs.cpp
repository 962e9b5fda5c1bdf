// Atomic file replacement with its temporary files' one pattern and sweep,
// and the executable's location (Linux).
#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stdfs = std::filesystem;

namespace {

// Together with the process id it keeps temporary names distinct between threads and calls; only
// uniqueness matters, so relaxed order will do.
std::atomic<unsigned long long> g_temp_sequence{0};
std::atomic<bool> g_fail_for_tests{false};
std::atomic<const char*> g_fail_extension_for_tests{nullptr};

// With no extension set every target fails; otherwise just those whose extension, dot included, is
// equal.
bool injected_failure(const stdfs::path& target) {
    if (!g_fail_for_tests.load(std::memory_order_relaxed)) return false;
    const char* extension = g_fail_extension_for_tests.load(std::memory_order_relaxed);
    return !extension || target.extension() == extension;
}

bool fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return false;
}

std::string errno_text(int err) { return std::strerror(err); }

// Where a replacement of path really goes: through a symbolic link to its
// target, so the link survives.
stdfs::path replacement_target(const stdfs::path& path) {
    // symlink_status looks at the link itself. weakly_canonical also resolves a link whose target
    // does not exist yet; if resolving fails, the path is used as given.
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(path, ec))) return path;
    const stdfs::path resolved = stdfs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

// The digits of text[from, to) as a number; false for none or other characters.
bool all_digits(const std::string& text, size_t from, size_t to, unsigned long long* value) {
    // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
    // overflow.
    if (from >= to || to - from > 19) return false;
    unsigned long long v = 0;
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *value = v;
    return true;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it does, but
// belongs to someone else.
bool process_running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }


// A rename is durable only once the folder holding the name is synced. This is best effort and
// reports nothing. A bare file name has an empty parent, which stands for the working directory.
void sync_folder(const stdfs::path& file) {
    stdfs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // some file systems refuse to sync folders; the rename stands
    ::close(fd);
}

}  // namespace

// For "out/map.bin", process 812 and sequence 3 this gives "out/map.bin.812.3.tmp". The file stays
// in the target's folder because rename cannot cross file systems.
stdfs::path fs_temp_name(const stdfs::path& target) {
    const unsigned long long seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
    std::string name = target.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(seq);
    name += ".tmp";
    return target.parent_path() / name;
}

// Reads the process id back out of a name made by fs_temp_name, or returns 0 when the pattern does
// not fit. "map.bin.812.3.tmp" has seq_end 13, seq_dot 11 and pid_dot 7, which gives 812;
// "map.tmp" has no further dot and gives 0.
long fs_temp_name_owner(const std::string& name) {
    static constexpr char kSuffix[] = ".tmp";
    constexpr size_t kSuffixLength = sizeof kSuffix - 1;
    if (name.size() <= kSuffixLength || name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) != 0)
        return 0;
    const size_t seq_end = name.size() - kSuffixLength;
    // The size test leaves seq_end at least 1, and the test for a dot at 0 guards the next search,
    // so neither subtraction wraps.
    const size_t seq_dot = name.rfind('.', seq_end - 1);
    if (seq_dot == std::string::npos || seq_dot == 0) return 0;
    const size_t pid_dot = name.rfind('.', seq_dot - 1);
    if (pid_dot == std::string::npos || pid_dot == 0) return 0;  // a name of its own comes first
    unsigned long long seq = 0, pid = 0;
    if (!all_digits(name, seq_dot + 1, seq_end, &seq) || !all_digits(name, pid_dot + 1, seq_dot, &pid)) return 0;
    // The range keeps the value a positive pid_t; kill would take 0 or a negative number to mean a
    // group of processes.
    return pid >= 1 && pid <= 0x7FFFFFFF ? static_cast<long>(pid) : 0;
}

// Removes temporary files left by processes that no longer run, once per folder in this process's
// life. Later calls for the folder return 0, even while the first scan is still going.
size_t fs_sweep_stale_temps(const stdfs::path& folder) {
    static std::mutex lock;
    static std::set<std::string> swept;
    std::error_code ec;
    const stdfs::path where = folder.empty() ? stdfs::path(".") : folder;
    // Made absolute and normalized so that "out" and "./out" count as one folder.
    const std::string key = stdfs::absolute(where, ec).lexically_normal().string();
    {
        // The lock covers only the set; the scan runs without it.
        std::lock_guard<std::mutex> hold(lock);
        if (!swept.insert(key).second) return 0;
    }
    const long self = static_cast<long>(::getpid());
    size_t removed = 0;
    for (stdfs::directory_iterator it(where, stdfs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const long owner = fs_temp_name_owner(it->path().filename().string());
        // Our own files may be in use by another thread, and a running owner may still be writing.
        // A process id that has been reused merely leaves the file in place.
        if (owner == 0 || owner == self || process_running(owner)) continue;
        std::error_code kind_ec;
        // is_regular_file follows links, so links need their own test; folders and links that
        // happen to fit the pattern stay.
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        std::error_code remove_ec;
        if (stdfs::remove(it->path(), remove_ec)) ++removed;
    }
    return removed;
}

// Writes everything to a temporary file and renames it over the target, so a reader finds the old
// content or the new, never a part. Until the rename the target is untouched, and a failure before
// it removes the temporary file.
bool fs_replace_file_with(const stdfs::path& path, const std::function<bool(std::FILE*)>& write,
                          std::string* error, const FsReplaceOptions& options) {
    const stdfs::path target = replacement_target(path);
    fs_sweep_stale_temps(target.parent_path());
    const stdfs::path temp = fs_temp_name(target);

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error, "cannot create " + temp.string() + ": " + errno_text(errno));

    // The rename puts the new file's mode in place of the old one, so the old permission bits are
    // copied first. fchmod is not subject to the umask. A new target keeps the mode from open.
    struct stat old_stat;
    if (::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode))
        ::fchmod(fd, old_stat.st_mode & 07777);

    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        // Saved at once, since close and unlink may change errno before the message is built.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(error, "cannot open " + temp.string() + ": " + errno_text(err));
    }

    std::string reason;
    bool written = false;
    // An exception from the callback passes on to the caller, but only after the file is closed
    // and removed.
    try {
        written = write(file);
    } catch (...) {
        std::fclose(file);
        ::unlink(temp.c_str());
        throw;
    }
    // The flush comes before fsync because fsync covers only bytes already handed to the kernel.
    // The first failure found supplies the reason.
    if (std::fflush(file) != 0 || std::ferror(file))
        reason = "cannot write " + temp.string() + ": " + errno_text(errno);
    else if (!written)
        reason = "writing " + temp.string() + " failed";
    else if (options.durable && ::fsync(fd) != 0)
        reason = "cannot sync " + temp.string() + ": " + errno_text(errno);
    // Closes in every case, but a close error is reported only when nothing failed earlier.
    if (std::fclose(file) != 0 && reason.empty())
        reason = "cannot close " + temp.string() + ": " + errno_text(errno);
    // The injected failure comes after a complete write and before the rename, so it takes the
    // same cleanup path as a real one.
    if (reason.empty() && injected_failure(target))
        reason = "replacing " + target.string() + " failed (injected for tests)";
    if (reason.empty() && ::rename(temp.c_str(), target.c_str()) != 0)
        reason = "cannot rename " + temp.string() + " to " + target.string() + ": " + errno_text(errno);
    if (!reason.empty()) {
        ::unlink(temp.c_str());
        return fail(error, std::move(reason));
    }
    // Follows the rename, because it is the new directory entry that has to reach the disk.
    if (options.durable) sync_folder(target);
    return true;
}

bool fs_replace_file(const stdfs::path& path, const void* data, size_t size, std::string* error,
                     const FsReplaceOptions& options) {
    // For size 0 fwrite is not called, so data may then be null. An item size of 1 makes its
    // result a byte count.
    return fs_replace_file_with(
        path, [&](std::FILE* f) { return size == 0 || std::fwrite(data, 1, size, f) == size; }, error,
        options);
}

// Writes straight to path, without a temporary file: existing content is gone from the open on,
// and a reported failure removes the file. Only the file is synced, not its folder.
bool fs_write_file_synced(const stdfs::path& path, const std::function<bool(std::FILE*)>& write,
                          std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error, "cannot create " + path.string() + ": " + errno_text(errno));
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, "cannot open " + path.string() + ": " + errno_text(err));
    }
    std::string reason;
    const bool written = write(file);
    if (std::fflush(file) != 0 || std::ferror(file))
        reason = "cannot write " + path.string() + ": " + errno_text(errno);
    else if (!written)
        reason = "writing " + path.string() + " failed";
    else if (::fsync(fd) != 0)
        reason = "cannot sync " + path.string() + ": " + errno_text(errno);
    if (std::fclose(file) != 0 && reason.empty()) reason = "cannot close " + path.string() + ": " + errno_text(errno);
    if (reason.empty()) return true;
    ::unlink(path.c_str());
    return fail(error, std::move(reason));
}

// Replaces an existing destination. Success depends on the rename alone, as the folder sync has no
// result to check.
bool fs_rename_durable(const stdfs::path& from, const stdfs::path& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(error, "cannot rename " + from.string() + " to " + to.string() + ": " + errno_text(errno));
    sync_folder(to);
    return true;
}

// O_EXCL makes any existing name, even a dangling link, fail at the open. The removals further
// down therefore concern only the file created here.
bool fs_create_exclusive(const stdfs::path& path, const void* data, size_t size, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(error, "cannot create " + path.string() + ": " + errno_text(errno));
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so it counts as an I/O error instead of
            // looping forever.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(error, "cannot write " + path.string() + ": " + errno_text(err));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so a failure here removes the
    // file too.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(error, "cannot close " + path.string() + ": " + errno_text(err));
    }
    return true;
}

// Leaves the writing to the caller, who owns the stream and must close it. Null comes back with
// the reason in error.
std::FILE* fs_create_exclusive_file(const stdfs::path& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fail(error, "cannot create " + path.string() + ": " + errno_text(errno));
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        fail(error, "cannot open " + path.string() + ": " + errno_text(err));
    }
    return file;
}

// Exists is an answer of its own and sets no error text; only Failed does.
FsMoveResult fs_move_noreplace(const stdfs::path& from, const stdfs::path& to, std::string* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return FsMoveResult::Moved;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // The file system has no non-replacing rename: a new link fails the
        // same way when the name is taken.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return FsMoveResult::Moved;
        }
        // The error from link replaces the first one, so a taken name gives Exists by this way as
        // well. A folder cannot be hard-linked and ends as Failed.
        err = errno;
    }
    if (err == EEXIST) return FsMoveResult::Exists;
    fail(error, "cannot move " + from.string() + " to " + to.string() + ": " + errno_text(err));
    return FsMoveResult::Failed;
}

// Opens regular files only: a folder gives EISDIR, a FIFO or device EINVAL. The type is read from
// the open descriptor, so it belongs to the very file that will be read. On success *error_number
// is 0.
std::FILE* fs_open_for_reading(const stdfs::path& path, int* error_number) {
    int err = 0;
    std::FILE* file = nullptr;
    // Non-blocking, so a FIFO at the path cannot hold the open up; it has no
    // effect on a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0)
        err = errno;
    else if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (!(file = ::fdopen(fd, "rb")))
        err = errno;
    // After a successful fdopen the stream owns the descriptor, so it is closed here only when
    // there is no stream.
    if (!file && fd >= 0) ::close(fd);
    if (error_number) *error_number = file ? 0 : err;
    return file;
}

// The extension pointer is stored, not its text, so the string must live until the setting is
// changed. Turning the failure off clears it.
void fs_replace_fail_for_tests(bool fail, const char* only_extension) {
    g_fail_extension_for_tests.store(fail ? only_extension : nullptr, std::memory_order_relaxed);
    g_fail_for_tests.store(fail, std::memory_order_relaxed);
}

// Empty when the link cannot be read, and fs_executable_dir is then empty too.
stdfs::path fs_executable_path() {
    std::error_code ec;
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    return ec ? stdfs::path() : exe;
}

stdfs::path fs_executable_dir() { return fs_executable_path().parent_path(); }
