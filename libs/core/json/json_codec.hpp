#pragma once

// JSON readers and writers of records, derived from one description.
//
// A record is described once, in the .cpp that reads and writes it, never in
// its header: the templates below are instantiated there alone, and the
// header keeps declaring two plain functions that other files call.
//
//   constexpr auto kResize = codec::record<ResizeArgs>(
//       "struct ResizeArgs", {.positional = codec::Positional::Allowed},
//       codec::field("sessionId", &ResizeArgs::session_id),  // a UUID
//       codec::field("cols", &ResizeArgs::cols),             // uint16_t: 0..65535
//       codec::field("rows", &ResizeArgs::rows));
//
//   std::expected<ResizeArgs, core::JsonError> read_resize_args(const core::Json& v, const std::string& path) {
//     return kResize.read(v, path);
//   }
//   core::Json to_json(const ResizeArgs& args) { return kResize.write(args); }
//
// What a description fixes:
//  - the members, their JSON names and their order: members are written in
//    that order, read in that order (so the first problem reported is the
//    one of the earliest member) and stand for the elements of the
//    positional array form;
//  - the record's policy (`Policy`): unknown members refused or ignored, the
//    positional form allowed or not (and how many trailing members it may
//    leave off), an empty optional written as null or left out;
//  - each member's presence (`Presence`): required; optional (`std::optional`
//    members: absent or null reads as empty); or defaulted (absent keeps the
//    value the record's default constructor gives, null refused or taken as
//    absent);
//  - each member's codec, the hook that reads and writes its value. Without
//    one the member's type picks it: text, booleans, integers in the exact
//    range of their type, numbers, UUIDs (read in any of the four textual
//    forms, written lower-case and hyphenated) and vectors of those. Other
//    types name theirs: `integer(min, max)`, `enumeration(names)`,
//    `base64()`, `array_of(codec, max_items)`, a nested record's
//    description, `custom<T>(read, write)` over existing functions.
//
// Tagged variants (a record holding a `std::variant`) are described with
// `adjacent` ({tag: name, content: value}, in either order, or [name,
// value]) or `internal` ({tag: name, members...} with the tag anywhere, or
// [name, members...]).
//
// A codec's `read(value, path)` returns std::expected<T, JsonError> with the
// member path in its error; its `write(value)` returns a Json, or
// std::expected<Json, JsonError> where writing can fail, and then the record's
// writer returns an expected as well.
//
// Descriptions are constexpr values; reading and writing are plain functions
// of them, callable from any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core::codec {

// -- Policy -------------------------------------------------------------------------

enum class Positional : std::uint8_t { Refused, Allowed };
enum class EmptyOptional : std::uint8_t { Null, Omit };

struct Policy {
  UnknownMembers unknown = UnknownMembers::Refuse;
  Positional positional = Positional::Refused;
  // The fewest elements of the positional form: the members past it may be
  // left off at the end. Every member by default.
  std::size_t positional_minimum = std::numeric_limits<std::size_t>::max();
  EmptyOptional empty_optional = EmptyOptional::Null;
};

enum class Presence : std::uint8_t {
  Required,         // absent: "missing field"; null goes to the codec, which refuses it
  Optional,         // std::optional members: absent or null read as empty
  Defaulted,        // absent keeps the default value; null goes to the codec
  DefaultedOrNull,  // absent or null keeps the default value
};

// -- Scalar readers, with the messages of JsonObjectReader ---------------------------

std::expected<std::string, JsonError> read_string(const Json& value, const std::string& path);
std::expected<bool, JsonError> read_boolean(const Json& value, const std::string& path);
std::expected<double, JsonError> read_number(const Json& value, const std::string& path);
// Any of the four textual forms.
std::expected<Uuid, JsonError> read_uuid(const Json& value, const std::string& path);
Json write_uuid(const Uuid& id);  // lower-case, hyphenated
// Canonical padded standard base64. Errors never quote the text: byte fields
// may carry secrets.
std::expected<Bytes, JsonError> read_base64(const Json& value, const std::string& path);
Json write_base64(ByteView bytes);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <typename T>
struct unwrap_optional {
  using type = T;
};
template <typename T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};

template <typename C, typename T>
inline constexpr bool fallible_write =
    is_expected<decltype(std::declval<const C&>().write(std::declval<const T&>()))>::value;

template <typename>
inline constexpr bool always_false = false;

// Appends a member whose name the description already made unique.
void put(Json& object, std::string_view name, Json value);
// Room for `count` members in an object, so that appending never moves the
// ones already there: the ordered map's members have const names, so a
// vector that grows copies every member's whole value rather than moving it.
void reserve_members(Json& object, std::size_t count);
std::string missing_field(std::string_view name);
// What a codec's write gave: the value, or its error kept in `error`.
template <typename W>
std::optional<Json> written(W&& result, std::optional<JsonError>& error) {
  if constexpr (is_expected<std::remove_cvref_t<W>>::value) {
    if (!result) {
      if (!error) error = std::move(result.error());
      return std::nullopt;
    }
    return std::move(*result);
  } else {
    return Json(std::forward<W>(result));
  }
}

