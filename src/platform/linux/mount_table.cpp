// The Linux mount table: /proc/self/mountinfo, which poll() reports with
// POLLPRI|POLLERR after every mount or unmount in the process's namespace.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/linux/mountinfo.h"
#include "support/file_io.h"
#include "support/os_error.h"

namespace mossgrove {
namespace {

// A system with many containers can list thousands of mounts; far beyond
// this the table is not read.
constexpr std::size_t kMaxMountTableBytes = std::size_t{64} << 20;

std::string unescape(std::string_view field) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) &&
        oct(field[i + 2]) && oct(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

class LinuxMountTable final : public MountTable {
 public:
  explicit LinuxMountTable(int fd) : fd_(fd) {}

  Result<std::vector<MountEntry>> read() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return fail(os_error_text(errno));
    auto text = read_rest(fd_.get(), kMaxMountTableBytes);
    if (!text) return fail(text.error());
    return parse_mountinfo(*text);
  }

  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    pollfd p{fd_.get(), POLLPRI | POLLERR, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) return false;
      return fail(os_error_text(errno));
    }
    return n > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }

 private:
  UniqueFd fd_;
};

// One line of a mountinfo text, its fields as the kernel writes them (still
// escaped): "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw".
struct MountInfoLine {
  std::uint64_t id = 0;
  std::string_view device;       // "major:minor"
  std::string_view root;         // the folder of the file system the mount shows
  std::string_view mount_point;
  std::optional<std::string_view> type;    // both or neither
  std::optional<std::string_view> source;
};

std::string_view next_field(std::string_view& rest) {
  const auto sp = rest.find(' ');
  const std::string_view field = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  return field;
}

// None for a line without the five leading fields or a mount id.
std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line) {
  std::string_view fields[5];
  std::size_t found = 0;
  while (found < 5 && !line.empty()) fields[found++] = next_field(line);
  if (found < 5) return std::nullopt;
  MountInfoLine out;
  auto [ptr, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), out.id);
  if (ec != std::errc() || ptr != fields[0].data() + fields[0].size()) return std::nullopt;
  out.device = fields[2];
  out.root = fields[3];
  out.mount_point = fields[4];
  // Past the mount options and the optional fields a lone "-", then the file
  // system type and the source; a line cut short before both holds neither.
  if (!line.empty()) next_field(line);  // the mount options, which may read "-"
  while (!line.empty() && next_field(line) != "-") continue;
  if (!line.empty()) {
    const std::string_view type = next_field(line);
    if (!line.empty()) {
      out.type = type;
      out.source = next_field(line);
    }
  }
  return out;
}

// Calls `visit` with each line that has the shape of a mount, until it
// returns false.
template <class Visit>
void for_each_mountinfo_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto parsed = parse_mountinfo_line(line);
    if (parsed && !visit(*parsed)) return;
  }
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for_each_mountinfo_line(text, [&](const MountInfoLine& line) {
    if (!line.mount_point.empty()) out.push_back({line.id, unescape(line.mount_point)});
    return true;
  });
  return out;
}

std::optional<MountSource> find_mount(std::string_view text, std::uint64_t id) {
  std::optional<MountSource> found;
  for_each_mountinfo_line(text, [&](const MountInfoLine& line) {
    if (line.id != id) return true;
    found = MountSource{unescape(line.mount_point), {}, {}};
    if (line.type) {
      found->type = unescape(*line.type);
      found->source = unescape(*line.source);
    }
    return false;
  });
  return found;
}

std::vector<MountRoot> parse_mount_roots(std::string_view text) {
  std::vector<MountRoot> out;
  for_each_mountinfo_line(text, [&](const MountInfoLine& line) {
    if (!line.root.empty() && !line.mount_point.empty())
      out.push_back({line.id, std::string(line.device), unescape(line.root), unescape(line.mount_point)});
    return true;
  });
  return out;
}

namespace {

// `inner` below or at `outer`, whole components compared; gives the rest.
std::optional<std::string_view> rest_below(std::string_view inner, std::string_view outer) {
  if (outer == "/") return inner.substr(inner.starts_with('/') ? 1 : 0);
  if (!inner.starts_with(outer)) return std::nullopt;
  if (inner.size() == outer.size()) return std::string_view();
  if (inner[outer.size()] != '/') return std::nullopt;
  return inner.substr(outer.size() + 1);
}

std::string joined(std::string_view base, std::string_view rest) {
  std::string out(base);
  if (rest.empty()) return out;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(rest);
  return out;
}

}  // namespace

