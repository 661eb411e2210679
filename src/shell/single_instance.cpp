#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/file_io.h"
#include "support/os_error.h"

namespace mossgrove {

namespace {

using Clock = std::chrono::steady_clock;

// The first start may hold the lock a moment before it listens, and may be
// busy starting up; a later start waits this long for it.
constexpr auto kHandoverDeadline = std::chrono::seconds(5);
constexpr int kPollStepMs = 50;
constexpr std::size_t kMaxRequest = 64;

// The folder holds the lock and the socket: it must be the user's own and
// closed to everybody else, or another user could stand in for the program.
Status prepare_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Failed to create " + dir.string() + ": " + last_os_error_text());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("Failed to read " + dir.string() + ": " + last_os_error_text());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("Refusing the runtime folder " + dir.string() + ": it is not a private folder of this user");
  return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return fail("The socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events`, at most `ms`.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Reads one line (without its end) within `ms`; empty on time-out or error.
std::string read_line(int fd, int ms) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (line.size() < kMaxRequest) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left))) return {};
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

// Passes the request to the running instance; false when nobody answers.
bool hand_over(const sockaddr_un& addr, std::string_view request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!write_all(fd.get(), std::string(request) + "\n")) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kHandoverDeadline).count();
  return read_line(fd.get(), static_cast<int>(ms)) == "ok";
}

}  // namespace

std::optional<std::filesystem::path> instance_runtime_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return std::filesystem::path(run) / "mossgrove";
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    return std::filesystem::path(cache) / "mossgrove";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".cache" / "mossgrove";
  return std::nullopt;
}

struct InstanceLock::Impl {
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::filesystem::path socket_path;
  OnRequest on_request;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // Only this user's own programs may ask.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      std::string request = read_line(client.get(), 2000);
      if (request.empty()) continue;
      on_request(std::move(request));
      (void)write_all(client.get(), std::string_view("ok\n"));
    }
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() {
  if (impl_->thread.joinable()) {
    (void)write_all(impl_->stop_write.get(), std::string_view("x"));
    impl_->thread.join();
  }
  std::error_code ec;
  std::filesystem::remove(impl_->socket_path, ec);
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::claim(const std::filesystem::path& dir, std::string_view request,
                                                         OnRequest on_request) {
  if (auto r = prepare_dir(dir); !r) return fail(r.error());
  const auto lock_path = dir / "instance.lock";
  auto impl = std::make_unique<Impl>();
  impl->socket_path = dir / "instance.sock";
  impl->on_request = std::move(on_request);
  auto addr = socket_address(impl->socket_path);
  if (!addr) return fail(addr.error());
  impl->lock = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock) return fail("Failed to open " + lock_path.string() + ": " + last_os_error_text());

  // Until the deadline: take the lock, or reach the program that holds it.
  // Trying the lock again each time covers a first start that ends meanwhile.
  const auto deadline = Clock::now() + kHandoverDeadline;
  for (;;) {
    if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail("Failed to lock " + lock_path.string() + ": " + last_os_error_text());
    if (hand_over(*addr, request)) return std::unique_ptr<InstanceLock>();
    if (Clock::now() >= deadline) return fail("The running MossGrove does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
  }

  // The lock is ours: a socket left by a program that ended is stale.
  (void)::unlink(impl->socket_path.c_str());
  impl->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return fail("Failed to create a socket: " + last_os_error_text());
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(impl->listener.get(), 8) != 0)
    return fail("Failed to listen on " + impl->socket_path.string() + ": " + last_os_error_text());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("Failed to create a pipe: " + last_os_error_text());
  impl->stop_read = UniqueFd(pipe_fds[0]);
  impl->stop_write = UniqueFd(pipe_fds[1]);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

}  // namespace mossgrove