// A writer's result: the value, or with `Fallible` an expected holding the
// first error a member's write gave.
template <bool Fallible>
auto finish_write(Json out, std::optional<JsonError>& error) {
  if constexpr (Fallible) {
    if (error) return std::expected<Json, JsonError>(std::unexpected(std::move(*error)));
    return std::expected<Json, JsonError>(std::move(out));
  } else {
    return out;
  }
}

// The positional names that fit an array of `size` elements: the first
// `size` when at least `minimum`, otherwise all (the reader refuses the
// length).
std::span<const std::string_view> positional_names(const Json& value, std::span<const std::string_view> names,
                                                   std::size_t minimum);

// A tagged record's tag: the index of its name, for the adjacent form (the
// content's value and path too) and the internal form.
struct Tagged {
  std::size_t index = 0;
  const Json* content = nullptr;  // absent: nullptr
  std::string content_path;
};
std::expected<Tagged, JsonError> read_adjacent_tag(const Json& value, const std::string& path,
                                                   std::string_view type_name,
                                                   std::span<const std::string_view, 2> members,
                                                   std::span<const std::string_view> names);
std::expected<std::size_t, JsonError> read_internal_tag(const Json& value, const std::string& path,
                                                        std::string_view type_name, std::string_view tag,
                                                        std::span<const std::string_view> names);
JsonError unexpected_content(const Json& content, const std::string& path, std::string_view expected);

// The front end's check of an integer range; JavaScript numbers hold
// integers exactly up to 2^53 - 1, so wider ranges are clipped to that.
std::string integer_check(long double min, long double max);

// A codec's check, or `c.unknown` for a codec that has none.
template <typename C>
void typescript_of(const C& codec, TypeScript& ts) {
  if constexpr (requires { codec.typescript(ts); }) {
    codec.typescript(ts);
  } else {
    ts.append("c.unknown");
  }
}

}  // namespace detail

// -- Value codecs (the hooks of members) -----------------------------------------------

struct Text {
  using value_type = std::string;
  std::expected<std::string, JsonError> read(const Json& v, const std::string& path) const {
    return read_string(v, path);
  }
  Json write(const std::string& value) const { return Json(value); }
  void typescript(TypeScript& ts) const { ts.append("c.string"); }
};

struct Boolean {
  using value_type = bool;
  std::expected<bool, JsonError> read(const Json& v, const std::string& path) const { return read_boolean(v, path); }
  Json write(bool value) const { return Json(value); }
  void typescript(TypeScript& ts) const { ts.append("c.boolean"); }
};

struct Number {
  using value_type = double;
  std::expected<double, JsonError> read(const Json& v, const std::string& path) const { return read_number(v, path); }
  Json write(double value) const { return Json(value); }
  void typescript(TypeScript& ts) const { ts.append("c.number"); }
};

// An integer in [min, max]; a number with a fraction ("1.0") is refused.
template <typename T>
struct Integer {
  using value_type = T;
  T min = std::numeric_limits<T>::min();
  T max = std::numeric_limits<T>::max();

  std::expected<T, JsonError> read(const Json& v, const std::string& path) const {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(std::uint64_t)) {
      auto value = VZ_TRY(read_unsigned(v, path, max));  // min is 0, see integer()
      return static_cast<T>(value);
    } else {
      auto value = VZ_TRY(read_integer(v, path, min, max));
      return static_cast<T>(value);
    }
  }
  Json write(T value) const { return Json(value); }
  void typescript(TypeScript& ts) const { ts.append(detail::integer_check(min, max)); }
};

template <typename T>
constexpr Integer<T> integer(T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) {
  // 64-bit unsigned ranges start at 0; an ill-formed one fails to compile.
  if (std::is_unsigned_v<T> && sizeof(T) == sizeof(std::uint64_t) && min != 0)
    throw "unsigned 64-bit ranges start at 0";
  return Integer<T>{min, max};
}

struct UuidText {
  using value_type = Uuid;
  std::expected<Uuid, JsonError> read(const Json& v, const std::string& path) const { return read_uuid(v, path); }
  Json write(const Uuid& id) const { return write_uuid(id); }
  void typescript(TypeScript& ts) const { ts.append("c.string"); }
};

struct Base64 {
  using value_type = Bytes;
  std::expected<Bytes, JsonError> read(const Json& v, const std::string& path) const { return read_base64(v, path); }
  Json write(const Bytes& bytes) const { return write_base64(bytes); }
  void typescript(TypeScript& ts) const { ts.append("c.string"); }
};
constexpr Base64 base64() { return {}; }

// A plain enumeration by its name table: "name", or {"name": null}.
template <typename E>
struct Enumeration {
  using value_type = E;
  EnumNames<E> names;
  EnumForm form = EnumForm::Plain;

