/*
 * Keeps secrets in the desktop's Secret Service over D-Bus, encrypted for the transfer. connect()
 * opens a bus, agrees a key and puts both into the State that the session's methods share. Those
 * methods run their requests through State::bounded, which sets a time limit; failures inside
 * travel as Trouble until a mapping makes the caller's PlatformError of them. Questions to the
 * user go through run_prompt, which also feeds the SecretPrompts time count and the record of
 * buses with unanswered prompts. Bounded requests of one session must not overlap, because they
 * share prompt_abandoned.
 */
#include "platform/vault/secret_service_session.hpp"

#include <cstdint>
#include <mutex>
#include <set>

#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "platform/desktop/private_bus.hpp"
#include "platform/vault/secret_transfer.hpp"

namespace vz::platform {
namespace {

using core::PlatformError;

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The one error name that is told apart from other error replies, because a locked object is
// reported differently after a failed write.
constexpr const char* kLockedError = "org.freedesktop.Secret.Error.IsLocked";
// The object path that stands for "no object".
constexpr std::string_view kNoObject = "/";

// What went wrong with a request, before a mapping makes a PlatformError of it.
enum class Trouble : std::uint8_t {
  NoConnection,   // no bus, or the connection broke
  ErrorReply,     // an error reply other than "locked"
  Locked,         // the object is locked
  WrongType,      // a reply or signal of another type than expected
  SenderGone,     // the service left the bus before the prompt completed
  Missing,        // "/" where the request needs an object
  Dismissed,      // the user dismissed a prompt
  Undecryptable,  // a transferred secret that does not decrypt
  TimedOut,       // the request's bound passed
};

// For reading, unlocking and creating the collection. Unavailable says that the store cannot be
// used now; OperationFailed says that it gave something unusable or left in the middle of a
// prompt.
PlatformError standard_mapping(Trouble trouble) {
  switch (trouble) {
    case Trouble::NoConnection:
    case Trouble::ErrorReply:
    case Trouble::Locked:
    case Trouble::Missing:
    case Trouble::Dismissed:
    case Trouble::TimedOut:
      return PlatformError::Unavailable;
    case Trouble::WrongType:
    case Trouble::SenderGone:
    case Trouble::Undecryptable:
      return PlatformError::OperationFailed;
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers that check
  // enum switches can report a Trouble without a case.
  return PlatformError::OperationFailed;
}

// A write that breaks off may still have taken effect. Only a locked object and a dismissed prompt
// tell that it was refused, so only these give Unavailable. A lost connection, for example, is
// Unavailable in standard_mapping but OperationFailed here.
PlatformError write_mapping(Trouble trouble) {
  return trouble == Trouble::Locked || trouble == Trouble::Dismissed ? PlatformError::Unavailable
                                                                     : PlatformError::OperationFailed;
}

// The kinds of bus failure carry over one to one, except that an error reply is split by its name
// into Locked and ErrorReply.
Trouble trouble_of(const BusError& error) {
  switch (error.failure) {
    case BusFailure::NoConnection:
      return Trouble::NoConnection;
    case BusFailure::ErrorReply:
      return error.error_name == kLockedError ? Trouble::Locked : Trouble::ErrorReply;
    case BusFailure::WrongType:
      return Trouble::WrongType;
    case BusFailure::SenderGone:
      return Trouble::SenderGone;
  }
  return Trouble::ErrorReply;
}

// A result that still knows its exact Trouble. It stays inside this file, so that the caller's
// mapping can depend on whether the step was a read or a write.
template <typename T>
using Attempt = std::expected<T, Trouble>;

// The mapping is a parameter because the same Trouble means different things to different
// requests. The void case is separate as it has no value to move out.
template <typename T>
SecretResult<T> mapped(Attempt<T> attempt, PlatformError (*mapping)(Trouble)) {
  if (!attempt) return std::unexpected(mapping(attempt.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*attempt);
  }
}

// The variant must hold a string, an object path or a signature, which is what
// g_variant_get_string accepts. The text is copied, so it outlives the variant.
std::string path_text(const Variant& path) { return g_variant_get_string(path.get(), nullptr); }

// Returns a floating reference, which the surrounding g_variant_new or builder call takes over
// through its "@" or "v" format. A result that is not passed on would leak.
GVariant* attribute_dictionary(const SecretAttributes& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

// GLib copies the bytes, so the source may go once this returns. The reference is floating, as in
// attribute_dictionary.
GVariant* byte_array(core::ByteView bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// A view into the variant's own data, not a copy: the variant must outlive every use of the view,
// which is why callers keep it in a named local.
core::ByteView bytes_of(const Variant& array) {
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array.get(), &size, 1));
  return {data, size};
}

// The buses whose Secret Service showed a prompt that nobody answered in
// its time during this run (a keyring started on demand with no one at the
// screen, say). Later prompts there are not shown: waiting a minute for
// each use would only repeat the first minute.
class UnansweredPrompts {
 public:
  static bool seen(const std::string& bus) {
    std::lock_guard lock(mutex());
    return buses().contains(bus);
  }
  static void note(const std::string& bus) {
    std::lock_guard lock(mutex());
    // insert() reports true only for a bus not yet in the set, so a second unanswered prompt on
    // the same bus adds no log line.
    if (buses().insert(bus).second) core::log_warn("secret_service.prompt_unanswered");
  }

 private:
  // The mutex and the set are function-local statics: they are made on first use and shared by all
  // sessions of the process, which is what lets one vault's unanswered prompt spare another's.
  static std::mutex& mutex() {
    static std::mutex guard;
    return guard;
  }
  static std::set<std::string>& buses() {
    static std::set<std::string> noted;
    return noted;
  }
};

}  // namespace

// What the session's coroutines share while they run. They refer to it by reference or through
// this, so the session must outlive its requests.
struct SecretServiceSession::State {
  State(const core::Clock& clock_, std::shared_ptr<PrivateBus> bus_, TransferKey key_)
      : clock(clock_), bus(std::move(bus_)), key(std::move(key_)) {}

