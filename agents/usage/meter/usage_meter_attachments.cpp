/*
 * Wraps the life of a started program so that its output also reaches the usage meter. The inner
 * attachments run first and their errors go back unchanged; for a program they accept, `metered`
 * looks up the subject and, if that names an account, puts a `MeteredHold` around the life. From
 * then on the hold hands out a `StreamFeed` as the output watch and passes the end on to the life
 * inside. In the other cases the inner life is returned as it came.
 */
#include "agents/usage/meter/usage_meter_attachments.hpp"

#include <utility>

namespace vz::agents::meter {
namespace {

// Every line shown to it goes to its subject's account, then to the watch
// of the life below.
class StreamFeed final : public ProgramOutputWatch {
 public:
  // `below` may be null, when the wrapped life has no watch of its own; `line` checks for that.
  StreamFeed(std::shared_ptr<UsageMeterHub> hub, UsageSubject subject, std::shared_ptr<ProgramOutputWatch> below)
      : hub_(std::move(hub)), subject_(std::move(subject)), below_(std::move(below)) {}

  void line(std::string_view text) override {
    hub_->ingest_stream_frame(subject_, text);
    if (below_) below_->line(text);
  }

 private:
  std::shared_ptr<UsageMeterHub> hub_;
  UsageSubject subject_;
  std::shared_ptr<ProgramOutputWatch> below_;
};

// Owns the wrapped life and stands in for its watch. The wrapped watch is not lost: the feed holds
// it and calls it after the hub.
class MeteredHold final : public ProgramHold {
 public:
  MeteredHold(ProgramLife inner, std::shared_ptr<StreamFeed> feed) : inner_(std::move(inner)), feed_(std::move(feed)) {}

  std::shared_ptr<ProgramOutputWatch> output_watch() override { return feed_; }
  void ended(std::optional<std::int32_t> exit_code) override { inner_.ended(exit_code); }

 private:
  ProgramLife inner_;
  std::shared_ptr<StreamFeed> feed_;
};

}  // namespace

UsageMeterAttachments::UsageMeterAttachments(std::shared_ptr<UsageMeterHub> hub,
                                             std::shared_ptr<ProgramAttachments> inner)
    : hub_(std::move(hub)), inner_(std::move(inner)) {}

boost::asio::awaitable<ProgramLife> UsageMeterAttachments::metered(ProgramStart start, ProgramLife life) {
  const std::optional<ProgramSubjects> subjects = subjects_.get();
  // No hub, no lookup set yet, or an empty function set as the lookup: the life goes back
  // unwrapped.
  if (!hub_ || !subjects || !*subjects) co_return std::move(life);
  auto looking = (*subjects)(std::move(start));
  std::optional<UsageSubject> subject = co_await std::move(looking);
  if (!subject || !subject->account) co_return std::move(life);
  // The inner watch has to be taken here, because the next statement moves `life` away.
  auto feed = std::make_shared<StreamFeed>(hub_, std::move(*subject), life.output_watch());
  co_return ProgramLife(std::make_unique<MeteredHold>(std::move(life), std::move(feed)));
}

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> UsageMeterAttachments::attach(
    ProgramStart start) {
  // `start` is copied into the inner call, since `metered` needs it afterwards.
  auto attaching = inner().attach(start);
  std::expected<ProgramLife, ProviderProcessError> attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  auto metering = metered(std::move(start), std::move(*attached));
  co_return co_await std::move(metering);
}

boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> UsageMeterAttachments::attach_launch(
    ProviderProcessLaunch launch, ProgramStart start) {
  auto placing = inner().attach_launch(std::move(launch), start);
  std::expected<PlacedLaunch, ProviderProcessError> placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(placed.error());
  // The subject of the program as placed: under the account it resolved to.
  start.account = placed->account;
  auto metering = metered(std::move(start), std::move(placed->life));
  // The life is moved out of `placed` and the result put back in its place, so the launch and
  // account stay those the inner layer chose.
  placed->life = co_await std::move(metering);
  co_return std::move(*placed);
}

// Passed straight through: the answer is an account, with no life in it to wrap.
boost::asio::awaitable<std::optional<ProgramAccount>> UsageMeterAttachments::terminal_account(
    domain::AgentEngine engine, core::Uuid id, bool apply_defaults) {
  auto resolving = inner().terminal_account(engine, id, apply_defaults);
  co_return co_await std::move(resolving);
}

}  // namespace vz::agents::meter
