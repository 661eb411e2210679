#pragma once
// The running long operations of the program (backups, restores,
// verifications), each under its key with the handle that cancels it.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/persist.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// The refusal of a backup, restore or verification while an update installs:
// the restart at its end would cut the operation off half-way.
inline constexpr const char* kUpdateInstallingText =
    "An update is being installed. Wait for it to finish, then try again.";

// The refusal of an operation whose lock in the data folder cannot be taken,
// followed by the lock file and the reason.
inline constexpr const char* kLockUnavailablePrefix = "Cannot take the lock of this operation in the data folder: ";

// Keys: a backup under the job id, a restore under "restore_" + job id, a
// verification under "verify_" + job id.
class RunningOperations : public JobRegistry<CancelHandle> {
 public:
  static std::string restore_key(const std::string& job_id) { return "restore_" + job_id; }
  static std::string verify_key(const std::string& job_id) { return "verify_" + job_id; }

  // Where a key, once registered, is held: among the threads of this process
  // only, or also among the processes of one data folder (the program's own
  // registry), through a lock on a file per key in the data folder that ends
  // with the operation or with the process.
  enum class Scope { ThisProcess, DataFolder };
  explicit RunningOperations(Scope scope = Scope::ThisProcess) : scope_(scope) {}
  RunningOperations(const RunningOperations&) = delete;
  RunningOperations& operator=(const RunningOperations&) = delete;
  ~RunningOperations();

  // Registers a handle under a key that must be free; false (and nothing
  // changed) when an operation already holds it (within the scope), so two
  // runs of one job never overlap. Fails with kUpdateInstallingText while an
  // update installs, and with kLockUnavailablePrefix and the reason when the
  // data-folder scope's lock cannot be taken.
  Result<bool> try_register(const std::string& key, CancelHandle handle);

  // Marks an update as installing, when nothing runs (see idle()) and no
  // other update installs; false and nothing changed otherwise. Until
  // end_update, nothing new is registered.
  Result<bool> begin_update();
  void end_update() { updating_.store(false); }

  // Whether no operation runs: none registered here and, for the data-folder
  // scope, none held by another process of the same data folder.
  Result<bool> idle();
  // What runs now, by kind, each once and in this order: "backup", "restore",
  // "verification"; for the data-folder scope also what other processes of
  // the data folder run.
  Result<std::vector<std::string>> running_kinds();
  // Removes the key; nothing happens when it is absent.
  Status remove(const std::string& key);
  // Fires the handle under the key, when there is one; true when one was fired.
  Result<bool> cancel(const std::string& key) {
    return entries_.with([&](auto& m) {
      auto it = m.find(key);
      if (it == m.end()) return false;
      it->second.request_stop();
      return true;
    });
  }
  // Fires every registered handle; gives how many.
  Result<std::size_t> cancel_all() {
    return entries_.with([](auto& m) {
      for (auto& [k, h] : m) h.request_stop();
      return m.size();
    });
  }
  Result<std::vector<std::string>> keys() { return job_ids(); }
  Result<bool> empty() {
    return entries_.with([](auto& m) { return m.empty(); });
  }

 private:
  Scope scope_;
  std::atomic<bool> updating_{false};
  std::mutex held_mutex_;
  std::map<std::string, FileLock> held_;  // key -> its locked file
};

// Keeps an update marked as installing until it ends, however it ends.
class UpdateInstallation {
 public:
  explicit UpdateInstallation(RunningOperations& operations) : operations_(&operations) {}
  UpdateInstallation(const UpdateInstallation&) = delete;
  UpdateInstallation& operator=(const UpdateInstallation&) = delete;
  ~UpdateInstallation() { operations_->end_update(); }

 private:
  RunningOperations* operations_;
};

// Removes its key from the running operations when the operation ends,
// however it ends.
class OperationRegistration {
 public:
  OperationRegistration(RunningOperations& operations, std::string key)
      : operations_(&operations), key_(std::move(key)) {}
  OperationRegistration(const OperationRegistration&) = delete;
  OperationRegistration& operator=(const OperationRegistration&) = delete;
  ~OperationRegistration() { (void)operations_->remove(key_); }

 private:
  RunningOperations* operations_;
  std::string key_;
};

}  // namespace mossgrove
