#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace wandrel::test {

// An empty folder of the test's own under the system's temporary folder,
// removed with everything in it when the test ends.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name) {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("wandrel-" + name + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace wandrel::test