  // Held by reference, so the clock given to connect() must outlive the session.
  const core::Clock& clock;
  std::shared_ptr<PrivateBus> bus;
  TransferKey key;
  std::string service;  // the service's unique name, the sender of its prompts' signals
  // May be null, when nobody counts the time spent at prompts.
  std::shared_ptr<SecretPrompts> prompts;
  std::string session_path;
  std::string bus_key;            // the bus's address; empty for the environment's session bus
  bool prompt_abandoned = false;  // a prompt was shown and its answer never came

  // An awaitable does not start until it is awaited, and path is only a pointer. The caller must
  // therefore keep the string behind it alive until the reply is there, which the coroutines here
  // do by holding it in their frames.
  boost::asio::awaitable<Attempt<Variant>> call(const char* path, const char* interface, const char* member,
                                                GVariant* arguments, const char* reply_type) {
    auto calling = bus->call(MethodCall{.destination = kService,
                                        .path = path,
                                        .interface = interface,
                                        .member = member,
                                        .arguments = arguments,
                                        .reply_type = reply_type});
    auto called = co_await std::move(calling);
    if (!called) co_return std::unexpected(trouble_of(called.error()));
    co_return std::move(called->body);
  }

  // Two results are nested here: the outer one says whether the bound passed, the inner one what
  // the request itself answered. The caller gets them as one Attempt, with the passed bound as
  // TimedOut.
  template <typename T>
  boost::asio::awaitable<Attempt<T>> bounded(std::chrono::seconds bound, boost::asio::awaitable<Attempt<T>> request) {
    // Cleared first, so that a prompt from an earlier request cannot be blamed for this one's
    // timeout.
    prompt_abandoned = false;
    auto racing = core::with_timeout(clock, bound, std::move(request));
    auto raced = co_await std::move(racing);
    if (!raced) {
      // Both conditions matter. Without prompt_abandoned, a service that never answered Unlock
      // would count as a user who never answered. Without the check of the bound, a prompt cut
      // short by the shorter request limit would silence later prompts on that bus.
      if (bound == kSecretPromptLimit && prompt_abandoned) UnansweredPrompts::note(bus_key);
      co_return std::unexpected(Trouble::TimedOut);
    }
    co_return std::move(*raced);
  }

