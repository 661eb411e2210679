#include <gtest/gtest.h>

#include "engine/stored_names.h"

using namespace mossgrove;
namespace fs = std::filesystem;

// For backups whose manifest does not name the stored file: a final ".enc",
// then a final ".zst", case-sensitive, on the file name only.
TEST(StoredNames, GuessedSourceNameDropsTheStoredEndings) {
  struct Case {
    const char* stored;
    const char* original;
  } cases[] = {
      {"docs/report.txt.zst.enc", "docs/report.txt"}, {"report.txt.zst", "report.txt"},
      {"photo.jpg.enc", "photo.jpg"},                 {"report.ZST", "report.ZST"},
      {"a.enc.zst", "a.enc"},                         {"x.zst/y.txt", "x.zst/y.txt"},
      {".enc", ".enc"},                               {"README.zst", "README"},
  };
  for (const auto& c : cases) EXPECT_EQ(guessed_source_name(c.stored), fs::path(c.original)) << c.stored;
}
