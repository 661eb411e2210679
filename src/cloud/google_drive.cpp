/*
 * Puts local files into a Google Drive folder over the v3 REST interface. A caller trades the
 * refresh token for an access token, gets a folder id and hands both to the upload, which looks
 * for a file of the same name and then replaces its content or creates a new one. The size on disk
 * picks between one multipart request and a chunked session, whose address comes from the first
 * answer. Requests all pass through one send helper that adds the time limit and the cancel token.
 */
#include "cloud/google_drive.h"

#include <sys/stat.h>

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/logging.h"
#include "support/file_io.h"
#include "support/os_error.h"

namespace mossgrove {

namespace {

constexpr const char* kModule = "cloud";
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

using nlohmann::json;

std::string bearer(const std::string& access_token) { return "Authorization: Bearer " + access_token; }

// The files list of a search answer. `need_id` decides whether an item must
// carry its id (the folder search and the file look-up) or only may.
struct ListedFile {
  // Unset only where need_id was false. With need_id true, read_files_list gives an id for each
  // item or fails as a whole, which is why callers dereference it unchecked.
  std::optional<std::string> id;
  std::optional<std::string> md5;
};

Result<std::vector<ListedFile>> read_files_list(const std::string& body, bool need_id, bool read_md5) {
  // Just the keys read below are guarded against being named twice; other repeated keys in the
  // answer do no harm.
  auto parsed = parse_json_strict(body, {"files", "id", "md5Checksum"});
  if (!parsed) return fail(parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) return fail("invalid type: expected a JSON object");
  auto files = root.find("files");
  if (files == root.end()) return fail("missing field `files`");
  if (!files->is_array()) return fail("invalid type for field `files`: expected an array");
  std::vector<ListedFile> out;
  for (const auto& item : *files) {
    if (!item.is_object()) return fail("invalid type for an item of `files`: expected an object");
    ListedFile f;
    auto id = item.find("id");
    // A null id counts as absent when the id is optional. When it is required, null enters this
    // branch and fails the string check, so the error speaks of a wrong type and not of a missing
    // field.
    if (id != item.end() && !(id->is_null() && !need_id)) {
      if (!id->is_string()) return fail("invalid type for field `id`: expected a string");
      f.id = id->get<std::string>();
    } else if (need_id) {
      return fail("missing field `id`");
    }
    if (read_md5) {
      auto md5 = item.find("md5Checksum");
      // Drive gives no checksum for some items, its own document formats for one, so an absent or
      // null value leaves md5 unset and is no error.
      if (md5 != item.end() && !md5->is_null()) {
        if (!md5->is_string()) return fail("invalid type for field `md5Checksum`: expected a string");
        f.md5 = md5->get<std::string>();
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Only the ends are trimmed: "/Backups/2024/" becomes "Backups/2024", with the inner slash kept as
// part of the name. A name of nothing but slashes becomes empty.
std::string trim_slashes(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

// The metadata of a new file names its folder; an update may not name one
// (the drive keeps the file where it is).
std::string metadata_text(const std::string& drive_name, const std::string& folder_id, bool update) {
  nlohmann::ordered_json meta;
  meta["name"] = drive_name;
  if (!update) meta["parents"] = nlohmann::ordered_json::array({folder_id});
  // File names on disk may hold bytes that are not valid UTF-8. With the replace handler these
  // become U+FFFD; the default handler would throw from dump.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A file name in a form-data part header: quotes and line breaks escaped as
// browsers do, so a name cannot break out of its header.
std::string escape_part_file_name(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (ch == '"') out += "%22";
    else if (ch == '\r') out += "%0D";
    else if (ch == '\n') out += "%0A";
    else out.push_back(ch);
  }
  return out;
}

// Gives 32 hex digits from 16 bytes, high half first: byte 0xa3 becomes "a3". The file's content
// is not searched for the boundary, so the length and randomness are what keep the two from
// colliding.
std::string random_boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Accepts tab and printable ASCII only. CR, LF, NUL and bytes from 0x7f up fail, while an empty
// text passes and is left to later checks.
bool is_plain_header_text(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// A new file is created with POST; an existing one is updated in place with
// PATCH on its id, so a changed file keeps its Drive id.
void set_upload_target(HttpRequest& req, const std::string& upload_base, const std::optional<std::string>& existing_id,
                       std::string_view upload_type) {
  const std::string base = upload_base + "/upload/drive/v3/files";
  if (existing_id) {
    req.method = "PATCH";
    // The id is encoded as one path segment, so a slash or question mark in it can't change the
    // path or start the query early.
    req.url = base + "/" + path_segment_encode(*existing_id) + "?uploadType=" + std::string(upload_type);
  } else {
    req.method = "POST";
    req.url = base + "?uploadType=" + std::string(upload_type);
  }
}

}  // namespace

// Escapes a value for a quoted string in a Drive search: it's becomes it\'s. The backslash needs
// escaping as well, or a name ending in one would swallow the closing quote. The URL encoding is a
// separate step, done later by url_with_query.
std::string drive_query_quote(std::string_view value) {
  std::string out;
  for (char ch : value) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\'') out += "\\'";
    else out.push_back(ch);
  }
  return out;
}

GoogleDriveBackend::GoogleDriveBackend(std::string client_id, std::string client_secret, CloudEndpoints endpoints,
                                       HttpTimeouts timeouts)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      endpoints_(std::move(endpoints)),
      timeouts_(timeouts) {}

Result<std::string> GoogleDriveBackend::refresh_access_token(const std::string& refresh_token) {
  std::string body = form_body({{"client_id", client_id_},
                                {"client_secret", client_secret_},
                                {"refresh_token", refresh_token},
                                {"grant_type", "refresh_token"}});
  // The request holds only a view of the form text, so `body` has to stay alive and unchanged
  // until send returns.
  HttpRequest req{"POST", endpoints_.token_url, {"Content-Type: application/x-www-form-urlencoded"}, body};
  auto res = send(req, timeouts_.token_total);
  if (!res) return fail("Failed to refresh token: " + res.error());
  if (res->status < 200 || res->status > 299) {
    return fail("Token refresh failed (" + status_with_reason(res->status) + "): " + quoted_body(res->body));
  }
  // The answer holds the access token: a fault in it is told by a fixed
  // text, never by a quote of the answer.
  auto parsed = parse_json_strict(res->body, {"access_token"});
  if (!parsed) return fail("Failed to parse token response: malformed JSON");
  if (!parsed->is_object()) return fail("Failed to parse token response: invalid type: expected a JSON object");
  auto token = parsed->find("access_token");
  if (token == parsed->end()) return fail("Failed to parse token response: missing field `access_token`");
  if (!token->is_string()) {
    return fail("Failed to parse token response: invalid type for field `access_token`: expected a string");
  }
  return token->get<std::string>();
}

// Searches first and creates only when nothing matches, so repeated runs settle on the same
// folder. The search names no parent, so a matching folder at any depth can be picked, and among
// several the first one listed wins.
Result<std::string> GoogleDriveBackend::ensure_folder(const std::string& access_token,
                                                      const std::string& folder_name) {
  const std::string name = trim_slashes(folder_name);
  const std::string files_url = endpoints_.drive_api_url + "/drive/v3/files";
  // For a folder called Bob's the condition starts with name = 'Bob\'s'. Without the trashed
  // clause a folder in the bin would match, and uploads would land there.
  const std::string q = "name = '" + drive_query_quote(name) + "' and mimeType = '" + kFolderMime +
                        "' and trashed = false";
  // The `fields` parameter narrows the answer to the ids, the one thing read from it here.
  HttpRequest search{"GET", url_with_query(files_url, {{"q", q}, {"fields", "files(id)"}}), {bearer(access_token)},
                     std::nullopt};
  auto res = send(search, timeouts_.query_total);
  if (!res) return fail("Failed to search for folder: " + res.error());
  auto files = read_files_list(res->body, /*need_id=*/true, /*read_md5=*/false);
  if (!files) return fail("Failed to parse search response: " + files.error());
  if (!files->empty()) return *files->front().id;

  nlohmann::ordered_json create_body;
  // No parent is given, so Drive puts the new folder at the top of the user's drive. The trimmed
  // name is used, the same as in the search, or the next run would not find this folder.
  create_body["name"] = name;
  create_body["mimeType"] = kFolderMime;
  const std::string body = create_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  HttpRequest create{"POST", files_url, {bearer(access_token), "Content-Type: application/json"}, body};
  auto created = send(create, timeouts_.query_total);
  if (!created) return fail("Failed to create folder: " + created.error());
  auto parsed = parse_json_strict(created->body, {"id"});
  if (!parsed) return fail("Failed to parse create response: " + parsed.error());
  if (!parsed->is_object()) return fail("Failed to parse create response: invalid type: expected a JSON object");
  auto id = parsed->find("id");
  if (id == parsed->end()) return fail("Failed to parse create response: missing field `id`");
  if (!id->is_string()) return fail("Failed to parse create response: invalid type for field `id`: expected a string");
  std::string folder_id = id->get<std::string>();
  log_info(kModule, "Created Google Drive folder", {{"folder", name}, {"id", folder_id}});
  return folder_id;
}

// There are three outcomes: an error when the query or its parsing fails, an empty optional when
// no such file exists, and otherwise the id with the checksum if Drive gave one. Where several
// files share the name, the first one listed is taken.
Result<std::optional<RemoteFile>> GoogleDriveBackend::find_remote_file(const std::string& access_token,
                                                                       const std::string& folder_id,
                                                                       const std::string& file_name) {
  // The whole relative path is the Drive name: files of one name in different
  // folders of the source stay apart.
  const std::string q = "'" + drive_query_quote(folder_id) + "' in parents and name = '" +
                        drive_query_quote(file_name) + "' and trashed = false";
  HttpRequest req{"GET",
                  url_with_query(endpoints_.drive_api_url + "/drive/v3/files",
                                 {{"q", q}, {"fields", "files(id,md5Checksum)"}}),
                  {bearer(access_token)},
                  std::nullopt};
  auto res = send(req, timeouts_.query_total);
  if (!res) return fail("Failed to query files: " + res.error());
  // An id is required here because an upload addresses the existing file by it.
  auto files = read_files_list(res->body, /*need_id=*/true, /*read_md5=*/true);
  if (!files) return fail("Failed to parse response: " + files.error());
  if (files->empty()) return std::optional<RemoteFile>();
  return std::optional<RemoteFile>(RemoteFile{*files->front().id, files->front().md5});
}

// An empty result has two meanings, no file of that name or a file without a checksum. A caller
// that must tell them apart needs find_remote_file.
Result<std::optional<std::string>> GoogleDriveBackend::get_remote_md5(const std::string& access_token,
                                                                       const std::string& folder_id,
                                                                       const std::string& file_name) {
  auto found = find_remote_file(access_token, folder_id, file_name);
  if (!found) return fail(found.error());
  // `found` is the Result and `*found` the optional inside it; the error check above has to come
  // first.
  if (!*found) return std::optional<std::string>();
  return (*found)->md5_checksum;
}

Status GoogleDriveBackend::upload_file(const std::string& access_token, const std::string& folder_id,
                                       const std::filesystem::path& local_path, const std::string& file_name) {

  // A file of this name already in the folder gets its content replaced, so
  // a changed file does not pile up a new copy at every run. A look-up that
  // fails does not stop the upload: the file goes up as a new one, and a
  // fault that holds for the upload too is reported by the upload itself.
  auto existing = find_remote_file(access_token, folder_id, file_name);
  // Stays empty both when the look-up failed and when it found nothing, and either way the upload
  // creates a new file.
  std::optional<std::string> existing_id;
  if (!existing) {
    log_debug(kModule, "File look-up before upload failed", {{"file", file_name}, {"error", existing.error()}});
  } else if (*existing) {
    existing_id = (*existing)->id;
  }
  return upload_file_as(access_token, folder_id, local_path, file_name, existing_id);
}

// The size decides the route, and a file of exactly kResumableThreshold bytes already goes the
// resumable way. stat follows symbolic links, as the later reads do, so the size is that of the
// link's target.
Status GoogleDriveBackend::upload_file_as(const std::string& access_token, const std::string& folder_id,
                                          const std::filesystem::path& local_path, const std::string& file_name,
                                          const std::optional<std::string>& existing_id) {
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0) return fail("Failed to read metadata: " + last_os_error_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kResumableThreshold) {
    return upload_resumable(access_token, folder_id, local_path, file_name, existing_id, size);
  }
  return upload_multipart(access_token, folder_id, local_path, file_name, existing_id, size);
}

// Builds the whole request in memory, a JSON metadata part followed by the file's bytes. `size`
// serves only the log line; what is sent is whatever the read returned.
Status GoogleDriveBackend::upload_multipart(const std::string& access_token, const std::string& folder_id,
                                            const std::filesystem::path& local_path, const std::string& file_name,
                                            const std::optional<std::string>& existing_id, std::uint64_t size) {
  // The file may have grown since its size was taken; it stays a simple
  // upload as long as it fits the resumable threshold's twice.
  auto bytes = read_whole_file(local_path, 2 * kResumableThreshold, FollowLinks::Yes);
  if (!bytes) return fail("Failed to read file: " + bytes.error());
  log_debug(kModule, "Uploading file to Google Drive (simple)", {{"file", file_name}, {"size", std::to_string(size)}});

  const std::string metadata = metadata_text(file_name, folder_id, existing_id.has_value());
  const std::string boundary = random_boundary();
  std::string body;
  // The extra 512 bytes leave room for the delimiters and part headers. It only spares
  // reallocations, as a longer file name just makes the string grow.
  body.reserve(bytes->size() + metadata.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += metadata;
  // The line break before a delimiter belongs to the delimiter and not to the part, so the file
  // arrives without an added CRLF. The same holds for the closing one below.
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + escape_part_file_name(file_name) + "\"\r\n\r\n";
  body += *bytes;
  // The two dashes after the boundary mark the end of the last part; without them the body counts
  // as unfinished.
  body += "\r\n--" + boundary + "--\r\n";

  HttpRequest req;
  set_upload_target(req, endpoints_.drive_upload_url, existing_id, "multipart");
  req.headers = {bearer(access_token), "Content-Type: multipart/form-data; boundary=" + boundary};
  // Set only once `body` is complete: the request keeps a view, and a later append could move the
  // text away from under it.
  req.body = body;
  req.max_send_bytes_per_second = upload_limit_;
  auto res = send(req, timeouts_.transfer_total);
  if (!res) return fail("Upload failed: " + res.error());
  if (res->status < 200 || res->status > 299) {
    return fail("Upload failed (" + status_with_reason(res->status) + "): " + quoted_body(res->body));
  }
  log_info(kModule, "Successfully uploaded to Google Drive", {{"file", file_name}});
  return {};
}

// Takes the request by value so that the limit and the cancel token can be filled in without
// touching the caller's copy. Going around this helper would give a request that cancel_ can't
// stop.
Result<HttpResponse> GoogleDriveBackend::send(HttpRequest request, std::chrono::milliseconds total_limit) const {
  request.total_limit = total_limit;
  request.cancel = cancel_;
  return http_send(request, timeouts_);
}

Status GoogleDriveBackend::check_session_uri(const std::string& uri) const {
  // The session address comes from the server's answer; chunks of the user's
  // file go only to an encrypted address or to the upload service itself.
  auto parts = parse_absolute_url(uri);
  if (!parts) return fail("Invalid session URI: " + parts.error());
  if (parts->scheme == "https") return {};
  auto own = parse_absolute_url(endpoints_.drive_upload_url);
  if (own && own->scheme == parts->scheme && own->host == parts->host && own->port == parts->port) return {};
  return fail("Invalid session URI: the session address is neither https nor on the upload service's host");
}

// One request opens a session and carries the metadata; the file then goes up as a row of PUTs to
// the session's address, each waiting for the answer to the one before. Nothing is retried here,
// so a failed chunk ends the upload with an error.
Status GoogleDriveBackend::upload_resumable(const std::string& access_token, const std::string& folder_id,
                                            const std::filesystem::path& local_path, const std::string& file_name,
                                            const std::optional<std::string>& existing_id, std::uint64_t size) {
  const std::string metadata = metadata_text(file_name, folder_id, existing_id.has_value());
  HttpRequest start;
  set_upload_target(start, endpoints_.drive_upload_url, existing_id, "resumable");
  // The total announced here is the one repeated in each chunk's Content-Range, so both come from
  // the same `size`.
  start.headers = {bearer(access_token), "X-Upload-Content-Type: application/octet-stream",
                   "X-Upload-Content-Length: " + std::to_string(size), "Content-Type: application/json"};
  start.body = metadata;
  auto res = send(start, timeouts_.query_total);
  if (!res) return fail("Failed to initiate resumable upload: " + res.error());
  if (res->status < 200 || res->status > 299) {
    return fail("Resumable upload init failed (" + status_with_reason(res->status) + "): " + quoted_body(res->body));
  }
  auto location = res->header("location");
  if (!location) return fail("No session URI in resumable upload response");
  // Checked before the address is parsed or used as a request URL, so control characters never get
  // that far.
  if (!is_plain_header_text(*location)) return fail("Invalid session URI: failed to convert header to a str");
  const std::string session_uri = *location;
  // Must stay ahead of the loop, which sends file content to this address. The chunks carry no
  // bearer header, since the session address itself stands for the permission to upload.
  if (auto ok = check_session_uri(session_uri); !ok) return ok;

  auto fd = open_for_reading(local_path, FollowLinks::Yes);
  if (!fd) return fail("Failed to open file: " + fd.error());

  // Whole chunks but the last: the service takes only multiples of 256 KiB
  // before the end.
  std::vector<unsigned char> buffer(kUploadChunkSize, 0);
  // Counts the bytes acknowledged so far, which is also the position of the next chunk's first
  // byte.
  std::uint64_t offset = 0;
  for (;;) {
    auto n = read_chunk(fd->get(), buffer);
    if (!n) return fail("Failed to read file chunk: " + n.error());
    if (*n == 0) break;
    const auto count = static_cast<std::uint64_t>(*n);
    HttpRequest chunk;
    chunk.method = "PUT";
    chunk.url = session_uri;
    // The end position is inclusive, hence the minus one: offset 262144 and count 262144 of
    // 1000000 bytes give "bytes 262144-524287/1000000". The break on zero above keeps the end from
    // falling below the start.
    chunk.headers = {"Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) +
                         "/" + std::to_string(size),
                     "Content-Length: " + std::to_string(count)};
    // Only the `n` bytes just read are sent, since after a short last read the rest of the buffer
    // still holds the previous chunk. The view is good until the next read_chunk overwrites it.
    chunk.body = std::string_view(reinterpret_cast<const char*>(buffer.data()), *n);
    chunk.max_send_bytes_per_second = upload_limit_;
    auto answer = send(chunk, timeouts_.transfer_total);
    if (!answer) return fail("Chunk upload failed: " + answer.error());
    // 308 is how the service says that the chunk is in and more is expected. It reaches this line
    // because http_send does not follow redirects.
    if (answer->status == 308) {
      // The server keeps what it got; its Range header is not needed because
      // each chunk follows the last one acknowledged.
      offset += count;
      double pct = size == 0 ? 0.0 : static_cast<double>(offset) / static_cast<double>(size) * 100.0;
      // The clamp comes before the narrowing to eight bits, as converting an out-of-range floating
      // value to an integer type is undefined. 262144 of 1048576 bytes logs 25; a file that grew
      // after stat can show more than 100.
      pct = std::clamp(pct, 0.0, 255.0);
      log_debug(kModule, "Resumable upload chunk sent",
                {{"uploaded", std::to_string(offset)},
                 {"total", std::to_string(size)},
                 {"pct", std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(pct)))},
                 {"file", file_name}});
      continue;
    }
    // Either status means the service has the complete file, so reading stops here without waiting
    // for the end of the local file.
    if (answer->status == 200 || answer->status == 201) break;
    return fail("Chunk upload failed (" + std::to_string(answer->status) + "): " + quoted_body(answer->body));
  }
  log_info(kModule, "Uploaded via resumable upload", {{"file", file_name}, {"size", std::to_string(size)}});
  return {};
}

}  // namespace mossgrove
