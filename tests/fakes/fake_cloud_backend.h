#pragma once
// An in-memory cloud drive behind the CloudBackend interface, for tests of
// the backup run's cloud phase. Folders hold files by name with their MD5;
// the drive outlives the provider objects that the run creates and drops.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "run/backup.h"
#include "cloud/cloud.h"

namespace mossgrove::testing {

class FakeCloudDrive : public std::enable_shared_from_this<FakeCloudDrive> {
 public:
  // folder name -> (file name -> MD5 of the uploaded content)
  std::map<std::string, std::map<std::string, std::string>> folders;
  std::vector<std::string> calls;  // "refresh", "ensure:<folder>", "md5:<name>", "upload:<name>"
  std::string refuse_token;        // a refresh token that is refused
  std::string refuse_upload;       // a file name whose upload fails
  // Called after every successful upload (tests fire a cancel from here).
  std::function<void(const std::string& name)> after_upload;

  // The access the backup run gets: every provider object is a view of this drive.
  BackupCloudAccess access();
  std::vector<std::string> calls_copy() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
};

}  // namespace mossgrove::testing
