/*
 * Fetches a release manifest, decides whether it offers something newer, downloads and verifies
 * the package, and swaps it in for the running program. Updater::create settles the key and
 * running version that check and download later use; both go through https_get, where libcurl
 * callbacks fill one Transfer on the stack and leave in it the reason they stopped. The package
 * stays in memory until install_program is given it. Take running_program_path before installing,
 * since the rename leaves the process running from a removed file, then pass the same path to
 * restart_program.
 */
#include "update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloud_http.h"
#include "store/persist.h"
#include "support/file_io.h"
#include "support/os_error.h"
#include "support/rfc3339.h"
#include "update/update_settings.h"

namespace mossgrove {

namespace {

using json = nlohmann::json;

bool is_https(const std::string& url) {
  auto parts = parse_absolute_url(url);
  return parts && parts->scheme == "https" && !parts->host.empty();
}

// An unsigned decimal number and nothing else.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // libcurl hands header lines over with their line ending, so "15\r\n" has to lose it before
  // parsing.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  // from_chars takes no sign for an unsigned value and reports overflow, so a length like "-1"
  // counts as not announced.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

// How long a transfer may take and how slowly it may go.
struct TransferLimits {
  std::chrono::milliseconds deadline{0};  // 0: none
  std::chrono::milliseconds stall_window{0};  // 0: none
  std::uint64_t stall_min_bytes = 0;
};

// One GET over https, streamed into memory.
struct Transfer {
  // The callbacks get a pointer to this struct, so it must stay in place while the transfer runs.
  // cap bounds body, and on_chunk is borrowed from the caller and may be null.
  CURL* curl = nullptr;
  std::size_t cap = 0;
  const DownloadChunkFn* on_chunk = nullptr;
  std::string body;
  std::optional<std::uint64_t> content_length;
  long refused_status = 0;  // a final status outside 200-299
  bool too_large = false;
  TransferLimits limits;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t window_start_bytes = 0;
  std::string stopped;  // why the limits ended the transfer
};

// Uses the largest unit that divides evenly: 3600000 ms reads "60 minutes", 90000 ms "90 seconds"
// and 1500 ms "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto count = [](long long n, const char* unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); };
  if (d.count() % 60000 == 0) return count(d.count() / 60000, "minute");
  if (d.count() % 1000 == 0) return count(d.count() / 1000, "second");
  return fmt::format("{} ms", d.count());
}

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Returning nonzero makes libcurl abort the transfer; stopped keeps the reason for https_get, as
  // the curl error alone would not tell which limit was hit.
  if (t->limits.deadline.count() > 0 && now - t->started > t->limits.deadline) {
    t->stopped = "it did not finish within " + duration_text(t->limits.deadline);
    return 1;
  }
  // Windows follow one another and do not slide: each is judged once it is over, then the next
  // starts at the present byte count. Body bytes alone count, so time spent connecting uses up the
  // window too. With a 30 second window and a minimum of 1024, having 1000 bytes at its end stops
  // the transfer.
  if (t->limits.stall_window.count() > 0 && now - t->window_start >= t->limits.stall_window) {
    const std::uint64_t arrived = t->body.size() - t->window_start_bytes;
    if (arrived < t->limits.stall_min_bytes) {
      t->stopped = fmt::format("less than {} bytes arrived in {}", t->limits.stall_min_bytes,
                               duration_text(t->limits.stall_window));
      return 1;
    }
    t->window_start = now;
    t->window_start_bytes = t->body.size();
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line; only the
  // last one's length counts.
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();
  } else if (starts_with_nocase(line, "content-length:")) {
    t->content_length = parse_length(line.substr(15));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  // The status is asked for here so that an error page is not collected as if it were the manifest
  // or package. Returning 0 for a nonempty piece makes curl_easy_perform fail with a write error,
  // and the field set before it tells https_get the real cause.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->refused_status = status;
    return 0;
  }
  // An announced length over the cap ends the transfer at the first piece; the running total
  // catches a body whose length was not announced. Testing before the append keeps body from
  // growing past cap.
  if (t->body.size() + n > t->cap || (t->content_length && *t->content_length > t->cap)) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  if (t->on_chunk != nullptr && *t->on_chunk) {
    // Nothing may unwind through libcurl.
    try {
      (*t->on_chunk)(n, t->content_length);
    } catch (...) {
    }
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What went wrong, or the final status when the transfer itself went through.
struct FetchError {
  long status = 0;  // set when the server answered outside 200-299
  std::string text;
};

std::expected<std::string, FetchError> https_get(const std::string& url, const UpdateSettings& settings,
                                                 std::size_t cap, const DownloadChunkFn* on_chunk,
                                                 const TransferLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(FetchError{0, "failed to create an HTTP transfer"});
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.cap = cap;
  t.on_chunk = on_chunk;
  t.limits = limits;
  t.started = t.window_start = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which do not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // https only, also after a redirect (release files often sit behind one),
  // with the peer's certificate and name checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // The overall deadline and the least progress are checked between reads.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl copies string options, so this temporary may end with the statement.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("MossGrove/" + settings.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  long status = t.refused_status;
  // A refused body ends with a write error, and its status comes from on_body. An error answer
  // without a body may finish as CURLE_OK with refused_status still 0, so the status is asked for
  // here as well.
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status > 299)) return std::unexpected(FetchError{status, ""});
  // The specific reasons go before the curl error: hitting a limit or the cap also leaves rc
  // failed, but its text would not say which of them it was.
  if (!t.stopped.empty()) return std::unexpected(FetchError{0, t.stopped});
  if (t.too_large) {
    return std::unexpected(FetchError{0, fmt::format("the server sent more than {} bytes", cap)});
  }
  if (rc != CURLE_OK) {
    return std::unexpected(FetchError{0, errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc)});
  }
  return std::move(t.body);
}