  boost::asio::awaitable<Attempt<bool>> read_locked(const char* interface, std::string object) {
    auto reading = call(object.c_str(), kPropertiesInterface, "Get", g_variant_new("(ss)", interface, "Locked"), "(v)");
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
    Variant boxed = read->child(0);
    // Properties.Get wraps its value in a variant, so the reply has two layers: child 0 is the box
    // and this is its content. The "(v)" of the call says nothing about the type inside, hence the
    // check for a boolean.
    Variant value(g_variant_get_variant(boxed.get()));
    if (!value.is("b")) co_return std::unexpected(Trouble::WrongType);
    co_return g_variant_get_boolean(value.get()) != FALSE;
  }

  // Watches the prompt's Completed signal, shows the prompt and waits for
  // the user's answer: the prompt's result, or Dismissed. On a bus where a
  // prompt went unanswered this run, nothing is shown and it is Dismissed.
  boost::asio::awaitable<Attempt<Variant>> run_prompt(std::string prompt) {
    // Checked before the time count begins, so a prompt that is not shown adds nothing to it.
    if (UnansweredPrompts::seen(bus_key)) co_return std::unexpected(Trouble::Dismissed);
    // A guard object, because the coroutine can also end by cancellation when its bound passes.
    // Its destructor closes the count on that path too, as on each early return.
    struct AtPrompt {
      SecretPrompts* prompts;
      explicit AtPrompt(SecretPrompts* p) : prompts(p) {
        if (prompts) prompts->begin();
      }
      ~AtPrompt() {
        if (prompts) prompts->end();
      }
    } at_prompt(prompts.get());
    // The watch is in place before Prompt is called; a service that completes the prompt at once
    // could otherwise send its signal before anyone listened. It is limited to the sender found by
    // open_transfer, so the same signal from another bus member is not taken for the answer.
    auto watching = bus->watch(service, prompt, kPromptInterface, "Completed");
    auto watch = co_await std::move(watching);
    if (!watch) co_return std::unexpected(trouble_of(watch.error()));
    auto showing = call(prompt.c_str(), kPromptInterface, "Prompt", g_variant_new("(s)", ""), "()");
    auto shown = co_await std::move(showing);
    if (!shown) co_return std::unexpected(shown.error());
    // Left set when the wait ends without an answer, cancelled by its bound.
    prompt_abandoned = true;
    auto answering = watch->wait("(bv)");
    auto answered = co_await std::move(answering);
    if (!answered) co_return std::unexpected(trouble_of(answered.error()));
    prompt_abandoned = false;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(answered->get(), "(bv)", &dismissed, &result);
    // For "v", g_variant_get hands out a new reference. It is wrapped before dismissed is looked
    // at, so that the early return does not leak it.
    Variant owned(result);
    if (dismissed != FALSE) co_return std::unexpected(Trouble::Dismissed);
    co_return owned;
  }

  // A prompt whose result must be an object other than "/".
  boost::asio::awaitable<Attempt<std::string>> prompt_for_object(std::string prompt) {
    // "/" means that the service offered neither an object nor a prompt, so there is nothing to
    // show.
    if (prompt == kNoObject) co_return std::unexpected(Trouble::Missing);
    auto prompting = run_prompt(prompt);
    auto result = co_await std::move(prompting);
    if (!result) co_return std::unexpected(result.error());
    // The prompt's result may be a variant of any type, so it is checked before path_text reads it
    // as a path.
    if (!result->is("o")) co_return std::unexpected(Trouble::WrongType);
    std::string path = path_text(*result);
    if (path == kNoObject) co_return std::unexpected(Trouble::Missing);
    co_return path;
  }

