/*
 * Answers the main window's ticket commands from the local ticket store. A command hands its store
 * work as a lambda to run_for_main_window, which checks the caller and runs it on the blocking
 * pool; the JSON that comes back is then given its reply type, passed on as it is, or reduced to
 * plain success. Board snapshots go through a cache of written replies in TicketState, found by
 * the number of the store's kept board. keep_board_read fills that cache ahead of the screen by
 * polling the board's file.
 */
#include "tasks/tickets/ticket_commands.hpp"

#include <array>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tasks::tickets {
namespace {

namespace board = vz::tickets;
namespace codec = core::codec;

// Must stand in the order of TicketTool's enumerators, without gaps: tool_name uses an
// enumerator's number as the index here, so an entry out of place would send a call to another
// tool. The codec of TicketCall uses the same pairs for the `tool` member, so one table serves
// both the request and the store.
constexpr std::array<std::pair<TicketTool, std::string_view>, 17> kTools = {{
    {TicketTool::GetWorkspace, "get_workspace"},
    {TicketTool::ListTeams, "list_teams"},
    {TicketTool::ListIssueStatuses, "list_issue_statuses"},
    {TicketTool::ListIssueLabels, "list_issue_labels"},
    {TicketTool::ListProjects, "list_projects"},
    {TicketTool::ListActors, "list_actors"},
    {TicketTool::GetProject, "get_project"},
    {TicketTool::GetIssue, "get_issue"},
    {TicketTool::ListIssues, "list_issues"},
    {TicketTool::ListComments, "list_comments"},
    {TicketTool::ListHistory, "list_history"},
    {TicketTool::SaveIssue, "save_issue"},
    {TicketTool::SaveComment, "save_comment"},
    {TicketTool::SaveProject, "save_project"},
    {TicketTool::SaveIssueLabel, "save_issue_label"},
    {TicketTool::ArchiveIssue, "archive_issue"},
    {TicketTool::RestoreIssue, "restore_issue"},
}};

// For members whose shape is not fixed here: the arguments of a call, which differ by tool, and
// the changes of a history entry.
constexpr auto kAnyValue = codec::any_json();

constexpr auto kTicketCall =
    codec::record<TicketCall>("TicketCall", codec::field("tool", &TicketCall::tool, codec::enumeration(kTools)),
                              codec::field("arguments", &TicketCall::arguments, kAnyValue));
constexpr auto kTicketConnection =
    codec::record<TicketConnection>("TicketConnection", codec::field("name", &TicketConnection::name),
                                    codec::field("readOnly", &TicketConnection::read_only));
constexpr auto kTicketRevoke = codec::record<TicketRevoke>("TicketRevoke", codec::field("id", &TicketRevoke::id));
constexpr auto kTicketHistoryRequest = codec::record<TicketHistoryRequest>(
    "TicketHistoryRequest", codec::field("issueId", &TicketHistoryRequest::issue_id));

// The client configuration is described from the inside out, as each record must be declared
// before the one that nests it: `mcpServers` holds one named server, which holds `command` and
// `args`.
constexpr auto kServerLaunch =
    codec::record<TicketServerLaunch>("TicketServerLaunch", codec::field("args", &TicketServerLaunch::args),
                                      codec::field("command", &TicketServerLaunch::command));
constexpr auto kServers = codec::record<TicketServers>(
    "TicketServers", codec::field("velmora-tickets", &TicketServers::tickets, codec::nested(kServerLaunch)));
constexpr auto kClientConfiguration = codec::record<TicketClientConfiguration>(
    "TicketClientConfiguration",
    codec::field("mcpServers", &TicketClientConfiguration::mcp_servers, codec::nested(kServers)));

// The views from here on describe records that the store wrote, so they ignore members they do not
// name: a member added to the store's records does not break them. The request records above do
// not ask for this.
constexpr auto kIssueView = codec::record<TicketIssueView>(
    "TicketIssueView", {.unknown = core::UnknownMembers::Ignore},
    codec::field("archivedAt", &TicketIssueView::archived_at), codec::field("assignee", &TicketIssueView::assignee),
    codec::field("blocks", &TicketIssueView::blocks), codec::field("createdAt", &TicketIssueView::created_at),
    codec::field("delegate", &TicketIssueView::delegate), codec::field("description", &TicketIssueView::description),
    codec::field("dueDate", &TicketIssueView::due_date), codec::field("duplicateOf", &TicketIssueView::duplicate_of),
    codec::field("id", &TicketIssueView::id), codec::field("labels", &TicketIssueView::labels),
    codec::field("parentId", &TicketIssueView::parent_id), codec::field("priority", &TicketIssueView::priority),
    codec::field("projectId", &TicketIssueView::project_id), codec::field("relatedTo", &TicketIssueView::related_to),
    codec::field("revision", &TicketIssueView::revision), codec::field("state", &TicketIssueView::state),
    codec::field("title", &TicketIssueView::title), codec::field("updatedAt", &TicketIssueView::updated_at),
    codec::field("uuid", &TicketIssueView::uuid));
constexpr auto kCommentView = codec::record<TicketCommentView>(
    "TicketCommentView", {.unknown = core::UnknownMembers::Ignore}, codec::field("author", &TicketCommentView::author),
    codec::field("body", &TicketCommentView::body), codec::field("createdAt", &TicketCommentView::created_at),
    codec::field("id", &TicketCommentView::id), codec::field("issueId", &TicketCommentView::issue_id),
    codec::field("parentId", &TicketCommentView::parent_id), codec::field("revision", &TicketCommentView::revision),
    codec::field("updatedAt", &TicketCommentView::updated_at));
constexpr auto kHistoryView = codec::record<TicketHistoryView>(
    "TicketHistoryView", {.unknown = core::UnknownMembers::Ignore}, codec::field("action", &TicketHistoryView::action),
    codec::field("actor", &TicketHistoryView::actor), codec::field("changes", &TicketHistoryView::changes, kAnyValue),
    codec::field("collection", &TicketHistoryView::collection),
    codec::field("createdAt", &TicketHistoryView::created_at), codec::field("id", &TicketHistoryView::id),
    codec::field("issueId", &TicketHistoryView::issue_id), codec::field("recordId", &TicketHistoryView::record_id));
constexpr auto kNamedView = codec::record<TicketNamedView>(
    "TicketNamedView", {.unknown = core::UnknownMembers::Ignore},
    codec::field("createdAt", &TicketNamedView::created_at), codec::field("description", &TicketNamedView::description),
    codec::field("id", &TicketNamedView::id), codec::field("name", &TicketNamedView::name),
    codec::field("revision", &TicketNamedView::revision), codec::field("updatedAt", &TicketNamedView::updated_at));
constexpr auto kConnectionView = codec::record<TicketConnectionView>(
    "TicketConnectionView", {.unknown = core::UnknownMembers::Ignore},
    codec::field("createdAt", &TicketConnectionView::created_at), codec::field("id", &TicketConnectionView::id),
    codec::field("name", &TicketConnectionView::name), codec::field("readOnly", &TicketConnectionView::read_only),
    codec::field("revokedAt", &TicketConnectionView::revoked_at));
// Names neither `receipts` nor `history`, the two members that board_text leaves out of the reply.
constexpr auto kBoardView = codec::record<TicketBoardView>(
    "TicketBoardView", {.unknown = core::UnknownMembers::Ignore},
    codec::field("comments", &TicketBoardView::comments, codec::array_of(codec::nested(kCommentView))),
    codec::field("connections", &TicketBoardView::connections, codec::array_of(codec::nested(kConnectionView))),
    codec::field("id", &TicketBoardView::id),
    codec::field("issues", &TicketBoardView::issues, codec::array_of(codec::nested(kIssueView))),
    codec::field("labels", &TicketBoardView::labels, codec::array_of(codec::nested(kNamedView))),
    codec::field("name", &TicketBoardView::name), codec::field("nextNumber", &TicketBoardView::next_number),
    codec::field("projects", &TicketBoardView::projects, codec::array_of(codec::nested(kNamedView))),
    codec::field("revision", &TicketBoardView::revision),
    codec::field("schemaVersion", &TicketBoardView::schema_version));

constexpr domain::CommandError kAccessDenied{"access_denied", "Local tasks are available only in the main app window."};
constexpr domain::CommandError kOperationFailed{"operation_failed", "The task operation could not finish."};

using Answer = std::expected<core::Json, domain::CommandError>;

domain::CommandError command_error(board::Error error) { return {board::code(error), board::message(error)}; }

// Turns a store result into a command's answer: the value is moved, not copied, and an error keeps
// the store's own code and message.
Answer answer(board::Result<board::Json> value) {
  if (!value) return std::unexpected(command_error(value.error()));
  return core::Json(std::move(*value));
}

// Runs `work` on the blocking pool; a body that ends without an outcome
// (it threw) answers operation_failed. Only the main window may call.
template <typename Work>
TicketAnswer run_for_main_window(domain::CommandCaller caller, std::shared_ptr<core::BlockingPool> pool, Work work) {
  // The caller's label lives as long as the call, but is read before any wait.
  if (!caller.main_window()) co_return Answer(std::unexpect, kAccessDenied);
  // Named, not a temporary of the co_await expression (g++ 12).
  auto operation = core::run_blocking(*pool, std::move(work));
  auto outcome = co_await std::move(operation);
  // There are two layers of failure. An empty outcome means that the body gave no answer at all;
  // an answer that is itself an error goes on unchanged through the last line.
  if (!outcome) co_return Answer(std::unexpect, kOperationFailed);
  co_return std::move(*outcome);
}

// A value as its writer (the store, the tool staging) made it, whose shape
// `Shape` describes.
template <typename Shape>
boost::asio::awaitable<std::expected<core::codec::WrittenAs<Shape>, domain::CommandError>> as_written(
    TicketAnswer answer) {
  // An error passes through as it is. A value is moved into the typed wrapper, and no `Shape`
  // object is built from it here.
  auto done = co_await std::move(answer);
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*done);
}

