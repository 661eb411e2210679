/*
 * Gives the default schedule and the fixed text of two enumerations; a value outside the
 * enumerators leaves its switch and gets the first one's text, so the result is never null.
 */
#include "config_records.h"

namespace mossgrove {

Schedule default_schedule() { return Schedule{}; }

const char* schedule_type_text(ScheduleType t) {
  switch (t) {
    case ScheduleType::Daily: return "daily";
    case ScheduleType::Weekly: return "weekly";
    case ScheduleType::Monthly: return "monthly";
  }
  return "daily";
}

const char* cloud_provider_text(CloudProvider p) {
  switch (p) {
    case CloudProvider::GoogleDrive: return "GoogleDrive";
    case CloudProvider::OneDrive: return "OneDrive";
    case CloudProvider::Dropbox: return "Dropbox";
  }
  return "GoogleDrive";
}

}  // namespace mossgrove