  boost::asio::awaitable<Attempt<void>> unlock(std::string object) {
    // The "^ao" format reads a C array up to a null pointer, so the closing nullptr is part of the
    // argument.
    const char* paths[] = {object.c_str(), nullptr};
    auto asking = call(kServicePath, kServiceInterface, "Unlock", g_variant_new("(^ao)", paths), "(aoo)");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    // The reply holds the objects unlocked at once and a prompt for the rest. One object was asked
    // for, so a list that is not empty means that it is open and no prompt is needed.
    if (g_variant_n_children(asked->child(0).get()) > 0) co_return Attempt<void>();
    const std::string prompt = path_text(asked->child(1));
    if (prompt == kNoObject) co_return std::unexpected(Trouble::Missing);
    // Only completion matters here; the prompt's result is not looked at. unlock_collection reads
    // the Locked property again afterwards for that reason.
    auto prompting = run_prompt(prompt);
    auto prompted = co_await std::move(prompting);
    if (!prompted) co_return std::unexpected(prompted.error());
    co_return Attempt<void>();
  }

  // Calls the bus directly instead of through call(), which passes on only the body: the sender of
  // this reply is needed as well.
  boost::asio::awaitable<Attempt<void>> open_transfer(const TransferKeyPair& pair) {
    auto opening = bus->call(MethodCall{
        .destination = kService,
        .path = kServicePath,
        .interface = kServiceInterface,
        .member = "OpenSession",
        .arguments = g_variant_new("(sv)", std::string(kTransferAlgorithm).c_str(), byte_array(pair.public_key())),
        .reply_type = "(vo)"});
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(trouble_of(opened.error()));
    Variant output(g_variant_get_variant(opened->body.child(0).get()));
    session_path = path_text(opened->body.child(1));
    if (!output.is("ay") || session_path == kNoObject) co_return std::unexpected(Trouble::WrongType);
    // agree() fails when no key can be made from the service's public value. That counts as a
    // wrong reply, and key keeps its earlier value.
    auto agreed = pair.agree(bytes_of(output));
    if (!agreed) co_return std::unexpected(Trouble::WrongType);
    key = std::move(*agreed);
    // The unique name of the process that answered. run_prompt watches this name and not the
    // well-known one, so it learns when that very process leaves the bus.
    service = opened->sender;
    co_return Attempt<void>();
  }
};

SecretServiceSession::SecretServiceSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
void SecretPrompts::begin() {
  std::lock_guard lock(mutex_);
  // Only the first of several overlapping prompts starts the clock, so shared time counts once.
  // With prompts open from 0 to 30 and from 10 to 40 seconds, the total is 40 and not 60.
  if (open_++ == 0) since_ = clock_->now_monotonic();
}

void SecretPrompts::end() {
  std::lock_guard lock(mutex_);
  // An end without a begin changes nothing, so the counter cannot go below zero.
  if (open_ == 0) return;
  if (--open_ == 0) closed_ += clock_->now_monotonic() - since_;
}

std::chrono::steady_clock::duration SecretPrompts::total() const {
  std::lock_guard lock(mutex_);
  // Includes the stretch still running, so a caller can subtract prompt time while the prompt is
  // open: 5 seconds closed earlier plus 20 at the present prompt give 25.
  return open_ > 0 ? closed_ + (clock_->now_monotonic() - since_) : closed_;
}

bool SecretPrompts::open() const {
  std::lock_guard lock(mutex_);
  return open_ > 0;
}

// Defined here because destroying the unique_ptr needs the complete State, which exists only in
// this file.
SecretServiceSession::~SecretServiceSession() = default;

boost::asio::awaitable<SecretResult<std::unique_ptr<SecretServiceSession>>> SecretServiceSession::connect(
    core::BlockingPool& pool, const core::Clock& clock, const SecretServiceEndpoint& endpoint) {
  // The lambda captures nothing and takes what it needs as parameters. A coroutine's parameters
  // live in its frame, while captures live in the lambda object and would be lost if that went
  // first.
  auto connecting =
      [](core::BlockingPool& on, const core::Clock& timing, std::optional<std::string> address,
         std::shared_ptr<SecretPrompts> prompts) -> boost::asio::awaitable<Attempt<std::unique_ptr<State>>> {
    auto pair = TransferKeyPair::generate();
    if (!pair) co_return std::unexpected(Trouble::NoConnection);
    // Copied before address is moved into the open call below. No address becomes an empty key, so
    // sessions on the environment's bus share one entry among the unanswered prompts.
    std::string bus_key = address.value_or("");
    auto opening = PrivateBus::open(on, std::move(address));
    auto bus = co_await std::move(opening);
    if (!bus) co_return std::unexpected(trouble_of(bus.error()));
    auto state =
        std::make_unique<State>(timing, std::move(*bus), TransferKey(std::array<std::uint8_t, kTransferKeyBytes>{}));
    state->prompts = std::move(prompts);
    state->bus_key = std::move(bus_key);
    auto agreeing = state->open_transfer(*pair);
    auto agreed = co_await std::move(agreeing);
    if (!agreed) co_return std::unexpected(agreed.error());
    co_return std::move(state);
  };
  // One bound covers opening the bus and agreeing the key together, so the two steps share its
  // time.
  auto racing =
      core::with_timeout(clock, kSecretRequestLimit, connecting(pool, clock, endpoint.bus_address, endpoint.prompts));
  auto raced = co_await std::move(racing);
  // Whatever stopped it, the store cannot be used now.
  if (!raced || !*raced) co_return std::unexpected(PlatformError::Unavailable);
  co_return std::unique_ptr<SecretServiceSession>(new SecretServiceSession(std::move(**raced)));
}

boost::asio::awaitable<SecretResult<std::optional<std::string>>> SecretServiceSession::default_collection() {
  auto reading = [](State& s) -> boost::asio::awaitable<Attempt<std::optional<std::string>>> {
    auto asking = s.call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    std::string path = path_text(asked->child(0));
    // No default collection is a normal answer and not a failure: the caller gets an empty
    // optional and can decide whether to create one.
    if (path == kNoObject) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(path));
  };
  auto bounding = state_->bounded(kSecretRequestLimit, reading(*state_));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), standard_mapping);
}

