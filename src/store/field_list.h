#pragma once

// The one field list of a stored record, and what is made from it: the strict
// reader's table and the writer. A record's list is a specialization of
// `Fields<R>` whose `visit` calls, for every field in the order it is
// written, one of
//   v.template field<&R::member>(key, required, alias)
//   v.template special<&R::member, Rule>(key, required)
// where `alias` is a second accepted key form (empty for none) and `Rule` a
// type with the field's own reader `Rule::read(JsonReader&, R&)` and, when it
// writes otherwise than its member's value, `Rule::write(JsonWriter&, key,
// const R&)`.

#include <array>
#include <cstddef>
#include <string_view>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace mossgrove::record_fields {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

template <class R>
struct Fields;

// How many fields a record has.
struct FieldCounter {
  std::size_t n = 0;
  template <auto M>
  constexpr void field(std::string_view, bool, std::string_view) {
    ++n;
  }
  template <auto M, class Rule>
  constexpr void special(std::string_view, bool) {
    ++n;
  }
};

template <class R>
constexpr std::size_t field_count() {
  FieldCounter c;
  Fields<R>::visit(c);
  return c.n;
}

// Fills a table with one entry per field, in order: `Make` turns each field
// into its entry through the same two calls.
template <class Entry, class Make, std::size_t N>
struct TableBuilder {
  std::array<Entry, N> out{};
  std::size_t i = 0;
  template <auto M>
  constexpr void field(std::string_view key, bool required, std::string_view alias) {
    out[i++] = Make::template field<M>(key, required, alias);
  }
  template <auto M, class Rule>
  constexpr void special(std::string_view key, bool required) {
    out[i++] = Make::template special<M, Rule>(key, required);
  }
};

template <class R, class Entry, class Make>
constexpr auto field_table() {
  TableBuilder<Entry, Make, field_count<R>()> b;
  Fields<R>::visit(b);
  return b.out;
}

// A field of the list as the strict reader's table entry.
template <class R>
struct ReaderEntry {
  template <auto M>
  static constexpr JsonField<R> field(std::string_view key, bool required, std::string_view alias) {
    return JsonField<R>{key, alias, required, &json_detail::read_member<M>};
  }
  template <auto M, class Rule>
  static constexpr JsonField<R> special(std::string_view key, bool required) {
    return JsonField<R>{key, {}, required, &Rule::read};
  }
};

// The strict reader's table of a record: one entry per field, in order.
template <class R>
constexpr auto reader_fields() {
  return field_table<R, JsonField<R>, ReaderEntry<R>>();
}

// Writes every field of the list in order.
template <class R>
struct FieldWriter {
  JsonWriter& w;
  const R& v;
  template <auto M>
  void field(std::string_view key, bool, std::string_view) {
    w.member(key, v.*M);
  }
  template <auto M, class Rule>
  void special(std::string_view key, bool) {
    if constexpr (requires { Rule::write(w, key, v); }) {
      Rule::write(w, key, v);
    } else {
      w.member(key, v.*M);
    }
  }
};

// The record as a JSON object of its fields.
template <class R>
void write_fields(JsonWriter& w, const R& v) {
  w.begin_object();
  FieldWriter<R> writer{w, v};
  Fields<R>::visit(writer);
  w.end_object();
}

}  // namespace mossgrove::record_fields
