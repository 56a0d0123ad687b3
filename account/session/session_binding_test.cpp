#include <string>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "tests/support/async_test.hpp"

namespace vz::account {
namespace {

// A sign-in service whose signed-in session the test sets; a lease is valid
// while it names that session.
class SessionTable final : public SessionLeases, public std::enable_shared_from_this<SessionTable> {
 public:
  std::expected<SessionLease, domain::AuthServiceError> issue_lease() const override {
    if (user_.empty()) return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
    return SessionLease{.user_id = user_,
                        .installation_fingerprint = platform::SecretBytes(core::Bytes{1, 2, ++issued_}),
                        .session_epoch = epoch_,
                        .session_generation = generation_,
                        .issuer = weak_from_this(),
                        .lease_number = issued_};
  }
  bool revalidate_lease(const SessionLease& lease) const override {
    return !user_.empty() && lease.user_id == user_ && lease.session_epoch == epoch_ &&
           lease.session_generation == generation_;
  }
  void revoke_lease(std::uint64_t) const override {}

  void sign_in(std::string user, std::uint64_t epoch, std::uint64_t generation) {
    user_ = std::move(user);
    epoch_ = epoch;
    generation_ = generation;
  }
  void sign_out() { user_.clear(); }

 private:
  std::string user_;
  std::uint64_t epoch_ = 0;
  std::uint64_t generation_ = 0;
  mutable std::uint8_t issued_ = 0;
};

TEST(SessionBinding, InputCountsTheUserIdInUtf8Bytes) {
  struct Case {
    std::string user_id;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"", 0}, Case{"ada", 3}, Case{"zo\xc3\xab", 4}, Case{"\xe6\x9d\xb1\xe4\xba\xac", 6}}) {
    SCOPED_TRACE(c.user_id);
    const core::Bytes input = session_binding_input(c.user_id, 7, 1);
    ASSERT_EQ(input.size(), 33 + 8 + c.bytes + 16);
    for (std::size_t i = 33; i < 40; ++i) EXPECT_EQ(input[i], 0);
    EXPECT_EQ(input[40], c.bytes);
    EXPECT_EQ(input.back(), 1) << "the generation ends the input";
  }
}

TEST(SessionBinding, IsTheSameForEveryLeaseOfOneSessionOnly) {
  auto table = std::make_shared<SessionTable>();
  table->sign_in("zo\xc3\xab", 7, 1);
  EntitledCommand first = EntitledCommand::issue(table);
  EntitledCommand second = EntitledCommand::issue(table);
  ASSERT_TRUE(first.session_binding().has_value());
  // A fixed vector pins the label and the byte layout.
  EXPECT_EQ(*first.session_binding(), "24f7bc3ea940a5a51fe07d139a84c16e3a246d209d03153605fe6c0c19ffe736");
  EXPECT_EQ(first.session_binding(), second.session_binding()) << "fingerprint and lease number are left out";

  table->sign_in("someone-else", 7, 1);
  EXPECT_NE(EntitledCommand::issue(table).session_binding(), first.session_binding());
  table->sign_in("zo\xc3\xab", 7, 2);
  EXPECT_NE(EntitledCommand::issue(table).session_binding(), first.session_binding());

  table->sign_out();
  EXPECT_EQ(EntitledCommand::issue(table).session_binding().error(), domain::AuthServiceError::AuthenticationRequired);
}

TEST(DictationAuthority, AnswersWhetherTheLeaseStillHoldsWithoutTheGate) {
  auto table = std::make_shared<SessionTable>();
  EntitledCommand none = EntitledCommand::issue(table);
  EXPECT_FALSE(vz::testing::run_to_completion(none.valid()));

  table->sign_in("ada", 3, 1);
  EntitledCommand take = EntitledCommand::issue(table);
  AuthenticatedResources resources;
  boost::asio::io_context io;
  // A sign-out holding the gate does not hold the question up.
  EffectGate::ExclusiveGuard teardown = vz::testing::run_to_completion(io, resources.gate().exclusive());
  EXPECT_TRUE(vz::testing::run_to_completion(io, take.valid()));
  table->sign_out();
  EXPECT_FALSE(vz::testing::run_to_completion(io, take.valid()));
  table->sign_in("ada", 3, 1);
  EXPECT_TRUE(vz::testing::run_to_completion(io, take.valid())) << "the same session again";
}

}  // namespace
}  // namespace vz::account
