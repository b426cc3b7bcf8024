// Shared pieces of the command-line tool: JSON replies, the scratch
// folder, progress on a terminal. The core is reached through the kit.
#pragma once

#include <kit/core.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sorvel::cli {

// The "ok" value of a reply the core sent as text; throws kit::CoreError
// with the text of {"error":...}.
nlohmann::json reply_value(const std::string& text);

// A per-process scratch folder for decoder data ($TMPDIR/sorvel-cli-PID);
// the core leaves nothing in it, and it is removed at exit when empty.
const std::string& scratch_dir();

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

}  // namespace sorvel::cli
