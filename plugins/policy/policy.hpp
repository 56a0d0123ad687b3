#pragma once

// The plugin risk policy: every plugin tool is sorted into one risk class
// before the gateway shows or runs it, from its plugin, its name and, for
// Stripe and Resend, the call's arguments. Rule lists come from the policy
// document (policy_document.hpp); the procedure around them is fixed here.
//
// Classification, in order (the first step that decides ends it):
//  1. One prefix is removed from the tool name: "mcp__velmora_plugins__<id>__",
//     else "mcp__<id>__", else "<id>__".
//  2. Ryze AI: the name as written in `reads` is Read, in `mutations` or
//     `deletes` Credit (its lists keep their camel case).
//  3. The name is lower-cased (full Unicode); for Notion every leading
//     "notion-" goes and "-" becomes "_".
//  4. A `blockedTerms` or `blockedFragments` entry inside the name, or a
//     `blockedExact` entry equal to it: Blocked.
//  5. The plugin's own rule (policy.cpp, one function a plugin).
//
// Pure functions over a document that is read once; any thread.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/policy/risk.hpp"

namespace vz::plugins::policy {

// Surface values are collected from the arguments down to this depth.
inline constexpr std::size_t kMaxSurfaceDepth = 16;
// A Resend call with more recipients in `to` is blocked.
inline constexpr std::size_t kMaxResendRecipients = 20;

// The lists and briefings of one policy document, read once from it.
class Rules {
 public:
  explicit Rules(const core::Json& document);
  // The rules of the embedded document, built once on first use.
  static const Rules& embedded();

  Risk classify(PluginId plugin, std::string_view tool, const core::Json& arguments) const;
  std::string_view briefing(PluginId plugin) const;

  // The list at document[wire id][key] (its string entries), empty when
  // there is none.
  std::span<const std::string> list(PluginId plugin, std::string_view key) const;
  // `name` equals an entry of the list.
  bool exact(PluginId plugin, std::string_view key, std::string_view name) const;
  // `name` holds an entry of the list.
  bool terms(PluginId plugin, std::string_view key, std::string_view name) const;
  // `name` word-matches an entry of the list (see `verbs`).
  bool data_verbs(PluginId plugin, std::string_view key, std::string_view name) const;
  // GitHub: `safeExact` Read, `writeExact` Write, else Unknown.
  Risk exact_policy(std::string_view name) const;
  Risk stripe(std::string_view name, const core::Json& arguments) const;

 private:
  struct Entry {
    std::string briefing;
    std::map<std::string, std::vector<std::string>, std::less<>> lists;
  };
  Risk plugin_rule(PluginId plugin, std::string_view name, const core::Json& arguments) const;

  std::array<Entry, PluginId::kCount> entries_;
};

// The operations over the embedded document. Callers that have no
// arguments (the catalog, searches) pass an empty object.
Risk classify(PluginId plugin, std::string_view tool, const core::Json& arguments);
// The plugin's briefing, or the empty text.
std::string_view briefing(PluginId plugin);
bool exact(PluginId plugin, std::string_view key, std::string_view name);
bool terms(PluginId plugin, std::string_view key, std::string_view name);
bool data_verbs(PluginId plugin, std::string_view key, std::string_view name);
Risk exact_policy(std::string_view name);
Risk stripe(std::string_view name, const core::Json& arguments);
Risk resend(std::string_view name, const core::Json& arguments);

// Word match: for some verb v, `name` equals v, starts with v + "_", ends
// with "_" + v, or holds "_" + v + "_". Case-sensitive.
bool verbs(std::string_view name, std::initializer_list<std::string_view> verbs);
bool verb(std::string_view name, std::string_view verb);

// Appends to `out` the lower-cased string values of the surface keys
// ("method", "path", "url", ...) found in `value`, objects visited in
// ascending key order, down to kMaxSurfaceDepth levels below `depth` 0.
void surfaces(const core::Json& value, std::vector<std::string>& out, std::size_t depth = 0);

// Full Unicode lower case (the root locale's).
std::string lower(std::string_view text);

}  // namespace vz::plugins::policy
