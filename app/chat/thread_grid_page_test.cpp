// The thread grid and external links from a page in a real web view,
// through the real bridge and the program's dispatcher, over a real main
// database; links reach a recording stand-in for the user's browser.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/test_support/chat_page_fixture.hpp"
#include "app/test_support/shell_harness.hpp"
#include "browser/browser_module.hpp"
#include "persistence/chat/chat_thread_grid.hpp"
#include "platform/browser/system_browser.hpp"

namespace vz::app::chat_commands {
namespace {

// Takes the place of the system browser and keeps each address it is asked to open, in order. An
// address ending in `/unopenable` is recorded and then reported as a failure, which lets a test
// see both that it arrived and how the program answers.
class RecordingBrowser final : public platform::SystemBrowser {
 public:
  boost::asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override {
    // No `co_await` follows, so the coroutine is never suspended while it holds the lock.
    std::lock_guard lock(mutex_);
    // The ending is read before `std::move` hands the text over to the record; afterwards
    // `address` could no longer be relied on.
    const bool fail = address.ends_with("/unopenable");
    opened_.push_back(std::move(address));
    if (fail) co_return std::unexpected(platform::SystemBrowserFailure{});
    co_return platform::SystemBrowserResult();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Replies compared by value: the page gives members back in its own order.
nlohmann::json unordered(const core::Json& value) { return nlohmann::json::parse(value.dump()); }
// Turns the expected text into the same type as the overload above, which keeps members sorted by
// key, so neither side's order counts in a comparison.
nlohmann::json unordered(const char* text) { return nlohmann::json::parse(text); }

class ThreadGridPage : public app::testing::ChatPageTest {
 protected:
  // Swapped in before the page runs, so no link in these tests opens the user's real browser. The
  // fixture keeps its own pointer to read the record afterwards.
  void adjust_services(AppModules& services) override { services.browser->system_browser = browser_; }
  // Stores a grid row as damage or a newer build could have left it.
  void put_grid(std::int64_t version, std::string_view text) {
    // The guard keeps the database locked until the row is written. The row goes straight into the
    // table because the save command would refuse such content.
    auto guard = services_->persistence.database().lock();
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, persistence::kThreadGridKey).has_value());
    ASSERT_TRUE(insert->bind(2, version).has_value());
    ASSERT_TRUE(insert->bind(3, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
};

TEST_F(ThreadGridPage, ThePageSavesAndLoadsItsGrid) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // Each call is awaited before the next, so `loaded` sees the first save and `after` sees what
  // the refused ones left. The id `a` ends in a capital letter here to show that ids are stored in
  // lower case.
  const core::Json results = run_page(R"JS(
    const a = "00000000-0000-4000-8000-00000000000A", b = "00000000-0000-4000-8000-00000000000b";
    const r = {};
    r.empty = await call("load_thread_grid", { supportedSchemaVersion: 1 });
    r.saved = await call("save_thread_grid", { grid: { schemaVersion: 1, threadIds: [a, b], focusedThreadId: b } });
    r.loaded = await call("load_thread_grid", { supportedSchemaVersion: 1 });
    r.newer = await call("load_thread_grid", { supportedSchemaVersion: 2 });
    r.newerGrid = await call("save_thread_grid", { grid: { schemaVersion: 2, threadIds: [a], focusedThreadId: a } });
    r.repeated = await call("save_thread_grid", { grid: { schemaVersion: 1, threadIds: [a, a], focusedThreadId: a } });
    r.elsewhere = await call("save_thread_grid", { grid: { schemaVersion: 1, threadIds: [a], focusedThreadId: b } });
    r.extra = await call("save_thread_grid", { grid: { schemaVersion: 1, threadIds: [a], focusedThreadId: a, title: "x" } });
    r.after = await call("load_thread_grid", { supportedSchemaVersion: 1 });
    return r;
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(unordered(results["empty"]), unordered(R"({"ok":{"grid":null,"recoveryNotices":[],"readOnly":false}})"));
  EXPECT_EQ(results["saved"], core::Json::parse(R"({"ok":null})")) << results["saved"].dump();
  // Ids come back in the saved order, lower-case.
  EXPECT_EQ(unordered(results["loaded"]), unordered(R"({"ok":{"grid":{"schemaVersion":1,"threadIds":[
    "00000000-0000-4000-8000-00000000000a","00000000-0000-4000-8000-00000000000b"],
    "focusedThreadId":"00000000-0000-4000-8000-00000000000b"},"recoveryNotices":[],"readOnly":false}})"))
      << results["loaded"].dump();
  for (const char* key : {"newer", "newerGrid"}) {
    EXPECT_EQ(results[key]["error"]["code"], "unsupported_schema") << key << results[key].dump();
  }
  // Both grids are well formed but make no sense: one lists the same thread twice, the other
  // focuses a thread it does not contain.
  for (const char* key : {"repeated", "elsewhere"}) {
    EXPECT_EQ(results[key]["error"]["message"], "The thread layout is invalid.") << key << results[key].dump();
  }
  // An unknown member is refused as a bad request, although the grid is otherwise valid.
  EXPECT_EQ(results["extra"]["error"]["code"], "invalid_request") << results["extra"].dump();
  // No refused save changed the stored grid.
  EXPECT_EQ(unordered(results["after"]), unordered(results["loaded"]));
}

TEST_F(ThreadGridPage, ADamagedGridIsReportedOnce) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The version is the one the program reads, but `threadIds` and `focusedThreadId` are absent, so
  // the row counts as damaged.
  put_grid(1, R"({"schemaVersion":1})");
  // Two loads are needed: the first sets the damaged row aside and says so, and the second then
  // finds no grid and has nothing to report.
  const core::Json damaged = run_page(R"JS(
    return [await call("load_thread_grid", { supportedSchemaVersion: 1 }),
            await call("load_thread_grid", { supportedSchemaVersion: 1 })];
  )JS");
  ASSERT_TRUE(damaged.is_array()) << damaged.dump();
  EXPECT_EQ(unordered(damaged[0]["ok"]["recoveryNotices"]), unordered(R"([{"code":"thread_grid_recovered",
              "message":"A damaged thread layout was set aside. Your threads were not changed."}])"))
      << damaged.dump();
  EXPECT_EQ(unordered(damaged[1]), unordered(R"({"ok":{"grid":null,"recoveryNotices":[],"readOnly":false}})"));
}

