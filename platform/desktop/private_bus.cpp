#include "platform/desktop/private_bus.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/set_once.hpp"

namespace vz::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

using MessageRef = std::shared_ptr<GDBusMessage>;

MessageRef adopt(GDBusMessage* message) { return MessageRef(message, [](GDBusMessage* m) { g_object_unref(m); }); }

// What the filter hands to a waiting task: a reply, an error reply or a
// signal, or word that the wait can never be answered (the signal's sender
// left the bus, or the connection closed).
struct Incoming {
  MessageRef message;
  std::optional<BusFailure> ended = std::nullopt;
};

// Signals a stream holds before its reader takes them; later ones are
// dropped.
constexpr std::size_t kStreamBacklog = 64;

using Cell = core::SetOnce<Incoming>;

using ConnectionRef = std::shared_ptr<GDBusConnection>;

BusResult<ConnectionRef> connect_blocking(const std::optional<std::string>& address, GCancellable* cancel) {
  GError* error = nullptr;
  gchar* resolved = address ? g_strdup(address->c_str())
                            : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
  if (resolved == nullptr) {
    g_clear_error(&error);
    return std::unexpected(BusError{});
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      resolved,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  g_free(resolved);
  if (connection == nullptr) {
    g_clear_error(&error);
    return std::unexpected(BusError{});
  }
  return ConnectionRef(connection, [](GDBusConnection* c) { g_object_unref(c); });
}

// Runs the connection attempt on the pool; cancelling the waiting task
// cancels the attempt through `cancel`, so the pool thread comes back soon.
boost::asio::awaitable<BusResult<ConnectionRef>> connect_on_pool(core::BlockingPool& pool,
                                                                  std::optional<std::string> address) {
  using Out = BusResult<ConnectionRef>;
  std::shared_ptr<GCancellable> cancel(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
  // A named initiation capturing references only: g++ 12 may destroy
  // temporaries of a co_await expression twice.
  auto initiation = [&pool, &address, &cancel](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel](boost::asio::cancellation_type) { g_cancellable_cancel(cancel.get()); });
    }
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(pool.executor(), [address, cancel, handler = std::move(handler), executor]() mutable {
      Out out = connect_blocking(address, cancel.get());
      boost::asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(out));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Out)>(
      initiation, boost::asio::use_awaitable);
}

std::string text_or_empty(const gchar* text) { return text != nullptr ? text : ""; }

BusResult<Reply> read_reply(const Incoming& incoming, const char* reply_type) {
  if (incoming.ended) return std::unexpected(BusError{.failure = *incoming.ended, .error_name = {}});
  GDBusMessage* message = incoming.message.get();
  if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR) {
    return std::unexpected(
        BusError{.failure = BusFailure::ErrorReply, .error_name = text_or_empty(g_dbus_message_get_error_name(message))});
  }
  GVariant* body = g_dbus_message_get_body(message);
  Reply reply{.body = body != nullptr ? Variant::borrow(body) : Variant(g_variant_new_tuple(nullptr, 0)),
              .sender = text_or_empty(g_dbus_message_get_sender(message))};
  if (!reply.body.is(reply_type)) return std::unexpected(BusError{.failure = BusFailure::WrongType, .error_name = {}});
  return reply;
}

}  // namespace

Variant Variant::child(std::size_t index) const {
  if (value_ == nullptr || !g_variant_is_container(value_) || index >= g_variant_n_children(value_)) return {};
  return Variant(g_variant_get_child_value(value_, index));
}

// A watch's or a stream's share of the dispatch; `deliver` runs under the
// dispatch's mutex.
struct SignalWatch::State {
  std::weak_ptr<BusDispatch> dispatch;
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Cell cell;
  // Set for a stream: signals queue up, and the end closes it.
  std::unique_ptr<core::Channel<Incoming>> stream;
  std::atomic<BusFailure> ended{BusFailure::NoConnection};

  void deliver(Incoming incoming) {
    if (!stream) {
      cell.set(std::move(incoming));
      return;
    }
    if (incoming.ended) {
      ended.store(*incoming.ended);
      stream->close();
      return;
    }
    stream->try_send(std::move(incoming));
  }
};

