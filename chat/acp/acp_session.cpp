/*
 * Runs one agent program as a chat session: spawn starts the process, the RPC client and the pump
 * task, initialize records what the agent supports, and adopt stores the session id that prompts
 * and settings need. Requests go out through the client; the responses to prompts and to ordered
 * requests are handed to the pump through the command queue, while other answers are awaited
 * directly. The session, the pump and the cancel watchdog share one state, reached through
 * with_state, which holds the open turn. A session should end through dispose, which waits for the
 * process tree to end; the destructor can only start that work elsewhere.
 */
#include "chat/acp/acp_session.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "agents/process/program_run.hpp"
#include "agents/process/provider_launch.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/acp/acp_session_answers.hpp"
#include "chat/acp/protocol/acp_deadline.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat::acp {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

template <typename T>
using Result = AcpSession::Result<T>;

namespace codec = core::codec;

// The parts of the agent's answers a session is set up from, looked at in
// place; every other member is ignored.
constexpr codec::Policy kPartsPolicy{.unknown = core::UnknownMembers::Ignore};

// The pointers lead into the answer that was read, so that answer has to outlive them. A set
// pointer says nothing about the member's type, so each reader tests for null and for the type it
// wants.
struct InitializeParts {
  const core::Json* protocol_version = nullptr;
  const core::Json* capabilities = nullptr;
  const core::Json* auth_methods = nullptr;
};

struct CapabilityParts {
  const core::Json* load_session = nullptr;
};

// An answer to a session's start, and the objects inside it.
struct SessionParts {
  const core::Json* models = nullptr;
  const core::Json* config_options = nullptr;
  const core::Json* modes = nullptr;
};

// One shape serves both the "models" and the "modes" object; members that belong to the other one
// simply stay null.
struct ListParts {
  const core::Json* available_models = nullptr;
  const core::Json* available_modes = nullptr;
  const core::Json* current_mode_id = nullptr;
};

// A mode, an auth method or a select option.
struct EntryParts {
  const core::Json* id = nullptr;
  const core::Json* name = nullptr;
  const core::Json* category = nullptr;
  const core::Json* options = nullptr;
  const core::Json* current_value = nullptr;
};

constexpr auto kInitializeParts = codec::record<InitializeParts>(
    "InitializeAnswer", kPartsPolicy,
    codec::field("protocolVersion", &InitializeParts::protocol_version, kInPlace).defaulted(),
    codec::field("agentCapabilities", &InitializeParts::capabilities, kInPlace).defaulted(),
    codec::field("authMethods", &InitializeParts::auth_methods, kInPlace).defaulted());
constexpr auto kCapabilityParts =
    codec::record<CapabilityParts>("AgentCapabilities", kPartsPolicy,
                                   codec::field("loadSession", &CapabilityParts::load_session, kInPlace).defaulted());
constexpr auto kSessionParts = codec::record<SessionParts>(
    "SessionAnswer", kPartsPolicy, codec::field("models", &SessionParts::models, kInPlace).defaulted(),
    codec::field("configOptions", &SessionParts::config_options, kInPlace).defaulted(),
    codec::field("modes", &SessionParts::modes, kInPlace).defaulted());
constexpr auto kListParts = codec::record<ListParts>(
    "SessionList", kPartsPolicy, codec::field("availableModels", &ListParts::available_models, kInPlace).defaulted(),
    codec::field("availableModes", &ListParts::available_modes, kInPlace).defaulted(),
    codec::field("currentModeId", &ListParts::current_mode_id, kInPlace).defaulted());
constexpr auto kEntryParts =
    codec::record<EntryParts>("SessionEntry", kPartsPolicy, codec::field("id", &EntryParts::id, kInPlace).defaulted(),
                              codec::field("name", &EntryParts::name, kInPlace).defaulted(),
                              codec::field("category", &EntryParts::category, kInPlace).defaulted(),
                              codec::field("options", &EntryParts::options, kInPlace).defaulted(),
                              codec::field("currentValue", &EntryParts::current_value, kInPlace).defaulted());