  std::expected<E, JsonError> read(const Json& v, const std::string& path) const {
    return read_enum<E>(v, names, path, form);
  }
  Json write(E value) const { return Json(std::string(enum_name<E>(value, names))); }
  void typescript(TypeScript& ts) const {
    ts.append("c.oneOf([");
    for (std::size_t i = 0; i < names.size(); ++i) ts.append((i > 0 ? ", " : "") + TypeScript::quoted(names[i].second));
    ts.append("])");
  }
};

template <typename E, std::size_t N>
constexpr Enumeration<E> enumeration(const std::pair<E, std::string_view> (&names)[N],
                                     EnumForm form = EnumForm::Plain) {
  return Enumeration<E>{EnumNames<E>(names), form};
}
template <typename E, std::size_t N>
constexpr Enumeration<E> enumeration(const std::array<std::pair<E, std::string_view>, N>& names,
                                     EnumForm form = EnumForm::Plain) {
  return Enumeration<E>{EnumNames<E>(names), form};
}
template <typename E>
constexpr Enumeration<E> enumeration(EnumNames<E> names, EnumForm form = EnumForm::Plain) {
  return Enumeration<E>{names, form};
}

// A plain enumeration whose values are the positions of their names.
template <typename E>
struct IndexedEnumeration {
  using value_type = E;
  std::span<const std::string_view> names;
  EnumForm form = EnumForm::Plain;

  std::expected<E, JsonError> read(const Json& v, const std::string& path) const {
    auto index = VZ_TRY(read_enum_index(v, names, path, form));
    return static_cast<E>(index);
  }
  Json write(E value) const { return Json(std::string(names[static_cast<std::size_t>(value)])); }
  void typescript(TypeScript& ts) const {
    ts.append("c.oneOf([");
    for (std::size_t i = 0; i < names.size(); ++i) ts.append((i > 0 ? ", " : "") + TypeScript::quoted(names[i]));
    ts.append("])");
  }
};

template <typename E, std::size_t N>
constexpr IndexedEnumeration<E> enumeration(const std::array<std::string_view, N>& names,
                                            EnumForm form = EnumForm::Plain) {
  return IndexedEnumeration<E>{names, form};
}

// An array of values of one codec, with at most `max_items` elements.
template <typename C>
struct ArrayOf {
  using value_type = std::vector<typename C::value_type>;
  C element;
  std::size_t max_items = std::numeric_limits<std::size_t>::max();

  std::expected<value_type, JsonError> read(const Json& v, const std::string& path) const {
    return read_array<typename C::value_type>(
        v, path, [this](const Json& item, const std::string& item_path) { return element.read(item, item_path); },
        max_items);
  }
  auto write(const value_type& items) const {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(items.size());
    std::optional<JsonError> error;
    for (const auto& item : items) {
      if (auto value = detail::written(element.write(item), error)) out.push_back(std::move(*value));
      if (error) break;
    }
    return detail::finish_write<detail::fallible_write<C, typename C::value_type>>(std::move(out), error);
  }
  void typescript(TypeScript& ts) const {
    ts.append("c.array(");
    detail::typescript_of(element, ts);
    ts.append(")");
  }
};

template <typename C>
constexpr ArrayOf<C> array_of(C element, std::size_t max_items = std::numeric_limits<std::size_t>::max()) {
  return ArrayOf<C>{element, max_items};
}

// Existing functions as a codec: `read(const Json&, const std::string& path)`
// returning std::expected<T, JsonError>, `write(const T&)` returning Json or
// std::expected<Json, JsonError>. Overloaded functions go in a lambda.
template <typename T, typename R, typename W>
struct Custom {
  using value_type = T;
  R read_fn;
  W write_fn;

  std::expected<T, JsonError> read(const Json& v, const std::string& path) const { return read_fn(v, path); }
  auto write(const T& value) const { return write_fn(value); }
  // A value of its own functions: described when its type is, else unchecked.
  void typescript(TypeScript& ts) const {
    if constexpr (DescribedRecord<T>) {
      describe(std::type_identity<T>{}).typescript(ts);
    } else {
      ts.append("c.unknown");
    }
  }
};

template <typename T, typename R, typename W>
constexpr Custom<T, R, W> custom(R read, W write) {
  return Custom<T, R, W>{read, write};
}

// A value's own reader and writer: `read` as given, `to_json(value)` found
// by argument-dependent lookup in the value's namespace.
template <typename T, typename R>
constexpr auto via(R read) {
  return custom<T>(read, [](const T& value) { return to_json(value); });
}

// Any JSON value, kept as given: a member passed on unread, or whose
// content a reader of its own judges.
struct AnyJson {
  using value_type = Json;
  std::expected<Json, JsonError> read(const Json& v, const std::string&) const { return v; }
  Json write(const Json& value) const { return value; }
  void typescript(TypeScript& ts) const { ts.append("c.unknown"); }
};