std::optional<std::string> unbound_path(const std::vector<MountRoot>& mounts, std::uint64_t id,
                                        std::string_view path) {
  const MountRoot* here = nullptr;
  for (const auto& m : mounts)
    if (m.id == id) here = &m;
  if (!here || here->root == "/") return std::nullopt;
  const auto below_mount = rest_below(path, here->mount_point);
  if (!below_mount) return std::nullopt;
  // The mount of the same file system that shows the most of it (the
  // shortest root) and shows the bound folder.
  const MountRoot* wider = nullptr;
  std::string_view rest_in_wider;
  for (const auto& m : mounts) {
    if (m.id == here->id || m.device != here->device) continue;
    const auto rest = rest_below(here->root, m.root);
    if (!rest || rest->empty()) continue;
    if (!wider || m.root.size() < wider->root.size()) {
      wider = &m;
      rest_in_wider = *rest;
    }
  }
  if (!wider) return std::nullopt;
  return joined(joined(wider->mount_point, rest_in_wider), *below_mount);
}

namespace {

namespace fs = std::filesystem;

// The UUID under which the system lists a device in /dev/disk/by-uuid (kept
// by udev); none for a source that is no device or a system without the list.
std::optional<std::string> uuid_of_device(const std::string& source) {
  if (!source.starts_with("/dev/")) return std::nullopt;
  std::error_code ec;
  const fs::path device = fs::canonical(source, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lc;
    if (fs::canonical(it->path(), lc) == device && !lc) return it->path().filename().string();
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The mount that `fd` lies on, as the mount table lists it now.
Result<MountSource> mount_of(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return fail(os_error_text(errno));
  if (!(sx.stx_mask & STATX_MNT_ID)) return fail("the system does not tell the mount of a file");
  auto text = read_whole_file(default_mount_table_source(), kMaxMountTableBytes, FollowLinks::Yes);
  if (!text) return fail(text.error());
  auto mount = find_mount(*text, sx.stx_mnt_id);
  if (!mount) return fail("the file system is no longer mounted");
  return std::move(*mount);
}

}  // namespace

Result<FileSystemIdentity> file_system_of(int fd) {
  auto mount = mount_of(fd);
  if (!mount) return fail(mount.error());
  return FileSystemIdentity{std::move(mount->mount_point), uuid_of_device(mount->source)};
}

Result<std::string> file_system_type_of(int fd, std::string* source) {
  auto mount = mount_of(fd);
  if (!mount) return fail(mount.error());
  if (source) *source = std::move(mount->source);
  return std::move(mount->type);
}

Result<FileSystemIdentity> file_system_of(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec);
  if (ec) return fail(ec.message());
  for (;;) {
    UniqueFd fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) return file_system_of(fd.get());
    if (errno != ENOENT && errno != ENOTDIR) return fail(os_error_text(errno));
    if (!at.has_relative_path()) return fail(os_error_text(ENOENT));
    at = at.parent_path();
  }
}

std::optional<fs::path> unbound_path_of(const fs::path& folder) {
  auto text = read_whole_file(default_mount_table_source(), kMaxMountTableBytes, FollowLinks::Yes);
  if (!text) return std::nullopt;
  const auto mounts = parse_mount_roots(*text);
  std::error_code ec;
  fs::path at = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> found;
  // A bind mount of a folder that is itself reached through a bind mount:
  // follow until the place is no bind (a loop of mounts cannot be made, but
  // the count is bounded all the same).
  for (int step = 0; step < 16; ++step) {
    UniqueFd fd(::open(at.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) break;
    struct statx sx{};
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) break;
    auto next = unbound_path(mounts, sx.stx_mnt_id, at.native());
    if (!next || *next == at.native()) break;
    at = fs::path(*next);
    found = at;
  }
  return found;
}

std::filesystem::path default_mount_table_source() { return "/proc/self/mountinfo"; }

Result<std::unique_ptr<MountTable>> open_mount_table(const std::filesystem::path& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return std::unique_ptr<MountTable>(std::make_unique<LinuxMountTable>(fd));
}

}  // namespace mossgrove
