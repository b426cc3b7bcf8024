#include "common.h"

#include <csignal>
#include <cstring>
#include <iterator>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace sorvel::cli {

nlohmann::json reply_value(const std::string& text) {
    nlohmann::json envelope = nlohmann::json::parse(text);
    if (envelope.contains("error")) throw kit::CoreError(envelope["error"].get<std::string>());
    return envelope["ok"];
}

namespace {

// The folder's name for the signal handler, which may only make
// async-signal-safe calls (rmdir, signal, raise).
char g_scratch_path[4096];
// What a run may leave in it: the throwaway store of `analyze --no-store`.
constexpr const char* kScratchEntries[] = {"store/viewer.sqlite3", "store/viewer.sqlite3-wal",
                                           "store/viewer.sqlite3-shm",
                                           "store/viewer.sqlite3-journal"};
char g_scratch_entries[std::size(kScratchEntries)][4200];
char g_scratch_store[4200];

extern "C" void remove_scratch_and_die(int sig) {
    for (const auto& entry : g_scratch_entries)
        if (entry[0] != '\0') ::unlink(entry);
    if (g_scratch_store[0] != '\0') ::rmdir(g_scratch_store);
    if (g_scratch_path[0] != '\0') ::rmdir(g_scratch_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct ScratchDir {
    std::string path;
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvel-cli-" + std::to_string(::getpid());
        if (path.size() < sizeof g_scratch_path) {
            std::memcpy(g_scratch_path, path.c_str(), path.size() + 1);
            for (std::size_t i = 0; i < std::size(kScratchEntries); ++i)
                std::snprintf(g_scratch_entries[i], sizeof g_scratch_entries[i], "%s/%s", path.c_str(),
                              kScratchEntries[i]);
            std::snprintf(g_scratch_store, sizeof g_scratch_store, "%s/store", path.c_str());
            // An interrupted run leaves no empty folder behind. The core's
            // scratch files have no names, so the folder is all there is.
            for (int sig : {SIGINT, SIGTERM, SIGHUP})
                if (std::signal(sig, remove_scratch_and_die) == SIG_IGN) std::signal(sig, SIG_IGN);
        }
    }
    ~ScratchDir() { ::rmdir(path.c_str()); }
};
}  // namespace

const std::string& scratch_dir() {
    static ScratchDir dir;
    return dir.path;
}

std::string human_bytes(double b) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (b >= 1024 && u < 4) b /= 1024, ++u;
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
    return buf;
}

Progress::Progress(std::string label, std::size_t total)
    : label_(std::move(label)), total_(total), active_(::isatty(STDERR_FILENO) && total > 0) {}

Progress::~Progress() {
    if (active_) std::cerr << "\r\033[K" << std::flush;
}

void Progress::step(const std::string& item) {
    ++done_;
    if (!active_) return;
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total_ ? done_ * kWidth / total_ : kWidth;
    std::string bar(filled, '#');
    bar.resize(kWidth, ' ');
    std::string name = item.size() > 40 ? "..." + item.substr(item.size() - 37) : item;
    std::cerr << "\r\033[K" << label_ << " [" << bar << "] " << done_ << "/" << total_ << " " << name << std::flush;
}

}  // namespace sorvel::cli