// Absent, null and non-string members all give nullopt. An empty string is passed on as it is, so
// a caller that needs a usable id has to test for that itself, as adopt does for modes.
std::optional<std::string> session_text(const core::Json* member) {
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Accepting null lets lookups be chained without a test at each level:
// list_parts(parts.models).available_models is null when "models" is missing.
ListParts list_parts(const core::Json* object) {
  return object == nullptr ? ListParts{} : in_place_members(kListParts, *object);
}

EntryParts entry_parts(const core::Json* object) {
  return object == nullptr ? EntryParts{} : in_place_members(kEntryParts, *object);
}

// The first "configOptions" object whose "category" is "model".
const core::Json* session_model_selector(const core::Json& answer) {
  // The result points into `answer` and is valid just as long as it is.
  const core::Json* options = in_place_members(kSessionParts, answer).config_options;
  if (options == nullptr || !options->is_array()) return nullptr;
  for (const auto& option : *options) {
    if (option.is_object() && session_text(entry_parts(&option).category) == "model") return &option;
  }
  return nullptr;
}

// Splits a message into lower-case words of letters and digits, everything else being a separator:
// "Please log-in!" gives "please", "log", "in". This lets is_auth_required compare whole words, so
// "author" does not count as "auth".
std::vector<std::string> auth_words(std::string_view message) {
  std::vector<std::string> words;
  std::string word;
  core::for_each_scalar(core::to_lower_full(message), [&](char32_t scalar) {
    if (core::is_alphabetic(scalar) || core::is_numeric(scalar)) {
      core::append_utf8(word, scalar);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // collected.
      word.clear();
    }
  });
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Eight hex digits of a random UUID, with which spawn sets up the session's event translator.
std::string acp_prefix_of_uuid() {
  std::string simple;
  for (char c : core::Uuid::v4().to_string()) {
    if (c != '-') simple.push_back(c);
  }
  return simple.substr(0, 8);
}

// Null for a selection whose value is no string; configure_cursor reports such a selection as
// unavailable.
const std::string* selection_value(const domain::ChatProviderOptionSelection& selection) {
  return std::get_if<std::string>(&selection.value);
}

// The option `id` offering `value` among its choices.
const domain::CursorModelOption* offered_option(const std::vector<domain::CursorModelOption>& options,
                                                const std::string& id, const std::string& value) {
  // An option with the right id that lacks the value does not end the search, since a later one
  // may share the id. The result points into `options` and dangles once that vector is replaced.
  for (const auto& option : options) {
    if (option.id != id) continue;
    const bool offered = std::any_of(option.options.begin(), option.options.end(),
                                     [&](const domain::CursorModelChoice& choice) { return choice.value == value; });
    if (offered) return &option;
  }
  return nullptr;
}

// Why the agent program did not start: refused or failed launches carry
// the process layer's error, a start past its budget is the spawn's
// time-out, and output that could not be taken is a transport failure.
AcpSessionError start_failure(const agents::ProgramStartFailure& failure) {
  using Stage = agents::ProgramStartFailure::Stage;
  switch (failure.stage) {
    case Stage::Attach:
    case Stage::Spawn:
      return AcpSessionError{AcpSessionError::Launch{failure.error}};
    case Stage::Deadline:
      return session_error(AcpError{AcpError::Timeout{"spawn"}});
    case Stage::Output:
      break;
  }
  return session_error(
      AcpError{AcpError::Transport{std::string(agents::text(agents::ProviderProcessError::OperationFailed))}});
}

}  // namespace

// A closed connection becomes the session's own Closed; any other error is kept whole inside Rpc,
// so a caller can still tell a time-out from an answer of the agent.
AcpSessionError session_error(AcpError error) {
  if (error.get_if<AcpError::Closed>() != nullptr) return AcpSessionError{AcpSessionError::Closed{}};
  return AcpSessionError{AcpSessionError::Rpc{std::move(error)}};
}

// For failures the session finds itself, such as an answer without the expected list; the message
// travels as an Internal error.
AcpSessionError session_text_error(std::string message) {
  return AcpSessionError{AcpSessionError::Rpc{AcpError{AcpError::Internal{std::move(message)}}}};
}

// Looks only at errors the agent answered with, so time-outs and closed connections are not taken
// for a missing sign-in. The code decides first; otherwise the words of the message do.
bool is_auth_required(const AcpError& error) {
  const auto* rpc = error.get_if<AcpError::Rpc>();
  if (rpc == nullptr) return false;
  if (rpc->code == -32000) return true;
  const std::vector<std::string> words = auth_words(rpc->message);
  constexpr std::array<std::string_view, 6> kSingle = {"authenticate",    "authenticated", "authentication",
                                                       "unauthenticated", "unauthorized",  "unauthorised"};
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPairs = {
      {{"auth", "required"}, {"auth", "failed"}, {"login", "required"}, {"please", "login"}, {"sign", "in"}}};
  // Each position is tried as the start of one, two or three words. "You are not logged in"
  // matches at i = 2 with "not", "logged", "in", and "Sign-in needed" matches at i = 0 with the
  // pair "sign", "in".
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(kSingle.begin(), kSingle.end(), words[i]) != kSingle.end()) return true;
    // The bounds are tested before the words behind i are read; a message of one word can match
    // kSingle alone.
    if (i + 1 < words.size()) {
      for (const auto& [first, second] : kPairs) {
        if (words[i] == first && words[i + 1] == second) return true;
      }
    }
    if (i + 2 < words.size()) {
      if (words[i + 1] == "logged" && words[i] == "not" && words[i + 2] == "in") return true;
      if (words[i] == "please" && words[i + 1] == "log" && words[i + 2] == "in") return true;
    }
  }
  return false;
}

