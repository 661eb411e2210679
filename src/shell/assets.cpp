/*
 * Serves the page's embedded files: looks up a key, unpacks its Brotli data, and gives its media
 * type and content security policy. The policy is built by collecting the script hashes for the
 * key and merging them into the base policy's script-src directive.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include "shell/embedded.h"

namespace mossgrove {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The size check comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> asset_bytes(std::string_view key) {
  for (const auto& f : embedded::files()) {
    if (f.key != key) continue;
    // The buffer is exactly the recorded size: a longer stream fails to decode, and a shorter one
    // is caught by comparing out_size.
    std::string out(f.size, '\0');
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(f.compressed.size(), f.compressed.data(), &out_size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != f.size) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> policy_hashes(std::string_view key) {
  std::vector<std::string> out(embedded::every_page_script_hashes().begin(),
                               embedded::every_page_script_hashes().end());
  for (const auto& page : embedded::page_script_hashes())
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out;
  bool found = false;
  size_t start = 0;
  // After the last directive start becomes size + 1, which ends the loop; a trailing ';' costs one
  // more round with an empty piece, which is dropped.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(trim(policy.substr(start, end - start)));
    if (!directive.empty()) {
      // The space in the prefix keeps longer names such as script-src-elem from matching.
      if (directive == "script-src" || directive.starts_with("script-src ")) {
        found = true;
        for (const auto& h : hashes) directive += " " + h;
      }
      if (!out.empty()) out += "; ";
      out += directive;
    }
    start = end + 1;
  }
  // Without a script-src one is appended: "img-src x;" with hash H gives "img-src x; script-src
  // H". With no hashes nothing is added.
  if (!found && !hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (const auto& h : hashes) out += " " + h;
  }
  return out;
}

std::string content_security_policy_for(std::string_view key) {
  return policy_with_script_hashes(kContentSecurityPolicy, policy_hashes(key));
}

// The comparison is case-sensitive, so ".HTML" gets the octet-stream fallback.
std::string_view asset_mime_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const std::vector<std::string_view>& injected_page_scripts() { return embedded::page_scripts(); }

}  // namespace mossgrove
