// Files for tests that touch the disk: a fresh folder per test, whole-file
// reads and writes, modification times, and a change of working folder that
// undoes itself. Failures are GoogleTest failures of the calling test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvel::test {

// A folder named after the running test and process under GoogleTest's
// temporary directory, emptied on creation and removed afterwards (subfolders a test
// made unreadable included). Its path is canonical, so expected paths can be
// spelt from it. Fixtures go in in(), decoder scratch files in scratch(),
// what a writer produces in out().
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The fixture folder, and a fixture file's path in it.
    std::string in() const;
    std::string operator/(const std::string& name) const;
    // The scratch folder; created by whoever first writes there.
    std::string scratch() const;
    // A destination's path in the output folder.
    std::string out(const std::string& name) const;

    // Every file (of any kind) under the scratch folder.
    std::vector<std::string> leftovers() const;
    // The names in the output folder, sorted.
    std::vector<std::string> outputs() const;

private:
    std::filesystem::path path_;
};

// Works in `dir` until destroyed, then returns to where it was, even when
// an assertion ends the test early.
class InDirectory {
public:
    explicit InDirectory(const std::filesystem::path& dir);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path before_;
};

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// Sets the modification time of `path` to `seconds` since 1970 (and leaves
// the access time alone).
void set_mtime(const std::string& path, std::int64_t seconds);
std::int64_t mtime_of(const std::string& path);

}  // namespace sorvel::test
