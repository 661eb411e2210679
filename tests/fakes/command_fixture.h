#pragma once

// A dispatcher over a private data folder and a recording event sink, with
// helpers to make and change jobs: the fixture of the command group tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "store/config.h"

namespace mossgrove::testing {

class CommandsTest : public ::testing::Test {
 protected:
  std::string create(const std::filesystem::path& source, std::optional<std::filesystem::path> destination) {
    nlohmann::json args = {{"name", "Job"}, {"sourcePath", source.string()}};
    args["destinationPath"] = destination ? nlohmann::json(destination->string()) : nlohmann::json(nullptr);
    auto r = d.invoke("create_job", args);
    EXPECT_TRUE(r) << r.error();
    return (*r)["id"];
  }

  void edit(const std::string& id, const std::function<void(BackupJob&)>& change) {
    ASSERT_TRUE(update_config([&](AppConfig& c) -> Result<bool> {
      for (auto& j : c.jobs)
        if (j.id == id) change(j);
      return true;
    }));
  }

  DataHome home;
  TempDir files;
  RecordingSink sink;
  AppState app{sink};
  Dispatcher d{app};
};

}  // namespace mossgrove::testing
