/*
 * Runs an HTTP server on a loopback port and answers from in-memory files, so client code can be
 * exercised without a network drive. The constructor installs the routes, binds the port and
 * starts a listening thread; the destructor stops and joins it. A request is first recorded, then
 * handled against the faults, files and upload sessions. The test's thread and the server's
 * threads share that state under one mutex, and the accessors hand out copies. Resumable uploads
 * span several requests: a POST or PATCH opens a session, and PUTs fill it until the file is
 * stored.
 */
#include "fake_drive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace mossgrove::testing {

namespace {

using nlohmann::json;

// Stored on folders and compared in both searches and folder creation, so a folder added by a test
// is found like one created over HTTP.
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Pulls the single-quoted values out of a Drive query, undoing the escapes,
// and gives the query with each value replaced by {} so the caller can check
// the template itself.
std::pair<std::vector<std::string>, std::string> split_query(const std::string& q) {
  // For example, name = 'it\'s' and trashed = false gives the value it's and the shape name = {}
  // and trashed = false.
  std::vector<std::string> values;
  std::string shape;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\'') {
      shape.push_back(q[i]);
      continue;
    }
    std::string v;
    for (++i; i < q.size() && q[i] != '\''; ++i) {
      // Steps over a backslash so that the character after it is taken literally; an escaped quote
      // therefore doesn't end the value.
      if (q[i] == '\\' && i + 1 < q.size()) ++i;
      v.push_back(q[i]);
    }
    values.push_back(v);
    shape += "{}";
  }
  return {values, shape};
}

void json_answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// Nests code and message under "error"; the code in the body repeats the HTTP status its callers
// pass to json_answer.
json error_body(int code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high half first: 0x3f gives "3f". MD5's 16 bytes make 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// The lookup is exact, so the name must be given in lower case, the form in which the recorder
// stores it.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeDrive::FakeDrive() : server_(std::make_unique<httplib::Server>()) {
  install_routes();
  // Binding before the thread starts means port_ is set by the time the constructor returns, and
  // base_url() can be used at once.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeDrive::~FakeDrive() {
  server_->stop();
  // The handlers use this object's members, so the listening thread must end before they are
  // destroyed.
  if (thread_.joinable()) thread_.join();
}

std::string FakeDrive::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The last two are the bare server root because the routes themselves carry the /drive/v3 and
// /upload/drive/v3 prefixes.
CloudEndpoints FakeDrive::endpoints() const {
  return CloudEndpoints{base_url() + "/auth", base_url() + "/token", base_url(), base_url()};
}

// Replaces the whole set, so passing a default FakeDriveFaults switches every fault off again.
void FakeDrive::set_faults(const FakeDriveFaults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

// The caller must hold mutex_. One counter serves all prefixes, so ids stay unique across kinds:
// folder-1, file-2, then a session called 3.
std::string FakeDrive::next_id(const std::string& prefix) { return prefix + std::to_string(++counter_); }

// Names aren't checked for duplicates; two folders of the same name get different ids, and a
// folder search returns both.
std::string FakeDrive::add_folder(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::string id = next_id("folder-");
  files_.push_back(FakeDriveFile{id, name, kFolderMime, {}, "", false});
  return id;
}

// The folder id is stored as given, without checking that such a folder exists. With has_md5
// false, searches leave out the checksum.
std::string FakeDrive::add_file(const std::string& folder_id, const std::string& name, const std::string& content,
                                bool has_md5) {
  std::lock_guard lock(mutex_);
  std::string id = next_id("file-");
  files_.push_back(FakeDriveFile{id, name, "application/octet-stream", {folder_id}, content, has_md5});
  return id;
}

std::vector<FakeDriveFile> FakeDrive::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::vector<FakeDriveFile> FakeDrive::files_in(const std::string& folder_id) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeDriveFile> out;
  for (const auto& f : files_) {
    // Matches direct parents only; files in nested folders are not included.
    if (std::find(f.parents.begin(), f.parents.end(), folder_id) != f.parents.end()) out.push_back(f);
  }
  return out;
}

