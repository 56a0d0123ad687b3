/*
 * Drives the drop record with a manual clock, so its age can be set to the nanosecond without
 * sleeping. Most tests record paths, take some and look at what is left. The waiter test runs a
 * coroutine on its own io_context, in two stages, to see it first suspended and then finished.
 */
#include "chat/attachments/native_file_drop.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "tests/support/async_test.hpp"

namespace vz::chat {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

class NativeDrop : public ::testing::Test {
 protected:
  // Declared before drop_, whose initialiser uses it.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  NativeFileDrop drop_{clock_};
};

TEST_F(NativeDrop, PathsAreTakenOnceWithinThirtySeconds) {
  drop_.record({"/home/ann/a.png", "/home/ann/b.txt", "/home/ann/c d.pdf"});
  clock_->advance(10s);
  EXPECT_EQ(drop_.take({"/home/ann/a.png", "/home/ann//b.txt"}), (Paths{"/home/ann/a.png", "/home/ann//b.txt"}))
      << "compared component by component";
  EXPECT_EQ(drop_.recorded(), Paths{"/home/ann/c d.pdf"});
  // 10 s and 20 s add up to the full 30 s since the drop; the take in between did not start the
  // period again.
  clock_->advance(20s);
  EXPECT_EQ(drop_.take({"/home/ann/c d.pdf"}), Paths{"/home/ann/c d.pdf"}) << "exactly thirty seconds is still fresh";
  EXPECT_EQ(drop_.take({"/home/ann/a.png"}), std::nullopt) << "taken already";
}

TEST_F(NativeDrop, RequestsThatDoNotMatchTheDropGetNothingAndChangeNothing) {
  drop_.record({"/a", "/b"});
  const std::vector<std::pair<std::string, Paths>> refused = {
      {"nothing asked", {}},
      {"a path twice", {"/a", "/a"}},
      {"a path never dropped", {"/a", "/c"}},
  };
  // Each request goes against the same record, so the second check also shows that the refusal
  // before it removed nothing, not even the valid "/a" named ahead of "/c".
  for (const auto& [name, request] : refused) {
    EXPECT_EQ(drop_.take(request), std::nullopt) << name;
    EXPECT_EQ(drop_.recorded(), (Paths{"/a", "/b"})) << name;
  }
  EXPECT_EQ(drop_.take({"/a", "//a/."}), std::nullopt) << "the same path twice in two spellings";
  EXPECT_EQ(drop_.take({"//b/./"}), Paths{"//b/./"}) << "separators and dot components do not matter";
  EXPECT_EQ(drop_.recorded(), (Paths{"/a"}));
  // "/a" is still recorded at this point, so the refusal below can only come from its age.
  clock_->advance(30s + 1ns);
  EXPECT_EQ(drop_.take({"/a"}), std::nullopt) << "a moment after thirty seconds";
}

TEST_F(NativeDrop, ANewDropReplacesTheRecordAndAnEmptyOrHugeOneClearsIt) {
  drop_.record({"/old"});
  drop_.record({"/new"});
  EXPECT_EQ(drop_.take({"/old"}), std::nullopt);
  Paths many;
  // Fills the record to exactly kMaxDroppedPaths, the largest drop that is kept; the next path
  // tips it over.
  for (int i = 0; i < 256; ++i) many.emplace_back("/f" + std::to_string(i));
  drop_.record(many);
  EXPECT_EQ(drop_.recorded().size(), 256u);
  many.emplace_back("/f256");
  drop_.record(many);
  EXPECT_TRUE(drop_.recorded().empty()) << "257 paths clear the record";
  drop_.record({"/x"});
  drop_.record({});
  EXPECT_EQ(drop_.take({"/x"}), std::nullopt);
}

TEST_F(NativeDrop, AWaiterWakesOnTheNextDropAndNotBefore) {
  // Later checks are relative to this count, so they do not depend on where the version starts.
  const std::uint64_t before = drop_.drops();
  boost::asio::io_context io;
  std::optional<std::uint64_t> woke;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { woke = co_await drop_.recorded_after(before); },
      boost::asio::detached);
  // Runs what is ready and returns without blocking, which is enough to start the coroutine and
  // bring it to its wait.
  io.poll();
  EXPECT_FALSE(woke) << "no drop yet";
  drop_.record({"/a"});
  // The limit is real time, not the manual clock; it bounds the test if the waiter never wakes.
  io.run_for(std::chrono::seconds(30));  // returns as soon as the waiter ends
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, before + 1);
  EXPECT_EQ(drop_.take({"/a"}), Paths{"/a"}) << "the record is in place when the waiter wakes";

  // A drop that came in before the wait began is not missed; a cleared
  // record counts too.
  drop_.record({});
  // The count is already before + 2 while the caller has seen only before + 1, so the wait ends
  // without a further drop.
  EXPECT_EQ(vz::testing::run_to_completion(drop_.recorded_after(before + 1)), before + 2);
}

}  // namespace
}  // namespace vz::chat
