#pragma once

// The Blender adapter: one exchange with the Blender add-on on
// 127.0.0.1:9876 per tool call, on a socket of its own.
//
//   1. the code: the scene-information script (strict_json true) or the
//      `code` argument as a text argument, trimmed (strict_json false);
//      another tool is PolicyBlocked;
//   2. one deadline of 60 seconds covers 3 to 5; when it passes first the
//      socket is closed and the call is Unreachable;
//   3. connect (refused: Unreachable);
//   4. write {"code","strict_json","type":"execute"} as compact JSON and one
//      NUL byte (a write error: Unreachable);
//   5. read pieces of at most 4,096 bytes until a NUL arrives: a read
//      error is Unreachable, the end of the connection before a NUL and a
//      reply past 2,097,152 bytes in all are InvalidResponse;
//   6. the bytes before the first NUL must be one JSON value
//      (InvalidResponse); what follows the NUL is ignored;
//   7. the result is the reply, with "isError" set exactly when it is an
//      object whose "status" is "error".
//
// Called only by `call` (rest_call.hpp). Calls run side by side on any
// executor, each with its own socket, closed however the call ends.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/rest/rest_context.hpp"

namespace vz::plugins::rest {

inline constexpr std::size_t kBlenderReplyLimit = 2'097'152;
inline constexpr std::size_t kBlenderReadPiece = 4'096;
inline constexpr std::chrono::seconds kBlenderDeadline{60};

// The script get_scene_info runs: three lines, 254 bytes.
inline constexpr std::string_view kSceneInfoScript =
    "import bpy\n"
    "scene = bpy.context.scene\n"
    "result = {\"version\": bpy.app.version_string, \"file\": bpy.data.filepath or \"\", \"scene\": scene.name if "
    "scene else \"\", \"object_count\": len(bpy.data.objects), \"objects\": [obj.name for obj in "
    "list(bpy.data.objects)[:80]]}\n";
static_assert(kSceneInfoScript.size() == 254);

// Step 1: the request message, its NUL included.
std::expected<std::string, PluginError> blender_message(std::string_view tool, const core::Json& arguments);

boost::asio::awaitable<std::expected<core::Json, PluginError>> blender(const RestContext& context, std::string tool,
                                                                       core::Json arguments);

}  // namespace vz::plugins::rest
