/*
 * Checks pages built from small hand-made views: which items a page holds, how the fields are
 * converted, where texts are cut and how the byte budget is kept. The budget tests do not repeat
 * the projection's arithmetic: they write the finished page out as its canonical event and compare
 * that length with the limit. This works to the byte because the helpers make items whose written
 * size does not depend on their number.
 */
#include "remote/desktop/chat_pages.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/views/chat_thread_view.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/events.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using vz::testing::error_of;

// The tail must be the twelve hex digits of a UUID's last group, since the parse result is
// dereferenced unchecked.
core::Uuid uuid(std::string_view tail) { return *core::Uuid::parse("0190b3a1-0000-7000-8000-" + std::string(tail)); }

// The number overwrites the end of 32 zeros, so 7 and 31 give ids of the same length. The budget
// tests need that: an id that grew with its number would change the item's size.
chat::ChatItemView item(std::size_t n, std::string text = "hi") {
  chat::ChatItemView view;
  std::string id = "item-" + std::string(32, '0');
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  view.id = std::move(id);
  view.kind = domain::ChatItemKind::Assistant;
  view.text = std::move(text);
  view.created_at_unix_ms = 1'700'000'000'000;
  return view;
}

// An item's number is its index in the view. The times end in 500 and 999 milliseconds, so
// rounding up instead of cutting would show.
chat::ChatThreadView thread_of(std::size_t items) {
  chat::ChatThreadView view;
  view.id = uuid("00000000000a");
  view.provider = chat::ChatProviderView::Codex;
  view.title = "Fix the parser";
  view.created_at_unix_ms = 1'700'000'000'500;
  view.updated_at_unix_ms = 1'700'000'100'999;
  for (std::size_t n = 0; n < items; ++n) view.items.push_back(item(n));
  return view;
}

std::size_t event_size(const wire::RemoteThread& page) {
  return wire::canonical_json(wire::RemoteEvent{wire::ThreadUpsert{page}}).value().size();
}

TEST(ChatPages, APageEndsAtItsPositionAndHoldsAtMostItsLimit) {
  const chat::ChatThreadView view = thread_of(100);
  struct Case {
    std::size_t end, limit, first, count;
  };
  // In turn: a full page from the newest end, one that stops at the start of the thread, an empty
  // one at position 0, an empty one by its limit, and a limit larger than the thread.
  for (const Case& c :
       {Case{100, 40, 60, 40}, Case{10, 40, 0, 10}, Case{0, 40, 0, 0}, Case{100, 0, 0, 0}, Case{100, 200, 0, 100}}) {
    SCOPED_TRACE(std::to_string(c.end) + "/" + std::to_string(c.limit));
    const wire::RemoteThread page = project_page(view, c.end, c.limit).value();
    ASSERT_EQ(page.items.size(), c.count);
    // front() and back() are undefined on an empty list.
    if (c.count > 0) {
      EXPECT_EQ(page.items.front().id, view.items[c.first].id);
      EXPECT_EQ(page.items.back().id, view.items[c.first + c.count - 1].id);
    }
    // The count is the thread's, even on an empty page.
    EXPECT_EQ(page.item_count, 100);
  }
  // 100 is the last valid end for 100 items, so 101 is the first one refused.
  EXPECT_EQ(error_of(project_page(view, 101, 40)), RemoteError::Unverified);
}