// For commands whose success carries no data: the value is dropped, and only success or the error
// is left.
TicketDone discard_value(TicketAnswer answer) {
  auto done = co_await std::move(answer);
  if (!done) co_return std::unexpected(done.error());
  co_return std::monostate{};
}

// The staged copy of the tool installed beside the program.
std::expected<std::filesystem::path, domain::CommandError> staged_tool(const TicketState& state) {
  // With no known executable there is no place to look for the tool, so this is answered before
  // helper_path is asked.
  if (!state.executable()) return std::unexpected(command_error(board::Error::HelperUnavailable));
  auto staged = helper_path(*state.executable(), state.folder());
  if (!staged) return std::unexpected(command_error(staged.error()));
  return std::move(*staged);
}

// The board's answer: the document without its receipts and its history.
// Its members are taken as they stand in the text the board was read from
// when that text is compact (as every text the store writes is), which costs
// a look through the text rather than writing the whole board again; else
// each member is written from the kept board, never copied whole.
std::expected<std::string, board::Error> board_text(const board::Json& document, std::string_view stored) {
  // Compared with the board's top-level names only; a member of the same name deeper down stays.
  auto left_out = [](std::string_view name) { return name == "receipts" || name == "history"; };
  std::string text = "{";
  if (auto members = board::written_members(stored)) {
    // Two braces, and room for one comma with each member. The left-out members are counted too,
    // so this is an upper bound: members of 10, 20 and 30 bytes reserve 2 + 3 + 60 = 65, and with
    // the one of 30 left out the text takes 2 + 1 + 30 = 33.
    std::size_t size = 2 + members->size();
    for (const board::WrittenMember& member : *members) size += member.text.size();
    text.reserve(size);
    for (const board::WrittenMember& member : *members) {
      if (left_out(member.name)) continue;
      // More than the opening brace means that a member is already written. Testing the text and
      // not the position keeps the commas right when the first member is left out: `history`,
      // `id`, `name` gives `{`, then id without a comma, then a comma and name.
      if (text.size() > 1) text += ',';
      // The member's text has to hold its name, colon and value together, as nothing else is added
      // for it.
      text.append(member.text);
    }
    text += '}';
    return text;
  }
  // Without members there is nothing to leave out, so the value is written whole.
  if (!document.is_object()) return board::encode(document);
  for (const auto& [name, value] : document.items()) {
    if (left_out(name)) continue;
    // The name is encoded as a JSON string, which gives it its quotes and any escapes it needs.
    auto written_name = board::encode(board::Json(name));
    auto written_value = board::encode(value);
    // One member that cannot be written fails the whole board, so a reply never lacks a member
    // silently.
    if (!written_name || !written_value) return std::unexpected(board::Error::InvalidRequest);
    if (text.size() > 1) text += ',';
    text.append(*written_name).append(":").append(*written_value);
  }
  text += '}';
  return text;
}