constexpr AnyJson any_json() { return {}; }

// Another description used by reference, so that a record may hold one
// described elsewhere in the same file without copying it.
template <typename D>
struct Nested {
  using value_type = typename D::value_type;
  const D* description;

  std::expected<value_type, JsonError> read(const Json& v, const std::string& path) const {
    return description->read(v, path);
  }
  auto write(const value_type& value) const { return description->write(value); }
  void typescript(TypeScript& ts) const { description->typescript(ts); }
};

template <typename D>
constexpr Nested<D> nested(const D& description) {
  return Nested<D>{&description};
}

// The codec a member's type picks when the description names none.
template <typename T>
constexpr auto default_codec() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Text{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Boolean{};
  } else if constexpr (std::is_integral_v<T>) {
    return Integer<T>{};
  } else if constexpr (std::is_same_v<T, double>) {
    return Number{};
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return UuidText{};
  } else if constexpr (detail::is_vector<T>::value && !std::is_same_v<T, Bytes>) {
    return array_of(default_codec<typename T::value_type>());
  } else {
    static_assert(detail::always_false<T>,
                  "name this member's codec (bytes, enumerations and records have no default)");
  }
}

// -- Members -----------------------------------------------------------------------

template <typename T, typename M, typename C>
struct Field {
  using value_type = typename detail::unwrap_optional<M>::type;
  static_assert(std::is_same_v<typename C::value_type, value_type>, "the codec reads another type than the member's");

  std::string_view name;
  M T::*member;
  C codec;
  Presence presence = detail::is_optional<M>::value ? Presence::Optional : Presence::Required;
  std::optional<EmptyOptional> empty;  // none: the record's policy
  std::string_view alias;              // another spelling the member answers to when read

  // Absent keeps the record's default; null is refused.
  constexpr Field defaulted() const { return with(Presence::Defaulted); }
  // Absent or null keeps the record's default.
  constexpr Field defaulted_or_null() const { return with(Presence::DefaultedOrNull); }
  // Left out on write when empty, whatever the record's policy: an empty
  // optional, or a value equal to its type's value-initialised one (false,
  // 0, "", []).
  constexpr Field omit_when_empty() const {
    Field out = *this;
    out.empty = EmptyOptional::Omit;
    return out;
  }
  // Also read under `other` (an older snake_case spelling, say); both
  // spellings in one record are a repeated member. Written under `name`.
  constexpr Field also_read_as(std::string_view other) const {
    Field out = *this;
    out.alias = other;
    return out;
  }

 private:
  constexpr Field with(Presence p) const {
    Field out = *this;
    out.presence = p;
    return out;
  }
};

template <typename T, typename M, typename C>
constexpr Field<T, M, C> field(std::string_view name, M T::*member, C codec) {
  constexpr Presence presence = detail::is_optional<M>::value ? Presence::Optional : Presence::Required;
  return Field<T, M, C>{name, member, codec, presence, std::nullopt, {}};
}
template <typename T, typename M>
constexpr auto field(std::string_view name, M T::*member) {
  return field(name, member, default_codec<typename detail::unwrap_optional<M>::type>());
}

namespace detail {

// A member without a field of the record: the tag of a record that has one
// shape only. Read, it must be present and name `value`; written, it is.
struct Constant {
  using value_type = void;
  std::string_view name;
  std::string_view value;
};

}  // namespace detail

// A member of fixed text that no field holds (see detail::Constant).
constexpr detail::Constant constant(std::string_view name, std::string_view value) { return {name, value}; }

