#pragma once

// The words the program keeps of a run's end, in its history records, its
// events and its answers to the page, defined here once: a run's `status`
// and its finer `outcome`.

namespace mossgrove {

inline constexpr const char* kSuccessStatus = "success";
inline constexpr const char* kPartialFailureStatus = "partial_failure";
inline constexpr const char* kFailedStatus = "failed";

// How a run ended, as its history record keeps it beside the status.
inline constexpr const char* kOutcomeCompleted = "completed";
inline constexpr const char* kOutcomeNothingToBackUp = "nothing_to_back_up";
inline constexpr const char* kOutcomeRefused = "refused";
inline constexpr const char* kOutcomeAborted = "aborted";
inline constexpr const char* kOutcomeCancelled = "cancelled";
inline constexpr const char* kOutcomeFailed = "failed";

}  // namespace mossgrove