// The history entries of the task `reference` (its id or its UUID), as stored.
Answer task_history(const board::Json& document, std::string_view reference) {
  namespace stored = board::workspace;
  // A null result means that no issue has this id or UUID, which is answered as NotFound; a task
  // without history gives an empty array instead.
  const board::Json* task = stored::find_by_identity(stored::records(document, "issues"), reference);
  if (task == nullptr) return std::unexpected(command_error(board::Error::NotFound));
  core::Json entries = core::Json::array();
  // Entries are matched by the `id` member of the task that was found, not by `reference`, which
  // may be the UUID.
  for (const board::Json* entry :
       stored::records_of_task(stored::records(document, "history"), board::member(*task, "id"))) {
    // A copy, since the document is shared with other readers and is only read here.
    entries.push_back(core::Json(*entry));
  }
  return entries;
}

// A created connection as far as its id, kept as the store gave it.
struct CreatedConnection {
  std::optional<core::Json> id;
};

// The id is defaulted and may be any JSON, and unknown members are ignored, so that a record
// lacking an id still reads and leaves `id` empty.
constexpr auto kCreatedConnection =
    codec::record<CreatedConnection>("CreatedConnection", {.unknown = core::UnknownMembers::Ignore},
                                     codec::field("id", &CreatedConnection::id, codec::any_json()).defaulted());

