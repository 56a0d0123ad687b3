#pragma once

// Receives a chat payload (a thread's or an item's compact JSON) in pieces,
// in order, so that a writer can stream a large thread into a digest or a
// byte count without holding its text or its whole document:
//   raw    braces, brackets, commas, member names with their colon;
//   value  a whole small value, written compactly as core::write_json does;
//   text   a string value (a transcript item's text), written as
//          core::write_json writes a string.
// Any call answers false to stop the walk.

#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::domain {

class ChatPayloadVisitor {
 public:
  virtual ~ChatPayloadVisitor() = default;
  virtual bool raw(std::string_view text) = 0;
  virtual bool value(const core::Json& value) = 0;
  virtual bool text(std::string_view text) = 0;
};

}  // namespace vz::domain