std::vector<RecordedRequest> FakeDrive::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeDrive::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeDrive::install_routes() {
  // Requests are recorded before they are answered, so a test that got its
  // answer finds the request in the record.
  auto record = [this](const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // A parameter given more than once keeps only one value here, since r.query is a map; repeated
    // headers are all kept.
    for (const auto& [k, v] : req.params) r.query[k] = v;
    for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
    // A body of 4096 bytes is still recorded; one of 4097 leaves the field empty, which keeps
    // large uploads from being held twice.
    if (req.body.size() <= 4096) r.body = req.body;
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  };
  // Wraps a handler so recording comes first. The recorder releases mutex_ before the handler
  // starts, which is necessary because handlers lock the same non-recursive mutex.
  auto recorded = [record](httplib::Server::Handler handler) {
    return [record, handler](const httplib::Request& req, httplib::Response& res) {
      record(req);
      handler(req, res);
    };
  };

  // Compares with access_token as it is at each request, so changing that member makes a token
  // handed out earlier answer 401.
  auto authorized = [this](const httplib::Request& req) {
    return req.get_header_value("Authorization") == "Bearer " + access_token;
  };

  server_->Post("/token", recorded([this](const httplib::Request& req, httplib::Response& res) {
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto get = [&](const char* k) {
      auto it = form.find(k);
      return it == form.end() ? std::string() : it->second;
    };
    // Copied under the lock, so the answer can be built without holding it. Zero means no forced
    // status.
    int forced = 0;
    {
      std::lock_guard lock(mutex_);
      forced = faults_.token_status;
    }
    // A success status with no access_token lets a test see how the client treats a reply that
    // only looks successful.
    if (forced == 200) {
      json_answer(res, 200, json{{"expires_in", 3599}, {"token_type", "Bearer"}});
      return;
    }
    if (forced != 0) {
      res.status = forced;
      res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
      return;
    }
    // Grant type, client id, secret and refresh token must all match; any difference gives the
    // same invalid_grant answer.
    if (get("grant_type") != "refresh_token" || get("client_id") != client_id || get("client_secret") != client_secret ||
        get("refresh_token") != refresh_token) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
      return;
    }
    json_answer(res, 200, json{{"access_token", access_token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }));

  server_->Get("/drive/v3/files", recorded([this, authorized](const httplib::Request& req, httplib::Response& res) {
    bool search_error = false;
    {
      std::lock_guard lock(mutex_);
      search_error = faults_.search_error;
    }
    if (search_error || !authorized(req)) {
      json_answer(res, 401, error_body(401, "Invalid Credentials"));
      return;
    }
    // Matching the shape as well as the values pins down the exact query text a client sends; any
    // other wording or fields list ends in the 400 below.
    auto [values, shape] = split_query(req.get_param_value("q"));
    const std::string fields = req.get_param_value("fields");
    json files = json::array();
    std::lock_guard lock(mutex_);
    if (shape == "name = {} and mimeType = {} and trashed = false" && values.size() == 2 && fields == "files(id)") {
      for (const auto& f : files_) {
        // Here the first value is the name and the second the type. Each match is listed, and no
        // match gives an empty list with status 200.
        if (f.mime_type == values[1] && f.name == values[0]) files.push_back(json{{"id", f.id}});
      }
    } else if (shape == "{} in parents and name = {} and trashed = false" && values.size() == 2 &&
               fields == "files(id,md5Checksum)") {
      // Checked only after the query is recognised as a file look-up, so folder searches keep
      // working while this fault is on.
      if (faults_.file_search_error) {
        json_answer(res, 401, error_body(401, "Invalid Credentials"));
        return;
      }
      for (const auto& f : files_) {
        // In this query the order differs: the first value is the parent id and the second the
        // file name.
        if (f.name != values[1] || std::find(f.parents.begin(), f.parents.end(), values[0]) == f.parents.end()) continue;
        json item{{"id", f.id}};
        if (f.has_md5) item["md5Checksum"] = md5_hex(f.content);
        files.push_back(item);
      }
    } else {
      json_answer(res, 400, error_body(400, "Invalid Value"));
      return;
    }
    json_answer(res, 200, json{{"files", files}});
  }));

  server_->Post("/drive/v3/files", recorded([this, authorized](const httplib::Request& req, httplib::Response& res) {
    bool refuse = false;
    {
      std::lock_guard lock(mutex_);
      refuse = faults_.refuse_folder_create;
    }
    // Tested before authorization, so the refusal is 403 even when the token is wrong.
    if (refuse) {
      json_answer(res, 403, error_body(403, "The user does not have sufficient permissions"));
      return;
    }
    if (!authorized(req)) {
      json_answer(res, 401, error_body(401, "Invalid Credentials"));
      return;
    }
    // With exceptions off, unparsable text yields a discarded value that isn't an object, and so
    // falls into the 400 below.
    json body = json::parse(req.body, nullptr, false);
    // The object test must come first, because value() throws on other JSON types. The size check
    // rejects any field beyond name and mimeType.
    if (!body.is_object() || !body.contains("name") || body.value("mimeType", "") != kFolderMime || body.size() != 2) {
      json_answer(res, 400, error_body(400, "Bad folder request"));
      return;
    }
    std::string id;
    {
      std::lock_guard lock(mutex_);
      id = next_id("folder-");
      files_.push_back(FakeDriveFile{id, body["name"].get<std::string>(), kFolderMime, {}, "", false});
    }
    json_answer(res, 200, json{{"kind", "drive#file"}, {"id", id}, {"name", body["name"]}});
  }));

  // Uploads: a new file (POST) or new content for an existing one (PATCH).
  auto upload = [this, authorized](const httplib::Request& req, httplib::Response& res,
                                   std::optional<std::string> update_id) {
    if (!authorized(req)) {
      json_answer(res, 401, error_body(401, "Invalid Credentials"));
      return;
    }
    const std::string type = req.get_param_value("uploadType");
    // Held to the end of the handler, covering the files, the faults, the sessions and the calls
    // to next_id.
    std::lock_guard lock(mutex_);
    if (update_id) {
      // An unknown id is refused before the upload type is looked at, so both upload kinds answer
      // 404 for it.
      auto it = std::find_if(files_.begin(), files_.end(), [&](const FakeDriveFile& f) { return f.id == *update_id; });
      if (it == files_.end()) {
        json_answer(res, 404, error_body(404, "File not found"));
        return;
      }
    }
    if (type == "multipart") {
      if (faults_.multipart_status != 0) {
        json_answer(res, faults_.multipart_status, error_body(faults_.multipart_status, "Upload refused"));
        return;
      }
      if (!req.is_multipart_form_data() || !req.has_file("metadata") || !req.has_file("file")) {
        json_answer(res, 400, error_body(400, "Bad multipart body"));
        return;
      }
      auto meta_part = req.get_file_value("metadata");
      auto file_part = req.get_file_value("file");
      json meta = json::parse(meta_part.content, nullptr, false);
      if (meta_part.content_type != "application/json" || !meta.is_object()) {
        json_answer(res, 400, error_body(400, "Bad metadata"));
        return;
      }
      if (update_id) {
        if (meta.contains("parents")) {
          json_answer(res, 403, error_body(403, "The parents field is not directly writable in update requests."));
          return;
        }
        // This search can't miss: the id was found above and the lock has been held since.
        auto it = std::find_if(files_.begin(), files_.end(), [&](const FakeDriveFile& f) { return f.id == *update_id; });
        it->content = file_part.content;
        // A name in the metadata renames the file; without one the old name stays, and the parents
        // and has_md5 are untouched either way.
        if (meta.contains("name")) it->name = meta["name"].get<std::string>();
        json_answer(res, 200, json{{"id", it->id}});
        return;
      }
      // A new file needs exactly one parent; the fake has no default folder to put it in.
      if (!meta.contains("parents") || meta["parents"].size() != 1) {
        json_answer(res, 400, error_body(400, "Bad metadata"));
        return;
      }
      std::string id = next_id("file-");
      files_.push_back(FakeDriveFile{id, meta["name"].get<std::string>(), "application/octet-stream",
                                     {meta["parents"][0].get<std::string>()}, file_part.content, true});
      json_answer(res, 200, json{{"id", id}});
      return;
    }
    if (type == "resumable") {
      json meta = json::parse(req.body, nullptr, false);
      if (!meta.is_object() || req.get_header_value("X-Upload-Content-Type") != "application/octet-stream" ||
          !req.has_header("X-Upload-Content-Length")) {
        json_answer(res, 400, error_body(400, "Bad session request"));
        return;
      }
      // Nothing reaches files_ yet. The session keeps the target and the announced length until
      // the last chunk arrives.
      Session s;
      s.update_id = update_id;
      s.name = meta.value("name", "");
      if (!update_id) s.parent = meta["parents"][0].get<std::string>();
      s.total = std::stoull(req.get_header_value("X-Upload-Content-Length"));
      // The empty prefix makes the id all digits, as the PUT route's [0-9]+ pattern requires.
      std::string sid = next_id("");
      sessions_[sid] = s;
      res.status = 200;
      // A chosen location wins over session_without_location when both are set. The session exists
      // in either case.
      if (faults_.session_location) {
        res.set_header("Location", *faults_.session_location);
      } else if (!faults_.session_without_location) {
        res.set_header("Location", base_url() + "/upload/session/" + sid + "?upload_id=" + sid);
      }
      return;
    }
    json_answer(res, 400, error_body(400, "Unknown upload type"));
  };
  server_->Post("/upload/drive/v3/files", recorded([upload](const httplib::Request& req, httplib::Response& res) { upload(req, res, std::nullopt); }));
  server_->Patch("/upload/drive/v3/files/([^/]+)", recorded([upload](const httplib::Request& req, httplib::Response& res) {
    upload(req, res, std::string(req.matches[1]));
  }));

  server_->Put("/upload/session/([0-9]+)", recorded([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(req.matches[1]);
    if (it == sessions_.end()) {
      json_answer(res, 404, error_body(404, "No such session"));
      return;
    }
    Session& s = it->second;
    // Counted before any check, so refused chunks use up an index too: with fail_chunk 0 the first
    // PUT fails and a retry, now index 1, can pass.
    const int index = s.chunks++;
    if (faults_.fail_chunk == index) {
      res.status = 400;
      res.set_content("bad chunk", "text/plain");
      return;
    }
    // "bytes first-last/total"
    unsigned long long first = 0, last = 0, total = 0;
    if (std::sscanf(req.get_header_value("Content-Range").c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
        first != s.received.size() || last - first + 1 != req.body.size() || total != s.total) {
      res.status = 400;
      res.set_content("bad range", "text/plain");
      return;
    }
    s.received += req.body;
    // Still incomplete: after 4 of 10 bytes the answer is 308 with Range "bytes=0-3", naming the
    // last byte held.
    if (s.received.size() < s.total) {
      res.status = 308;
      if (!faults_.omit_range_header) res.set_header("Range", "bytes=0-" + std::to_string(s.received.size() - 1));
      return;
    }
    std::string id;
    if (s.update_id) {
      // The id was checked when the session opened and entries are never removed from files_, so
      // it is still there.
      auto f = std::find_if(files_.begin(), files_.end(), [&](const FakeDriveFile& x) { return x.id == *s.update_id; });
      f->content = s.received;
      id = f->id;
    } else {
      id = next_id("file-");
      files_.push_back(FakeDriveFile{id, s.name, "application/octet-stream", {s.parent}, s.received, true});
    }
    // Ends the session, so another PUT to its address gets 404. The reference s is invalid from
    // here on.
    sessions_.erase(it);
    json_answer(res, 200, json{{"id", id}});
  }));
}

}  // namespace mossgrove::testing
