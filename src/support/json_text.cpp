#include "support/json_text.h"

#include <charconv>

#include "support/json_writer.h"
#include "support/text.h"

namespace mossgrove {

namespace {

// The same text as the library's dump(-1, ' ', false, replace), written
// several times faster: answers carry the whole history (some MB) and the
// library's writer decodes every byte of every string on its own. Strings
// that are not UTF-8, floating-point numbers and the rare kinds go through
// the library, so their text stays exactly its own.
template <class J>
void append_value(std::string& out, const J& value) {
  using Kind = typename J::value_t;
  switch (value.type()) {
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (is_valid_utf8(it.key())) {
          append_json_string(out, it.key());
        } else {
          out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
        }
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::string: {
      const auto& s = value.template get_ref<const typename J::string_t&>();
      if (is_valid_utf8(s)) {
        append_json_string(out, s);
        return;
      }
      break;
    }
    case Kind::number_integer:
    case Kind::number_unsigned: {
      char digits[24];
      const auto end = value.type() == Kind::number_integer
                           ? std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:
      break;
  }
  out += value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::string text_of(const J& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace

std::string json_text(const nlohmann::json& value) { return text_of(value); }

std::string json_text(const nlohmann::ordered_json& value) { return text_of(value); }

std::string event_message_text(std::string_view name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message;
  message["event"] = name;
  message["payload"] = payload;
  return json_text(message);
}

}  // namespace mossgrove
