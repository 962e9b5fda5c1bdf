// The pack worker: one background thread per hash-named pack that writes the
// queued dump images as PNG files (into a temporary file first, then moved to
// its final name without ever replacing an existing file) and, when no dump
// is waiting, decodes the replacement images the pack's image cache requests.
#include "textures/hd_named_state.h"

#include "gl/png_writer.h"
#include "platform/fs.h"
#include "platform/thread.h"

#include <atomic>
#include <fcntl.h>
#include <new>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_fail_writes{false};

// Makes every later write of the stream fail, as a full disk would.
void break_stream(std::FILE* file) {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, ::fileno(file));
    ::close(null_fd);
}

bool write_png(std::FILE* file, const Image& image) {
    std::lock_guard<std::mutex> hold(hd_dump_png_lock());
    if (g_fail_writes.load(std::memory_order_relaxed)) break_stream(file);
    const int written = png_write_rgba(file, image.pixels.data(), image.width, image.height);
    return written == 1 && std::fflush(file) == 0 && !std::ferror(file);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::mutex& hd_dump_png_lock() {
    static std::mutex lock;
    return lock;
}

void hd_dump_fail_writes_for_tests(bool fail) { g_fail_writes.store(fail, std::memory_order_relaxed); }

std::string hd_dump_write_file(const fs::path& target, const Image& image) {
    const fs::path temp = fs_temp_name(target);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "cannot create texture dump directory: " + ec.message();
    fs_sweep_stale_temps(target.parent_path());
    std::error_code status_ec;
    if (fs::exists(fs::symlink_status(target, status_ec))) return "";
    std::FILE* file = fs_create_exclusive_file(temp, nullptr);
    if (!file) return "cannot create temporary texture dump PNG";
    const bool written = write_png(file, image);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        remove_quietly(temp);
        return "cannot write texture dump PNG";
    }
    const FsMoveResult moved = fs_move_noreplace(temp, target, nullptr);
    remove_quietly(temp);
    return moved == FsMoveResult::Failed ? "cannot publish texture dump PNG" : "";
}

void hd_pack_worker(HdPackWorker* w) {
    thread_set_name("hd-pack");
    thread_set_background_priority();
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        if (w->jobs.empty()) {
            if (w->stop) return;
            if (w->decode_requests.empty()) {
                w->wake.wait(hold);
                continue;
            }
            // Only decode requests: the oldest whose node still exists is decoded.
            const u64 entry = w->decode_requests.front();
            w->decode_requests.pop_front();
            hd_image_cache_decode(w, hold, entry);
            continue;
        }
        DumpJob job = std::move(w->jobs.front());
        w->jobs.pop_front();
        --w->job_count;
        w->busy = 1;
        hold.unlock();
        w->wake.notify_all();
        std::string error;
        try {
            error = hd_dump_write_file(job.target, *job.image);
        } catch (const std::bad_alloc&) {
            error = "texture dump allocation failed";
        } catch (const std::exception&) {
            error = "cannot write texture dump PNG";
        }
        const u64 bytes = job.image->pixels.size();
        job.image.reset();
        hold.lock();
        if (!error.empty()) w->error = error;
        w->queued_bytes -= bytes;
        w->busy = 0;
        hold.unlock();
        w->wake.notify_all();
        hold.lock();
    }
}

void hd_pack_worker_start_locked(HdNamedPack* pack) {
    HdPackWorker& w = pack->worker;
    if (!w.thread.joinable()) w.thread = std::thread(hd_pack_worker, &w);
}

void hd_pack_worker_stop(HdPackWorker* w) {
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stop = 1;
    }
    w->wake.notify_all();
    if (w->thread.joinable()) w->thread.join();
}
