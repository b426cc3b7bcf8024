// An empty folder of its own under the system's temporary folder for one
// test, removed with everything in it when the test ends. Shared by the
// window-layer tests (kit canvas and viewer).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace sorvel::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& name)
        : m_path(std::filesystem::temp_directory_path() /
                 ("sorvel-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace sorvel::test