boost::asio::awaitable<SecretResult<std::string>> SecretServiceSession::create_default_collection() {
  // The longer prompt limit covers the request and the prompt together, as the service may ask the
  // user before it creates the collection.
  auto creating = [](State& s) -> boost::asio::awaitable<Attempt<std::string>> {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    auto asking = s.call(kServicePath, kServiceInterface, "CreateCollection",
                         g_variant_new("(@a{sv}s)", g_variant_builder_end(&properties), "default"), "(oo)");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    std::string collection = path_text(asked->child(0));
    // Either the collection exists already and its path is in the first field, or that field is
    // "/" and the second names a prompt whose result will be the path. If both are "/",
    // prompt_for_object answers Missing.
    if (collection != kNoObject) co_return collection;
    const std::string prompt = path_text(asked->child(1));
    auto prompting = s.prompt_for_object(prompt);
    auto prompted = co_await std::move(prompting);
    co_return prompted;
  };
  auto bounding = state_->bounded(kSecretPromptLimit, creating(*state_));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), standard_mapping);
}

// Returns success only when the last read found the collection open. Each step has its own bound:
// the request limit for a read, the prompt limit for unlocking.
boost::asio::awaitable<SecretResult<void>> SecretServiceSession::unlock_collection(std::string collection) {
  auto first = state_->bounded(kSecretRequestLimit, state_->read_locked(kCollectionInterface, collection));
  auto was_locked = co_await std::move(first);
  if (!was_locked) co_return std::unexpected(standard_mapping(was_locked.error()));
  if (*was_locked) {
    auto unlocking = state_->bounded(kSecretPromptLimit, state_->unlock(collection));
    auto unlocked = co_await std::move(unlocking);
    if (!unlocked) co_return std::unexpected(standard_mapping(unlocked.error()));
  }
  // Read again even when it was open: it may have been locked meanwhile.
  auto second = state_->bounded(kSecretRequestLimit, state_->read_locked(kCollectionInterface, collection));
  auto still_locked = co_await std::move(second);
  if (!still_locked) co_return std::unexpected(standard_mapping(still_locked.error()));
  // Reached when the service said that it had unlocked the collection but still reports it locked,
  // or when it was locked again in between.
  if (*still_locked) co_return std::unexpected(PlatformError::Unavailable);
  co_return SecretResult<void>();
}

