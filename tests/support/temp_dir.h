#pragma once

// A directory of the test's own in the system's temporary directory, removed with all it holds
// when the test is done with it.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
  public:
    // `prefix` names the directory (prefix-XXXXXX), for whoever finds one left by a crash.
    explicit TempDir(const std::string& prefix) {
        std::string templ = std::filesystem::temp_directory_path() / (prefix + "-XXXXXX");
        if (::mkdtemp(templ.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + templ);
        }
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside it.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace test_support
