#pragma once

// A fake of the cloud drive's remote side on 127.0.0.1: the OAuth token
// endpoint (refresh grant), folder and file search, folder creation, and
// multipart and resumable uploads (new files and content updates). Files live
// in memory; every request is recorded; faults can be switched on.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"

namespace httplib {
class Server;
}

namespace mossgrove::testing {

struct FakeDriveFile {
  std::string id;
  std::string name;
  std::string mime_type;
  std::vector<std::string> parents;
  std::string content;
  bool has_md5 = true;  // false: a native document without a checksum
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;  // empty for chunk bodies larger than 4 KiB

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct FakeDriveFaults {
  int token_status = 0;  // answer every refresh with this status (200: without an access token)
  bool refuse_folder_create = false;           // folder creation answered 403 without an id
  bool search_error = false;                   // searches answered 401 without a files list
  bool file_search_error = false;              // file look-ups (not folder searches) answered 401
  int multipart_status = 0;                    // answer multipart uploads with this status
  int fail_chunk = -1;                         // the n-th chunk (from 0) of every session gets 400
  bool omit_range_header = false;              // 308 answers carry no Range header
  bool session_without_location = false;       // session start answers without a location
  std::optional<std::string> session_location = std::nullopt;  // session start answers with this location
};

class FakeDrive {
 public:
  FakeDrive();
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  std::string base_url() const;
  // Token, API and upload endpoints all on this server.
  CloudEndpoints endpoints() const;

  // What the token endpoint accepts and gives.
  std::string client_id = "test-client";
  std::string client_secret = "test-secret";
  std::string refresh_token = "refresh-token-1";
  std::string access_token = "access-token-1";

  void set_faults(const FakeDriveFaults& faults);
  std::string add_folder(const std::string& name);
  std::string add_file(const std::string& folder_id, const std::string& name, const std::string& content,
                       bool has_md5 = true);
  std::vector<FakeDriveFile> files() const;
  std::vector<FakeDriveFile> files_in(const std::string& folder_id) const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Session {
    std::optional<std::string> update_id;
    std::string name;
    std::string parent;
    std::uint64_t total = 0;
    std::string received;
    int chunks = 0;
  };

  void install_routes();
  std::string next_id(const std::string& prefix);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  FakeDriveFaults faults_;
  std::vector<FakeDriveFile> files_;
  std::map<std::string, Session> sessions_;
  std::vector<RecordedRequest> requests_;
  int counter_ = 0;
};

std::string md5_hex(const std::string& bytes);

}  // namespace mossgrove::testing
