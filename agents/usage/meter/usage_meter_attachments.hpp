#pragma once

// The usage meter's side of every engine program the application starts
// (agents/process/program_attachments.hpp), one layer over what every
// program attaches besides (the provider accounts): once those have placed
// and attached a program, its usage subject is looked up, once; a program
// whose subject names an account has every line of its standard output
// folded into that account's reading (`UsageMeterHub::ingest_stream_frame`)
// as its owner hands the line to the program's reader, so the meter moves
// while the program runs. A program with no such subject feeds nothing,
// and so does every program while no lookup is given (`set_subjects`):
// which programs have a subject, and what it is, is the business of those
// that run them (a chat turn's is its chat's).
//
// The feed lasts as long as the owner hands out lines, a stopped program's
// last ones included; the life it holds ends with `ended` as ever.
//
// Any task of the runtime.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/process/placed_launch.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "libs/core/async/set_once.hpp"

namespace vz::agents::meter {

// The usage subject of a program attached under `start.account`; none: it
// feeds no meter.
using ProgramSubjects = std::function<boost::asio::awaitable<std::optional<UsageSubject>>(ProgramStart start)>;

class UsageMeterAttachments final : public ProgramAttachments {
 public:
  // `inner`: what every program attaches besides (none: nothing).
  UsageMeterAttachments(std::shared_ptr<UsageMeterHub> hub, std::shared_ptr<ProgramAttachments> inner = {});

  // Where subjects are looked up from now on; the first lookup given stays.
  void set_subjects(ProgramSubjects subjects) { subjects_.set(std::move(subjects)); }

  boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) override;
  boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> attach_launch(ProviderProcessLaunch launch,
                                                                                          ProgramStart start) override;
  boost::asio::awaitable<std::optional<ProgramAccount>> terminal_account(domain::AgentEngine engine, core::Uuid id,
                                                                         bool apply_defaults) override;

 private:
  ProgramAttachments& inner() const { return inner_ ? *inner_ : no_program_attachments(); }
  // `life`, feeding the meter when `start` has a subject with an account.
  boost::asio::awaitable<ProgramLife> metered(ProgramStart start, ProgramLife life);

  std::shared_ptr<UsageMeterHub> hub_;
  std::shared_ptr<ProgramAttachments> inner_;
  core::SetOnce<ProgramSubjects> subjects_;
};

}  // namespace vz::agents::meter
