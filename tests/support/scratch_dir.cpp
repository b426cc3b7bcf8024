#include "scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace sorvel::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs side by side (several checkouts on one
    // machine) out of each other's folders.
    path_ = fs::path(::testing::TempDir()) /
            ("sorvel-" + std::to_string(::getpid()) + "-" + t->test_suite_name() + "-" + t->name());
    fs::remove_all(path_);
    fs::create_directories(path_ / "in");
    fs::create_directories(path_ / "out");
    path_ = fs::canonical(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string ScratchDir::in() const { return (path_ / "in").string(); }
std::string ScratchDir::operator/(const std::string& name) const { return (path_ / "in" / name).string(); }
std::string ScratchDir::scratch() const { return (path_ / "scratch").string(); }
std::string ScratchDir::out(const std::string& name) const { return (path_ / "out" / name).string(); }

std::vector<std::string> ScratchDir::leftovers() const {
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::exists(scratch())) return files;
    for (const auto& e : fs::recursive_directory_iterator(scratch(), ec))
        if (!e.is_directory()) files.push_back(e.path().string());
    return files;
}

std::vector<std::string> ScratchDir::outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_ / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

InDirectory::InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }

InDirectory::~InDirectory() {
    std::error_code ec;
    fs::current_path(before_, ec);
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void set_mtime(const std::string& path, std::int64_t seconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t mtime_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

}  // namespace sorvel::test
