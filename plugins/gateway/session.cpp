/*
 * Answers the JSON-RPC requests of one session over HTTP POST. handle checks the path, the bearer
 * digest and liveness before it reads the body; dispatch then picks the method by name and
 * rpc_answer wraps its outcome. A tools/call passes through run_call, which takes a slot, records
 * the id, lists a cancel signal under that id and races the call against cancellation and its time
 * budget. A cancel notification arrives as a separate request and finds the running call through
 * the cancellers_ map, so both sides must build the same key text from the id.
 */
#include "plugins/gateway/session.hpp"

#include <algorithm>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/json/json_sink.hpp"
#include "libs/core/text/unicode.hpp"
#include "plugins/gateway/gateway_protocol.hpp"
#include "plugins/gateway/gateway_tools.hpp"

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;
using core::Json;

// Keeps what a writer gives until the text would pass `limit`, then refuses.
class BoundedStringSink final : public core::JsonSink {
 public:
  BoundedStringSink(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  bool write(std::string_view bytes) override {
    // The subtraction cannot wrap as long as the string starts within the limit; rpc_answer starts
    // it empty. A refused piece is not partly written: with limit 10 and 8 bytes held, 2 more fit
    // and 3 are refused whole.
    if (bytes.size() > limit_ - out_.size()) return false;
    out_.append(bytes);
    return true;
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

Answer unavailable() { return Answer{403, std::string(kUnavailableBody)}; }
Answer empty(std::uint16_t status) { return Answer{status, {}}; }

// The JSON-RPC answer for a request with an id, members sorted by name.
Answer rpc_answer(const Json& id, Outcome<Json> outcome) {
  // Errors travel inside a 200 answer too, so the HTTP status does not tell whether the method
  // succeeded.
  Json answer = Json::object();
  if (outcome) {
    answer["id"] = id;
    answer["jsonrpc"] = kJsonRpcVersion;
    answer["result"] = std::move(*outcome);
  } else {
    Json error = Json::object();
    error["code"] = kErrorCode;
    error["message"] = message(outcome.error());
    answer["error"] = std::move(error);
    answer["id"] = id;
    answer["jsonrpc"] = kJsonRpcVersion;
  }
  std::string text;
  BoundedStringSink sink(text, kMaxAnswerBytes);
  if (!core::write_compact_json(answer, sink, core::MemberOrder::ByName)) {
    // A result too large for kMaxAnswerBytes is dropped and the answer is built again as an error.
    // That second pass holds only a code, a message and the id, whose length valid_rpc_id has
    // already bounded.
    return rpc_answer(id, std::unexpected(PluginError::InvalidResponse));
  }
  return Answer{200, std::move(text)};
}

bool json_content(const loopback::Request& request) {
  const core::SecretText* type = request.header("content-type");
  if (type == nullptr) return false;
  const std::string_view text = type->reveal();
  // Without a ';' find gives npos and substr keeps the whole text. Parameters such as a charset
  // are ignored, but the part before them must equal kContentType exactly.
  return text.substr(0, text.find(';')) == kContentType;
}

Json initialize_result() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json server = Json::object();
  server["name"] = kServerName;
  server["version"] = server_version();
  Json result = Json::object();
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = kProtocolVersion;
  result["serverInfo"] = std::move(server);
  return result;
}

// `params` of tools/list: absent, null, or an object holding only "_meta".
bool listing_params(const Json* params) {
  if (params == nullptr || params->is_null()) return true;
  if (!params->is_object()) return false;
  return std::ranges::all_of(params->items(), [](const auto& member) { return member.key() == "_meta"; });
}

}  // namespace

bool valid_rpc_id(const Json& value) {
  // Null is valid here because it also stands for a missing id, so a caller that needs a real id
  // must test for null itself. A number with a fraction, such as 1.5, is refused.
  if (value.is_null() || value.is_number_integer()) return true;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxIdBytes && !core::has_control(text);
}

// A running call's cancel signal, listed under its id text for as long as
// the call runs.
class Session::CancellerEntry {
 public:
  CancellerEntry(Session& session, std::string key)
      : session_(session), key_(std::move(key)), control_(std::make_shared<Control>()) {
    std::lock_guard lock(session_.cancellers_mutex_);
    // emplace would leave an existing entry in place, and the destructor erases by key alone, so
    // two entries under one key would disturb each other. run_call prevents that by having
    // accept_call admit the key first.
    session_.cancellers_.emplace(key_, control_);
  }
  CancellerEntry(const CancellerEntry&) = delete;
  CancellerEntry& operator=(const CancellerEntry&) = delete;
  ~CancellerEntry() {
    std::lock_guard lock(session_.cancellers_mutex_);
    session_.cancellers_.erase(key_);
  }
  const Control& control() const { return *control_; }

