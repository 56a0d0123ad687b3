#include "voice/persona/tavren_memory_view.hpp"

#include "libs/core/json/json_codec.hpp"
#include "voice/persona/tavren_persona_codec.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;

constexpr auto kPersonaView = codec::record<TavrenPersonaView>(
    "TavrenPersonaView", codec::field("persona", &TavrenPersonaView::persona, kTavrenPersonaCodec),
    codec::field("readOnly", &TavrenPersonaView::read_only), codec::field("problem", &TavrenPersonaView::problem));

constexpr auto kFileView = codec::record<TavrenMemoryFileView>(
    "TavrenMemoryFileView", codec::field("entries", &TavrenMemoryFileView::entries),
    codec::field("used", &TavrenMemoryFileView::used), codec::field("limit", &TavrenMemoryFileView::limit));

constexpr auto kJournalEntry = codec::custom<TavrenJournalEntry>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<TavrenJournalEntry>{}).read(value, path);
    },
    [](const TavrenJournalEntry& entry) { return to_json(entry); });

constexpr auto kMemoryView =
    codec::record<TavrenMemoryView>("TavrenMemoryView", codec::field("builder", &TavrenMemoryView::builder, kFileView),
                                    codec::field("notes", &TavrenMemoryView::notes, kFileView),
                                    codec::field("journal", &TavrenMemoryView::journal, codec::array_of(kJournalEntry)),
                                    codec::field("problem", &TavrenMemoryView::problem));

constexpr auto kForgetView =
    codec::record<TavrenForgetView>("TavrenForgetView", codec::field("forgot", &TavrenForgetView::forgot),
                                    codec::field("memory", &TavrenForgetView::memory, kMemoryView));

}  // namespace

VZ_DESCRIBE(kPersonaView)
VZ_DESCRIBE(kFileView)
VZ_DESCRIBE(kMemoryView)
VZ_DESCRIBE(kForgetView)

}  // namespace vz::voice