TEST_F(ThreadGridPage, ANewerBuildsGridIsReadOnly) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The row's version decides here. At 2 the content is not judged, so `{}` is not reported as
  // damage.
  put_grid(2, "{}");
  const core::Json newer = run_page(R"JS(
    const a = "00000000-0000-4000-8000-00000000000a";
    return [await call("load_thread_grid", { supportedSchemaVersion: 1 }),
            await call("save_thread_grid", { grid: { schemaVersion: 1, threadIds: [a], focusedThreadId: a } })];
  )JS");
  ASSERT_TRUE(newer.is_array()) << newer.dump();
  EXPECT_EQ(newer[0]["ok"]["readOnly"], true) << newer.dump();
  EXPECT_EQ(newer[0]["ok"]["grid"], nullptr);
  // The page gets no grid, so the notice is what tells it that a newer one is stored.
  EXPECT_EQ(newer[0]["ok"]["recoveryNotices"][0]["code"], "future_thread_grid");
  // The grid sent is valid in itself. It is refused because saving it would overwrite the newer
  // row.
  EXPECT_EQ(newer[1]["error"]["code"], "unsupported_schema") << newer.dump();
}

TEST_F(ThreadGridPage, OnlySecureLinksReachTheBrowser) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // `secure` has its scheme and host in capitals, which is accepted. `spaced` differs from a good
  // link by one leading blank, which is not trimmed away.
  const core::Json results = run_page(R"JS(
    const open = (url) => call("open_external_link", { url });
    return {
      secure: await open("HTTPS://Example.COM"),
      plain: await open("http://example.com/"),
      spaced: await open(" https://example.com/"),
      extra: await call("open_external_link", { url: "https://example.com/", target: "_blank" }),
      unopenable: await open("https://example.com/unopenable"),
    };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["secure"], core::Json::parse(R"({"ok":null})")) << results.dump();
  // This link passes the https check and fails only in `RecordingBrowser`, so the error is the one
  // for a browser that will not open.
  EXPECT_EQ(results["unopenable"]["error"]["code"], "external_link_unavailable") << results.dump();
  EXPECT_EQ(results["unopenable"]["error"]["message"], "Velmora could not open your browser. Try again.");
  // Both are refused before the browser is asked, which the record at the end confirms.
  for (const char* key : {"plain", "spaced"}) {
    EXPECT_EQ(results[key]["error"]["message"], "Only secure https links can be opened.") << key;
  }
  // The address is a good one, so the added `target` member alone causes the refusal.
  EXPECT_EQ(results["extra"]["error"]["code"], "invalid_request") << results["extra"].dump();
  // Only the accepted links reached the browser, normalised.
  EXPECT_EQ(browser_->opened(), (std::vector<std::string>{"https://example.com/", "https://example.com/unopenable"}));
}

}  // namespace
}  // namespace vz::app::chat_commands
