#pragma once

// A single-use reply channel from a native dialog back to the command that
// opened it. The command posts the dialog (the shell shows it on the main
// thread) with the sending end wrapped in the dialog's callback and awaits
// the receiving end; it holds no effect and no lock but its own while it
// waits. The answer is "none" when every copy of the callback goes without
// being called: a dialog that ended without answering.
//
// The sending end may be called on any thread, once; later calls are
// ignored. The receiving end resumes on the awaiting task's executor.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/set_once.hpp"

namespace vz::platform {

template <typename T>
class DialogAnswer {
  using Cell = core::SetOnce<std::optional<T>>;

  // Sends "none" when its last owner lets it go unsent.
  struct Sender {
    explicit Sender(std::shared_ptr<Cell> cell) : cell(std::move(cell)) {}
    ~Sender() { cell->set(std::nullopt); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    std::shared_ptr<Cell> cell;
  };

 public:
  DialogAnswer() : cell_(std::make_shared<Cell>()) {}

  // The dialog's callback; copies share one sending end.
  std::function<void(T)> sender() const {
    return [sender = std::make_shared<Sender>(cell_)](T answer) { sender->cell->set(std::move(answer)); };
  }

  // The answer, or none when the dialog ended without one.
  boost::asio::awaitable<std::optional<T>> received() {
    auto cell = cell_;
    co_return co_await cell->wait();
  }

 private:
  std::shared_ptr<Cell> cell_;
};

}  // namespace vz::platform