// A missing key and a null both give nullopt and leave error alone; a value of another type also
// gives nullopt but sets error, so the caller must look at error before it takes nullopt for
// absent.
std::optional<std::string> optional_text(const json& object, const char* key, std::string& error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    error = fmt::format("The update manifest's \"{}\" is not a text", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

UpdateSettings configured_update_settings() {
  return UpdateSettings{update_endpoint(), update_public_key(), update_ca_file(), current_version()};
}

std::string update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform name for this processor"
#endif
}

// Checks everything up front, including that the running version parses, so check and download
// work from a key and a SemVer already read. An empty endpoint or key means updates are off and
// gets its own text before the other checks.
Result<Updater> Updater::create(UpdateSettings settings) {
  if (settings.endpoint.empty() || settings.public_key.empty()) return fail(kUpdatesNotConfiguredText);
  if (!is_https(settings.endpoint)) {
    return fail(fmt::format("The update address must be an https address: {}", settings.endpoint));
  }
  auto key = parse_minisign_public_key(settings.public_key);
  if (!key) return fail(key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return fail(current.error());
  return Updater(std::move(settings), *key, std::move(*current));
}

Result<std::string> signed_release_version(std::string_view trusted_comment) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < trusted_comment.size();) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < trusted_comment.size() && trusted_comment[i] != ' ' && trusted_comment[i] != '\t') ++i;
    if (i > start) words.push_back(trusted_comment.substr(start, i - start));
  }
  if (words.size() < 2 || words[0] != kPackageName || !parse_semver(words[1])) {
    return fail(fmt::format("The update signature does not name the release's version: its trusted comment must "
                            "read \"{} <version>\"",
                            kPackageName));
  }
  // Returned as written, since download compares it with the offer as text: a signed "1.2.3+a"
  // does not match an offered "1.2.3".
  return std::string(words[1]);
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text, const SemVer& current,
                                                        const std::string& platform) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail("The update manifest is not valid JSON: " + parsed.error());
  const json& m = *parsed;
  if (!m.is_object()) return fail("The update manifest is not a JSON object");
  auto version_it = m.find("version");
  if (version_it == m.end() || !version_it->is_string()) return fail("The update manifest has no \"version\" text");
  UpdateOffer offer;
  offer.version = version_it->get<std::string>();
  auto version = parse_semver(offer.version);
  if (!version) return fail("The update manifest's version " + version.error());
  std::string error;
  offer.notes = optional_text(m, "notes", error);
  auto pub_date = optional_text(m, "pub_date", error);
  if (!error.empty()) return fail(error);
  if (pub_date && !parse_rfc3339(*pub_date)) {
    return fail(fmt::format("The update manifest's \"pub_date\" is not an RFC 3339 time: {}", *pub_date));
  }
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) {
    return fail("The update manifest has no \"platforms\" object");
  }
  // Equal counts as no update, and build metadata plays no part: "1.2.3+b" is not offered to a
  // running "1.2.3". The result is a success holding an empty optional, distinct from a failure.
  // The platform's entry is looked up after this, so a manifest that is not newer may lack it.
  if (compare_semver(*version, current) <= 0) return std::optional<UpdateOffer>();

  auto entry = platforms->find(platform);
  if (entry == platforms->end()) {
    return fail(fmt::format("The update manifest offers version {} but no package for {}", offer.version, platform));
  }
  if (!entry->is_object()) return fail(fmt::format("The update manifest's entry for {} is not an object", platform));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return fail(fmt::format("The update manifest's entry for {} needs a \"url\" and a \"signature\" text", platform));
  }
  offer.url = url->get<std::string>();
  offer.signature = signature->get<std::string>();
  if (!is_https(offer.url)) return fail(fmt::format("The update package address must be an https address: {}", offer.url));
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  // With a minimum of 1 byte, a window counts as stalled when no body byte came in 60 seconds; the
  // whole fetch has 120 seconds.
  auto body = https_get(settings_.endpoint, settings_, kMaxManifestBytes, nullptr,
                       TransferLimits{std::chrono::seconds(120), std::chrono::seconds(60), 1});
  if (!body) {
    if (body.error().status != 0) {
      return fail("Update check failed with status: " + status_with_reason(body.error().status));
    }
    return fail("Could not fetch the update manifest: " + body.error().text);
  }
  return read_update_manifest(*body, current_, update_platform());
}

