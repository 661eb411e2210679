#include "shell/autostart.h"

#include <system_error>

#include "shell/embedded.h"
#include "store/data_folder.h"
#include "store/persist.h"
#include "support/os_error.h"

namespace mossgrove {

namespace {

// Inside a quoted Exec argument, these four need a backslash.
std::string quote_exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A desktop entry string value escapes backslashes again, and must stay on
// one line.
std::string escape_string_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// Where an install puts the icon, relative to the installed program.
std::filesystem::path installed_icon(const std::filesystem::path& program) {
  return program.parent_path().parent_path() / "share" / "icons" / "hicolor" / "256x256" / "apps" / "mossgrove.png";
}

}  // namespace

std::string desktop_exec_line(const std::filesystem::path& program, std::string_view argument) {
  return escape_string_value(quote_exec_argument(program.string()) + " " + std::string(argument));
}

Autostart::Autostart(std::filesystem::path config_base, std::filesystem::path program)
    : entry_(config_base / "autostart" / "mossgrove.desktop"), program_(std::move(program)) {}

Result<Autostart> Autostart::for_this_program() {
  auto base = user_config_base_dir();
  if (!base) return fail("Failed to get config directory");
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to find the program's path: " + error_code_text(ec));
  return Autostart(*base, program);
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("Failed to read " + entry_.string() + ": " + error_code_text(ec));
  return exists;
}

Result<std::filesystem::path> Autostart::icon_path() const {
  // The session starts the entry before any icon theme of a custom prefix
  // is known: name the icon by its full path. A program that was not
  // installed gets a copy of its own icon in the data folder.
  std::error_code ec;
  auto icon = installed_icon(program_);
  if (std::filesystem::is_regular_file(icon, ec)) return icon;
  const auto folder = entry_.parent_path().parent_path() / "MossGrove";
  icon = folder / "mossgrove.png";
  const auto png = embedded::blob("mossgrove-256.png");
  if (auto r = ensure_private_folder(folder); !r) return fail("Failed to create " + folder.string() + ": " + r.error());
  if (auto r = atomic_write(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
      !r)
    return fail("Failed to write " + icon.string() + ": " + r.error());
  return icon;
}

Status Autostart::enable() const {
  std::error_code ec;
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return fail("Failed to create " + entry_.parent_path().string() + ": " + error_code_text(ec));
  auto icon = icon_path();
  if (!icon) return fail(icon.error());
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=MossGrove\n"
      "Comment=Start MossGrove at login\n"
      "Exec=" + desktop_exec_line(program_, kAutostartArgument) + "\n"
      "Icon=" + escape_string_value(icon->string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto r = atomic_write(entry_, text); !r) return fail("Failed to write " + entry_.string() + ": " + r.error());
  return {};
}

Status Autostart::disable() const {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec) return fail("Failed to remove " + entry_.string() + ": " + error_code_text(ec));
  return {};
}

}  // namespace mossgrove
