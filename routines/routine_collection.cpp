/*
 * Gathers the routine books of many Agents into one sorted view with a revision per book, and
 * writes that view as JSON. from_books serialises each book once, within the load bounds, and
 * keeps the text beside the book. view() hashes those kept texts while book_revision hashes a
 * freshly written one, so the same book gets the same revision either way, and require_revision
 * relies on this to refuse a change made against a different book. The JSON shape is stated twice,
 * as codec records for to_json and as a direct writer for text, and the two must change together.
 */
#include "routines/routine_collection.hpp"

#include <algorithm>
#include <tuple>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_sink.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::routines {
namespace {

using domain::AppError;
using domain::RoutineApplicationError;
using domain::RoutineApplicationErrorKind;

// A SHA-256 digest is 32 bytes, at two hex digits each.
constexpr std::size_t kRevisionLength = 64;

std::unexpected<RoutineApplicationError> app_failure(AppError error) {
  return std::unexpected(RoutineApplicationError::app(std::move(error)));
}

std::unexpected<RoutineApplicationError> conflict() {
  return std::unexpected(RoutineApplicationError::plain(RoutineApplicationErrorKind::Conflict));
}

// Enabled first, then next run, creation time and id (the id's lower-case
// text sorts as its bytes do).
bool view_order(const domain::Routine& a, const domain::Routine& b) {
  // `enabled` is negated because false sorts before true: an enabled routine due at 500 gives
  // (false, 500) and comes before a paused one due at 100, (true, 100). The tuples hold
  // references, which last for this one expression only.
  return std::forward_as_tuple(!a.enabled, a.next_run_at_unix_ms, a.created_at_unix_ms, a.id.bytes()) <
         std::forward_as_tuple(!b.enabled, b.next_run_at_unix_ms, b.created_at_unix_ms, b.id.bytes());
}

namespace codec = core::codec;

constexpr auto kRevision = codec::record<AgentRoutineRevision>(
    "AgentRoutineRevision", codec::field("agentId", &AgentRoutineRevision::agent_id),
    codec::field("revision", &AgentRoutineRevision::revision));
constexpr auto kAvailability =
    codec::record<RunNowAvailability>("RunNowAvailability", codec::field("available", &RunNowAvailability::available),
                                      codec::field("reason", &RunNowAvailability::reason));
// Member names and their order here must stay equal to those in append_routine_collection_view, or
// the two forms of the view drift apart.
constexpr auto kView = codec::record<RoutineCollectionView>(
    "RoutineCollectionView", codec::field("schemaVersion", &RoutineCollectionView::schema_version),
    codec::field("routines", &RoutineCollectionView::routines,
                 codec::array_of(codec::via<domain::Routine>([](const core::Json& value, const std::string& path) {
                   return domain::read_routine(value, path);
                 }))),
    codec::field("agentRevisions", &RoutineCollectionView::agent_revisions, codec::array_of(kRevision)),
    codec::field("runNowAvailability", &RoutineCollectionView::run_now_availability, kAvailability));

// The comma goes before each element but the first, so an empty list gives [] and two routines
// give [a,b]. The first refused write stops the loop, and what was already written stays in the
// sink.
bool write_routines(const std::vector<domain::Routine>& routines, core::JsonSink& sink) {
  if (!sink.write("[")) return false;
  for (std::size_t i = 0; i < routines.size(); ++i) {
    if ((i > 0 && !sink.write(",")) || !domain::write_routine_json(routines[i], sink)) return false;
  }
  return sink.write("]");
}

bool write_revisions(const std::vector<AgentRoutineRevision>& revisions, core::JsonSink& sink) {
  if (!sink.write("[")) return false;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    if (i > 0 && !sink.write(",")) return false;
    if (!core::JsonObjectWriter(sink)
             .uuid("agentId", revisions[i].agent_id)
             .text("revision", revisions[i].revision)
             .close()) {
      return false;
    }
  }
  return sink.write("]");
}

}  // namespace

VZ_DESCRIBE(kRevision)
VZ_DESCRIBE(kAvailability)
VZ_DESCRIBE(kView)

core::Json to_json(const RoutineCollectionView& view) { return kView.write(view); }

std::string write_routine_collection_view(const RoutineCollectionView& view) {
  std::string out;
  append_routine_collection_view(view, out);
  return out;
}

void append_routine_collection_view(const RoutineCollectionView& view, std::string& out) {
  std::size_t text_bytes = 0;
  for (const domain::Routine& routine : view.routines) text_bytes += routine.name.size() + routine.prompt.size();
  // An estimate to avoid regrowing the string, not a limit: two routines with 100 bytes of text
  // between them and one Agent reserve 100 + 1024 + 128 + 256 = 1508 bytes beyond what `out`
  // holds. Escaping can make the text longer, and the string then grows as usual.
  out.reserve(out.size() + text_bytes + 512 * view.routines.size() + 128 * view.agent_revisions.size() + 256);
  core::StringSink sink(out);
  core::JsonObjectWriter writer(sink);
  writer.unsigned_integer("schemaVersion", view.schema_version)
      .value("routines", [&view](core::JsonSink& s) { return write_routines(view.routines, s); })
      .value("agentRevisions", [&view](core::JsonSink& s) { return write_revisions(view.agent_revisions, s); })
      .value("runNowAvailability",
             [&view](core::JsonSink& s) {
               return core::JsonObjectWriter(s)
                   .boolean("available", view.run_now_availability.available)
                   .text("reason", view.run_now_availability.reason)
                   .close();
             })
      .close();
}