TEST(ChatPages, TheThreadCarriesItsIdentityStateAndTimesInSeconds) {
  chat::ChatThreadView view = thread_of(1);
  view.mode = domain::ChatRunMode::ReadOnly;
  view.status = domain::ChatThreadStatus::Waiting;
  view.model = "gpt-5";
  view.items[0].created_at_unix_ms = 1'700'000'000'999;
  view.items[0].status = domain::ChatItemStatus::Failed;
  view.items[0].exit_code = 2;
  view.items[0].attachments.push_back({});
  // Without a profile the thread is a plain chat, and its optional ids stay absent.
  const wire::RemoteThread general = project_page(view, 1, 40).value();
  EXPECT_EQ(general.id, "0190b3a1-0000-7000-8000-00000000000a");
  EXPECT_EQ(general.source, "chat");
  EXPECT_FALSE(general.agent_id || general.workspace_id || general.routine_id);
  EXPECT_EQ(general.provider, "codex");
  EXPECT_EQ(general.mode, wire::RemoteRunMode::ReadOnly);
  EXPECT_EQ(general.status, wire::RemoteThreadStatus::Waiting);
  EXPECT_EQ(general.model, "gpt-5");
  EXPECT_EQ(general.created_at, 1'700'000'000);
  EXPECT_EQ(general.updated_at, 1'700'000'100);
  const wire::RemoteChatItem& only = general.items.at(0);
  EXPECT_EQ(only.created_at, 1'700'000'000);
  EXPECT_EQ(only.status, wire::ChatItemStatus::Failed);
  EXPECT_EQ(only.exit_code, 2);
  EXPECT_EQ(only.kind, wire::RemoteChatItemKind::Assistant);
  EXPECT_FALSE(only.tool_name.has_value());
  // Nothing of the attachment reaches the phone.
  EXPECT_EQ(core::write_json(wire::to_json(only)).find("ttach"), std::string::npos);

  // The same view now gets a profile, which alone turns its source into "agent".
  view.profile_id = uuid("0000000000a1");
  view.workspace_id = uuid("0000000000b2");
  view.routine_id = uuid("0000000000c3");
  view.provider = chat::ChatProviderView::OpenCode;
  const wire::RemoteThread agent = project_page(view, 1, 40).value();
  EXPECT_EQ(agent.source, "agent");
  EXPECT_EQ(agent.agent_id, "0190b3a1-0000-7000-8000-0000000000a1");
  EXPECT_EQ(agent.workspace_id, "0190b3a1-0000-7000-8000-0000000000b2");
  EXPECT_EQ(agent.routine_id, "0190b3a1-0000-7000-8000-0000000000c3");
  EXPECT_EQ(agent.provider, "opencode");
  // Rounding down would give -2.
  EXPECT_EQ(seconds_of(-1'500), -1);
}

TEST(ChatPages, LongTextsAreCutAtACharacterBoundaryWithANote) {
  const std::string note(kPreviewTruncated);
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::string four_k(4'096, 'a');
  const std::string split = std::string(4'095, 'a') + "\xc3\xa9";  // é straddles the limit
  // Texts exactly at their limit pass whole, and one byte more brings the cut and the note. The
  // split character is dropped entirely, which leaves 4,095 letters.
  for (const Case& c :
       {Case{four_k, 4'096, four_k}, Case{four_k + "b", 4'096, four_k + note},
        Case{split, 4'096, std::string(4'095, 'a') + note}, Case{std::string(512, 't'), 512, std::string(512, 't')},
        Case{std::string(513, 't'), 512, std::string(512, 't') + note}}) {
    EXPECT_EQ(preview(c.text, c.limit), c.shown) << c.text.size();
  }
  // The same cuts seen through a page, where titles have the 512-byte limit and texts and details
  // the 4,096-byte one.
  chat::ChatThreadView view = thread_of(1);
  view.title = std::string(513, 'T');
  view.items[0].text = four_k + "b";
  view.items[0].title = std::string(513, 't');
  view.items[0].detail = split;
  const wire::RemoteThread page = project_page(view, 1, 1).value();
  EXPECT_EQ(page.title, std::string(512, 'T') + note);
  EXPECT_EQ(page.items[0].text, four_k + note);
  EXPECT_EQ(page.items[0].title, std::string(512, 't') + note);
  EXPECT_EQ(page.items[0].detail, std::string(4'095, 'a') + note);
}

// A view the caller gives up has its uncut texts moved into the page; the
// page is the one a kept view gives, cuts and ends alike.
TEST(ChatPages, AViewGivenUpGivesTheSamePage) {
  chat::ChatThreadView view = thread_of(60);
  // One byte over the limit, so this text is cut even when the view is given up. Item 59 sits
  // exactly at the limit and is moved whole.
  view.items[45].text = std::string(4'097, 'a');
  view.items[46].title = std::string(513, 't');
  view.items[46].detail = std::string(4'095, 'a') + "\xc3\xa9";
  view.items[47].detail = "short";
  view.items[59].text = std::string(4'096, 'b');
  for (const auto& [end, limit] :
       std::vector<std::pair<std::size_t, std::size_t>>{{60, 40}, {10, 40}, {0, 40}, {60, 0}}) {
    // A fresh copy for each case, because a projected view's items are left unspecified. The
    // original stays intact for the comparison.
    chat::ChatThreadView given_up = view;
    EXPECT_EQ(project_page(std::move(given_up), end, limit).value(), project_page(view, end, limit).value())
        << end << " " << limit;
  }
  chat::ChatThreadView given_up = view;
  // Giving the view up does not relax the check on the end.
  EXPECT_EQ(error_of(project_page(std::move(given_up), 61, 40)), RemoteError::Unverified);
}

TEST(ChatPages, UsageIsCappedAndCostsAreWholeMicroDollars) {
  struct Case {
    double cost;
    std::int64_t micro;
  };
  // The fraction is cut, not rounded: 1.2345678 dollars would round to 1,234,568. Infinity and
  // 1e30 end at the largest value, while NaN and negative costs become 0.
  for (const Case& c :
       {Case{1.2345678, 1'234'567}, Case{-3.5, 0}, Case{0.0, 0}, Case{1e30, INT64_MAX},
        Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{std::numeric_limits<double>::infinity(), INT64_MAX}}) {
    EXPECT_EQ(micro_usd(c.cost), c.micro) << c.cost;
  }
  chat::ChatThreadView view = thread_of(0);
  // The largest unsigned count does not fit the wire's signed field and is capped.
  view.usage = {.input_tokens = std::numeric_limits<std::uint64_t>::max(), .output_tokens = 7, .cost_usd = 0.25};
  const wire::RemoteThread page = project_page(view, 0, 40).value();
  EXPECT_EQ(page.usage, (wire::RemoteUsage{.input_tokens = INT64_MAX, .output_tokens = 7, .cost_micro_usd = 250'000}));
}

// Items of equal size whose texts and details are full: each costs the
// same in the page, so the page can be sized to the byte.
chat::ChatThreadView full_thread(std::size_t items) {
  // Both texts sit exactly at the preview limit, so they pass uncut, and their letters take one
  // byte each in JSON.
  chat::ChatThreadView view = thread_of(0);
  for (std::size_t n = 0; n < items; ++n) {
    chat::ChatItemView full = item(n, std::string(4'096, 'x'));
    full.detail = std::string(4'096, 'd');
    view.items.push_back(std::move(full));
  }
  return view;
}

TEST(ChatPages, APageOverItsBudgetDropsItsOldestItems) {
  // Ten and eleven items: `itemCount` has as many digits as at 32.
  const std::size_t ten = event_size(project_page(full_thread(10), 10, 200).value());
  // The difference between the two pages is one item together with its comma.
  const std::size_t each = event_size(project_page(full_thread(11), 11, 200).value()) - ten;
  const std::size_t items = 32;
  // Sizes the 32-item page without projecting it, since the projection would already drop items:
  // the ten-item event plus 22 more items.
  const std::size_t whole = ten + (items - 10) * each;
  ASSERT_GT(whole, kPageBudgetBytes);
  const std::size_t excess = whole - kPageBudgetBytes;
  // Keeps the shortening below within the 8,192 bytes of one item's two texts.
  ASSERT_LT(excess, 8'000u);
  chat::ChatThreadView view = full_thread(items);
  // Takes the excess out of the last item, first from its detail and then from its text. An excess
  // of 5,000 would cost the detail 4,000 bytes and the text 1,000.
  view.items.back().detail->resize(4'096 - std::min<std::size_t>(excess, 4'000));
  view.items.back().text.resize(4'096 - (excess - std::min<std::size_t>(excess, 4'000)));

  const wire::RemoteThread exact = project_page(view, items, 200).value();
  EXPECT_EQ(exact.items.size(), items);
  // A page that fills the budget to the byte is still whole.
  EXPECT_EQ(event_size(exact), kPageBudgetBytes);

  // The detail was shortened above, so one more letter stays under the preview limit and adds
  // exactly one byte to the event. That byte costs the whole oldest item.
  view.items.back().detail->push_back('d');
  const wire::RemoteThread over = project_page(view, items, 200).value();
  ASSERT_EQ(over.items.size(), items - 1);
  EXPECT_EQ(over.items.front().id, view.items[1].id);
  EXPECT_EQ(over.item_count, std::int64_t(items));
  EXPECT_LE(event_size(over), kPageBudgetBytes);
}

// The page is measured with its long texts apart from the rest; texts that
// the canonical writer escapes or writes as several bytes keep the page as
// full as it can be and within its budget.
TEST(ChatPages, TextsWithEscapesAndWideCharactersAreMeasuredAsWritten) {
  const std::string kinds[] = {
      "plain words ",
      "a \"quote\", a \\ and a line\n\t\x01 ",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ",
  };
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    chat::ChatThreadView view = thread_of(0);
    // Lengths grow with the index, so a size counted for the wrong item would show. They stay at
    // or below 4,079 bytes, under the preview limit, so no cut interferes.
    for (std::size_t n = 0; n < 80; ++n) {
      std::string text;
      while (text.size() + kind.size() <= 4'000 + n) text += kind;
      chat::ChatItemView long_item = item(n, text);
      long_item.detail = text;
      view.items.push_back(std::move(long_item));
    }
    const wire::RemoteThread page = project_page(view, 80, 80).value();
    // 80 items with two texts of about 4,000 bytes each are far over the budget, so some must have
    // been dropped.
    ASSERT_LT(page.items.size(), 80u);
    EXPECT_LE(event_size(page), kPageBudgetBytes);
    // One more of the older items would not have fitted.
    wire::RemoteThread fuller = page;
    // The newest of the dropped items: a page of 30 starts at item 50, so this is 49.
    const std::size_t first = 80 - page.items.size() - 1;
    // A page of one item that ends just after it gives that item in its wire form.
    fuller.items.insert(fuller.items.begin(), project_page(view, first + 1, 1).value().items.front());
    EXPECT_GT(event_size(fuller), kPageBudgetBytes);
  }
}

TEST(ChatPages, ATextThatIsNotUtf8IsRefused) {
  chat::ChatThreadView view = thread_of(3);
  // The byte 0xff occurs in no valid UTF-8 text. The text is short, so it is not cut, and one bad
  // item refuses the whole page.
  view.items[1].text = "bad \xff byte";
  EXPECT_EQ(error_of(project_page(view, 3, 40)), RemoteError::Unverified);
}

TEST(ChatPages, APageOverBudgetWithoutItemsIsRefused) {
  chat::ChatThreadView view = thread_of(0);
  // A model text is not cut, so the thread alone can pass the budget.
  view.model = std::string(kPageBudgetBytes, 'm');
  // The model text equals the budget by itself, so the rest of the event takes it over, and there
  // is no item to drop.
  EXPECT_EQ(error_of(project_page(view, 0, 40)), RemoteError::Unverified);
}

}  // namespace
}  // namespace vz::remote
