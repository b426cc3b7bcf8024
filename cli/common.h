// Shared pieces of the command-line tool: owners for what the core hands
// out, JSON replies, the scratch folder, progress on a terminal.
#pragma once

#include <sorvel/sorvel.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sorvel::cli {

struct TextFree {
    void operator()(char* t) const { sorvel_string_free(t); }
};
using Text = std::unique_ptr<char, TextFree>;
struct ImageFree {
    void operator()(SorvelImage* i) const { sorvel_image_free(i); }
};
using ImageHandle = std::unique_ptr<SorvelImage, ImageFree>;
struct CancelFree {
    void operator()(SorvelCancel* c) const { sorvel_cancel_free(c); }
};
using CancelHandle = std::unique_ptr<SorvelCancel, CancelFree>;

// Thrown by reply(): the core's failure message.
struct Failure {
    std::string message;
};

// The "ok" value of a reply envelope; throws Failure on {"error":...}.
nlohmann::json parse_reply(const char* text);
// parse_reply, then releases the text.
nlohmann::json reply(char* text);

// A per-process scratch folder for decoder data ($TMPDIR/sorvel-cli-PID);
// the core leaves nothing in it, and it is removed at exit when empty.
const std::string& scratch_dir();

// Opens an image or throws Failure.
ImageHandle open_image(const std::string& path, SorvelCancel* flag);

std::string human_bytes(double bytes);

// Draws "label [#####     ] 3/10" on stderr when it is a terminal.
class Progress {
public:
    Progress(std::string label, std::size_t total);
    ~Progress();
    void step(const std::string& item);

private:
    std::string label_;
    std::size_t total_, done_ = 0;
    bool active_;
};

// One subcommand: `run` gets the arguments after the command's name and
// returns the exit status.
struct Command {
    const char* name;
    const char* usage;
    int (*run)(const std::vector<std::string>& args);
};

int run_info(const std::vector<std::string>& args);
int run_catalog(const std::vector<std::string>& args);
int run_analyze(const std::vector<std::string>& args);
int run_thumbnail(const std::vector<std::string>& args);
int run_export(const std::vector<std::string>& args);
// Later command declarations are inserted above this line.

}  // namespace sorvel::cli
