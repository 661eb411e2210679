#pragma once

// The program's fixed identity and window settings.

#include <string_view>

namespace mossgrove {

inline constexpr std::string_view kProductName = "MossGrove";
inline constexpr std::string_view kAppVersion = "1.0.1";
inline constexpr std::string_view kAppIdentifier = "com.mossgrove.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace mossgrove
