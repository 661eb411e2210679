/*
 * Backs the tests' file helpers with utimensat for times, a recursive walk for folder contents and
 * the external b3sum command for hashes.
 */
#include "fakes/file_helpers.h"

#include "fakes/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace mossgrove::testing {

void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanoseconds) {
  // The first entry is the access time, the second the modification time.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = read_file(e.path());
  return out;
}

std::string b3sum(const std::filesystem::path& p) {
  const std::string cmd = "b3sum --no-names '" + p.string() + "'";
  // pclose as the deleter also waits for the command to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  // Room enough for the default digest, 64 hex digits and a newline.
  char buf[128] = {};
  if (!pipe || !fgets(buf, sizeof buf, pipe.get())) return "";
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace mossgrove::testing
