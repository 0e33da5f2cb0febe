// Writes a record by a field table: one member per field, in table order.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "json/record_reader.hpp"
#include "json/writer.hpp"

namespace tarnwick_core::json {

template <class R, class Fields>
void write_fields(Writer& w, const R& record, const Fields& fields) {
  std::apply([&](const auto&... f) { (w.key(f.name).value(record.*(f.member)), ...); }, fields);
}

template <class R, class Fields>
std::string write_record(const R& record, const Fields& fields, Writer::Style style) {
  Writer w(style);
  w.begin_object();
  write_fields(w, record, fields);
  w.end_object();
  return std::move(w).text();
}

// The position of the field named `key` in R's table, or none when the key is not R's.
template <Record R>
std::optional<std::size_t> field_index(std::string_view key) {
  std::optional<std::size_t> found;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((f.name == key && !found ? (found = i) : 0, ++i), ...); },
             record_fields<R>);
  return found;
}

}  // namespace tarnwick_core::json