namespace detail {

// The name a member is present under: `alias` when only it is there, else
// `name`. Both there fails the reader as a repeated member.
std::string_view present_name(JsonObjectReader& r, std::string_view name, std::string_view alias);

template <typename T, typename M, typename C>
void read_field(JsonObjectReader& r, const Field<T, M, C>& f, T& out) {
  const std::string_view name = f.alias.empty() ? f.name : present_name(r, f.name, f.alias);
  const Json* value = r.member(name);
  if (!r.ok()) return;
  if (value == nullptr) {
    if (f.presence == Presence::Required) r.fail(missing_field(name));
    return;
  }
  if (value->is_null() && (f.presence == Presence::Optional || f.presence == Presence::DefaultedOrNull)) return;
  auto read = f.codec.read(*value, r.member_path(name));
  if (!read) {
    r.fail_with(std::move(read.error()));
    return;
  }
  out.*f.member = std::move(*read);
}

template <typename T, typename M, typename C>
void write_field(Json& out, const Field<T, M, C>& f, const T& in, EmptyOptional empty,
                 std::optional<JsonError>& error) {
  const M& value = in.*f.member;
  if constexpr (is_optional<M>::value) {
    if (!value) {
      if (f.empty.value_or(empty) == EmptyOptional::Null) put(out, f.name, Json(nullptr));
      return;
    }
    if (auto json = written(f.codec.write(*value), error)) put(out, f.name, std::move(*json));
  } else {
    if (f.empty == EmptyOptional::Omit && value == M{}) return;
    if (auto json = written(f.codec.write(value), error)) put(out, f.name, std::move(*json));
  }
}

void read_constant(JsonObjectReader& r, const Constant& c);

template <typename T>
void read_field(JsonObjectReader& r, const Constant& c, T&) {
  if (r.ok()) read_constant(r, c);
}

template <typename T>
void write_field(Json& out, const Constant& c, const T&, EmptyOptional, std::optional<JsonError>&) {
  put(out, c.name, Json(c.value));
}

// The members of another record written flat among this record's own, its
// value held in `member`. The record then has no positional form.
template <typename T, typename M, typename D>
struct Flattened {
  using value_type = void;
  static constexpr bool flattened = true;
  std::string_view name;  // empty: no member of its own
  M T::*member;
  const D* description;
};

template <typename T, typename M, typename D>
void read_field(JsonObjectReader& r, const Flattened<T, M, D>& f, T& out) {
  f.description->read_members(r, out.*f.member);
}

template <typename T, typename M, typename D>
void write_field(Json& out, const Flattened<T, M, D>& f, const T& in, EmptyOptional, std::optional<JsonError>& error) {
  f.description->write_members(out, in.*f.member, error);
}

template <typename F>
constexpr bool is_flattened() {
  if constexpr (requires { F::flattened; }) {
    return F::flattened;
  } else {
    return false;
  }
}

// A member's place in the front end's check: `optional_group` picks the
// members that may be absent or null (an optional, or a member left out when
// empty), the others are the ones every written record has.
template <typename T, typename M, typename C>
void typescript_field(TypeScript& ts, const Field<T, M, C>& f, bool optional_group, bool& first) {
  const bool optional = is_optional<M>::value || f.empty == EmptyOptional::Omit;
  if (optional != optional_group) return;
  ts.append(first ? "" : ", ");
  first = false;
  ts.append(TypeScript::quoted(f.name) + ": ");
  typescript_of(f.codec, ts);
}

inline void typescript_field(TypeScript& ts, const Constant& c, bool optional_group, bool& first) {
  if (optional_group) return;
  ts.append(first ? "" : ", ");
  first = false;
  ts.append(TypeScript::quoted(c.name) + ": c.oneOf([" + TypeScript::quoted(c.value) + "])");
}

template <typename T, typename M, typename D>
void typescript_field(TypeScript& ts, const Flattened<T, M, D>& f, bool optional_group, bool& first) {
  f.description->typescript_members(ts, optional_group, first);
}

template <typename F>
constexpr bool is_fallible_field() {
  if constexpr (std::is_same_v<F, Constant>) {
    return false;
  } else if constexpr (is_flattened<F>()) {
    return std::remove_cvref_t<decltype(*F::description)>::fallible;
  } else {
    return fallible_write<decltype(F::codec), typename F::value_type>;
  }
}
template <typename F>
inline constexpr bool field_fallible = is_fallible_field<F>();

}  // namespace detail

// -- Records -----------------------------------------------------------------------

template <typename T, typename... F>
struct Record {
  using value_type = T;
  static constexpr bool fallible = (detail::field_fallible<F> || ...);

  std::string_view type_name;  // in type errors: "invalid type: ..., expected struct Hello"
  Policy policy;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> names;
  // Positions of the fields in the order they are read: the description's
  // order unless `read_order` says otherwise.
  std::array<std::size_t, sizeof...(F)> order;

  // The same record read in another order (every member named once), for a
  // record whose first reported problem follows an order other than its
  // written one.
  template <std::size_t N>
  constexpr Record read_order(const std::string_view (&read_names)[N]) const {
    static_assert(N == sizeof...(F), "name every member once");
    Record out = *this;
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t found = N;
      for (std::size_t j = 0; j < N; ++j) {
        if (names[j] == read_names[i]) found = j;
      }
      if (found == N) throw "read_order names a member the record does not have";
      out.order[i] = found;
    }
    return out;
  }

  std::expected<T, JsonError> read(const Json& value, const std::string& path = "$") const {
    std::span<const std::string_view> positional;
    if (policy.positional == Positional::Allowed) {
      positional = detail::positional_names(value, names, std::min(policy.positional_minimum, names.size()));
    }
    JsonObjectReader r(value, path, type_name, positional);
    T out{};
    read_members(r, out);
    VZ_TRY(r.finish(policy.unknown));
    return out;
  }

  // Json, or std::expected<Json, JsonError> when a member's write can fail.
  auto write(const T& value) const {
    Json out = Json::object();
    detail::reserve_members(out, sizeof...(F));
    std::optional<JsonError> error;
    write_members(out, value, error);
    return detail::finish_write<fallible>(std::move(out), error);
  }

  // The members alone, for records that share an object with a tag.
  void read_members(JsonObjectReader& r, T& out) const {
    for (std::size_t position : order) read_at(position, r, out, std::index_sequence_for<F...>{});
  }
  void write_members(Json& out, const T& value, std::optional<JsonError>& error) const {
    std::apply([&](const auto&... f) { (detail::write_field(out, f, value, policy.empty_optional, error), ...); },
               fields);
  }

  // The front end's check of the record as written: a named c.object.
  void typescript(TypeScript& ts) const {
    ts.named(type_name, this, [this](TypeScript& t) {
      t.append("c.object({");
      bool first = true;
      typescript_members(t, false, first);
      t.append("}, {");
      first = true;
      typescript_members(t, true, first);
      t.append("})");
    });
  }
  void typescript_members(TypeScript& ts, bool optional_group, bool& first) const {
    std::apply([&](const auto&... f) { (detail::typescript_field(ts, f, optional_group, first), ...); }, fields);
  }

 private:
  template <std::size_t... I>
  void read_at(std::size_t position, JsonObjectReader& r, T& out, std::index_sequence<I...>) const {
    (void)((position == I ? (detail::read_field(r, std::get<I>(fields), out), true) : false) || ...);
  }
};

