#pragma once

// Opens an address in the user's default web browser.

#include <string>

#include "support/result.h"

namespace mossgrove {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // Starts the browser on the address; the error text says why it could not.
  virtual Status open_url(const std::string& url) = 0;
};

// The desktop's launcher: `xdg-open` started directly, without a shell.
UrlLauncher& system_url_launcher();

}  // namespace mossgrove