// The hash covers the exact text written, so a change to the book's JSON form changes the revision
// even where the routines are the same.
RoutineResult<std::string> book_revision(const domain::RoutineBook& book) {
  auto written = domain::write_routine_book(book);
  if (!written) return app_failure(std::move(written.error()));
  return core::sha256_hex(std::string_view(*written));
}

bool is_revision_text(std::string_view text) { return core::is_lower_hex(text, kRevisionLength); }

RoutineResult<void> require_revision(const domain::RoutineBook& book, std::string_view expected) {
  // The cheap form check comes first, so malformed text is a conflict even when the book itself
  // would not validate, and nothing is hashed for it.
  if (!is_revision_text(expected)) return conflict();
  if (auto valid = domain::RoutineBook::validate(book); !valid) {
    return std::unexpected(RoutineApplicationError::routine(valid.error()));
  }
  if (VZ_TRY(book_revision(book)) != expected) return conflict();
  return {};
}

RoutineResult<LoadedRoutineCollection> LoadedRoutineCollection::from_books(std::vector<Entry> books) {
  if (books.size() > kMaxCollectionAgents) return app_failure(AppError::persisted_data_invalid());
  std::size_t routines = 0;
  std::size_t bytes = 0;
  std::vector<std::string> written_books;
  written_books.reserve(books.size());
  for (const auto& [agent, book] : books) {
    routines += book.routines().size();
    // Tested after adding, so exactly 4,096 routines pass and 4,097 fail, before the book that
    // crosses the bound is serialised.
    if (routines > kMaxCollectionRoutines) return app_failure(AppError::persisted_data_invalid());
    auto written = domain::write_routine_book(book);
    if (!written) return app_failure(std::move(written.error()));
    bytes += written->size();
    // The sizes are summed as the books are written, so the load stops at the book that crosses 32
    // MiB and later ones are never serialised.
    if (bytes > kMaxCollectionBookBytes) return app_failure(AppError::persisted_data_invalid());
    written_books.push_back(std::move(*written));
  }
  // From here on books_[i] and written_[i] describe the same book; view() pairs them by index.
  return LoadedRoutineCollection(std::move(books), std::move(written_books));
}

const domain::RoutineBook* LoadedRoutineCollection::find(const core::Uuid& agent) const {
  for (const auto& [id, book] : books_) {
    // The pointer leads into books_: it must not outlive the collection, and replacing this
    // Agent's book changes what it points to.
    if (id == agent) return &book;
  }
  return nullptr;
}

RoutineResult<void> LoadedRoutineCollection::replace_book(const core::Uuid& agent, domain::RoutineBook book) {
  for (std::size_t i = 0; i < books_.size(); ++i) {
    if (books_[i].first != agent) continue;
    // Serialised before either slot is touched, so a failure leaves the old book and its old text
    // in place together.
    auto written = domain::write_routine_book(book);
    if (!written) return app_failure(std::move(written.error()));
    books_[i].second = std::move(book);
    written_[i] = std::move(*written);
    return {};
  }
  return app_failure(AppError::invalid_request("The agent no longer exists."));
}

RoutineResult<RoutineCollectionView> LoadedRoutineCollection::view(bool runs_available) const {
  RoutineCollectionView view;
  view.agent_revisions.reserve(books_.size());
  for (std::size_t i = 0; i < books_.size(); ++i) {
    // A book is valid from the moment it is made (every way of making or
    // changing one validates it), so it is not checked again here.
    const auto& [agent, book] = books_[i];
    // The routines are copied, so sorting the view leaves the books, and their pairing with the
    // written texts, as they were.
    view.routines.insert(view.routines.end(), book.routines().begin(), book.routines().end());
    // The same bytes as book_revision(book) writes: one writer made both.
    view.agent_revisions.push_back({agent, core::sha256_hex(std::string_view(written_[i]))});
  }
  std::stable_sort(view.routines.begin(), view.routines.end(), view_order);
  // The collection keeps the order it was loaded in; the view orders revisions by Agent id
  // whatever that order was.
  std::stable_sort(view.agent_revisions.begin(), view.agent_revisions.end(),
                   [](const AgentRoutineRevision& a, const AgentRoutineRevision& b) {
                     return a.agent_id.bytes() < b.agent_id.bytes();
                   });
  view.run_now_availability.available = runs_available;
  if (!runs_available) view.run_now_availability.reason = std::string(kRunsUnavailableReason);
  return view;
}

}  // namespace vz::routines