std::vector<std::string> acp_agent_arguments(AcpAgentKind kind, domain::ChatRunMode run_mode, bool read_only) {
  // read_only outranks the run mode: FullAccess together with read_only starts Cursor in plan
  // mode, without "--force".
  const bool planning = read_only || run_mode == domain::ChatRunMode::ReadOnly;
  switch (kind) {
    case AcpAgentKind::Cursor:
      if (planning) return {"--mode", "plan", "acp"};
      if (run_mode == domain::ChatRunMode::FullAccess) return {"--force", "acp"};
      return {"acp"};
    case AcpAgentKind::Grok:
      if (planning) return {"--permission-mode", "plan", "agent", "stdio"};
      if (run_mode == domain::ChatRunMode::FullAccess) return {"agent", "--always-approve", "stdio"};
      return {"--permission-mode", "acceptEdits", "agent", "stdio"};
    case AcpAgentKind::OpenCode:
      // OpenCode gets the same arguments in every mode, so its run mode has no effect on the
      // command line.
      break;
  }
  return {"acp"};
}

core::Json initialize_params(AcpAgentKind kind, std::string_view client_version) {
  // Tells the agent what it may ask of this client: reading and writing text files, but no
  // terminals. The model picker flag is true for Cursor alone.
  return core::Json{{"clientCapabilities",
                     core::Json{{"_meta", core::Json{{"parameterizedModelPicker", kind == AcpAgentKind::Cursor}}},
                                {"fs", core::Json{{"readTextFile", true}, {"writeTextFile", true}}},
                                {"terminal", false}}},
                    {"clientInfo", core::Json{{"name", "Velmora Zenth"}, {"version", client_version}}},
                    {"protocolVersion", 1}};
}

// watchdogs_ reads its executor from the member context_, because the parameter has been moved
// from by then. Members are initialized in the order of their declaration, so context_ has to be
// declared before watchdogs_.
AcpSession::AcpSession(std::shared_ptr<Shared> shared, std::shared_ptr<AcpCommandQueue> commands, core::TaskHandle pump,
                       AcpSessionContext context)
    : shared_(std::move(shared)),
      commands_(std::move(commands)),
      pump_(std::move(pump)),
      context_(std::move(context)),
      watchdogs_(context_.executor) {}

// A destructor cannot await, so it cancels the pump, closes both of its sources and leaves the end
// of the process to a task in context_.endings. After dispose, pump_ is empty and disposed_ set,
// and just the closing steps remain.
AcpSession::~AcpSession() {
  if (pump_) pump_->cancel();
  pump_.reset();
  commands_->close();
  shared_->client().shutdown();
  if (!disposed_) {
    // Nobody waits for the end of a program whose session was dropped.
    if (context_.endings) {
      // The process is a parameter of the lambda, not a capture: a coroutine keeps its parameters
      // in its own frame, whereas captures would die with the temporary lambda while the task
      // still runs.
      context_.endings->start(
          [](std::shared_ptr<agents::ProviderProcess> process) -> asio::awaitable<void> {
            co_await process->terminate_process_tree();
          }(shared_->process()),
          "acp-session-end");
    } else {
      core::log_warn("acp.session_end_unowned");
    }
  }
}

asio::awaitable<Result<std::unique_ptr<AcpSession>>> AcpSession::spawn(
    AcpSessionLaunch launch, std::shared_ptr<agents::ProviderProcessBackend> backend, AcpAgentKind kind,
    AcpSessionContext context) {
  using Unexpected = std::unexpected<AcpSessionError>;
  const core::Clock& clock = *context.clock;
  // The workspace itself is the first allowed root; the additional directories follow in their
  // given order.
  fs::path workspace_root = launch.working_directory.path();
  std::vector<fs::path> allowed_roots{workspace_root};
  for (const auto& directory : launch.additional_directories) {
    std::error_code error;
    // Links and dots are resolved, so "/work/../lib" is stored as "/lib" when no links are
    // involved. A directory that does not exist fails here as well.
    fs::path canonical = fs::canonical(directory, error);
    // The second look at `error` catches a failure of is_directory, which sets it anew. One bad
    // directory refuses the whole launch, before any program is started.
    if (error || !fs::is_directory(canonical, error) || error) {
      co_return Unexpected(AcpSessionError{AcpSessionError::Launch{agents::ProviderProcessError::InvalidLaunch}});
    }
    allowed_roots.push_back(std::move(canonical));
  }
  auto described = agents::ProviderProcessLaunch::try_new_with_additional_directories(
      acp_agent_engine(kind), acp_agent_arguments(kind, launch.run_mode, launch.read_only), launch.working_directory,
      agents::ProviderInputMode::NdjsonFrames);
  if (!described) co_return Unexpected(AcpSessionError{AcpSessionError::Launch{described.error()}});

  // The program's life (its account lease and usage reading) ends with
  // its exit, which the client's read loop reads, or with an end of its
  // tree that succeeded.
  auto running = agents::run_program(std::move(backend),
                                     {.start = {.purpose = agents::ProgramPurpose::ProtocolSession,
                                                .engine = acp_agent_engine(kind),
                                                .id = core::Uuid::v4()},
                                      .launch = std::move(*described),
                                      .start_deadline = kAcpSpawnBudget,
                                      .output_on = context.executor},
                                     clock);
  auto run = co_await std::move(running);
  if (!run) co_return Unexpected(start_failure(run.error()));
  // From here the client has the process and its output; the session reaches the process through
  // shared_.
  AcpRpcClient::Started client =
      AcpRpcClient::start(std::move(run->process), std::move(run->output), clock, context.executor);
  SessionState state;
  state.translator = AcpEventTranslator(acp_prefix_of_uuid());
  state.read_only = launch.read_only;
  state.run_mode = launch.run_mode;
  auto shared = std::make_shared<Shared>(SharedFacts{workspace_root, std::move(allowed_roots), kind, context.blocking},
                                         std::move(client.client), clock, context.executor, std::move(state));
  auto commands = std::make_shared<AcpCommandQueue>();
  // The pump and the session hold the same command queue and the same shared state, so the pump
  // stays valid on its own if the session object goes first.
  core::TaskHandle pump = core::spawn(context.executor, run_acp_pump(shared, std::move(client.inbound), commands),
                                      acp_task_options("acp-pump"));
  co_return std::unique_ptr<AcpSession>(
      new AcpSession(std::move(shared), std::move(commands), std::move(pump), std::move(context)));
}

