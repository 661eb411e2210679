// Cloud destinations of jobs, the OAuth client settings and the sign-in.

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "cloud/credentials.h"
#include "store/logging.h"
#include "cloud/oauth.h"
#include "platform/url_launcher.h"
#include "support/uuid.h"

namespace mossgrove {

namespace {

using json = nlohmann::ordered_json;

// Matches the exact lowercase spelling; other text gives nullopt, which the caller turns into an
// error.
std::optional<CloudProvider> provider_from_command_text(std::string_view text) {
  if (text == "google_drive") return CloudProvider::GoogleDrive;
  if (text == "onedrive") return CloudProvider::OneDrive;
  if (text == "dropbox") return CloudProvider::Dropbox;
  return std::nullopt;
}

}  // namespace

void register_cloud_commands(CommandTable& table) {
  table.add("connect_cloud_provider", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(provider, ctx.args.text("provider"));
    log_info("", "Starting cloud provider connection", {{"provider", provider}});
    // Narrower than the names accepted when a destination is added: `onedrive` and `dropbox` are
    // refused here, before the configuration is loaded or the sign-in begins.
    if (provider != "google_drive") return fail("Unsupported provider");
    // The client settings come from a fresh load, so credentials saved just before this call are
    // the ones used. The handler returns only when the flow has ended, with its token or its
    // error.
    MG_TRY(token, run_oauth_flow(load_oauth_config(load_config().cloud_credentials), system_url_launcher()));
    return json(token);
  });

  table.add("add_cloud_destination", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(job_id, ctx.args.text("jobId"));
    MG_TRY(provider_text, ctx.args.text("provider"));
    MG_TRY(name, ctx.args.text("name"));
    MG_TRY(folder_path, ctx.args.text("folderPath"));
    MG_TRY(refresh_token, ctx.args.text("refreshToken"));
    // The refresh token is deliberately absent from the logged fields; keep it out when adding
    // more.
    log_info("", "Adding cloud destination", {{"job_id", job_id}, {"provider", provider_text}, {"name", name}});
    // Checked before the token is stored, so an unknown job id leaves no credential behind. The
    // found pointer is only tested within this expression, since the loaded configuration is a
    // temporary that dies with it.
    if (!find_job(load_config(), job_id)) return fail(job_not_found());
    const auto provider = provider_from_command_text(provider_text);
    if (!provider) return fail("Unknown provider");
    // The id is made before the configuration entry exists because the credential is stored under
    // it, and the same id then names the destination.
    const std::string id = new_uuid_v4();
    // The token goes into the credential store; the configuration keeps only
    // the marker that names the entry.
    MG_TRY(marker, store_refresh_token(id, refresh_token));
    return update_config([&](AppConfig& c) -> Result<json> {
      // Looked up again in the configuration being updated, as the job may have been deleted since
      // the first check.
      BackupJob* job = find_job(c, job_id);
      if (!job) return fail(job_not_found());
      job->cloud_destinations.push_back(CloudDestination{id, *provider, name, true, folder_path, marker});
      return json(nullptr);
    });
  });

  table.add("remove_cloud_destination", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(job_id, ctx.args.text("jobId"));
    MG_TRY(destination_id, ctx.args.text("destinationId"));
    // Lives outside the update so that the token reference survives the erased entry and can be
    // used after the save.
    std::optional<std::string> removed_token;
    auto saved = update_config([&](AppConfig& c) -> Result<json> {
      BackupJob* job = find_job(c, job_id);
      if (!job) return fail(job_not_found());
      auto& list = job->cloud_destinations;
      auto first = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == destination_id; });
      // Copied before the erase below, which invalidates the iterator. An unknown destination id
      // leaves this unset, erases nothing and still answers null, so removing twice is no error.
      if (first != list.end()) removed_token = first->refresh_token;
      std::erase_if(list, [&](const CloudDestination& d) { return d.id == destination_id; });
      return json(nullptr);
    });
    // The credential goes only once the configuration no longer names it: a
    // save that fails leaves the destination with its token.
    if (saved && removed_token) delete_refresh_token(*removed_token);
    return saved;
  });

  table.add("toggle_cloud_destination", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(job_id, ctx.args.text("jobId"));
    MG_TRY(destination_id, ctx.args.text("destinationId"));
    MG_TRY(enabled, ctx.args.flag("enabled"));
    // Sets the state it is given instead of flipping the stored one, so repeating a call changes
    // nothing further. Unlike removal, an unknown destination is an error here.
    return update_config([&](AppConfig& c) -> Result<json> {
      BackupJob* job = find_job(c, job_id);
      if (!job) return fail(job_not_found());
      for (auto& d : job->cloud_destinations) {
        if (d.id == destination_id) {
          d.enabled = enabled;
          return json(nullptr);
        }
      }
      return fail("Destination not found");
    });
  });

  table.add("get_cloud_credentials", [](CommandContext&) -> CommandResult {
    return json_from_text(cloud_credentials_to_compact_json(load_config().cloud_credentials));
  });

  table.add("save_cloud_credentials", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(client_id, ctx.args.text("googleClientId"));
    MG_TRY(client_secret, ctx.args.text("googleClientSecret"));
    // Both values are required and replaced in one update, so an id is not saved without its
    // secret. Empty strings pass the argument check and overwrite what was stored.
    return update_config([&](AppConfig& c) -> Result<json> {
      c.cloud_credentials.google_client_id = client_id;
      c.cloud_credentials.google_client_secret = client_secret;
      return json(nullptr);
    });
  });
}

}  // namespace mossgrove