boost::asio::awaitable<SecretResult<std::vector<std::string>>> SecretServiceSession::search(
    std::string collection, const SecretAttributes& attributes) {
  // The attributes are passed by reference through both coroutines and read only once the request
  // runs, so the caller's map must stay alive until the result is there.
  auto searching = [](State& s, std::string in,
                      const SecretAttributes& wanted) -> boost::asio::awaitable<Attempt<std::vector<std::string>>> {
    auto asking = s.call(in.c_str(), kCollectionInterface, "SearchItems",
                         g_variant_new("(@a{ss})", attribute_dictionary(wanted)), "(ao)");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    std::vector<std::string> items;
    Variant found = asked->child(0);
    for (std::size_t i = 0; i < g_variant_n_children(found.get()); ++i) items.push_back(path_text(found.child(i)));
    co_return items;
  };
  auto bounding = state_->bounded(kSecretRequestLimit, searching(*state_, collection, attributes));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), standard_mapping);
}

// Asks for the Locked property of the item interface, so it is meant for items; unlock_collection
// does the same for collections.
boost::asio::awaitable<SecretResult<bool>> SecretServiceSession::locked(std::string object) {
  auto bounding = state_->bounded(kSecretRequestLimit, state_->read_locked(kItemInterface, object));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), standard_mapping);
}

// Takes items and collections alike. Unlike unlock_collection it does not read the state again, so
// success means that the service unlocked the object or that its prompt completed without being
// dismissed.
boost::asio::awaitable<SecretResult<void>> SecretServiceSession::unlock(std::string object) {
  auto bounding = state_->bounded(kSecretPromptLimit, state_->unlock(object));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), standard_mapping);
}

boost::asio::awaitable<SecretResult<SecretBytes>> SecretServiceSession::read_secret(std::string item) {
  auto reading = [](State& s, std::string path) -> boost::asio::awaitable<Attempt<SecretBytes>> {
    auto asking = s.call(path.c_str(), kItemInterface, "GetSecret",
                         g_variant_new("(o)", s.session_path.c_str()), "((oayays))");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    // The reply is a struct inside a tuple: child 0 is the struct, whose fields are the session,
    // the parameters (here the initialization vector), the encrypted value and the content type.
    const Variant secret = asked->child(0);
    const Variant parameters = secret.child(1);
    const Variant value = secret.child(2);
    // Longer than any secret the vault keeps, padded: not worth decrypting.
    if (bytes_of(value).size() > kMaxSecretBytes + kTransferIvBytes) co_return std::unexpected(Trouble::Undecryptable);
    auto opened = decrypt_secret(s.key, bytes_of(parameters), bytes_of(value));
    if (!opened) co_return std::unexpected(Trouble::Undecryptable);
    co_return std::move(*opened);
  };
  auto bounding = state_->bounded(kSecretRequestLimit, reading(*state_, item));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), standard_mapping);
}

