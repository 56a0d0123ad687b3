/*
 * Builds a JSON tree from the parser's events, so that a repeated key or one binding too many
 * stops the read where it is met. The parser calls the builder, which keeps a stack of the open
 * containers: a key is remembered, and the next value is placed under it in the innermost one. A
 * callback that returns false ends the parse, and the first reason recorded is the one reported.
 */
#include "agents/provider_accounts/registry_json_tree.hpp"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vz::agents::provider_accounts {
namespace {

using Json = core::Json;
using Members = Json::object_t::Container;

// The 17th nested container is refused. The root, "carried" and "scopes" together reach a depth of
// only three.
constexpr std::size_t kMaxDepth = 16;

enum class Role : unsigned char { Plain, Bindings, Scopes };

// One open container. `node` points into the tree and stays valid because a container grows only
// while it is innermost, when no frame points at its children. `keys` finds repeats without
// searching the members.
struct Frame {
  Json* node = nullptr;
  std::string name;
  Role role = Role::Plain;
  std::unordered_set<std::string> keys;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_bindings) : max_bindings_(max_bindings) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)) != nullptr; }
  bool string(Json::string_t& value) { return place(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t&) { return fail("binary values are not json"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    Frame& frame = stack_.back();
    replacing_ = false;
    if (!frame.keys.insert(name).second) {
      // Repeats are tested before the count, so a repeated key is reported as a duplicate even
      // when the bindings are already at the limit.
      if (frame.role == Role::Bindings) return fail("duplicate account binding");
      if (frame.role != Role::Scopes) return fail("duplicate member");
      replacing_ = true;
    } else if (frame.role == Role::Bindings && frame.keys.size() > max_bindings_) {
      return fail("too many account bindings");
    }
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!failure_) failure_ = "not one json object";
    return false;
  }

  // A root that is not an object is returned like any other tree; "[]" gets through here and is
  // left for the caller to refuse.
  std::expected<Json, std::string> finish(bool parsed) {
    if (failure_) return std::unexpected(*failure_);
    if (!parsed) return std::unexpected(std::string("not one json object"));
    return std::move(root_);
  }

 private:
  bool fail(std::string reason) {
    if (!failure_) failure_ = std::move(reason);
    return false;
  }

  // Puts a value where the reader stands: the root, the end of an array or
  // the member named by the last key.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back().node;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // The object's own insertion searches all members for the key first, which would make many
    // bindings quadratic. Appending to the underlying vector skips that, and is correct only
    // because key() has already ruled out a repeat.
    auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
    if (replacing_) {
      for (auto& member : members) {
        if (member.first == key_) return &(member.second = std::move(value));
      }
    }
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  Role role_of_new_object() const {
    // The new object is not on the stack yet: a size of 1 means directly inside the root, and 2
    // means inside one of its members. A "bindings" object any deeper is plain.
    if (stack_.size() == 1 && key_ == "bindings") return Role::Bindings;
    if (stack_.size() == 2 && stack_.back().name == "carried" && key_ == "scopes") return Role::Scopes;
    return Role::Plain;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) return fail("nested too deeply");
    const bool is_object = container.is_object();
    const Role role = is_object && !stack_.empty() && stack_.back().node->is_object() ? role_of_new_object() : Role::Plain;
    // Copied before place(), which moves key_ into the tree.
    std::string name = stack_.empty() ? std::string("$") : key_;
    Json* node = place(std::move(container));
    stack_.push_back(Frame{.node = node, .name = std::move(name), .role = role, .keys = {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_bindings_;
  Json root_;
  std::vector<Frame> stack_;
  std::string key_;
  bool replacing_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

std::expected<Json, std::string> read_registry_tree(std::string_view text, std::size_t max_bindings) {
  TreeBuilder builder(max_bindings);
  bool parsed = false;
  try {
    // The final argument makes the parser refuse text after the first value.
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::unexpected(std::string("not one json object"));
  }
  return builder.finish(parsed);
}

}  // namespace vz::agents::provider_accounts