// Shared by the connection's handle and its filter, which runs in GDBus's
// I/O thread; `mutex` guards both tables.
struct BusDispatch {
  std::mutex mutex;
  std::unordered_map<guint32, std::shared_ptr<Cell>> replies;
  // Replies that came before their call was registered (the call is sent
  // first, so that no lock is held while GDBus sends), or after their
  // waiter gave up. They go with the connection.
  std::unordered_map<guint32, MessageRef> early;
  std::vector<std::shared_ptr<SignalWatch::State>> watches;
  bool closed = false;

  void deliver_reply(GDBusMessage* message) {
    const guint32 serial = g_dbus_message_get_reply_serial(message);
    MessageRef held = adopt(G_DBUS_MESSAGE(g_object_ref(message)));
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard lock(mutex);
      auto found = replies.find(serial);
      if (found == replies.end()) {
        early.emplace(serial, std::move(held));
        return;
      }
      cell = std::move(found->second);
      replies.erase(found);
    }
    cell->set(Incoming{.message = std::move(held), .ended = std::nullopt});
  }

  // The reply already there for `serial`, or none after registering `cell`.
  MessageRef register_call(guint32 serial, const std::shared_ptr<Cell>& cell) {
    std::lock_guard lock(mutex);
    if (closed) {
      cell->set(Incoming{.message = nullptr, .ended = BusFailure::NoConnection});
      return nullptr;
    }
    if (auto found = early.find(serial); found != early.end()) {
      MessageRef reply = std::move(found->second);
      early.erase(found);
      return reply;
    }
    replies.emplace(serial, cell);
    return nullptr;
  }

  void deliver_signal(GDBusMessage* message) {
    const std::string sender = text_or_empty(g_dbus_message_get_sender(message));
    const std::string path = text_or_empty(g_dbus_message_get_path(message));
    const std::string interface = text_or_empty(g_dbus_message_get_interface(message));
    const std::string member = text_or_empty(g_dbus_message_get_member(message));
    // The bus says a name changed hands; an empty new owner means it left.
    std::string gone;
    GVariant* body = g_dbus_message_get_body(message);
    if (sender == kBusName && interface == kBusName && member == "NameOwnerChanged" && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
      const gchar* name = nullptr;
      const gchar* new_owner = nullptr;
      g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
      if (new_owner[0] == '\0') gone = name;
    }
    std::lock_guard lock(mutex);
    for (const auto& watch : watches) {
      if (!gone.empty() && watch->sender == gone) {
        watch->deliver(Incoming{.message = nullptr, .ended = BusFailure::SenderGone});
      } else if (watch->sender == sender && watch->path == path && watch->interface == interface &&
                 watch->member == member) {
        watch->deliver(Incoming{.message = adopt(G_DBUS_MESSAGE(g_object_ref(message))), .ended = std::nullopt});
      }
    }
  }

  // The connection closed: every wait ends, and no new one starts.
  void close_all() {
    std::unordered_map<guint32, std::shared_ptr<Cell>> waiting;
    {
      std::lock_guard lock(mutex);
      closed = true;
      waiting = std::move(replies);
      replies.clear();
      for (const auto& watch : watches) watch->deliver(Incoming{.message = nullptr, .ended = BusFailure::NoConnection});
    }
    for (auto& [serial, cell] : waiting) cell->set(Incoming{.message = nullptr, .ended = BusFailure::NoConnection});
  }

  // GDBus's "closed" signal; `data` is the handler's own weak share.
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    if (auto dispatch = static_cast<std::weak_ptr<BusDispatch>*>(data)->lock()) dispatch->close_all();
  }
  static void forget_closed_share(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<BusDispatch>*>(data); }

  // GDBus's I/O thread. Replies are taken; signals are looked at and go on
  // to GDBus, which drops what nobody subscribed to.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming == FALSE) return message;
    BusDispatch& dispatch = **static_cast<std::shared_ptr<BusDispatch>*>(data);
    switch (g_dbus_message_get_message_type(message)) {
      case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
      case G_DBUS_MESSAGE_TYPE_ERROR:
        // Every call on this connection is ours, so every reply is too.
        dispatch.deliver_reply(message);
        g_object_unref(message);
        return nullptr;
      case G_DBUS_MESSAGE_TYPE_SIGNAL:
        dispatch.deliver_signal(message);
        return message;
      default:
        return message;
    }
  }
};