 private:
  Session& session_;
  std::string key_;
  std::shared_ptr<Control> control_;
};

std::shared_ptr<Session> Session::create(const core::Clock& clock, SessionSettings settings) {
  return std::shared_ptr<Session>(new Session(clock, std::move(settings)));
}

// The idle bound starts at creation, so a session that never gets a request expires as well.
Session::Session(const core::Clock& clock, SessionSettings settings)
    : clock_(clock),
      expires_at_((clock.now_monotonic() + kIdleLimit).time_since_epoch().count()),
      authority_(std::move(settings.authority)),
      control_(std::move(settings.control)),
      load_slots_(std::make_shared<Slots>(kLoadSlots)),
      thread_(settings.thread),
      token_digest_(settings.token_digest),
      connected_(std::move(settings.connected)),
      call_slots_(kCallSlots),
      read_only_(settings.read_only),
      full_access_(settings.full_access),
      loads_(std::move(settings.executor)) {}

core::SteadyTime Session::expires_at() const {
  return core::SteadyTime(core::SteadyTime::duration(expires_at_.load(std::memory_order_acquire)));
}

void Session::accepted_request() {
  const auto later = (clock_.now_monotonic() + kIdleLimit).time_since_epoch().count();
  auto current = expires_at_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, and the loop ends once the stored instant is as late as
  // ours. If one request stores 120 while another holds 100, the second sees 120 and leaves it.
  while (current < later && !expires_at_.compare_exchange_weak(current, later, std::memory_order_acq_rel)) {
  }
}

bool Session::bearer_matches(const loopback::Request& request) const {
  const core::SecretText* header = request.header("authorization");
  if (header == nullptr) return false;
  const std::string_view value = header->reveal();
  if (!value.starts_with(kBearerPrefix)) return false;
  // Both sides are digests of 32 bytes, compared without an early exit.
  const core::Sha256Digest offered = core::sha256(value.substr(kBearerPrefix.size()));
  return core::constant_time_equal(core::ByteView(offered), core::ByteView(token_digest_));
}

asio::awaitable<Outcome<void>> Session::live() {
  if (control_->is_cancelled()) co_return std::unexpected(PluginError::Cancelled);
  if (clock_.now_monotonic() >= expires_at()) co_return std::unexpected(PluginError::Cancelled);
  auto check = authority_->live();
  co_return co_await std::move(check);
}

asio::awaitable<Outcome<void>> Session::authorized(PluginId plugin) {
  auto check = live();
  Outcome<void> alive = co_await std::move(check);
  if (!alive) co_return alive;
  const auto found = connected_.find(plugin);
  if (found == connected_.end()) co_return std::unexpected(PluginError::PolicyBlocked);
  auto current = authority_->connection(plugin, found->second.record.revision);
  co_return co_await std::move(current);
}

// The pointer is taken by value and sits in the coroutine frame, so the session stays alive until
// the answer is ready even if its owner lets go of it.
asio::awaitable<Answer> Session::handle(std::shared_ptr<Session> session, loopback::Request request) {
  if (request.path != kPath || request.method != "POST") co_return empty(404);
  // A wrong token and an ended session get the same answer, so the caller cannot tell them apart.
  if (!session->bearer_matches(request)) co_return unavailable();
  auto check = session->live();
  const Outcome<void> alive = co_await std::move(check);
  if (!alive) co_return unavailable();
  // This comes after the live check, as a late request must not revive an expired session. A
  // request that fails the format checks below has still pushed the idle bound forward.
  session->accepted_request();
  if (!json_content(request)) co_return empty(400);
  auto parsed =
      core::parse_json(request.body.reveal(), {.max_bytes = loopback::kMaxBodyBytes, .max_depth = kMaxBodyDepth});
  if (!parsed) co_return empty(400);
  const Json* id_member = core::find_member(*parsed, "id");
  const Json id = id_member != nullptr ? *id_member : Json(nullptr);
  // A batch is an array and so has no "jsonrpc".
  const Json* version = core::find_member(*parsed, "jsonrpc");
  if (version == nullptr || *version != kJsonRpcVersion || !valid_rpc_id(id)) co_return empty(400);
  const Json* method = core::find_member(*parsed, "method");
  const std::string_view name = method != nullptr && method->is_string()
                                    ? std::string_view(method->get_ref<const std::string&>())
                                    : std::string_view();
  auto answer = session->dispatch(*parsed, id, std::string(name));
  co_return co_await std::move(answer);
}

asio::awaitable<Answer> Session::dispatch(Json message, Json id, std::string method) {
  // These two are notifications: they must come without an id and get a bare 202. The methods
  // below need an id, so a null one ends in 400.
  if (method == kCancelled || method == kInitialized) {
    if (!id.is_null()) co_return rpc_answer(id, std::unexpected(PluginError::PolicyBlocked));
    if (method == kCancelled) cancel_call(message);
    co_return empty(202);
  }
  if (id.is_null()) co_return empty(400);
  if (method == kPing) co_return rpc_answer(id, Json::object());
  if (method == kInitialize) co_return rpc_answer(id, initialize_result());
  if (method == kToolsList) {
    auto listing = list_tools(message);
    Outcome<Json> listed = co_await std::move(listing);
    co_return rpc_answer(id, std::move(listed));
  }
  if (method == kToolsCall) {
    auto running = run_call(message, id);
    Outcome<Json> outcome = co_await std::move(running);
    co_return rpc_answer(id, std::move(outcome));
  }
  co_return rpc_answer(id, std::unexpected(PluginError::PolicyBlocked));
}

asio::awaitable<Outcome<Json>> Session::list_tools(Json message) {
  const Json* params = core::find_member(message, "params");
  auto check = live();
  const Outcome<void> alive = co_await std::move(check);
  if (!alive) co_return std::unexpected(alive.error());
  // There is no paging: a cursor is refused rather than ignored.
  if (!listing_params(params)) co_return std::unexpected(PluginError::InvalidRequest);
  std::vector<Tool> tools = catalog_tools();
  auto catalog = authority_->agent_catalog();
  Outcome<std::vector<Tool>> agent_tools = co_await std::move(catalog);
  // A failed agent catalog fails the whole listing instead of shortening it to the gateway's own
  // tools.
  if (!agent_tools) co_return std::unexpected(agent_tools.error());
  std::ranges::move(*agent_tools, std::back_inserter(tools));
  Json listed = Json::array();
  for (const Tool& tool : tools) listed.push_back(to_json(tool));
  Json result = Json::object();
  result["tools"] = std::move(listed);
  co_return result;
}

std::optional<PluginError> Session::accept_call(const std::string& key) {
  std::lock_guard lock(accepted_mutex_);
  // Test and insertion share one lock, so of two simultaneous requests with the same id just one
  // gets through. Keys are not removed, which makes the set's size the count of accepted calls.
  if (accepted_calls_.size() >= kMaxAcceptedCalls || accepted_calls_.contains(key)) return PluginError::PolicyBlocked;
  accepted_calls_.insert(key);
  return std::nullopt;
}

asio::awaitable<Outcome<Json>> Session::run_call(Json message, Json id) {
  // A fifth concurrent call is refused at once, not queued.
  std::optional<Slots::Permit> permit = call_slots_.try_take();
  if (!permit) co_return std::unexpected(PluginError::PolicyBlocked);
  // An id serves one call per session, and a session serves at most
  // kMaxAcceptedCalls calls; both hold even after a call finished.
  const std::string key = core::write_json(id);
  // The slot is taken first, so a call refused for lack of one does not use up its id and can be
  // sent again. An id accepted here stays used even if the request then proves malformed.
  if (const auto refused = accept_call(key)) co_return std::unexpected(*refused);
  const CancellerEntry entry(*this, key);
  // Losing the race abandons the call where it stands.
  auto session_cancelled = control_->cancelled();
  auto call_cancelled = entry.control().cancelled();
  // The limit counts the call's own time, not the time the user takes.
  CallBudget budget(clock_, kCallLimit);
  auto running = call(message, &budget);
  auto spent = budget.spent();
  auto first = co_await core::either(std::move(session_cancelled), std::move(call_cancelled), std::move(spent),
                                     std::move(running));
  // The index follows the argument order: 0 session cancelled, 1 call cancelled, 2 budget spent, 3
  // the call's own outcome. The first three look the same to the client.
  if (first.index() != 3) co_return std::unexpected(PluginError::Cancelled);
  co_return std::move(std::get<3>(first));
}

void Session::cancel_call(const Json& message) {
  const Json* params = core::find_member(message, "params");
  const Json* request_id = params != nullptr ? core::find_member(*params, "requestId") : nullptr;
  // valid_rpc_id accepts null, which cannot name a running call, so it is ruled out separately.
  if (request_id == nullptr || request_id->is_null() || !valid_rpc_id(*request_id)) return;
  // The number 7 and the string "7" are different keys.
  const std::string key = core::write_json(*request_id);
  std::lock_guard lock(cancellers_mutex_);
  // An id that is unknown or already finished is ignored. The lock is held through cancel(), so
  // the entry cannot be erased in between.
  if (const auto found = cancellers_.find(key); found != cancellers_.end()) found->second->cancel();
}

}  // namespace vz::plugins::gateway
