// Finding and installing a newer release of the program.

#include "commands/dispatcher.h"
#include "update/updater.h"

namespace mossgrove {

namespace {

using json = nlohmann::ordered_json;

inline constexpr const char* kNoUpdateText = "No update is available.";
inline constexpr const char* kStateLockPoisonedText = "Backup state lock poisoned";
inline constexpr const char* kUpdateAlreadyInstallingText = "An update is already being installed.";

// The refusal while work runs names it: "A restore is running. Wait for it
// to finish, or cancel it, then update.", or for several "A backup and a
// verification are running. Wait for them to finish, or cancel them, then
// update."
std::string running_text(RunningOperations& operations) {
  auto kinds = operations.running_kinds();
  // Work that ended meanwhile, or a lock that failed, still refused the update.
  if (!kinds || kinds->empty()) kinds = std::vector<std::string>{"backup"};
  std::string named;
  for (std::size_t i = 0; i < kinds->size(); ++i) {
    if (i > 0) named += i + 1 == kinds->size() ? " and " : ", ";
    named += (i == 0 ? "A " : "a ") + (*kinds)[i];
  }
  return kinds->size() == 1
             ? named + " is running. Wait for it to finish, or cancel it, then update."
             : named + " are running. Wait for them to finish, or cancel them, then update.";
}

}  // namespace

void register_update_commands(CommandTable& table) {
  table.add("check_for_update", [](CommandContext&) -> CommandResult {
    UpdateSettings settings = configured_update_settings();
    // A build made without an update address has nothing to check: that is
    // how it was built, not a failure.
    if (settings.endpoint.empty() || settings.public_key.empty()) {
      json result;
      result["available"] = false;
      result["configured"] = false;
      result["currentVersion"] = settings.current_version;
      return result;
    }
    auto updater = Updater::create(std::move(settings));
    if (!updater) return fail(updater.error());
    auto offer = updater->check();
    if (!offer) return fail(offer.error());
    const std::string& current = updater->current_version();
    json result;
    result["available"] = offer->has_value();
    result["currentVersion"] = current;
    result["newVersion"] = *offer ? (*offer)->version : current;
    result["notes"] = *offer ? (*offer)->notes.value_or("") : "";
    return result;
  });

  table.add("install_update", [](CommandContext& ctx) -> CommandResult {
    // Replacing the program under a running backup, restore or verification
    // would end it half-way: none may run now, and none starts until the
    // install has ended one way or the other.
    auto started = ctx.app.operations.begin_update();
    if (!started) return fail(kStateLockPoisonedText);
    if (!*started) {
      // Refused because work runs, or because another install holds the mark.
      auto idle = ctx.app.operations.idle();
      if (idle && *idle) return fail(kUpdateAlreadyInstallingText);
      return fail(running_text(ctx.app.operations));
    }
    UpdateInstallation installing(ctx.app.operations);

    auto updater = Updater::create(configured_update_settings());
    if (!updater) return fail(updater.error());
    // Checked again: the offer seen earlier may have been withdrawn.
    auto offer = updater->check();
    if (!offer) return fail(offer.error());
    if (!*offer) return fail(kNoUpdateText);

    std::uint64_t downloaded = 0;
    auto package = updater->download(**offer, [&](std::size_t length, std::optional<std::uint64_t> total) {
      downloaded += length;
      json progress;
      progress["downloaded"] = downloaded;
      progress["total"] = total ? json(*total) : json(nullptr);
      try {
        ctx.app.events.emit("update-download-progress", progress);
      } catch (...) {
        // A lost progress event does not stop the download.
      }
    });
    if (!package) return fail(package.error());

    // Looked at again just before the swap: another process of this data
    // folder may have started one while the package downloaded.
    auto idle = ctx.app.operations.idle();
    if (!idle) return fail(kStateLockPoisonedText);
    if (!*idle) return fail(running_text(ctx.app.operations));

    auto program = running_program_path();
    if (!program) return fail(program.error());
    if (auto installed = install_program(*program, *package); !installed) return fail(installed.error());
    // Only comes back when the new program could not be started.
    auto restarted = restart_program(*program);
    return fail(restarted.error());
  });
}

}  // namespace mossgrove
