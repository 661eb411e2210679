// The program settings and quit through their commands.

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/command_fixture.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(CommandsTest, QuitEndsTheProgramThroughItsHostOrSaysItCannot) {
  // A host that cannot end the program (the command-line tool) says so.
  EXPECT_EQ(d.invoke("quit_app", nullptr).error(), "This program cannot be quit from here");
  std::atomic<int> quits = 0;
  app.request_quit = [&quits] { ++quits; };
  auto r = d.invoke("quit_app", nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(quits, 1);
}
