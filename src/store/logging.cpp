/*
 * Turns a level, a module and a message with fields into one line of text and appends it to a log
 * file that changes with the UTC date. init_logging_with opens the day's file and parses the
 * filter before it publishes the LogSystem through g_system, which log_event and log_enabled read
 * without a lock. log_event applies the filter, joins the fields to the message and hands the text
 * to its target's spdlog logger; these loggers share one DailyUtcFileSink, which stamps, escapes
 * and writes it. GLib's messages join that path through glib_writer.
 */
#include "store/logging.h"

#include "store/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "store/data_folder.h"
#include "support/file_io.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// ---------------------------------------------------------------------------
// Filter directives: "info", "warn,mossgrove_lib::history=debug", "mossgrove_lib=trace".

struct Directive {
  std::string target;  // empty: every target
  int level;           // lowest level let through; 5 = off
};

// The numbers match LogLevel, so an event's level compares directly with a directive's; 5 lies
// above Error (4) and lets no event through. Case is ignored, and an unknown word gives no value,
// which parse_directives uses to tell levels from targets.
std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return 0;
  if (l == "debug") return 1;
  if (l == "info") return 2;
  if (l == "warn") return 3;
  if (l == "error") return 4;
  if (l == "off") return 5;
  return std::nullopt;
}