// Must succeed before the answers below are of use: each field is reset and then filled from the
// new answer, so a repeated call keeps nothing of an earlier one.
asio::awaitable<Result<void>> AcpSession::initialize() {
  core::Json params = initialize_params(kind(), context_.client_version);
  auto answer = co_await required_request("initialize", std::move(params));
  if (!answer) co_return std::unexpected(session_error(std::move(answer.error())));
  const InitializeParts parts = in_place_members(kInitializeParts, *answer);
  protocol_version_.reset();
  // A version that is absent, negative or written as text leaves protocol_version_ empty. The
  // version is recorded here, not compared with the one sent.
  if (const core::Json* version = parts.protocol_version; version != nullptr && version->is_number_unsigned()) {
    protocol_version_ = version->get<std::uint64_t>();
  }
  load_supported_ = false;
  if (parts.capabilities != nullptr) {
    const core::Json* load = in_place_members(kCapabilityParts, *parts.capabilities).load_session;
    // Only a literal true counts; a missing member, 1 or "true" all mean that loading is
    // unsupported.
    load_supported_ = load != nullptr && load->is_boolean() && load->get<bool>();
  }
  auth_method_ids_.clear();
  if (const core::Json* methods = parts.auth_methods; methods != nullptr && methods->is_array()) {
    for (const auto& method : *methods) {
      // Entries that are no objects or have no text id are skipped without failing the handshake.
      if (auto id = session_text(entry_parts(&method).id)) auth_method_ids_.push_back(std::move(*id));
    }
  }
  initialized_ = true;
  co_return Result<void>{};
}

// Shutting down the client comes first, so the session stops using the connection before the wait
// for the process tree to end.
asio::awaitable<void> AcpSession::abandon() {
  shared_->client().shutdown();
  co_await shared_->process()->terminate_process_tree();
}

// A request the session cannot go on without: when it times out, the agent is ended before the
// error is returned, so later requests fail too. Errors the agent answered with leave it running.
asio::awaitable<AcpOutcome> AcpSession::required_request(std::string method, core::Json params) {
  AcpOutcome answer = co_await shared_->client().request(method, std::move(params));
  if (!answer && answer.error().get_if<AcpError::Timeout>() != nullptr) co_await abandon();
  co_return answer;
}

// An ordered request gets its answer by way of the pump, so that it takes its place among the
// messages the pump handles, such as a replayed history. Sending and waiting are split for this:
// the client sends, the pump receives the pending response together with `reply`, and this method
// waits on `reply`.
asio::awaitable<AcpOutcome> AcpSession::session_request(std::string method, core::Json params, bool ordered) {
  if (!ordered) co_return co_await required_request(method, std::move(params));
  const std::string label(static_method_label(method));
  // Set before the request is sent, because the agent's first replayed messages may arrive before
  // send_request returns. Both failure paths ahead of the wait have to clear it again, as the pump
  // then has no command for this request.
  shared_->with_state([](SessionState& state) { state.replaying = true; });
  auto response = co_await shared_->client().send_request(method, std::move(params));
  if (!response) {
    shared_->with_state([](SessionState& state) { state.replaying = false; });
    co_return std::unexpected(response.error());
  }
  auto reply = std::make_shared<AcpReply>();
  // The command queue has no capacity limit, so a refusal means that it is closed, and is reported
  // as such.
  if (!commands_->try_send(PumpCommand{reply, std::move(*response)})) {
    shared_->with_state([](SessionState& state) { state.replaying = false; });
    co_return std::unexpected(AcpError{AcpError::Closed{}});
  }
  const core::Clock& clock = *context_.clock;
  const core::SteadyTime started = clock.now_monotonic();
  std::uint64_t progress = shared_->with_state([](SessionState& state) { return state.replay_progress; });
  for (;;) {
    // An awaitable can be awaited once, so each round makes a new wait on the same answer.
    auto waiting = reply->answer.wait();
    // The deadline limits one silent window rather than the whole replay, so a long history is not
    // cut off while it keeps coming.
    std::optional<AcpOutcome> answer =
        co_await acp_with_deadline(clock, clock.now_monotonic() + kAcpReplayWindow, std::move(waiting));
    if (answer) co_return std::move(*answer);
    const std::uint64_t now_progress = shared_->with_state([](SessionState& state) { return state.replay_progress; });
    // If progress went from 4 to 9 during a window, another window begins; if it is still 9 after
    // that, the agent counts as stuck. The overall limit is looked at when a window ends, so it
    // can be passed by part of a window.
    if (now_progress == progress || clock.now_monotonic() - started >= kAcpReplayLongest) {
      // Marks the reply as no longer awaited before the agent is ended; the pump holds the same
      // object and can see it.
      reply->abandoned.set(true);
      co_await abandon();
      co_return std::unexpected(AcpError{AcpError::Timeout{label}});
    }
    progress = now_progress;
  }
}

