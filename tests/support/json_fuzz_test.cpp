// Random and mutated inputs for the configuration reader: whatever the bytes,
// the reader must come back (no crash, no hang, no sanitizer report) with a
// record or with one positioned error text. Seeded, so a failure repeats.

#include <gtest/gtest.h>

#include <random>

#include "store/config_records.h"

using namespace mossgrove;

namespace {

std::string valid_config() {
  AppConfig c;
  for (int i = 0; i < 3; ++i) {
    BackupJob j;
    j.id = "job-" + std::to_string(i);
    j.name = "N\xc3\xa4me \"" + std::to_string(i) + "\"\t";
    j.source_path = "/src/" + std::to_string(i);
    j.destination_path = "/dst";
    j.exclusion_patterns = {"*.tmp", "\\u"};
    j.schedule = {true, ScheduleType::Weekly, "02:00", {1, 2}, 5};
    j.cloud_destinations = {{"d", CloudProvider::OneDrive, "x", true, "f", "keyring:t"}};
    j.last_backup = "2024-01-01T00:00:00+00:00";
    c.jobs.push_back(j);
  }
  c.upload_speed_limit_kbps = 100;
  c.cloud_credentials = {"id", "secret"};
  return serialize_app_config_pretty(c);
}

void check(std::string_view input) {
  auto r = deserialize_app_config(input);
  if (!r) {
    ASSERT_FALSE(r.error().empty());
    ASSERT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Pieces that steer mutations towards the reader's interesting paths.
const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800",
                               "\\udc00", "null", "true", "-", "0", "1e", ".5", "255",
                               "4294967296", "\"id\"", "\"schedule\"", "{\"weekly\":null}",
                               "\xc3", "\xff", "\xed\xa0\x80", " ", "\n", "\f"};

}  // namespace

TEST(JsonFuzz, RandomBytes) {
  std::mt19937_64 rng(20240305);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 64, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    // Half of them start like a configuration so the reader goes deeper.
    if (i % 2) s = "{\"version\":3,\"jobs\":[" + s;
    check(s);
  }
}

TEST(JsonFuzz, MutatedConfigurations) {
  const std::string base = valid_config();
  ASSERT_TRUE(deserialize_app_config(base));
  std::mt19937_64 rng(42);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 5) {
        case 0:
          if (!s.empty()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 8);
          break;
        case 2:
          s.insert(at, kTokens[rng() % std::size(kTokens)]);
          break;
        case 3: {  // duplicate a span elsewhere
          const std::size_t from = rng() % (s.size() + 1);
          const std::string span = s.substr(from, rng() % 40);
          s.insert(at, span);
          break;
        }
        default:
          s.resize(at);
      }
    }
    auto r = deserialize_app_config(s);
    if (r) {
      ++accepted;
      // What reads must also write and read back to the same record.
      ASSERT_EQ(deserialize_app_config(serialize_app_config_pretty(*r)).value(), *r);
    } else {
      ASSERT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  EXPECT_GT(accepted, 0);  // the mutations did not only break the syntax
}

TEST(JsonFuzz, DeepNestingIsRefusedNotFollowed) {
  for (const char* open : {"[", "{\"a\":"}) {
    std::string s = "{\"version\":3,\"jobs\":[],\"unknown\":";
    for (int i = 0; i < 200000; ++i) s += open;
    const auto r = deserialize_app_config(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << r.error();
  }
}