bool is_target_text(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// One part that cannot be read discards the whole text, not just that part, and init_logging_with
// then falls back to info. Empty parts are skipped, so "warn,,glib" gives two directives.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  // After a trailing comma pos equals the size: substr then gives an empty part, and the loop ends
  // because no further comma is found.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A lone word is tried as a level first, so "debug" sets the general level; any other
        // valid word is a target let through from trace (0) up.
        if (auto lvl = parse_level(part)) {
          out.push_back({"", *lvl});
        } else if (is_target_text(part)) {
          out.push_back({std::string(part), 0});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = part.substr(0, eq);
        auto lvl = parse_level(part.substr(eq + 1));
        // Only the outer spaces of a part were trimmed, so a space beside the "=" makes the whole
        // text unreadable.
        if (!lvl || !is_target_text(target)) return std::nullopt;
        out.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The most specific directive (longest matching target prefix) decides.
int level_for(const std::vector<Directive>& directives, std::string_view target) {
  // Off unless a directive fits. With "warn,mossgrove_lib::history=debug" the history target gets
  // 1 and "mossgrove_lib::logging" gets 3; without the "warn" the latter would stay at 5.
  int level = 5;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      // A directive without a target counts only while no named one has matched, so its place in
      // the list does not matter to a named match.
      if (!found) level = d.level;
      continue;
    }
    // The prefix is compared as plain text and need not end at "::", so "mossgrove_lib::hist" also
    // fits the history target. Between equally long matches the later one wins.
    if (target.starts_with(d.target) && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

// ---------------------------------------------------------------------------
// The daily file: "backup.log.YYYY-MM-DD" by UTC date, appended to.

class DailyUtcFileSink final : public spdlog::sinks::sink {
 public:
  DailyUtcFileSink(fs::path dir, std::function<TimePoint()> clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

  // Runs before the sink is shared with any logger, which is why it may call open_for without
  // taking mutex_.
  Status open_initial() {
    const auto now = clock_();
    return open_for(now);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const TimePoint now = clock_();
    {
      // Within the day, threads share the lock and write side by side; it only keeps fd_ from
      // being replaced under them. A clock that steps back stays below next_day_, so the current
      // file is kept.
      std::shared_lock read(mutex_);
      if (now < next_day_) {
        write_line(now, msg);
        return;
      }
    }
    std::unique_lock write(mutex_);
    // Checked again because another thread may have opened the new file between the two locks.
    if (now >= next_day_) {
      if (auto r = open_for(now); !r) {
        // Goes to stderr because a log event from here would come back to this sink and wait for
        // the mutex this thread already holds.
        std::fprintf(stderr, "Failed to open the next log file: %s\n", r.error().c_str());
        // Go on writing into the previous file; try again at the next day.
        next_day_ = floor<days>(now) + days{1};
      }
    }
    write_line(now, msg);
  }

  // Each line is written whole as it comes, so what is left to do is to get
  // the file onto the disk.
  void flush() override {
    // The shared lock lets other threads go on writing but keeps the descriptor from being
    // replaced during the sync.
    std::shared_lock read(mutex_);
    if (fd_) (void)::fdatasync(fd_.get());
  }
  // The line format is fixed in write_line, so patterns and formatters set through spdlog are
  // ignored.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Needs mutex_ held exclusively, or a sink not yet shared. At 2024-03-05T23:59:59Z it opens
  // "backup.log.2024-03-05" and sets next_day_ to 2024-03-06T00:00Z.
  Status open_for(TimePoint now) {
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const fs::path file = dir_ / fmt::format("backup.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // O_APPEND lets a restart on the same day continue the file, and O_CLOEXEC keeps the
    // descriptor out of programs started from this one.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode));
    if (!fd) return fail(fmt::format("Failed to open log file {}: {}", file.string(), last_os_error_text()));
    // A log an earlier version left readable by others is made private too.
    (void)::fchmod(fd.get(), kPrivateFileMode);
    // fd_ and next_day_ change only once the new file is open, so after a failure log still has
    // the old descriptor to write to.
    fd_ = std::move(fd);
    next_day_ = day + days{1};
    return {};
  }

  // One whole line per write, so lines of different threads never interleave.
  void write_line(TimePoint now, const spdlog::details::log_msg& msg) {
    if (!fd_) return;
    const auto secs = floor<seconds>(now);
    // The part below a second, cut and not rounded: 01.234567890 s gives 234567.
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{secs - day};
    // Indexed by spdlog's level numbers, where critical (5) follows err (4), hence ERROR twice.
    // The padding keeps the columns aligned.
    static constexpr const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n",
                                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                   static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                   hms.seconds().count(), micros, names[static_cast<int>(msg.level)],
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   escape_log_text(std::string_view(msg.payload.data(), msg.payload.size())));
    // A line that cannot be written is lost; logging never fails its caller.
    (void)write_all(fd_.get(), line);
  }

  fs::path dir_;
  std::function<TimePoint()> clock_;
  std::shared_mutex mutex_;
  UniqueFd fd_;
  TimePoint next_day_{};
};

// directives and sink are filled in before the object is published and then only read, so they
// need no lock; loggers grows on demand under loggers_mutex.
struct LogSystem {
  std::vector<Directive> directives;
  std::shared_ptr<DailyUtcFileSink> sink;
  std::mutex loggers_mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  // Creates a target's logger on first use. The pointer is returned by value, so the caller logs
  // after the map's lock is released.
  std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    std::lock_guard lock(loggers_mutex);
    auto& l = loggers[target];
    if (!l) {
      l = std::make_shared<spdlog::logger>(target, sink);
      // log_event has applied the directives before it asks for a logger, so spdlog's default
      // level of info must not drop its debug and trace events.
      l->set_level(spdlog::level::trace);
    }
    return l;
  }
};

// Set once and never replaced while the process lives.
std::atomic<LogSystem*> g_system{nullptr};

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// GLib's messages (libsecret, libnotify, GTK) go through the same filter
// and file, under the target "mossgrove_lib::glib".
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // Building a std::string from a null pointer is undefined, so such a field is passed over.
    if (fields[i].value == nullptr) continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    // GLib marks a null-terminated value with a negative length; otherwise the length counts the
    // bytes and no terminator may be assumed.
    std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = std::move(text);
    else if (key == "GLIB_DOMAIN") domain = std::move(text);
  }
  LogLevel ours = LogLevel::Debug;
  // level is a set of bits that can carry flags besides the level, so bits are tested, the gravest
  // first. Whatever matches none stays Debug.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = LogLevel::Error;
  else if (level & G_LOG_LEVEL_WARNING) ours = LogLevel::Warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ours = LogLevel::Info;
  if (domain.empty()) {
    log_event(ours, "glib", message);
  } else {
    log_event(ours, "glib", message, {{"domain", domain}});
  }
  // Reported as handled even when the filter drops the message.
  return G_LOG_WRITER_HANDLED;
}

void route_glib_logging() {
  // GLib allows its writer to be set once per process.
  static std::once_flag once;
  // The writer holds no LogSystem of its own; log_event looks up the current one, so it still
  // works after a reset and a new start.
  std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters; as unsigned they go through unchanged.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string log_target(std::string_view module) {
  if (module.empty()) return "mossgrove_lib";
  return "mossgrove_lib::" + std::string(module);
}

// Applies the same test as log_event, so the two must change together.
bool log_enabled(LogLevel level, std::string_view module) {
  LogSystem* sys = g_system.load(std::memory_order_acquire);
  if (!sys) return false;
  return static_cast<int>(level) >= level_for(sys->directives, log_target(module));
}

void log_event(LogLevel level, std::string_view module, std::string_view message,
               std::initializer_list<LogField> fields) {
  LogSystem* sys = g_system.load(std::memory_order_acquire);
  if (!sys) return;
  const std::string target = log_target(module);
  // Filtered before the text is joined, so a dropped event costs no message building.
  if (static_cast<int>(level) < level_for(sys->directives, target)) return;
  std::string text(message);
  for (const auto& f : fields) {
    text.push_back(' ');
    text.append(f.name);
    text.push_back('=');
    text.append(f.value);
  }
  // The text is passed without format arguments, so braces in it are written as they stand.
  // Escaping is left to the sink, which covers message and fields alike.
  sys->logger(target)->log(to_spdlog(level), text);
}

void flush_logging() {
  if (LogSystem* sys = g_system.load(std::memory_order_acquire)) sys->sink->flush();
}

void reset_logging_for_tests() {
  // Kept reachable: late loggers may still hold them.
  static auto* retired = new std::vector<LogSystem*>;
  if (LogSystem* old = g_system.exchange(nullptr)) retired->push_back(old);
}

// Fails while a system is installed. A failure of the folder or the first file comes before
// anything is published, so the call can be repeated.
Status init_logging_with(LoggingOptions options) {
  if (g_system.load()) return fail("Logging is already initialized");
  if (auto made = ensure_private_folder(options.log_dir); !made)
    return fail("Failed to create log directory: " + made.error());
  // Calling an empty std::function throws, so the real clock is filled in before the sink takes
  // it.
  if (!options.clock) options.clock = now_utc;
  auto sink = std::make_shared<DailyUtcFileSink>(options.log_dir, options.clock);
  if (auto r = sink->open_initial(); !r) return r;
  auto* sys = new LogSystem;  // lives as long as the process
  sys->sink = sink;
  auto directives = options.filter ? parse_directives(*options.filter) : std::nullopt;
  sys->directives = directives ? *directives : std::vector<Directive>{{"", 2}};
  // Whatever uses spdlog's default logger lands in the same file and filter.
  auto fallback = sys->logger("mossgrove_lib");
  spdlog::set_default_logger(fallback);
  // The release pairs with the acquire loads in log_event and log_enabled: a thread that sees the
  // pointer also sees the finished directives and sink.
  g_system.store(sys, std::memory_order_release);
  route_glib_logging();
  // Must follow the store, since log_event drops events while g_system is null.
  log_info("logging", "Logging initialized at " + options.log_dir.string());
  return {};
}

Status init_logging() {
  auto base = user_config_base_dir();
  if (!base) return fail("Failed to get config directory");
  LoggingOptions options;
  // The data folder holds what only the user may read; it is made (or
  // tightened) before the log folder inside it.
  (void)ensure_private_folder(*base / "MossGrove");
  options.log_dir = *base / "MossGrove" / "logs";
  // An unset variable leaves the filter without a value, which gives info.
  if (const char* f = std::getenv(kLogFilterVariable)) options.filter = f;
  return init_logging_with(std::move(options));
}

}  // namespace mossgrove