template <typename T, typename... F>
constexpr Record<T, F...> record(std::string_view type_name, Policy policy, F... fields) {
  if (policy.positional == Positional::Allowed && (detail::is_flattened<F>() || ...)) {
    throw "a record with flattened members has no positional form";
  }
  std::array<std::size_t, sizeof...(F)> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return Record<T, F...>{type_name, policy, std::tuple<F...>(fields...), {fields.name...}, order};
}
template <typename T, typename... F>
constexpr Record<T, F...> record(std::string_view type_name, F... fields) {
  return record<T>(type_name, Policy{}, fields...);
}

// The members of `description` (a record) written flat in this one; read
// from the same object.
template <typename T, typename M, typename D>
constexpr detail::Flattened<T, M, D> flattened(M T::*member, const D& description) {
  static_assert(std::is_same_v<typename D::value_type, M>, "the description reads another type than the member's");
  return detail::Flattened<T, M, D>{{}, member, &description};
}

// -- Tagged variants -----------------------------------------------------------------

// An alternative without content: absent or null; nothing is written.
// `refusal` ends the message that refuses other content ("expected no
// arguments").
template <typename A>
struct Unit {
  using alternative_type = A;
  static constexpr bool fallible = false;
  std::string_view refusal;

  std::expected<A, JsonError> read_content(const Json* content, const std::string& content_path, const std::string&,
                                           std::string_view) const {
    if (content != nullptr && !content->is_null()) {
      return std::unexpected(detail::unexpected_content(*content, content_path, refusal));
    }
    return A{};
  }
  std::optional<Json> write_content(const A&, std::optional<JsonError>&) const { return std::nullopt; }
  void typescript(TypeScript& ts) const { ts.append("null"); }
};

template <typename A>
constexpr Unit<A> unit(std::string_view refusal) {
  return Unit<A>{refusal};
}

// An alternative whose content is read by a codec: the alternative itself
// (`member` null) or one of its members.
template <typename A, typename C>
struct Content {
  using alternative_type = A;
  using member_type = typename C::value_type;
  static constexpr bool fallible = detail::fallible_write<C, member_type>;
  member_type A::*member;
  C codec;

  std::expected<A, JsonError> read_content(const Json* content, const std::string& content_path,
                                           const std::string& path, std::string_view content_name) const {
    if (content == nullptr) return std::unexpected(JsonError{path, detail::missing_field(content_name)});
    auto value = VZ_TRY(codec.read(*content, content_path));
    A out{};
    out.*member = std::move(value);
    return out;
  }
  std::optional<Json> write_content(const A& value, std::optional<JsonError>& error) const {
    return detail::written(codec.write(value.*member), error);
  }
  void typescript(TypeScript& ts) const { detail::typescript_of(codec, ts); }
};

template <typename A, typename C>
struct Whole {
  using alternative_type = A;
  static constexpr bool fallible = detail::fallible_write<C, A>;
  C codec;

  std::expected<A, JsonError> read_content(const Json* content, const std::string& content_path,
                                           const std::string& path, std::string_view content_name) const {
    if (content == nullptr) return std::unexpected(JsonError{path, detail::missing_field(content_name)});
    return codec.read(*content, content_path);
  }
  std::optional<Json> write_content(const A& value, std::optional<JsonError>& error) const {
    return detail::written(codec.write(value), error);
  }
  void typescript(TypeScript& ts) const { detail::typescript_of(codec, ts); }
};

// The alternative is the content, read by `codec` (often a description).
template <typename C>
constexpr Whole<typename C::value_type, C> alternative(C codec) {
  return Whole<typename C::value_type, C>{codec};
}
// The content is the alternative's member, read by `codec` or by the
// member's type.
template <typename A, typename M, typename C>
constexpr Content<A, C> alternative(M A::*member, C codec) {
  return Content<A, C>{member, codec};
}
template <typename A, typename M>
constexpr auto alternative(M A::*member) {
  return alternative(member, default_codec<M>());
}

