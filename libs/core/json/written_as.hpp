#pragma once

// A reply its own writer made (a tree of values, or text from
// written_json()), whose shape is the described record T: T's description
// gives the front end's check and lets tests read the writer's output back,
// but never writes it. For a writer kept on purpose: a bounded or streamed
// one kept for speed, or the document of a store that owns its own format.

#include <utility>

#include "libs/core/json/json.hpp"

namespace vz::core::codec {

template <typename T>
struct WrittenAs {
  using shape_type = T;
  Json json;

  // Implicit, so that a body returns the value its writer made as it stands.
  WrittenAs(Json value) : json(std::move(value)) {}  // NOLINT(google-explicit-constructor)
};

}  // namespace vz::core::codec
