// The open-file dialog of the SDL2 layer: SDL2 has none, so the desktop's own
// dialog program (zenity, else kdialog) runs as a child with an argument
// vector, never through a shell, and its standard output names the file.
#include "platform/host_window_sdl_internal.h"

#include "platform/process.h"

#include <filesystem>

namespace {

constexpr size_t kMaxPath = 4096;  // the longest answer taken as a file name

// "*.cue;*.bin" -> "*.cue *.bin"
std::string spaced_patterns(const char* pattern) {
    std::string out = pattern ? pattern : "";
    for (char& c : out)
        if (c == ';') c = ' ';
    return out;
}

std::vector<std::string> zenity_args(const std::string& program, const char* title, const HostFileFilter* filters,
                                     int count) {
    std::vector<std::string> args{program, "--file-selection", std::string("--title=") + (title ? title : "")};
    for (int i = 0; i < count; ++i)
        args.push_back(std::string("--file-filter=") + (filters[i].name ? filters[i].name : "") + " | " +
                       spaced_patterns(filters[i].pattern));
    return args;
}

std::vector<std::string> kdialog_args(const std::string& program, const char* title, const HostFileFilter* filters,
                                      int count) {
    std::string filter;
    for (int i = 0; i < count; ++i) {
        if (i) filter += '\n';
        filter += spaced_patterns(filters[i].pattern) + "|" + (filters[i].name ? filters[i].name : "");
    }
    return {program, "--title", title ? title : "", "--getopenfilename", ".", filter};
}

}  // namespace

HostDialogResult host_spawn_open_file_dialog(const char* title, const HostFileFilter* filters, int filter_count,
                                             std::string* path) {
    if (filter_count < 0 || (filter_count > 0 && !filters)) filter_count = 0;
    std::vector<std::string> args;
    if (const std::string zenity = process_find_on_path("zenity"); !zenity.empty()) {
        args = zenity_args(zenity, title, filters, filter_count);
    } else if (const std::string kdialog = process_find_on_path("kdialog"); !kdialog.empty()) {
        args = kdialog_args(kdialog, title, filters, filter_count);
    } else {
        return HostDialogResult::NotAvailable;
    }
    ProcessOptions options;
    options.discard_stderr = true;
    options.output_limit = kMaxPath + 1;
    const ProcessResult run = process_run(args, options);
    const int status = run.exit_status;
    if (!run.started || status < 0 || status > 1) return HostDialogResult::NotAvailable;
    std::string answer = run.out;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    // Cancelled, or an answer that is no existing file (the dialog's
    // file-must-exist rule, kept here too).
    std::error_code ec;
    if (status != 0 || answer.empty() || answer.size() >= kMaxPath || answer.find('\n') != std::string::npos ||
        !std::filesystem::is_regular_file(answer, ec))
        return HostDialogResult::Cancelled;
    if (path) *path = answer;
    return HostDialogResult::Chosen;
}