// {tag: name, content: value} in either order, or the array [name, value];
// other members are refused. The alternatives follow the variant's order and
// the names'.
template <typename T, typename V, typename... A>
struct Adjacent {
  using value_type = T;
  static constexpr bool fallible = (A::fallible || ...);

  std::string_view type_name;
  V T::*member;
  std::array<std::string_view, 2> members;  // tag, content
  std::array<std::string_view, sizeof...(A)> names;
  std::tuple<A...> alternatives;

  std::expected<T, JsonError> read(const Json& value, const std::string& path = "$") const {
    auto tagged = VZ_TRY(detail::read_adjacent_tag(value, path, type_name, members, names));
    return read_alternative(tagged, path, std::index_sequence_for<A...>{});
  }

  auto write(const T& value) const {
    const V& variant = value.*member;
    Json out = Json::object();
    detail::put(out, members[0], Json(names[variant.index()]));
    std::optional<JsonError> error;
    std::optional<Json> content = write_alternative(variant, error, std::index_sequence_for<A...>{});
    if (content) detail::put(out, members[1], std::move(*content));
    return detail::finish_write<fallible>(std::move(out), error);
  }

  // c.adjacent(tag, content, {name: content check, or null when none}).
  void typescript(TypeScript& ts) const {
    ts.named(type_name, this, [this](TypeScript& t) {
      t.append("c.adjacent(" + TypeScript::quoted(members[0]) + ", " + TypeScript::quoted(members[1]) + ", {");
      std::size_t i = 0;
      std::apply(
          [&](const auto&... alternative) {
            ((t.append((i > 0 ? ", " : "") + TypeScript::quoted(names[i]) + ": "), alternative.typescript(t), ++i),
             ...);
          },
          alternatives);
      t.append("})");
    });
  }

 private:
  template <std::size_t... I>
  std::expected<T, JsonError> read_alternative(const detail::Tagged& tagged, const std::string& path,
                                               std::index_sequence<I...>) const {
    std::expected<T, JsonError> out = std::unexpected(JsonError{path, "unknown variant"});
    (void)((tagged.index == I ? (out = read_one<I>(tagged, path), true) : false) || ...);
    return out;
  }
  template <std::size_t I>
  std::expected<T, JsonError> read_one(const detail::Tagged& tagged, const std::string& path) const {
    auto alternative =
        VZ_TRY(std::get<I>(alternatives).read_content(tagged.content, tagged.content_path, path, members[1]));
    T out{};
    (out.*member).template emplace<I>(std::move(alternative));
    return out;
  }
  template <std::size_t... I>
  std::optional<Json> write_alternative(const V& variant, std::optional<JsonError>& error,
                                        std::index_sequence<I...>) const {
    std::optional<Json> out;
    (void)((variant.index() == I ? (out = std::get<I>(alternatives).write_content(std::get<I>(variant), error), true)
                                 : false) ||
           ...);
    return out;
  }
};

namespace detail {

// Each alternative reads the variant's alternative of its position.
template <typename V, typename... A, std::size_t... I>
constexpr bool alternatives_match(std::index_sequence<I...>) {
  return (std::is_same_v<typename A::alternative_type, std::variant_alternative_t<I, V>> && ...);
}

}  // namespace detail

template <typename T, typename V, std::size_t N, typename... A>
constexpr Adjacent<T, V, A...> adjacent(std::string_view type_name, V T::*member, std::string_view tag,
                                        std::string_view content, const std::array<std::string_view, N>& names,
                                        A... alternatives) {
  static_assert(N == sizeof...(A) && N == std::variant_size_v<V>, "one name and one alternative per variant member");
  static_assert(detail::alternatives_match<V, A...>(std::index_sequence_for<A...>{}),
                "alternatives in the variant's order");
  return Adjacent<T, V, A...>{type_name, member, {tag, content}, names, std::tuple<A...>(alternatives...)};
}

// {tag: name, members...} with the tag anywhere among the members, or the
// array [name, members...]. Each alternative is the description of its
// record, whose policy holds for the members beside the tag (a record
// without members describes an alternative that is the tag alone).
namespace detail {

struct Self {};

template <typename T, typename V>
const V& variant_of(const T& value, V T::*member) {
  return value.*member;
}
template <typename T, typename V>
V& variant_of(T& value, V T::*member) {
  return value.*member;
}
template <typename V>
const V& variant_of(const V& value, Self) {
  return value;
}
template <typename V>
V& variant_of(V& value, Self) {
  return value;
}

}  // namespace detail

template <typename T, typename V, typename Access, typename... R>
struct Internal {
  using value_type = T;
  static constexpr bool fallible = (R::fallible || ...);

  std::string_view type_name;
  Access member;  // V T::* or detail::Self
  std::string_view tag;
  std::array<std::string_view, sizeof...(R)> names;
  std::tuple<R...> alternatives;

