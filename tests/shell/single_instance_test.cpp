/*
 * Each test claims the instance lock in a temporary folder of its own and checks which of three
 * results comes back: an error, a held lock, which means this start is the one to run, or an empty
 * lock, which means the request went to the instance already running. The holder receives such
 * requests through its callback. Later or killed starts run in processes of their own, as they
 * would outside the tests.
 */
#include "shell/single_instance.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fakes/processes.h"
#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

using namespace std::chrono_literals;

// What the running instance was asked, as it arrives on its own thread.
struct Requests {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;

  // The callback keeps a pointer to this object, which therefore has to outlive the lock it is
  // given to.
  InstanceLock::OnRequest callback() {
    return [this](std::string r) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(r));
      cv.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate also covers requests that came before the wait. After 30 seconds the list is
    // returned even if too short, and the caller's comparison fails.
    cv.wait_for(lock, 30s, [&] { return seen.size() >= n; });
    return seen;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Only the path: the folder does not exist until claim or the test creates it.
  std::filesystem::path dir() const { return tmp.path() / "mossgrove"; }
  testing::TempDir tmp;
  Requests requests;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirRequestToTheFirstAndEnd) {
  auto first = InstanceLock::claim(dir(), kInstanceShow, requests.callback());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(std::filesystem::status(dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Later starts, in processes of their own, each hand over and end.
  const int handed = testing::run_in_processes(2, [&](int i) {
    auto later = InstanceLock::claim(dir(), i == 0 ? kInstanceShow : kInstanceMinimized, [](std::string) {});
    return later && !*later;
  });
  EXPECT_EQ(handed, 2);
  auto seen = requests.wait_for(2);
  // The two starts may arrive in either order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"minimized", "show"}));
}

TEST_F(SingleInstanceTest, TheNextStartAfterTheFirstEndedRunsItself) {
  {
    auto first = InstanceLock::claim(dir(), kInstanceShow, requests.callback());
    ASSERT_TRUE(first && *first);
  }
  // A socket left behind by a program killed outright is stale as well.
  const pid_t killed = ::fork();
  // The child has to leave through _exit, or it would go on to run the rest of the test as a
  // second copy.
  if (killed == 0) {
    auto lock = InstanceLock::claim(dir(), kInstanceShow, [](std::string) {});
    ::_exit(lock && *lock ? 0 : 1);  // ends without dropping the lock
  }
  int status = 0;
  ::waitpid(killed, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Makes sure that there is a stale socket for the next claim to deal with.
  EXPECT_TRUE(std::filesystem::exists(dir() / "instance.sock"));

  auto next = InstanceLock::claim(dir(), kInstanceShow, requests.callback());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(*next);
  EXPECT_TRUE(requests.seen.empty());
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
  auto r = InstanceLock::claim(dir(), kInstanceShow, requests.callback());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a private folder of this user"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, AHolderThatNeverAnswersIsAnErrorNotAHang) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  // Holds the lock but listens nowhere, as a first start that hangs early.
  const int fd = ::open((dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Locks taken through separate opens of a file conflict even within one process, so no second
  // process is needed.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = InstanceLock::claim(dir(), kInstanceShow, requests.callback());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The running MossGrove does not answer");
}

}  // namespace
}  // namespace mossgrove
