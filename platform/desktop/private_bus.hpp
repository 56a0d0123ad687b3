#pragma once

// A private D-Bus connection for one short exchange, awaited from tasks.
//
// Each `PrivateBus` is its own connection to the bus (never the process's
// shared one), made on the blocking pool and closed when the last handle
// goes. Replies and signals are picked off in GDBus's own I/O thread by a
// message filter and handed to the waiting task through a set-once cell, so
// no GLib main context has to run for them: any task on any executor may
// call and wait.
//
// Rules:
//   1. A call's reply is matched by its serial. The call is sent before its
//      waiter is registered (no lock is held while GDBus sends), so a reply
//      that is quicker waits in the filter's table for it; a task that
//      stops waiting (cancelled, or its deadline passed) forgets the serial,
//      and a reply that comes later stays unread until the connection goes.
//   2. A signal is waited for through a `SignalWatch`, registered with the
//      filter before its match rule is added to the bus, so that a signal
//      sent right after the match (or the call that causes it) is not lost.
//   3. A watch also ends when its sender leaves the bus (the bus announces
//      the owner change), since the signal can then never come.
//   4. A standing subscription (`SignalStream`) takes every matching signal
//      in order, until its sender leaves the bus or the connection closes.
//      The bus learns of a closed connection through GDBus's "closed"
//      signal, which runs on the process's default main context (the GUI
//      event loop of the desktop program).
//   5. Nothing here bounds time: callers race each wait with their own
//      deadline on their clock.
//
// Only the files that speak D-Bus include this header (it brings GIO in).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gio/gio.h>

namespace vz::core {
class BlockingPool;
}

namespace vz::platform {

// An owned reference to a GVariant.
class Variant {
 public:
  Variant() = default;
  // Takes over a reference: a floating value is sunk, an owned one adopted.
  explicit Variant(GVariant* adopted)
      : value_(adopted == nullptr || !g_variant_is_floating(adopted) ? adopted : g_variant_ref_sink(adopted)) {}
  // Adds a reference to a value that someone else owns.
  static Variant borrow(GVariant* value) { return Variant(value != nullptr ? g_variant_ref(value) : nullptr); }
  Variant(const Variant& other) : value_(other.value_ != nullptr ? g_variant_ref(other.value_) : nullptr) {}
  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~Variant() {
    if (value_ != nullptr) g_variant_unref(value_);
  }

  GVariant* get() const { return value_; }
  bool is(const char* type) const {
    return value_ != nullptr && g_variant_is_of_type(value_, G_VARIANT_TYPE(type));
  }
  // Child `index` of a tuple (an empty Variant when there is none).
  Variant child(std::size_t index) const;

 private:
  GVariant* value_ = nullptr;
};

enum class BusFailure : std::uint8_t {
  NoConnection,  // no bus address, the bus refused us, or the connection broke
  ErrorReply,    // the peer answered with an error (its name is kept)
  WrongType,     // the reply or signal does not have the expected signature
  SenderGone,    // the peer that was to send a signal left the bus
};

struct BusError {
  BusFailure failure = BusFailure::NoConnection;
  std::string error_name;  // the D-Bus error name of an ErrorReply
};

template <typename T>
using BusResult = std::expected<T, BusError>;

struct MethodCall {
  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
  GVariant* arguments;     // a floating tuple (g_variant_new), taken over; null for none
  const char* reply_type;  // the signature the reply's body must have
};

struct Reply {
  Variant body;
  std::string sender;  // the unique name of the peer that answered
};

class PrivateBus;
// The tables that a connection and its message filter share.
struct BusDispatch;

// One signal awaited: registered with the bus connection until it goes.
class SignalWatch {
 public:
  struct State;

  SignalWatch(SignalWatch&&) noexcept;
  SignalWatch& operator=(SignalWatch&&) noexcept;
  ~SignalWatch();

  // The signal's body once it came (it must have `body_type`), or
  // SenderGone when its sender left the bus first.
  boost::asio::awaitable<BusResult<Variant>> wait(const char* body_type);

 private:
  friend class PrivateBus;
  explicit SignalWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Every signal of one kind from one sender, as they come.
class SignalStream {
 public:
  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  ~SignalStream();

  // Completes once a signal or the end of the stream is there to take;
  // takes nothing, so a wait given up (raced) loses no signal.
  boost::asio::awaitable<void> wait_ready();
  // The next signal's body when one is there: WrongType for a body without
  // `body_type` (the stream goes on), SenderGone or NoConnection once the
  // stream has ended (every later call answers the same).
  std::optional<BusResult<Variant>> try_next(const char* body_type);

 private:
  friend class PrivateBus;
  explicit SignalStream(std::shared_ptr<SignalWatch::State> state);
  std::shared_ptr<SignalWatch::State> state_;
};

class PrivateBus {
 public:
  // Connects to the bus at `address` (nullopt: the session bus that the
  // environment names, as D-Bus clients find it) on `pool`. Cancelling the
  // waiting task cancels the connection attempt.
  static boost::asio::awaitable<BusResult<std::shared_ptr<PrivateBus>>> open(core::BlockingPool& pool,
                                                                               std::optional<std::string> address);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Sends the call and waits for its reply.
  boost::asio::awaitable<BusResult<Reply>> call(MethodCall call);

  // Starts watching for the signal `interface`.`member` that `sender` (a
  // unique name) emits on `path`: adds the match rules to the bus and waits
  // for the bus to accept them.
  boost::asio::awaitable<BusResult<SignalWatch>> watch(std::string sender, std::string path, const char* interface,
                                                       const char* member);
  // The same match as `watch`, kept until the stream goes.
  boost::asio::awaitable<BusResult<SignalStream>> subscribe(std::string sender, std::string path,
                                                            const char* interface, const char* member);

 private:
  PrivateBus(GDBusConnection* connection, std::shared_ptr<BusDispatch> dispatch, gulong closed_handler);
  boost::asio::awaitable<BusResult<void>> start_watch(std::shared_ptr<SignalWatch::State> state);

  GDBusConnection* connection_;
  std::shared_ptr<BusDispatch> dispatch_;
  gulong closed_handler_;
};

}  // namespace vz::platform
