#include "libs/core/wait_queue.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace vz::core::detail {

namespace {

namespace asio = boost::asio;

// The io_context behind an executor as tasks and tests make them (plain, or
// wrapped in a strand), or null for any other kind.
const asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return io_context_of(strand->get_inner_executor());
  }
  return nullptr;
}

// Every live queue, as an intrusive list: a queue links itself in when it is
// made and out when it goes.
struct Registry {
  std::mutex mutex;
  WaitQueue* first = nullptr;  // guarded by mutex
};

Registry& registry() {
  // Never destroyed: queues may go during the process's own exit.
  static Registry* const the_registry = new Registry();
  return *the_registry;
}

const asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

// Held by each execution context that ever had a waiter: as the context
// shuts down (before its scheduler destroys the work still queued), the
// waiters resuming on it leave their queues.
class AbandonedWaits final : public asio::execution_context::service {
 public:
  using key_type = AbandonedWaits;
  static inline asio::execution_context::id id;

  explicit AbandonedWaits(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override { WaitQueue::abandon_waiters_of(context()); }
};

}  // namespace

std::shared_ptr<WaitQueue> WaitQueue::create() {
  std::shared_ptr<WaitQueue> queue(new WaitQueue());
  // Linked once it is shared, so that `abandon_waiters_of` can share it.
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  queue->next_ = all.first;
  if (queue->next_ != nullptr) queue->next_->previous_ = queue.get();
  all.first = queue.get();
  return queue;
}

WaitQueue::~WaitQueue() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    all.first = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

void WaitQueue::watch_context_of(const asio::any_io_executor& executor) {
  if (!executor) return;
  (void)asio::use_service<AbandonedWaits>(asio::query(executor, asio::execution::context));
}

void WaitQueue::abandon_waiters_of(const asio::execution_context& context) {
  std::vector<std::shared_ptr<WaitQueue>> queues;
  {
    Registry& all = registry();
    std::lock_guard lock(all.mutex);
    for (WaitQueue* queue = all.first; queue != nullptr; queue = queue->next_) {
      // A queue already going has no waiter left: each holds its queue.
      if (auto alive = queue->weak_from_this().lock()) queues.push_back(std::move(alive));
    }
  }
  for (const auto& queue : queues) {
    std::vector<Waiter> abandoned;
    {
      std::lock_guard lock(queue->mutex_);
      std::vector<Waiter> kept;
      for (auto& waiter : queue->waiters_) {
        const bool here = waiter.executor && &context_of(waiter.executor) == &context;
        (here ? abandoned : kept).push_back(std::move(waiter));
      }
      queue->waiters_ = std::move(kept);
    }
    for (auto& waiter : abandoned) {
      if (waiter.slot.is_connected()) waiter.slot.clear();
    }
    // Destroying a handler hands its frame to its executor to be destroyed
    // unrun, which this context's shutdown does next.
    abandoned.clear();
  }
}

bool WaitQueue::can_resume(const Waiter& waiter) {
  if (!waiter.executor) return false;
  // Only an io_context says whether it stopped; other executors are trusted.
  const asio::io_context* io = io_context_of(waiter.executor);
  return io == nullptr || !io->stopped();
}

}  // namespace vz::core::detail
