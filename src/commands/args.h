#pragma once

// Reading a command's arguments from its JSON object, by camelCase key, with
// strict types. A missing or mistyped argument ends the call before the body
// runs, with a text that names the key and the command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mossgrove {

class Args {
 public:
  Args(const nlohmann::json& object, std::string command);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  // The raw value of a required key (absent or null refused), for arguments
  // read by a record reader of their own.
  Result<const nlohmann::json*> value(std::string_view key) const;
  // The same with null handed on, for a record argument whose reader names
  // null as a value of the wrong type.
  Result<const nlohmann::json*> record_value(std::string_view key) const;

  // The framework's texts, for readers that report their own failures.
  std::string invalid(std::string_view key, std::string_view message) const;
  std::string missing(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> optional_unsigned(std::string_view key, std::uint64_t max, std::string_view width) const;

  const nlohmann::json& object_;
  std::string command_;
};

// The framework's argument error: names the key and the command.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

// Describes a JSON value the way argument errors name what they found.
std::string describe_json_value(const nlohmann::json& v);

}  // namespace mossgrove