boost::asio::awaitable<SecretResult<void>> SecretServiceSession::create_item(std::string collection, std::string label,
                                                                             const SecretAttributes& attributes,
                                                                             const SecretBytes& secret) {
  // Encrypted before anything is sent, so a failure here leaves the store untouched. The result
  // stays in this frame, and the lambda below refers to it while the request runs.
  auto sealed = encrypt_secret(state_->key, secret.view());
  if (!sealed) co_return std::unexpected(PlatformError::OperationFailed);
  auto creating = [](State& s, std::string in, std::string name, const SecretAttributes& item_attributes,
                     const EncryptedSecret& value) -> boost::asio::awaitable<Attempt<std::string>> {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(std::string(name).c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attribute_dictionary(item_attributes));
    GVariant* transfer = g_variant_new("(o@ay@ays)", s.session_path.c_str(), byte_array(value.iv),
                                       byte_array(value.ciphertext), "application/octet-stream");
    // The final TRUE asks the service to replace an item with the same attributes, so storing
    // again does not pile up copies.
    auto asking = s.call(in.c_str(), kCollectionInterface, "CreateItem",
                         g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), transfer, TRUE),
                         "(oo)");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    // An empty string means that the item exists; any other text is the prompt to show. If the
    // service names neither, the "/" goes on to prompt_for_object, which reports it as Missing and
    // not as success.
    if (path_text(asked->child(0)) != kNoObject) co_return std::string();
    co_return path_text(asked->child(1));
  };
  auto bounding = state_->bounded(kSecretRequestLimit, creating(*state_, collection, label, attributes, *sealed));
  auto created = co_await std::move(bounding);
  if (!created) co_return std::unexpected(write_mapping(created.error()));
  if (created->empty()) co_return SecretResult<void>();
  // The service asks the user first: the user's time, as for unlocking.
  auto prompting = state_->bounded(kSecretPromptLimit, state_->prompt_for_object(*created));
  auto prompted = co_await std::move(prompting);
  if (!prompted) {
    // A bound that passes means different things in the two steps. During CreateItem the write may
    // have happened, so it is OperationFailed; at the prompt the user simply gave no answer, so it
    // is Unavailable.
    co_return std::unexpected(prompted.error() == Trouble::TimedOut ? PlatformError::Unavailable
                                                                    : write_mapping(prompted.error()));
  }
  co_return SecretResult<void>();
}

boost::asio::awaitable<SecretResult<void>> SecretServiceSession::delete_item(std::string item) {
  auto deleting = [](State& s, std::string path) -> boost::asio::awaitable<Attempt<void>> {
    auto checking = s.read_locked(kItemInterface, path);
    auto locked = co_await std::move(checking);
    if (!locked) co_return std::unexpected(locked.error());
    // A locked item is refused before Delete is sent, so write_mapping can report Unavailable in
    // the knowledge that nothing was removed.
    if (*locked) co_return std::unexpected(Trouble::Locked);
    auto asking = s.call(path.c_str(), kItemInterface, "Delete", nullptr, "(o)");
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(asked.error());
    const std::string prompt = path_text(asked->child(0));
    // "/" in place of a prompt means that the item is already gone.
    if (prompt == kNoObject) co_return Attempt<void>();
    auto prompting = s.run_prompt(prompt);
    auto prompted = co_await std::move(prompting);
    if (!prompted) co_return std::unexpected(prompted.error());
    co_return Attempt<void>();
  };
  // The property read, the deletion and a prompt, if there is one, share this single request
  // limit. All their failures go through write_mapping, that of the read included.
  auto bounding = state_->bounded(kSecretRequestLimit, deleting(*state_, item));
  auto result = co_await std::move(bounding);
  co_return mapped(std::move(result), write_mapping);
}

}  // namespace vz::platform
