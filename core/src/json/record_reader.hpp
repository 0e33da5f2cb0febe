// The strict record reader. A record is a plain struct declared once as a table of its
// fields; every record of the system is read by the same rules:
//  - keys match field names exactly; keys that match no field are skipped (their values were
//    still syntax-checked by the parser);
//  - a known key given twice fails with "duplicate field `{}`", at any depth;
//  - a value of the wrong JSON kind fails, null is accepted only by optional fields, an
//    integer field refuses fractions and exponents and checks its width;
//  - a field without its key keeps the struct's default, unless it is required, which fails
//    with "missing field `{}`" (the first missing one in table order);
//  - a record given as an array takes its elements as the fields in table order.
//
// Declaring a record:
//   template <> inline constexpr auto json::record_fields<Foo> = std::tuple{
//       json::required("name", &Foo::name), json::field("port", &Foo::port)};
// Types with their own JSON shape specialise json::ValueReader.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/document.hpp"
#include "util/result.hpp"

namespace tarnwick_core::json {

// Reading state: the document and the first error met. Readers return false on failure
// after setting `error`; nothing after the first failure is read.
struct ReadContext {
  const Document& doc;
  std::string error;

  bool type_error(std::uint32_t index, std::string_view expected);
  bool range_error(std::uint32_t index, std::string_view expected);
};

// How a node reads into T. Specialised below for the scalar kinds, optional, vector and
// records; other types with their own JSON shape add a specialisation.
template <class T, class Enable = void>
struct ValueReader;

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  bool required;
};

// A field that keeps the struct's default when its key is missing.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member, false};
}
// A field whose missing key fails the record.
template <class R, class T>
constexpr Field<R, T> required(std::string_view name, T R::*member) {
  return {name, member, true};
}

struct NotARecord {};
template <class R>
inline constexpr NotARecord record_fields{};

template <class R>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(record_fields<R>)>, NotARecord>;

namespace detail {

// The parameters go unused for a record without fields (a tag that carries nothing).
template <class R, class Fields, std::size_t... I>
bool read_member(ReadContext& ctx, [[maybe_unused]] std::string_view key,
                 [[maybe_unused]] std::uint32_t value, R& out, std::uint64_t& seen,
                 const Fields& fields, std::index_sequence<I...>) {
  bool ok = true;
  // Finds the field named `key`, if any; unknown keys fall through and are skipped.
  (void)((std::get<I>(fields).name == key
              ? (((seen >> I) & 1u)
                     ? (ctx.error = "duplicate field `" + std::string(key) + "`", ok = false)
                     : (seen |= std::uint64_t{1} << I,
                        ok = ValueReader<
                            std::remove_cvref_t<decltype(out.*(std::get<I>(fields).member))>>::
                            read(ctx, value, out.*(std::get<I>(fields).member))),
                 true)
              : false) ||
         ...);
  return ok;
}

template <class R, class Fields, std::size_t... I>
bool read_position(ReadContext& ctx, std::size_t position, [[maybe_unused]] std::uint32_t value,
                   R& out, std::uint64_t& seen, const Fields& fields, std::index_sequence<I...>) {
  bool ok = true;
  (void)((position == I
              ? (seen |= std::uint64_t{1} << I,
                 ok =
                     ValueReader<std::remove_cvref_t<decltype(out.*(std::get<I>(fields).member))>>::
                         read(ctx, value, out.*(std::get<I>(fields).member)),
                 true)
              : false) ||
         ...);
  return ok;
}

template <class Fields, std::size_t... I>
bool check_required(ReadContext& ctx, std::uint64_t seen, const Fields& fields,
                    std::index_sequence<I...>) {
  bool ok = true;
  (void)((std::get<I>(fields).required && !((seen >> I) & 1u)
              ? (ctx.error = "missing field `" + std::string(std::get<I>(fields).name) + "`",
                 ok = false, true)
              : false) ||
         ...);
  return ok;
}

}  // namespace detail