// The id of a created connection; null when the record has none.
core::Json connection_id(const core::Json& record) {
  // A record that cannot be read gives null as well, just like one without an id.
  auto read = kCreatedConnection.read(record);
  return read && read->id ? std::move(*read->id) : core::Json();
}

// The last step of both ticket_connect and ticket_configuration, so a new connection and an
// existing one get their configuration in the same way. The reason for a failure is not passed on;
// the caller sees operation_failed.
Answer configuration(const TicketState& state, const core::Json& connection, const std::filesystem::path& staged) {
  auto configuration = client_configuration(state.folder(), connection, staged);
  if (!configuration) return std::unexpected(kOperationFailed);
  return std::move(*configuration);
}

// What tells one text of the board's file from the next: the store puts
// each new text in place as a new file.
struct FileStamp {
  // The three are compared together, as none is enough alone: a new text may have the same size, a
  // file system may give a freed inode number to the next file, and two writes may fall within one
  // step of the file clock.
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Nothing when the file is not there, or cannot be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct ::stat seen {};
  if (::stat(file.c_str(), &seen) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2,000,000,005. The
  // seconds are widened to 64 bits before the multiplication, so that it cannot overflow a
  // narrower type.
  return FileStamp{static_cast<std::uint64_t>(seen.st_ino), static_cast<std::int64_t>(seen.st_size),
                   static_cast<std::int64_t>(seen.st_mtim.tv_sec) * 1'000'000'000 + seen.st_mtim.tv_nsec};
}

// Looks at the file on the pool, so that a slow disk does not hold up the thread of the coroutine.
// Both parameters are taken by value and so live in the coroutine's frame across the wait.
boost::asio::awaitable<std::optional<FileStamp>> stamp_on(std::shared_ptr<core::BlockingPool> pool,
                                                          std::filesystem::path file) {
  auto looking = core::run_blocking(*pool, [file] { return stamp_of(file); });
  auto looked = co_await std::move(looking);
  // A look that ended without an outcome counts the same as a file that is not there.
  co_return looked ? *looked : std::nullopt;
}

// The board's reply. The reply of an unchanged board is written once: it is
// kept by the number of the store's kept board, which changes with every new
// text of the file. The board and the reply that a changed file replaced are
// freed on the pool beside the answer, not before it.
Answer board_reply(TicketState& state, core::BlockingPool& pool, board::SharedDocument shared) {
  // On a hit the board's text is not looked at again. The number alone decides, so a reply must
  // only be kept under the number of the board it was written from.
  if (auto kept = state.board_replies().find(shared.number)) return *kept;
  auto text = board_text(*shared.document, shared.text);
  if (!text) return std::unexpected(command_error(text.error()));
  // Held by the cache and by this call at once, hence shared and const; the caller gets its own
  // Json from it.
  auto reply = std::make_shared<const core::Json>(core::written_json(*text));
  std::shared_ptr<const core::Json> replaced_reply = state.board_replies().keep(shared.number, reply);
  // The handler's body is empty because its captures do the work: they carry the references to the
  // old board and the old reply to the pool, and let go of them when the handler is destroyed
  // there.
  boost::asio::post(pool.executor(),
                    [board = std::move(shared.replaced), replaced_reply = std::move(replaced_reply)] {});
  return *reply;
}

}  // namespace

// `tool` must be one of the listed enumerators, as the index is not checked. The enumerator with
// number 1 takes the second entry, "list_teams".
std::string_view tool_name(TicketTool tool) { return kTools[static_cast<std::size_t>(tool)].second; }

VZ_DESCRIBE(kTicketCall)

VZ_DESCRIBE(kTicketConnection)

VZ_DESCRIBE(kTicketRevoke)

VZ_DESCRIBE(kTicketHistoryRequest)

VZ_DESCRIBE(kClientConfiguration)

VZ_DESCRIBE(kBoardView)

VZ_DESCRIBE(kHistoryView)

TicketBoardAnswer ticket_snapshot(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                  std::shared_ptr<core::BlockingPool> pool) {
  // The pool is copied into both places, not moved, because the body needs it again to free a
  // replaced board. The captured pointers keep the state and the pool alive until the work is
  // done.
  return as_written<TicketBoardView>(run_for_main_window(caller, pool, [state, pool]() -> Answer {
    auto shared = state->store().shared_snapshot();
    if (!shared) return std::unexpected(command_error(shared.error()));
    return board_reply(*state, *pool, std::move(*shared));
  }));
}

// Writes the reply of the stored board into the cache, so that a later ticket_snapshot of the same
// board finds it by its number. The reply itself is dropped, and nothing is reported to the
// caller.
boost::asio::awaitable<void> read_board_ahead(std::shared_ptr<TicketState> state,
                                              std::shared_ptr<core::BlockingPool> pool) {
  auto reading = core::run_blocking(*pool, [state, pool] {
    // There are two layers here: the read may fail, or succeed without holding a board. In both
    // cases the cache stays as it was.
    auto shared = state->store().stored_snapshot();
    // A board that cannot be read says so when the screen asks for it.
    if (shared && *shared) (void)board_reply(*state, *pool, std::move(**shared));
  });
  co_await std::move(reading);
}

// Keeps the reply cache up with the board's file. A new text is read once two looks in a row give
// the same stamp: with looks A, A, B, C, C the text of A is read at the second look and that of C
// at the fifth, while B is passed over. The loop has no exit of its own; it ends when the
// coroutine is cancelled or destroyed, or when something it awaits throws.
boost::asio::awaitable<void> keep_board_read(std::shared_ptr<TicketState> state,
                                             std::shared_ptr<core::BlockingPool> pool,
                                             std::shared_ptr<const core::Clock> clock,
                                             std::chrono::steady_clock::duration every,
                                             std::shared_ptr<core::Watch<bool>> go_ahead) {
  const std::filesystem::path file = board::TicketStore::board_file(state->folder());
  auto starting = stamp_on(pool, file);
  // Taken before the first wait, so that the first pass of the loop already has a stamp to compare
  // with and can read a board that stands still at once.
  std::optional<FileStamp> seen = co_await std::move(starting);
  // The stamp of the last text read. It is empty at first, which differs from every real stamp, so
  // the first steady text counts as new.
  std::optional<FileStamp> read;
  // Waits for the go-ahead, but no longer than `every`. The result is dropped on purpose: a
  // timeout starts the loop just as the go-ahead does.
  auto first = core::with_timeout(*clock, every, go_ahead->until([](bool set) { return set; }));
  (void)co_await std::move(first);
  for (;;) {
    auto looking = stamp_on(pool, file);
    const std::optional<FileStamp> now = co_await std::move(looking);
    // A text still being replaced (a run's tool calls, one after another)
    // waits until it stands still; each is read once.
    if (now && now == seen && now != read) {
      auto reading = read_board_ahead(state, pool);
      co_await std::move(reading);
      // The stamp from before the read is kept, and also when the read failed. So a text that
      // cannot be read is not tried again until the file changes, and a text put in place during
      // the read has another stamp and is seen by a later look.
      read = now;
    }
    // Set on every pass, also to nothing when the file is missing; a file that comes back must
    // then stand still for two looks again.
    seen = now;
    // The pause is counted from the end of the pass, so a slow read puts off the next look and
    // reads never overlap.
    auto sleeping = clock->sleep_for(every);
    co_await std::move(sleeping);
  }
}

TicketHistoryAnswer ticket_history(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                   std::shared_ptr<core::BlockingPool> pool, TicketHistoryRequest request) {
  // The history is read from the shared document itself, as the cached board reply does not
  // contain it. Only the reference is moved into the work; nothing else of the request is needed.
  return as_written<std::vector<TicketHistoryView>>(
      run_for_main_window(caller, std::move(pool), [state, reference = std::move(request.issue_id)]() -> Answer {
        auto shared = state->store().shared_snapshot();
        if (!shared) return std::unexpected(command_error(shared.error()));
        // `shared` keeps the document alive while the entries are copied out of it.
        return task_history(*shared->document, reference);
      }));
}

TicketAnswer ticket_call(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                         std::shared_ptr<core::BlockingPool> pool, TicketCall request) {
  // The call is made as the local actor, not as a connection. The arguments go to the store as
  // they came, and a refusal comes back with the store's code and message.
  return run_for_main_window(caller, std::move(pool), [state, request = std::move(request)]() -> Answer {
    return answer(
        state->store().call(tool_name(request.tool), board::Json(request.arguments), board::TicketActor::local()));
  });
}

TicketConfigurationAnswer ticket_connect(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                         std::shared_ptr<core::BlockingPool> pool, TicketConnection request) {
  return as_written<TicketClientConfiguration>(
      run_for_main_window(caller, std::move(pool), [state, request = std::move(request)]() -> Answer {
        // Staged first, so that no connection exists that nothing could start.
        auto staged = VZ_TRY(staged_tool(*state));
        auto record = state->store().create_connection(request.name, request.read_only);
        if (!record) return std::unexpected(command_error(record.error()));
        // Only the id is passed on to the configuration, not the rest of the new record.
        return configuration(*state, connection_id(*record), staged);
      }));
}

TicketConfigurationAnswer ticket_configuration(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                               std::shared_ptr<core::BlockingPool> pool, TicketRevoke request) {
  return as_written<TicketClientConfiguration>(
      run_for_main_window(caller, std::move(pool), [state, id = request.id.to_string()]() -> Answer {
        // Asked only for whether it succeeds: the read-only answer itself is not used. An error
        // from the store ends the command before the tool is staged.
        auto usable = state->store().is_read_only(board::TicketActor::connection(id));
        if (!usable) return std::unexpected(command_error(usable.error()));
        auto staged = VZ_TRY(staged_tool(*state));
        // No connection is created here; the id from the request takes the place of the one that
        // ticket_connect gets from the store.
        return configuration(*state, core::Json(id), staged);
      }));
}

TicketDone ticket_revoke(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                         std::shared_ptr<core::BlockingPool> pool, TicketRevoke request) {
  return discard_value(run_for_main_window(caller, std::move(pool), [state, id = request.id.to_string()]() -> Answer {
    auto revoked = state->store().revoke_connection(id);
    if (!revoked) return std::unexpected(command_error(revoked.error()));
    // The null only fills the Answer type; discard_value turns it into plain success.
    return core::Json();
  }));
}

TicketDone ticket_recover(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                          std::shared_ptr<core::BlockingPool> pool) {
  return discard_value(run_for_main_window(caller, std::move(pool), [state]() -> Answer {
    // The reply cache needs no clearing here: replies are found by the board's number, so one kept
    // under another number is not given for the restored board.
    auto restored = state->store().restore_previous();
    if (!restored) return std::unexpected(command_error(restored.error()));
    return core::Json();
  }));
}

}  // namespace vz::tasks::tickets
