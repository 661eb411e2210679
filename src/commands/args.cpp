/*
 * Turns the entries of a command's JSON argument object into typed values or error texts. The
 * typed readers look a key up through one helper that treats an absent key and a null alike, then
 * check the JSON type strictly, with no conversion between strings, numbers and booleans. Required
 * text and u32 readers build on their optional forms and add only the missing-key refusal.
 * Failures are worded in one place, so each text carries the key and the command name.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include "support/json_text.h"

namespace mossgrove {

namespace {
// Stands in for arguments that are not an object. It has static storage because Args keeps a
// reference to it, which a temporary could not support.
const nlohmann::json kEmptyObject = nlohmann::json::object();
}

// Keeps a reference to the caller's JSON, not a copy, so that value must outlive this object and
// the pointers it hands out. Null or an array reads as an empty object, so required keys come out
// as missing.
Args::Args(const nlohmann::json& object, std::string command)
    : object_(object.is_object() ? object : kEmptyObject), command_(std::move(command)) {}

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", json_text(v));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string Args::invalid(std::string_view key, std::string_view message) const {
  return invalid_args_text(command_, key, message);
}

// For key `jobId` of `get_job` the full text is: invalid args `jobId` for command `get_job`:
// command get_job missing required key jobId.
std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

const nlohmann::json* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<const nlohmann::json*> Args::value(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  return v;
}

Result<const nlohmann::json*> Args::record_value(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) return fail(missing(key));
  return &*it;
}

Result<std::string> Args::text(std::string_view key) const {
  MG_TRY(opt, optional_text(key));
  if (!opt) return fail(missing(key));
  return std::move(*opt);
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return fail(invalid(key, fmt::format("invalid type: {}, expected a string", describe_json_value(*v))));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Args::flag(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(invalid(key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(*v))));
  return v->get<bool>();
}

// The range check comes before the cast, which would otherwise wrap: 4294967296 read as u32 would
// become 0, but is refused as an invalid value. A float such as 1.0 is an invalid type, even when
// it is whole.
template <class T>
Result<std::optional<T>> Args::optional_unsigned(std::string_view key, std::uint64_t max, std::string_view width) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::optional<T>{};
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > max) return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected {}", n, width)));
    return std::optional<T>{static_cast<T>(n)};
  }
  // A JSON value built from a signed C++ integer is stored as signed even when it is not negative,
  // so 5 is accepted in either form.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    const auto n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (n > max) return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected {}", n, width)));
    return std::optional<T>{static_cast<T>(n)};
  }
  // Only negative integers get this far; they have the right type but a value out of range.
  if (v->is_number_integer()) {
    return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected {}", v->get<std::int64_t>(), width)));
  }
  return fail(invalid(key, fmt::format("invalid type: {}, expected {}", describe_json_value(*v), width)));
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
  MG_TRY(opt, optional_u32(key));
  if (!opt) return fail(missing(key));
  return *opt;
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  return optional_unsigned<std::uint32_t>(key, 0xFFFFFFFFull, "u32");
}

Result<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  // The maximum is the largest 64-bit value, so the upper check never refuses here; negatives and
  // other types still fail.
  return optional_unsigned<std::uint64_t>(key, ~0ull, "u64");
}

}  // namespace mossgrove