  std::expected<T, JsonError> read(const Json& value, const std::string& path = "$") const {
    auto index = VZ_TRY(detail::read_internal_tag(value, path, type_name, tag, names));
    std::expected<T, JsonError> out = std::unexpected(JsonError{path, "unknown variant"});
    read_alternative(index, value, path, out, std::index_sequence_for<R...>{});
    return out;
  }

  auto write(const T& value) const {
    const V& variant = detail::variant_of(value, member);
    Json out = Json::object();
    detail::put(out, tag, Json(names[variant.index()]));
    std::optional<JsonError> error;
    write_alternative(variant, out, error, std::index_sequence_for<R...>{});
    return detail::finish_write<fallible>(std::move(out), error);
  }

  // c.tagged(tag, {name: the alternative's record}).
  void typescript(TypeScript& ts) const {
    ts.named(type_name, this, [this](TypeScript& t) {
      t.append("c.tagged(" + TypeScript::quoted(tag) + ", {");
      std::size_t i = 0;
      std::apply(
          [&](const auto&... record) {
            ((t.append((i > 0 ? ", " : "") + TypeScript::quoted(names[i]) + ": "), record.typescript(t), ++i), ...);
          },
          alternatives);
      t.append("})");
    });
  }

 private:
  template <std::size_t... I>
  void read_alternative(std::size_t index, const Json& value, const std::string& path, std::expected<T, JsonError>& out,
                        std::index_sequence<I...>) const {
    (void)((index == I ? (out = read_one<I>(value, path), true) : false) || ...);
  }
  template <std::size_t I>
  std::expected<T, JsonError> read_one(const Json& value, const std::string& path) const {
    const auto& record = std::get<I>(alternatives);
    // The tag is the first element of the positional form.
    std::array<std::string_view, std::tuple_size_v<decltype(record.names)> + 1> all{tag};
    std::copy(record.names.begin(), record.names.end(), all.begin() + 1);
    std::span<const std::string_view> positional;
    if (record.policy.positional == Positional::Allowed) {
      const std::size_t minimum = std::min(record.policy.positional_minimum, record.names.size()) + 1;
      positional = detail::positional_names(value, all, minimum);
    }
    JsonObjectReader r(value, path, record.type_name, positional);
    r.member(tag);
    typename std::remove_cvref_t<decltype(record)>::value_type alternative{};
    record.read_members(r, alternative);
    VZ_TRY(r.finish(record.policy.unknown));
    T out{};
    detail::variant_of(out, member).template emplace<I>(std::move(alternative));
    return out;
  }
  template <std::size_t... I>
  void write_alternative(const V& variant, Json& out, std::optional<JsonError>& error,
                         std::index_sequence<I...>) const {
    (void)((variant.index() == I ? (std::get<I>(alternatives).write_members(out, std::get<I>(variant), error), true)
                                 : false) ||
           ...);
  }
};

template <typename T, typename V, std::size_t N, typename... R>
constexpr Internal<T, V, V T::*, R...> internal(std::string_view type_name, V T::*member, std::string_view tag,
                                                const std::array<std::string_view, N>& names, R... alternatives) {
  static_assert(N == sizeof...(R) && N == std::variant_size_v<V>, "one name and one alternative per variant member");
  return Internal<T, V, V T::*, R...>{type_name, member, tag, names, std::tuple<R...>(alternatives...)};
}

// The same for a value that is the variant itself: internal<PaneKind>(...).
template <typename V, std::size_t N, typename... R>
constexpr Internal<V, V, detail::Self, R...> internal(std::string_view type_name, std::string_view tag,
                                                      const std::array<std::string_view, N>& names, R... alternatives) {
  static_assert(N == sizeof...(R) && N == std::variant_size_v<V>, "one name and one alternative per variant member");
  return Internal<V, V, detail::Self, R...>{type_name, {}, tag, names, std::tuple<R...>(alternatives...)};
}

// -- One description as the program sees it ----------------------------------------

template <typename D>
class DescribedBy final : public Described<typename D::value_type> {
 public:
  using T = typename D::value_type;
  explicit constexpr DescribedBy(const D* description) : description_(description) {}

  std::expected<T, JsonError> read(const Json& value, const std::string& path) const override {
    return description_->read(value, path);
  }
  std::expected<Json, JsonError> write(const T& value) const override { return description_->write(value); }
  void typescript(TypeScript& out) const override { description_->typescript(out); }

 private:
  const D* description_;
};

// The Described view of a description with static storage, which
// `VZ_DESCRIBE(kFoo)` (described.hpp) returns from Foo's describe.
template <const auto& D>
const Described<typename std::remove_cvref_t<decltype(D)>::value_type>& described() {
  static const DescribedBy<std::remove_cvref_t<decltype(D)>> view(&D);
  return view;
}

}  // namespace vz::core::codec
