#pragma once

// What the build packs into the program (the generated source defines these):
// the page files brotli-compressed with their script hashes, the scripts
// injected into every page, and the icons.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace mossgrove::embedded {

struct File {
  std::string_view key;                      // "/index.html"
  std::span<const unsigned char> compressed;  // one raw brotli stream
  std::size_t size;                          // bytes when unpacked
};

struct PageHashes {
  std::string_view key;
  std::vector<std::string_view> hashes;
};

const std::vector<File>& files();
// Hashes of the script files, added to the policy of every page.
const std::vector<std::string_view>& every_page_script_hashes();
// Hashes of each page's own inline scripts.
const std::vector<PageHashes>& page_script_hashes();
// The bridge and plugin scripts, in injection order.
const std::vector<std::string_view>& page_scripts();
// A file stored as it is (icons); empty when there is none of that name.
std::span<const unsigned char> blob(std::string_view name);

}  // namespace mossgrove::embedded
