/*
 * Gives records unique names and writes their checks as text, with nested definitions completed
 * before the ones around them. begin_definition() opens a record, or writes the name of one
 * already met. Once the check has been built in a buffer of its own, end_definition() closes the
 * most recently opened record and writes its name into the buffer beneath.
 */
#include "libs/core/json/described.hpp"

#include <algorithm>

namespace vz::core::codec {

namespace {

// A TypeScript identifier from a description's type name ("struct Foo",
// "Foo::Bar" and the like).
std::string identifier_of(std::string_view type_name) {
  if (type_name.starts_with("struct ")) type_name.remove_prefix(7);
  std::string out;
  bool upper = true;
  for (char c : type_name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      upper = true;
      continue;
    }
    // Raises a lowercase letter that starts a word: `foo::bar` gives `FooBar`.
    out += (upper && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  // An identifier can't be empty or start with a digit, so `3d` becomes `Record3d`.
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(0, "Record");
  return out;
}

}  // namespace

std::string TypeScript::take_expression() {
  std::string out = std::move(buffers_.front());
  buffers_.front().clear();
  return out;
}

std::string TypeScript::quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

bool TypeScript::taken(std::string_view name) const {
  return std::ranges::find(definitions_, name, &Definition::name) != definitions_.end() ||
         std::ranges::find(open_, name, &Open::name) != open_.end();
}

bool TypeScript::begin_definition(std::string_view type_name, const void* identity) {
  for (const auto& [known, index] : by_identity_) {
    if (known == identity) {
      append(definitions_[index].name);
      return false;
    }
  }
  for (Open& open : open_) {
    if (open.identity == identity) {
      // The definition is still being written, so its name is referred to lazily. The mark also
      // keeps the record from being shared in end_definition().
      open.recursive = true;
      append("c.lazy(() => " + open.name + ")");
      return false;
    }
  }
  Open open{identity, identifier_of(type_name), {}};
  open.name = open.base;
  for (int suffix = 2; taken(open.name); ++suffix) open.name = open.base + std::to_string(suffix);
  open_.push_back(std::move(open));
  return true;
}

void TypeScript::end_definition(std::string expression) {
  Open open = std::move(open_.back());
  open_.pop_back();
  if (!open.recursive) {
    // The same check under the same name, from a second copy of one
    // description, shares the first definition.
    std::string name = open.base;
    // Tries `Foo`, `Foo2` and so on up to the first name without a definition. If a record opened
    // as `Foo2` has the same check as `Foo`, its identity is tied to `Foo` and no second
    // definition is added.
    for (int suffix = 2;; ++suffix) {
      const auto same = std::ranges::find(definitions_, name, &Definition::name);
      if (same == definitions_.end()) break;
      if (same->expression == expression) {
        by_identity_.emplace_back(open.identity, static_cast<std::size_t>(same - definitions_.begin()));
        append(name);
        return;
      }
      name = open.base + std::to_string(suffix);
    }
  }
  definitions_.push_back({open.name, std::move(expression)});
  by_identity_.emplace_back(open.identity, definitions_.size() - 1);
  append(open.name);
}

}  // namespace vz::core::codec