// Reads the members of an object, or the elements of an array from `skip` on, into the
// fields of `out` by the table `fields`. Tagged unions use this for the fields that stand
// beside their tag.
template <class R, class Fields>
bool read_fields(ReadContext& ctx, std::uint32_t index, R& out, const Fields& fields,
                 std::size_t skip = 0) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  static_assert(n <= 64, "a record has at most 64 fields");
  using Seq = std::make_index_sequence<n>;
  const Node& node = ctx.doc.node(index);
  std::uint64_t seen = 0;
  std::uint32_t child = index + 1;
  if (node.kind == Kind::kObject) {
    for (std::uint32_t m = 0; m < node.count; ++m) {
      std::string_view key = ctx.doc.string(child);
      std::uint32_t value = child + 1;
      if (!detail::read_member(ctx, key, value, out, seen, fields, Seq{})) return false;
      child = ctx.doc.node(value).end;
    }
  } else if (node.kind == Kind::kArray) {
    if (node.count > skip + n) {
      ctx.error = "invalid length " + std::to_string(node.count - skip) + ", expected at most " +
                  std::to_string(n) + " elements";
      return false;
    }
    for (std::uint32_t e = 0; e < node.count; ++e) {
      if (e >= skip && !detail::read_position(ctx, e - skip, child, out, seen, fields, Seq{}))
        return false;
      child = ctx.doc.node(child).end;
    }
  } else {
    return ctx.type_error(index, "a record");
  }
  return detail::check_required(ctx, seen, fields, Seq{});
}

// ---- readers of the field types ----

template <>
struct ValueReader<bool> {
  static bool read(ReadContext& ctx, std::uint32_t index, bool& out) {
    const Node& n = ctx.doc.node(index);
    if (n.kind != Kind::kBool) return ctx.type_error(index, "a boolean");
    out = n.b;
    return true;
  }
};

template <>
struct ValueReader<std::string> {
  static bool read(ReadContext& ctx, std::uint32_t index, std::string& out) {
    const Node& n = ctx.doc.node(index);
    if (n.kind != Kind::kString) return ctx.type_error(index, "a string");
    out.assign(ctx.doc.string(n));
    return true;
  }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "an integer";
}

template <class T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(ReadContext& ctx, std::uint32_t index, T& out) {
    const Node& n = ctx.doc.node(index);
    if (n.kind == Kind::kInt64) {
      if (!std::in_range<T>(n.i)) return ctx.range_error(index, integer_name<T>());
      out = static_cast<T>(n.i);
      return true;
    }
    if (n.kind == Kind::kUint64) {
      if (!std::in_range<T>(n.u)) return ctx.range_error(index, integer_name<T>());
      out = static_cast<T>(n.u);
      return true;
    }
    return ctx.type_error(index, integer_name<T>());
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static bool read(ReadContext& ctx, std::uint32_t index, std::optional<T>& out) {
    if (ctx.doc.node(index).kind == Kind::kNull) {
      out.reset();
      return true;
    }
    T value{};
    if (!ValueReader<T>::read(ctx, index, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static bool read(ReadContext& ctx, std::uint32_t index, std::vector<T>& out) {
    const Node& n = ctx.doc.node(index);
    if (n.kind != Kind::kArray) return ctx.type_error(index, "a sequence");
    out.clear();
    out.reserve(n.count);
    std::uint32_t child = index + 1;
    for (std::uint32_t e = 0; e < n.count; ++e) {
      if (!ValueReader<T>::read(ctx, child, out.emplace_back())) return false;
      child = ctx.doc.node(child).end;
    }
    return true;
  }
};

template <Record R>
struct ValueReader<R> {
  static bool read(ReadContext& ctx, std::uint32_t index, R& out) {
    return read_fields(ctx, index, out, record_fields<R>);
  }
};

// Reads one whole JSON text as T. The record starts from its default value.
template <class T>
Result<T> read_json(std::string_view text, const ParseOptions& options = {}) {
  Result<Document> doc = parse(text, options);
  if (!doc) return std::move(doc).take_error();
  ReadContext ctx{*doc, {}};
  T out{};
  if (!ValueReader<T>::read(ctx, doc->root(), out)) return Error{std::move(ctx.error)};
  return out;
}

}  // namespace tarnwick_core::json