Result<std::string> Updater::download(const UpdateOffer& offer, const DownloadChunkFn& on_chunk) const {
  // on_chunk reports bytes as they come in, before the signature is checked, so progress reaching
  // the total does not mean the package was accepted.
  auto package = https_get(offer.url, settings_, kMaxPackageBytes, &on_chunk,
                          TransferLimits{settings_.download_deadline, settings_.stall_window, settings_.stall_min_bytes});
  if (!package) {
    if (package.error().status != 0) {
      return fail("`Download request failed with status: " + status_with_reason(package.error().status) + "`");
    }
    return fail("Could not download the update: " + package.error().text);
  }
  // The signature covers the whole package, so it is checked once all bytes are in. The signed
  // version is read from the comment after that, because a failed check gives no comment.
  auto comment = verify_minisign(key_, *package, offer.signature);
  if (!comment) return fail(comment.error());
  auto version = signed_release_version(*comment);
  if (!version) return fail(version.error());
  // The offer is newer than the running version (the manifest check), so
  // the signed one is too once the two agree.
  if (*version != offer.version) {
    return fail(fmt::format("The update package is signed as version {}, not as the offered version {}", *version,
                            offer.version));
  }
  return std::move(*package);
}

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Cannot find the running program: " + error_code_text(ec));
  // The kernel marks a program file that was removed or replaced under it.
  if (path.string().ends_with(" (deleted)")) {
    return fail("The running program's file " + path.string() + " is gone; the update cannot replace it");
  }
  return path;
}

Status install_program(const std::filesystem::path& program, std::string_view package) {
  if (package.empty()) return fail("The update package is empty");
  const auto cannot = [&](const std::string& why) {
    return fail(fmt::format("Cannot replace {}: {}", program.string(), why));
  };
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return cannot(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return cannot("it is not a regular file");
  // Checked for the effective user, who is the one doing the replacing.
  if (::faccessat(AT_FDCWD, program.c_str(), W_OK, AT_EACCESS) != 0) return cannot(last_os_error_text());

  // A hard link gives the old file a second name without copying it, and program keeps its own
  // name all the while. A backup left by an interrupted run is removed first, as link fails when
  // the name exists.
  const auto backup = sibling_with_suffix(program, ".previous");
  ::unlink(backup.c_str());
  if (::link(program.c_str(), backup.c_str()) != 0) return cannot(last_os_error_text());
  // 07777 keeps the permission bits along with setuid, setgid and sticky and drops the file type:
  // 0100755 becomes 0755. On failure the backup name is removed again.
  if (auto written = atomic_write(program, package, st.st_mode & 07777); !written) {
    ::unlink(backup.c_str());
    return cannot(written.error());
  }
  ::unlink(backup.c_str());
  return {};
}

Status restart_program(const std::filesystem::path& program) {
  // The kernel keeps a command line within a few MiB; an unreadable one
  // restarts the program without arguments.
  const std::string cmdline = read_whole_file("/proc/self/cmdline", std::size_t{16} << 20).value_or("");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    // Each argument ends with a NUL: "app\0-v\0" gives "app" and "-v", and the final NUL adds no
    // empty argument because start then equals the size. Empty arguments in between are kept.
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline, start, end - start);
    start = end + 1;
  }
  if (args.empty()) args.push_back(program.string());
  // argv points into the strings of args, so args must not change from here on; execv wants the
  // list closed with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv drops this process's memory without flushing stdio, so output still buffered would be
  // lost.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail("Could not start the new version: " + last_os_error_text());
}

}  // namespace mossgrove
