// sorvel: the command-line face of the core, for headless machines and
// batch work. A thin layer over the kit: replies are read as the JSON the
// core sends.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common.h"

namespace {

using sorvel::cli::Command;

const Command kCommands[] = {
    {"info", "info [--json] FILE...          describe image files", sorvel::cli::run_info},
    {"catalog", "catalog [--json] PATH...       list the images of folders and files", sorvel::cli::run_catalog},
    {"analyze", "analyze [OPTIONS] PATH...      measure the stars of frames", sorvel::cli::run_analyze},
    {"thumbnail", "thumbnail FILE PNG [--size N]  draw a file's thumbnail as a PNG", sorvel::cli::run_thumbnail},
    {"export", "export [OPTIONS] FILE OUT      write an image as TIFF, FITS, PNG or JPEG", sorvel::cli::run_export},
};

void usage(std::ostream& out) {
    out << "usage: sorvel COMMAND [ARGS]\n\ncommands:\n";
    for (const auto& c : kCommands) out << "  " << c.usage << "\n";
    out << "\n'sorvel COMMAND --help' describes a command.\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Output into a closed pipe (`sorvel info *.fits | head`) becomes a
    // failed write instead of a silent death, so the run ends normally and
    // cleans up after itself.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    const std::string name = args[0];
    args.erase(args.begin());
    for (const auto& c : kCommands) {
        if (name != c.name) continue;
        try {
            return c.run(args);
        } catch (const std::exception& e) {
            std::cerr << "sorvel: " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "sorvel: unknown command " << name << "\n";
    usage(std::cerr);
    return 2;
}
