#include "voice/persona/persona_module.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/async_test.hpp"
#include "voice/persona/tavren_memory_test_support.hpp"

namespace vz::voice::testing {
namespace {

class PersonaModuleStages : public PersonaFolderTest {
 protected:
  PersonaModuleStages() {
    module_.memory = std::make_shared<TavrenMemoryService>(
        TavrenMemoryService::open(app_data_.path(), {.blocking = &pool_, .clock = clock_, .reveal = {}}));
    module_.memory->with_state([](TavrenMemoryState& state) { state.reflection.pending.emplace(); });
  }
  std::uint64_t generation() const {
    return module_.memory->with_state([](TavrenMemoryState& state) { return state.reflection.generation; });
  }
  bool reviewing() const {
    return module_.memory->with_state([](TavrenMemoryState& state) { return state.reflection.pending.has_value(); });
  }

  core::BlockingPool pool_{1};
  boost::asio::io_context io_;
  PersonaModule module_;
};

TEST_F(PersonaModuleStages, SignOutsInterruptStageAndTheQuitsCancelEndAReview) {
  vz::testing::run_to_completion(io_, module_.account_stage(platform::AccountStage::CancelWork));
  vz::testing::run_to_completion(io_, module_.quit_stage(platform::QuitStage::Last, pool_));
  EXPECT_TRUE(reviewing()) << "only the request interrupt and the quit's cancel end it";
  EXPECT_EQ(generation(), 0u);

  vz::testing::run_to_completion(io_, module_.account_stage(platform::AccountStage::InterruptRequests));
  EXPECT_FALSE(reviewing());
  EXPECT_EQ(generation(), 1u);
  // Sign-out runs the stage again later on; a quit runs its own.
  vz::testing::run_to_completion(io_, module_.account_stage(platform::AccountStage::InterruptRequests));
  vz::testing::run_to_completion(io_, module_.cancel_reflection(pool_));
  EXPECT_EQ(generation(), 3u);
  // The quit's two stages of the call review each end one.
  vz::testing::run_to_completion(io_, module_.quit_stage(platform::QuitStage::EndCallReview, pool_));
  vz::testing::run_to_completion(io_, module_.quit_stage(platform::QuitStage::EndCallReviewAgain, pool_));
  EXPECT_EQ(generation(), 5u);
}

}  // namespace
}  // namespace vz::voice::testing