// Sends the request and, if the agent asks for a sign-in, signs in and sends it one more time.
// There is no second retry, so an agent that keeps refusing ends in AuthRequired rather than in a
// loop.
asio::awaitable<Result<core::Json>> AcpSession::request_with_auth_retry(std::string method, core::Json params,
                                                                        bool ordered) {
  // The first attempt consumes `params`, so the retry needs its own copy.
  core::Json kept = params;
  AcpOutcome answer = co_await session_request(method, std::move(params), ordered);
  if (answer) co_return std::move(*answer);
  if (!is_auth_required(answer.error())) co_return std::unexpected(session_error(std::move(answer.error())));
  const AcpSessionError auth_required{AcpSessionError::AuthRequired{kind()}};
  // For the other kinds there is no sign-in step here; the caller learns which agent needs one.
  if (kind() != AcpAgentKind::Cursor) co_return std::unexpected(auth_required);
  core::Json sign_in{{"methodId", "cursor_login"}};
  AcpOutcome signed_in = co_await required_request("authenticate", std::move(sign_in));
  // The reason the sign-in failed is dropped: whatever went wrong, the caller is told that
  // authentication is required.
  if (!signed_in) co_return std::unexpected(auth_required);
  AcpOutcome retried = co_await session_request(method, std::move(kept), ordered);
  if (retried) co_return std::move(*retried);
  if (is_auth_required(retried.error())) co_return std::unexpected(auth_required);
  co_return std::unexpected(session_error(std::move(retried.error())));
}

// Turns the answer to a session's start into what callers see, and records in the session what
// later calls depend on: the option ids for set_model and configure_cursor, loaded_ for the
// briefing, and the session id.
AcpSessionInfo AcpSession::adopt(std::string session_id, const core::Json& answer, bool loaded) {
  AcpSessionInfo info;
  info.session_id = session_id;
  info.models = models_from_session_response(answer);
  const SessionParts parts = in_place_members(kSessionParts, answer);
  const core::Json* available = list_parts(parts.models).available_models;
  const core::Json* model_selector = session_model_selector(answer);
  if (available != nullptr && available->is_array()) {
    // Tells an agent that offers no models from a list that could not be read: [] counts as
    // reported, while a list with entries of which none was understood does not.
    info.reports_models = available->empty() || !info.models.empty();
  } else if (model_selector != nullptr) {
    const core::Json* choices = entry_parts(model_selector).options;
    // The same rule for an agent that lists its models as choices of a config option; it is used
    // when the answer has no "availableModels" array.
    info.reports_models = choices != nullptr && choices->is_array() && (choices->empty() || !info.models.empty());
  }
  const core::Json* mode_selector = config_option(answer);
  const ListParts modes = list_parts(parts.modes);
  const core::Json* available_modes = modes.available_modes;
  if (available_modes != nullptr && available_modes->is_array()) {
    for (const auto& mode : *available_modes) {
      const EntryParts entry = entry_parts(&mode);
      auto id = session_text(entry.id);
      // A mode without a usable id could not be selected later, so it is left out.
      if (!id || id->empty()) continue;
      // The name is worked out before the id is moved away. An entry with just the id "plan" is
      // shown as "plan".
      std::string name = session_text(entry.name).value_or(*id);
      info.modes.push_back(AcpMode{std::move(*id), std::move(name)});
    }
  } else if (mode_selector != nullptr) {
    for (auto& choice : select_values(*mode_selector)) {
      info.modes.push_back(AcpMode{std::move(choice.value), std::move(choice.name)});
    }
  }
  info.current_model_id = current_model_id_from_session_response(answer);
  info.current_mode_id = session_text(modes.current_mode_id);
  // "currentModeId" wins; the selector's value fills the gap even when the list of modes came from
  // "availableModes".
  if (!info.current_mode_id && mode_selector != nullptr) {
    info.current_mode_id = session_text(entry_parts(mode_selector).current_value);
  }
  // entry_parts accepts null, so an answer without a selector clears the id left by an earlier
  // session.
  model_option_id_ = session_text(entry_parts(model_selector).id);
  mode_option_id_ = session_text(entry_parts(mode_selector).id);
  loaded_ = loaded;
  info.loaded = loaded;
  // Until this runs, session_id() is empty and set_model, cancel and a text prompt answer
  // NotEstablished.
  shared_->with_state([&](SessionState& state) {
    state.session_id = session_id;
    state.current_mode_id = info.current_mode_id;
  });
  return info;
}

