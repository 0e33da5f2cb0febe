// Admin records handed to the UI: every field under its own key, in the record's order,
// absent optional values as null, lists in the server's order.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/record_reader.hpp"
#include "json/writer.hpp"

namespace tarnwick_app::admin {

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
void write_ui_value(tarnwick_core::json::Writer& w, const T& value) {
  namespace json = tarnwick_core::json;
  if constexpr (json::Record<T>) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) { ((w.key(f.name), write_ui_value(w, value.*(f.member))), ...); },
        json::record_fields<T>);
    w.end_object();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_ui_value(w, item);
    w.end_array();
  } else if constexpr (detail::is_optional<T>::value) {
    if (value) {
      write_ui_value(w, *value);
    } else {
      w.null();
    }
  } else {
    w.value(value);
  }
}

template <class T>
std::string to_ui_json(const T& value) {
  tarnwick_core::json::Writer w;
  write_ui_value(w, value);
  return std::move(w).text();
}

}  // namespace tarnwick_app::admin
