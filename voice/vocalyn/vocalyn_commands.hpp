#pragma once

// The two commands of the Vocalyn import (vocalyn_importer.hpp):
// `preview_vocalyn_import` reads Vocalyn's files and answers with what an
// import would take, `apply_vocalyn_import` imports a preview into the
// signed-in user's voice library.
//
// The command surface has already refused callers other than the main
// window and read the request (unknown keys refused, the preview id a
// UUID). Then, in order: the schema version (1, else "unsupported_schema"),
// for an apply the nil preview id, the signed-in session (held until the
// reply: the session's binding owns the preview, its user id the library),
// then the importer. Failures reply "invalid_request" with the importer's
// sentence. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/voice/voice_library_store.hpp"
#include "voice/vocalyn/vocalyn_importer.hpp"

namespace vz::account {
struct SignedInSession;
}

namespace vz::voice::dictation_import {

struct PreviewRequest {
  std::uint16_t supported_schema_version = 0;
  bool include_history = false;
};

struct ApplyRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid preview_id;
};

VZ_DESCRIBED(PreviewRequest);
VZ_DESCRIBED(ApplyRequest);

using PreviewReply = std::expected<PreviewView, domain::CommandFailure>;
using ApplyReply = std::expected<persistence::voice_library::VoiceImportOutcome, domain::CommandFailure>;

boost::asio::awaitable<PreviewReply> preview_vocalyn_import_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<VocalynImporter> importer,
                                                                 PreviewRequest request);
boost::asio::awaitable<ApplyReply> apply_vocalyn_import_body(std::shared_ptr<account::SignedInSession> session,
                                                             std::shared_ptr<VocalynImporter> importer,
                                                             ApplyRequest request);

}  // namespace vz::voice::dictation_import