std::optional<std::string> AcpSession::session_id() const {
  return shared_->with_state([](SessionState& state) { return state.session_id; });
}

bool AcpSession::has_active_turn() const {
  return shared_->with_state([](SessionState& state) { return state.turn != nullptr; });
}

bool AcpSession::is_exited() const {
  return shared_->with_state([](SessionState& state) { return state.exit_status.has_value(); });
}

// Has three outcomes: true when the agent accepted the value, false when it does not know the
// method, and an error for everything else.
asio::awaitable<Result<bool>> AcpSession::set_config_option(std::string session_id, std::string option_id,
                                                            std::string value) {
  core::Json params{
      {"sessionId", std::move(session_id)}, {"configId", std::move(option_id)}, {"value", std::move(value)}};
  AcpOutcome answer = co_await required_request("session/set_config_option", std::move(params));
  if (answer) co_return true;
  if (const auto* rpc = answer.error().get_if<AcpError::Rpc>(); rpc != nullptr && rpc->code == kAcpMethodNotFound) {
    co_return false;
  }
  co_return std::unexpected(session_error(std::move(answer.error())));
}

// Tries "session/set_model" first and falls back to the model's config option when the agent does
// not know that method. Needs an adopted session.
asio::awaitable<Result<void>> AcpSession::set_model(std::string model_id) {
  std::optional<std::string> id = session_id();
  if (!id) co_return std::unexpected(AcpSessionError{AcpSessionError::NotEstablished{}});
  core::Json params{{"sessionId", *id}, {"modelId", model_id}};
  AcpOutcome answer = co_await required_request("session/set_model", std::move(params));
  if (answer) co_return Result<void>{};
  const auto* rpc = answer.error().get_if<AcpError::Rpc>();
  // Invalid parameters are read as an unknown model id, so the caller can name the model instead
  // of showing a protocol error.
  if (rpc != nullptr && rpc->code == kAcpInvalidParams) {
    co_return std::unexpected(AcpSessionError{AcpSessionError::ModelUnavailable{}});
  }
  if (rpc != nullptr && rpc->code == kAcpMethodNotFound) {
    // An agent that offers neither way keeps its current model, and that counts as success. The
    // same holds below when set_config_option gives false.
    if (!model_option_id_) co_return Result<void>{};
    auto applied = co_await set_config_option(std::move(*id), *model_option_id_, std::move(model_id));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return Result<void>{};
  }
  co_return std::unexpected(session_error(std::move(answer.error())));
}