namespace {

std::shared_ptr<SignalWatch::State> watch_state(const std::shared_ptr<BusDispatch>& dispatch, const std::string& sender,
                                                const std::string& path, const char* interface, const char* member) {
  auto state = std::make_shared<SignalWatch::State>();
  state->dispatch = dispatch;
  state->sender = sender;
  state->path = path;
  state->interface = interface;
  state->member = member;
  return state;
}

void forget_watch(const std::shared_ptr<SignalWatch::State>& state) {
  if (!state) return;
  auto dispatch = state->dispatch.lock();
  if (!dispatch) return;
  std::lock_guard lock(dispatch->mutex);
  std::erase(dispatch->watches, state);
}

}  // namespace

SignalWatch::SignalWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
SignalWatch::SignalWatch(SignalWatch&&) noexcept = default;
SignalWatch& SignalWatch::operator=(SignalWatch&&) noexcept = default;

SignalWatch::~SignalWatch() { forget_watch(state_); }

boost::asio::awaitable<BusResult<Variant>> SignalWatch::wait(const char* body_type) {
  auto state = state_;
  Incoming incoming = co_await state->cell.wait();
  if (incoming.ended) co_return std::unexpected(BusError{.failure = *incoming.ended, .error_name = {}});
  GVariant* body = g_dbus_message_get_body(incoming.message.get());
  Variant read = body != nullptr ? Variant::borrow(body) : Variant(g_variant_new_tuple(nullptr, 0));
  if (!read.is(body_type)) co_return std::unexpected(BusError{.failure = BusFailure::WrongType, .error_name = {}});
  co_return read;
}

PrivateBus::PrivateBus(GDBusConnection* connection, std::shared_ptr<BusDispatch> dispatch, gulong closed_handler)
    : connection_(connection), dispatch_(std::move(dispatch)), closed_handler_(closed_handler) {}

PrivateBus::~PrivateBus() {
  {
    // Waits still registered end as cancelled ones do.
    std::lock_guard lock(dispatch_->mutex);
    dispatch_->replies.clear();
    dispatch_->early.clear();
    dispatch_->watches.clear();
  }
  // No word of the closing reaches a dispatch that is going.
  g_signal_handler_disconnect(connection_, closed_handler_);
  // The last reference closes the connection. The filter's share of the
  // dispatch goes with the connection object, after the filter's last run.
  g_object_unref(connection_);
}

boost::asio::awaitable<BusResult<std::shared_ptr<PrivateBus>>> PrivateBus::open(core::BlockingPool& pool,
                                                                                std::optional<std::string> address) {
  auto connecting = connect_on_pool(pool, std::move(address));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  auto dispatch = std::make_shared<BusDispatch>();
  GDBusConnection* connection = G_DBUS_CONNECTION(g_object_ref(connected->get()));
  auto* filter_share = new std::shared_ptr<BusDispatch>(dispatch);
  g_object_set_data_full(G_OBJECT(connection), "vz-private-bus-dispatch", filter_share,
                         [](gpointer share) { delete static_cast<std::shared_ptr<BusDispatch>*>(share); });
  g_dbus_connection_add_filter(connection, &BusDispatch::filter, filter_share, nullptr);
  const gulong closed_handler = g_signal_connect_data(connection, "closed", G_CALLBACK(&BusDispatch::on_closed),
                                                      new std::weak_ptr<BusDispatch>(dispatch),
                                                      &BusDispatch::forget_closed_share, G_CONNECT_DEFAULT);
  co_return std::shared_ptr<PrivateBus>(new PrivateBus(connection, std::move(dispatch), closed_handler));
}

