#pragma once

// Event-stream answers of plugin services (text/event-stream, as
// streamable MCP servers send them) and the JSON rules both the transport
// and the MCP client read them by.
//
// An event is a block of lines closed by a blank line; its "data:" lines,
// prefix and one space removed, joined with line feeds, are its data.
// Event names, ids, retry times and comments are ignored.
//
// `SseCompletion` watches a body as it grows and tells when the answer to
// one JSON-RPC request has arrived in it, so that a server that keeps the
// stream open does not hold the request: each byte is scanned once, each
// event block parsed once, and completion is only reported on a character
// boundary. Once the bytes hold a sequence that can never be UTF-8, it
// never reports completion (the body is then read to its end). Pure
// values; one per response; not synchronised.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::plugins {

// What JSON from a plugin service is read with: nesting up to 128 levels,
// and repeated members resolved as common JSON readers do (the last wins).
std::expected<core::Json, core::JsonError> parse_plugin_json(std::string_view text);

// JSON equality by type and value: the number 1 and the string "1"
// differ, and so do the integer 1 and the number 1.0.
bool same_json(const core::Json& a, const core::Json& b);

// True for a first "content-type" value of visible ASCII and tabs, at
// least 17 bytes long, that begins with "text/event-stream".
bool is_event_stream(std::string_view content_type);

// The text with every CR LF read as LF.
std::string with_line_feeds(std::string_view text);

// The data of one event block whose line ends are line feeds (a carriage
// return left at a line end is dropped).
std::string event_data(std::string_view block);

struct SseCompletion {
  std::size_t scan = 0;
  std::size_t block_start = 0;
  std::size_t validated = 0;
  bool invalid = false;
  bool done = false;

  // Whether `buffer` (the whole body read so far, which only grows) holds
  // a complete event answering `rpc_id`: an object whose "id" is
  // same_json to it and which has "result" or "error".
  bool update(std::string_view buffer, const core::Json& rpc_id);

 private:
  bool answers(std::string_view block, std::size_t block_end, const core::Json& rpc_id) const;
};

}  // namespace vz::plugins