// Applies the model first and then each option, since the options offered depend on the model.
// Every step is checked against the agent's answer, and the first mismatch ends the method;
// settings already applied are not taken back.
asio::awaitable<Result<void>> AcpSession::configure_cursor(std::vector<domain::ChatProviderOptionSelection> selections,
                                                           std::optional<std::string> model_id) {
  if (!model_option_id_) {
    // Without a model selector there is nowhere to send options, so asking for any is an error. A
    // plain model choice still goes through set_model, and "auto" needs no request.
    if (!selections.empty()) co_return std::unexpected(session_text_error("Update Cursor to use model options."));
    if (model_id && *model_id != "auto") co_return co_await set_model(std::move(*model_id));
    co_return Result<void>{};
  }
  std::optional<std::string> id = session_id();
  if (!id) co_return std::unexpected(AcpSessionError{AcpSessionError::NotEstablished{}});
  // No model and "auto" are both sent as "default"; any other id is sent unchanged.
  const std::string value = !model_id || *model_id == "auto" ? std::string("default") : *model_id;
  core::Json params{{"sessionId", *id}, {"configId", "model"}, {"value", value}};
  AcpOutcome answer = co_await required_request("session/set_config_option", std::move(params));
  if (!answer) {
    const auto* rpc = answer.error().get_if<AcpError::Rpc>();
    // A refused "default" is no model the user picked, so it is reported as a protocol error
    // instead of ModelUnavailable.
    if (rpc != nullptr && rpc->code == kAcpInvalidParams && value != "default") {
      co_return std::unexpected(AcpSessionError{AcpSessionError::ModelUnavailable{}});
    }
    co_return std::unexpected(session_error(std::move(answer.error())));
  }
  std::vector<domain::CursorModelOption> options = domain::cursor_model_options(*answer);
  // An accepted request is not enough: the answer also has to name the requested model as the
  // current one.
  if (current_model_id_from_session_response(*answer) != value) {
    co_return std::unexpected(AcpSessionError{AcpSessionError::ModelUnavailable{}});
  }
  for (const auto& selection : selections) {
    const std::string* wanted = selection_value(selection);
    const domain::CursorModelOption* option =
        options.empty() || wanted == nullptr ? nullptr : offered_option(options, selection.id, *wanted);
    // Covers three cases: the agent reports no options, the selection's value is no text, or no
    // option with this id offers the value.
    if (option == nullptr) co_return std::unexpected(session_text_error("The selected model option is unavailable."));
    // A value that is already set costs no request.
    if (option->current_value == *wanted) continue;
    core::Json step{{"sessionId", *id}, {"configId", selection.id}, {"value", *wanted}};
    AcpOutcome applied = co_await required_request("session/set_config_option", std::move(step));
    if (!applied) co_return std::unexpected(session_error(std::move(applied.error())));
    // Each answer replaces the list, as one option may change what the others offer; the next
    // selection is looked up in the new list. `option` points into the old one and must not be
    // used below this line.
    options = domain::cursor_model_options(*applied);
    const bool reported = std::any_of(options.begin(), options.end(), [&](const domain::CursorModelOption& now) {
      return now.id == selection.id && now.current_value == *wanted;
    });
    if (!reported) co_return std::unexpected(session_text_error("The model option was not applied."));
  }
  // A later step can undo an earlier one. If "effort" was set to "high" and the answer to a
  // following "context" step reports "effort" as "low", each step passed its own check and the
  // mismatch shows here. Two selections with one id but different values end here too.
  for (const auto& selection : selections) {
    const std::string* wanted = selection_value(selection);
    const domain::CursorModelOption* option =
        wanted == nullptr ? nullptr : offered_option(options, selection.id, *wanted);
    if (option == nullptr || option->current_value != *wanted) {
      co_return std::unexpected(session_text_error("The model options changed while applying the selection."));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<persistence::StoredAcpModel>>> AcpSession::discover_cursor_models() {
  core::Json params = core::Json::object();
  // Goes to the client directly, so a time-out does not end the agent here as required_request
  // would; that is left to the caller, which disposes of the session.
  AcpOutcome answer = co_await shared_->client().request("cursor/list_available_models", std::move(params));
  if (!answer) co_return std::unexpected(session_error(std::move(answer.error())));
  const core::Json* models = in_place_members(kSessionParts, *answer).models;
  if (models == nullptr || !models->is_array()) {
    co_return std::unexpected(session_text_error("cursor/list_available_models returned no models array"));
  }
  std::vector<persistence::StoredAcpModel> found;
  // Shared by all entries, so parsing one entry can take the earlier ones into account.
  std::set<std::string> taken;
  // The limit applies to the entries looked at, not to the ones accepted: invalid entries use it
  // up as well.
  const std::size_t count = std::min(models->size(), domain::kCursorMaxModelEntries);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto entry = domain::parse_cursor_model_entry((*models)[i], taken)) found.push_back(stored_acp_model(*entry));
  }
  // An empty array is a valid answer and gives an empty catalog. Entries of which none can be read
  // are an error instead, which keeps discover_cursor_catalog from replacing the stored models
  // with nothing.
  if (found.empty() && !models->empty()) {
    co_return std::unexpected(session_text_error("cursor/list_available_models returned no valid models"));
  }
  co_return found;
}

// Puts the briefing ahead of the first prompt of a new session. The briefing " Be brief.\n" with
// the prompt "Hi" gives "Be brief.\n\n---\n\nHi"; the prompt itself is not trimmed.
std::string acp_prompt_text(std::string_view prompt, std::string_view briefing, bool prompted, bool loaded) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = briefing.find_first_not_of(kSpace);
  // A blank briefing adds no separator. A loaded session gets none either, nor does one that has
  // already been sent a prompt.
  if (first == std::string_view::npos || prompted || loaded) return std::string(prompt);
  const auto last = briefing.find_last_not_of(kSpace);
  std::string text(briefing.substr(first, last - first + 1));
  text += "\n\n---\n\n";
  text += prompt;
  return text;
}

// Sends the parameters as given: the caller supplies the session id and the content, no briefing
// is added and no resume event is queued.
asio::awaitable<Result<std::shared_ptr<AcpTurnChannel>>> AcpSession::start_prompt(core::Json params) {
  return open_turn(std::move(params), {});
}

asio::awaitable<Result<std::shared_ptr<AcpTurnChannel>>> AcpSession::start_prompt(std::string prompt,
                                                                                  std::string briefing) {
  std::optional<std::string> id = session_id();
  if (!id) co_return std::unexpected(AcpSessionError{AcpSessionError::NotEstablished{}});
  const bool exited = is_exited();
  if (exited) co_return std::unexpected(AcpSessionError{AcpSessionError::Closed{}});
  // prompted_ turns true in open_turn after the prompt has been handed over, so if an attempt
  // fails, the next one still carries the briefing.
  std::string text = acp_prompt_text(prompt, briefing, prompted_, loaded_);
  core::Json block = core::Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  core::Json params = core::Json::object();
  params["sessionId"] = *id;
  params["prompt"] = core::Json::array();
  params["prompt"].push_back(std::move(block));
  // The thread remembers the agent's session for a later "session/load".
  domain::ChatEngineEvents first;
  first.emplace_back(domain::ChatEngineEvent::ResumeCursor{*id});
  auto opening = open_turn(std::move(params), std::move(first));
  co_return co_await std::move(opening);
}

