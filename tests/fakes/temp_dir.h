#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mossgrove::testing {

// A fresh folder under the system temporary folder, removed with everything in
// it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace mossgrove::testing