boost::asio::awaitable<BusResult<Reply>> PrivateBus::call(MethodCall call) {
  GDBusMessage* message = g_dbus_message_new_method_call(call.destination, call.path, call.interface, call.member);
  if (call.arguments != nullptr) g_dbus_message_set_body(message, call.arguments);
  guint32 serial = 0;
  const bool sent =
      g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, nullptr) != FALSE;
  g_object_unref(message);
  if (!sent) co_return std::unexpected(BusError{});
  auto cell = std::make_shared<Cell>();
  if (MessageRef early = dispatch_->register_call(serial, cell)) {
    co_return read_reply(Incoming{.message = std::move(early), .ended = std::nullopt}, call.reply_type);
  }
  // Forgets the serial however the wait ends (a reply, or cancellation).
  struct Forget {
    std::shared_ptr<BusDispatch> dispatch;
    guint32 serial;
    ~Forget() {
      std::lock_guard lock(dispatch->mutex);
      dispatch->replies.erase(serial);
    }
  } forget{dispatch_, serial};
  Incoming incoming = co_await cell->wait();
  co_return read_reply(incoming, call.reply_type);
}

// Registers the watch with the filter before its match rules reach the bus.
boost::asio::awaitable<BusResult<void>> PrivateBus::start_watch(std::shared_ptr<SignalWatch::State> state) {
  {
    std::lock_guard lock(dispatch_->mutex);
    if (dispatch_->closed) co_return std::unexpected(BusError{});
    dispatch_->watches.push_back(state);
  }
  // Unique names and object paths hold no quote, so they go into the rules
  // as they are.
  const std::string rules[] = {
      "type='signal',sender='" + state->sender + "',path='" + state->path + "',interface='" + state->interface +
          "',member='" + state->member + "'",
      std::string("type='signal',sender='") + kBusName + "',path='" + kBusPath + "',interface='" + kBusName +
          "',member='NameOwnerChanged',arg0='" + state->sender + "'",
  };
  for (const std::string& rule : rules) {
    auto adding = this->call(MethodCall{.destination = kBusName,
                                        .path = kBusPath,
                                        .interface = kBusName,
                                        .member = "AddMatch",
                                        .arguments = g_variant_new("(s)", rule.c_str()),
                                        .reply_type = "()"});
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(added.error());
  }
  co_return BusResult<void>{};
}

boost::asio::awaitable<BusResult<SignalWatch>> PrivateBus::watch(std::string sender, std::string path,
                                                                 const char* interface, const char* member) {
  auto state = watch_state(dispatch_, sender, path, interface, member);
  SignalWatch watch(state);  // forgets the watch however this ends
  auto starting = start_watch(state);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(watch);
}

boost::asio::awaitable<BusResult<SignalStream>> PrivateBus::subscribe(std::string sender, std::string path,
                                                                      const char* interface, const char* member) {
  auto state = watch_state(dispatch_, sender, path, interface, member);
  state->stream = std::make_unique<core::Channel<Incoming>>(kStreamBacklog);
  SignalStream stream(state);
  auto starting = start_watch(state);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(stream);
}

SignalStream::SignalStream(std::shared_ptr<SignalWatch::State> state) : state_(std::move(state)) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() { forget_watch(state_); }

boost::asio::awaitable<void> SignalStream::wait_ready() {
  auto state = state_;
  co_await state->stream->wait_ready();
}

std::optional<BusResult<Variant>> SignalStream::try_next(const char* body_type) {
  std::optional<Incoming> incoming = state_->stream->try_recv();
  if (!incoming) {
    if (!state_->stream->is_closed()) return std::nullopt;
    return std::unexpected(BusError{.failure = state_->ended.load(), .error_name = {}});
  }
  GVariant* body = g_dbus_message_get_body(incoming->message.get());
  Variant read = body != nullptr ? Variant::borrow(body) : Variant(g_variant_new_tuple(nullptr, 0));
  if (!read.is(body_type)) return std::unexpected(BusError{.failure = BusFailure::WrongType, .error_name = {}});
  return read;
}

}  // namespace vz::platform