// Claims the session's single turn, sends the prompt and gives the pending response to the pump.
// The caller reads the turn's items from the returned channel, which the shared state holds as
// well.
asio::awaitable<Result<std::shared_ptr<AcpTurnChannel>>> AcpSession::open_turn(core::Json params,
                                                                               domain::ChatEngineEvents first) {
  auto turn = std::make_shared<AcpTurnChannel>();
  const bool opened = shared_->with_state([&](SessionState& state) {
    // Testing and taking the slot stay in one with_state call; split in two, another prompt could
    // take the slot in between.
    if (state.turn) return false;
    // The marker is read after begin_turn, so it names this turn and not the one before;
    // cancel_watchdog relies on that.
    state.translator.begin_turn();
    state.turn = turn;
    state.turn_marker = state.translator.turn();
    // Before the prompt is sent, so nothing of the agent's comes first.
    if (!first.empty()) turn->try_send(AcpTurnItem{AcpTurnItem::Kind::Events, std::move(first)});
    return true;
  });
  if (!opened) co_return std::unexpected(AcpSessionError{AcpSessionError::TurnInProgress{}});
  auto withdraw = [&] {
    shared_->with_state([&](SessionState& state) {
      // The slot is cleared only if it still holds this turn, so a turn opened in the meantime is
      // left alone. Closing the channel ends the wait of anyone reading from it.
      if (state.turn == turn) state.turn.reset();
    });
    turn->close();
  };
  auto response = co_await shared_->client().send_request("session/prompt", std::move(params));
  if (!response) {
    withdraw();
    co_return std::unexpected(session_error(std::move(response.error())));
  }
  // The null reply sets a prompt apart from an ordered request: nobody waits for its answer as a
  // value.
  if (!commands_->try_send(PumpCommand{nullptr, std::move(*response)})) {
    withdraw();
    co_return std::unexpected(AcpSessionError{AcpSessionError::Closed{}});
  }
  prompted_ = true;
  co_return turn;
}

// Asks the agent to stop the open turn. The message is a notification and gets no answer, so
// success means that it was written, not that the turn has ended; the watchdog deals with an agent
// that ignores it.
asio::awaitable<Result<void>> AcpSession::cancel() {
  std::optional<std::string> id = session_id();
  if (!id) co_return std::unexpected(AcpSessionError{AcpSessionError::NotEstablished{}});
  std::optional<std::uint64_t> marker = shared_->with_state([](SessionState& state) -> std::optional<std::uint64_t> {
    if (!state.turn) return std::nullopt;
    return state.turn_marker;
  });
  // With no turn open there is nothing to stop, and no message is sent.
  if (!marker) co_return Result<void>{};
  const core::Json notice = notification_message("session/cancel", core::Json{{"sessionId", *id}});
  auto written = co_await shared_->client().write(notice);
  if (!written) co_return std::unexpected(session_error(std::move(written.error())));
  // Started once the notice is written, with the shared state rather than the session, so the task
  // does not depend on `this`.
  watchdogs_.start(cancel_watchdog(shared_, *marker), "acp-cancel-watchdog");
  co_return Result<void>{};
}

asio::awaitable<void> AcpSession::cancel_watchdog(std::shared_ptr<Shared> shared, std::uint64_t marker) {
  co_await shared->clock().sleep_for(kAcpCancelWatchdog);
  // The marker keeps a late watchdog from hitting the wrong turn: if turn 3 was cancelled and
  // ended, and turn 4 is open when it wakes, 3 does not match and the agent keeps running.
  const bool still_open =
      shared->with_state([&](SessionState& state) { return state.turn != nullptr && state.turn_marker == marker; });
  if (still_open) co_await shared->process()->terminate_process_tree();
}

// The orderly end of a session: it takes ownership, waits for the process tree to end and gives
// the pump a limited time to finish.
asio::awaitable<void> AcpSession::dispose(std::unique_ptr<AcpSession> session) {
  // Set first, so that the destructor does not start a second end of the process, even if this
  // task is abandoned at one of the waits.
  session->disposed_ = true;
  co_await session->shared_->process()->terminate_process_tree();
  session->shared_->client().shutdown();
  // Taking the handle out of the session keeps the destructor from cancelling the pump, which may
  // finish its remaining work instead.
  std::optional<core::TaskHandle> pump = std::exchange(session->pump_, std::nullopt);
  if (pump) {
    auto joining = pump->join();
    co_await acp_with_deadline(*session->context_.clock, session->context_.clock->now_monotonic() + kAcpDisposePumpWait,
                               std::move(joining));
    // Whatever is left of the pump ends by itself once its input closes.
    pump->detach();
  }
  // Runs the destructor, which closes the command queue; a pump that outlasted the wait above
  // loses that input now.
  session.reset();
}

}  // namespace vz::chat::acp
