// A temporary directory removed with its contents when the object goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gw::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file under the directory and returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace gw::testing
