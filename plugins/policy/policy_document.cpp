/*
 * Turns the embedded text into one JSON value, parsed on the first dereference and then kept for
 * the whole run.
 */
#include "plugins/policy/policy_document.hpp"

namespace vz::plugins::policy::data {

core::Json parse(std::string_view text) {
  auto document = core::parse_json(text);
  if (!document) return core::Json(nullptr);
  return std::move(*document);
}

const core::Json& Document::operator*() const {
  static const core::Json document = parse(text());
  return document;
}

}  // namespace vz::plugins::policy::data
