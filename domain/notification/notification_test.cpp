/*
 * Drives NotificationLedger with agent run events and checks two things after each step: the
 * effects that ingest returns (inserted id, changed ids, banner, sound) and the records left in
 * the ledger. Policy and current time are passed in by the tests, and attention is a field set
 * before the ingest that should see it. Later tests call retain_records directly for the age limit
 * and the cap of 100, and the last one covers the JSON form of the preferences.
 */
#include "domain/notification/notification.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// A fixed current time in Unix milliseconds, so ages and sound gaps come out the same on each run.
constexpr std::int64_t kNoticeNow = 1'760'000'000'000;
// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

// Builds a repeatable id with n in the last two bytes, high byte first: 900 is 0x0384 and gives
// 0x03, 0x84. Ids are distinct up to 65535; higher bits are cut off, so larger numbers would
// repeat earlier ids.
core::Uuid notice_id(unsigned n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = 0x40;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

// terminal(5) and chat(5) carry the same id and differ in source alone, so a test that mixes them
// also shows whether the source is compared.
NotificationTarget terminal(unsigned n) { return {AgentRunSource::CodeTerminal, notice_id(n)}; }
NotificationTarget chat(unsigned n) { return {AgentRunSource::AgentChat, notice_id(n)}; }

// The time the event happened is separate from the current time given to ingest. Tests about age
// or order pass their own value; the rest let both be kNoticeNow.
AgentRunEvent run_event(unsigned run, AgentRunEvent::Kind kind, NotificationTarget target,
                        std::int64_t at = kNoticeNow) {
  AgentRunEvent out;
  out.agent_name = "Scout";
  out.run_id = notice_id(run);
  out.occurred_at_ms = at;
  out.kind = kind;
  out.target = target;
  return out;
}

AgentRunEvent settled(unsigned run, NotificationTarget target, AgentRunOutcome outcome = AgentRunOutcome::Completed,
                      std::int64_t at = kNoticeNow) {
  return run_event(run, AgentRunEvent::Settled{outcome}, target, at);
}
AgentRunEvent asks(unsigned run, NotificationTarget target, std::int64_t at = kNoticeNow) {
  return run_event(run, AgentRunEvent::NeedsInput{InputRequestKind::Question}, target, at);
}
AgentRunEvent answered(unsigned run, NotificationTarget target) {
  return run_event(run, AgentRunEvent::InputAnswered{}, target);
}

// The flags are desktop notifications, finish sound and input requests, in that order.
const NotificationDeliveryPolicy kAllowAll{true, true, true, NotificationAuthorization::Authorized};
// Turns banner and sound off but leaves input requests on, so records are still made. Used to set
// up a ledger without announcements.
const NotificationDeliveryPolicy kQuiet{false, false, true, NotificationAuthorization::Authorized};

// Returns a pointer into the ledger's own vector, or null when the id is absent. A later ingest or
// push_back may move the records, so use or copy the result before the next change.
const AppNotificationRecord* find(const NotificationLedger& ledger, const core::Uuid& record_id) {
  auto it = std::find_if(ledger.records.begin(), ledger.records.end(),
                         [&](const auto& record) { return record.id == record_id; });
  return it == ledger.records.end() ? nullptr : &*it;
}

TEST(NotificationLedger, SettledEventsDeliverOnceAndCloseOpenRequests) {
  NotificationLedger ledger;
  auto request = ledger.ingest(asks(1, terminal(5)), kQuiet, kNoticeNow);
  ASSERT_TRUE(request.inserted_id.has_value());

  auto done = ledger.ingest(settled(1, terminal(5)), kQuiet, kNoticeNow + 10);
  ASSERT_TRUE(done.inserted_id.has_value());
  // Stops the test here if the list is empty, because front() on an empty vector is undefined.
  ASSERT_FALSE(done.changed_ids.empty());
  EXPECT_EQ(done.changed_ids.front(), *request.inserted_id);  // resolved before anything of the delivery
  const auto* closed = find(ledger, *request.inserted_id);
  EXPECT_EQ(closed->resolution, InputRequestResolution::RunSettled);
  EXPECT_TRUE(closed->is_read);

  const auto before = ledger.records;
  // A second settlement of run 1, with another outcome and under a policy that allows everything,
  // still has no effect. What counts is that the run has settled, not how, so the first outcome
  // stands.
  EXPECT_EQ(ledger.ingest(settled(1, terminal(5), AgentRunOutcome::Failed), kAllowAll, kNoticeNow + 20),
            NotificationIngestEffects{});
  EXPECT_EQ(ledger.records, before);
  // Once settled, a late request of the run is dropped too.
  EXPECT_EQ(ledger.ingest(asks(1, terminal(5)), kAllowAll, kNoticeNow + 30), NotificationIngestEffects{});
  EXPECT_EQ(ledger.records, before);
}

TEST(NotificationLedger, OneOpenRequestPerRunAndAnswersCloseThem) {
  NotificationLedger ledger;
  auto first = ledger.ingest(asks(1, chat(5)), kQuiet, kNoticeNow);
  // The same run asks again one millisecond later while its first request is open: nothing is
  // inserted and nothing is reported.
  EXPECT_EQ(ledger.ingest(asks(1, chat(5)), kQuiet, kNoticeNow + 1), NotificationIngestEffects{});
  EXPECT_EQ(ledger.records.size(), 1u);

  // The answer is ingested under the policy that allows everything, so the missing banner and
  // sound come from the kind of event and not from the settings.
  auto reply = ledger.ingest(answered(1, chat(5)), kAllowAll, kNoticeNow + 2);
  EXPECT_EQ(reply.changed_ids, std::vector{*first.inserted_id});
  EXPECT_FALSE(reply.inserted_id || reply.banner || reply.play_sound);
  EXPECT_EQ(ledger.records[0].resolution, InputRequestResolution::Answered);
  EXPECT_TRUE(ledger.records[0].is_read);
  // With the request answered, the run may ask again.
  EXPECT_TRUE(ledger.ingest(asks(1, chat(5)), kQuiet, kNoticeNow + 3).inserted_id.has_value());
}

TEST(NotificationLedger, WhatMakesNoRecord) {
  NotificationLedger ledger;
  NotificationDeliveryPolicy no_requests = kAllowAll;
  no_requests.input_requests_enabled = false;
  EXPECT_EQ(ledger.ingest(asks(1, chat(5)), no_requests, kNoticeNow), NotificationIngestEffects{});
  EXPECT_TRUE(ledger.records.empty());
  // Switching input requests off blocks requests alone; the settlement of the same run is still
  // recorded. It also plays the ledger's first sound, at kNoticeNow.
  EXPECT_TRUE(ledger.ingest(settled(1, chat(5)), no_requests, kNoticeNow).inserted_id.has_value());

  // A cancelled run is not announced, but its open request still closes.
  auto open = ledger.ingest(asks(2, chat(6)), kQuiet, kNoticeNow);
  // Five seconds after that sound the two-second spacing has passed, so the silence here is due to
  // the cancellation.
  auto cancelled = ledger.ingest(settled(2, chat(6), AgentRunOutcome::Cancelled), kAllowAll, kNoticeNow + 5'000);
  EXPECT_EQ(cancelled.changed_ids, std::vector{*open.inserted_id});
  EXPECT_FALSE(cancelled.inserted_id || cancelled.banner || cancelled.play_sound);
  EXPECT_EQ(find(ledger, *open.inserted_id)->resolution, InputRequestResolution::RunSettled);
  // The two records are the settlement of run 1 and the closed request of run 2; the cancellation
  // added none.
  EXPECT_EQ(ledger.records.size(), 2u);
}

// The second event comes from another run and is of another kind, which shows that the spacing
// holds for the ledger as a whole. The limit is inclusive: a gap of 1999 ms stays silent, 2000 ms
// sounds.
TEST(NotificationLedger, SoundIsSpacedByTwoSeconds) {
  struct Case {
    std::int64_t gap;
    bool second_sound;
  };
  for (const auto& c : {Case{1'999, false}, Case{2'000, true}}) {
    NotificationLedger ledger;
    EXPECT_TRUE(ledger.ingest(settled(1, chat(5)), kAllowAll, kNoticeNow).play_sound);
    auto second = ledger.ingest(asks(2, chat(6)), kAllowAll, kNoticeNow + c.gap);
    EXPECT_EQ(second.play_sound, c.second_sound) << c.gap;
    // A suppressed sound leaves the stored time at the first one. Otherwise a steady stream of
    // events could keep pushing the next sound back.
    EXPECT_EQ(ledger.last_sound_at_ms, c.second_sound ? kNoticeNow + c.gap : kNoticeNow);
  }
}

// Walks through the three levels of attention and then the settings. In an active app, a focused
// target is stored read without banner or sound, a visible one gets the sound, and one elsewhere
// gets both. With the app inactive, focus and visibility no longer count.
TEST(NotificationLedger, DeliveryFollowsAttentionAndPolicy) {
  const NotificationTarget shown = terminal(5);
  const NotificationTarget focused = terminal(6);
  const NotificationTarget elsewhere = chat(7);
  struct Case {
    const char* name;
    NotificationTarget target;
    bool app_active;
    NotificationDeliveryPolicy policy;
    bool read;
    bool banner;
    bool sound;
  };
  // In the policies below, permission affects the banner and not the sound: undetermined and
  // denied lose the banner, provisional keeps it.
  const NotificationDeliveryPolicy undetermined{true, true, true, NotificationAuthorization::NotDetermined};
  const NotificationDeliveryPolicy denied{true, true, true, NotificationAuthorization::Denied};
  const NotificationDeliveryPolicy provisional{true, true, true, NotificationAuthorization::Provisional};
  const NotificationDeliveryPolicy os_off{false, true, true, NotificationAuthorization::Authorized};
  const NotificationDeliveryPolicy silent{true, false, true, NotificationAuthorization::Authorized};
  const Case cases[] = {
      {"focused while active", focused, true, kAllowAll, true, false, false},
      {"visible, not focused", shown, true, kAllowAll, false, false, true},
      {"elsewhere", elsewhere, true, kAllowAll, false, true, true},
      {"visible but app inactive", shown, false, kAllowAll, false, true, true},
      {"focused but app inactive", focused, false, kAllowAll, false, true, true},
      {"not determined", elsewhere, true, undetermined, false, false, true},
      {"denied", elsewhere, true, denied, false, false, true},
      {"provisional", elsewhere, true, provisional, false, true, true},
      {"desktop notifications off", elsewhere, true, os_off, false, false, true},
      {"finish sound off", elsewhere, true, silent, false, true, false},
  };
  for (const auto& c : cases) {
    // A new ledger for each case, since run 1 may settle just once per ledger and an earlier sound
    // would silence the next case.
    NotificationLedger ledger;
    ledger.attention = NotificationAttentionContext{{shown}, focused, c.app_active};
    auto effects = ledger.ingest(settled(1, c.target), c.policy, kNoticeNow);
    // The record is inserted even in the cases that show no banner or play no sound.
    ASSERT_TRUE(effects.inserted_id.has_value()) << c.name;
    EXPECT_EQ(ledger.records.at(0).is_read, c.read) << c.name;
    EXPECT_EQ(effects.banner.has_value(), c.banner) << c.name;
    EXPECT_EQ(effects.play_sound, c.sound) << c.name;
    // The title is built from the event's agent name, the body depends on whether the target is a
    // chat, and the last member ties the banner to the inserted record.
    if (effects.banner) {
      EXPECT_EQ(*effects.banner, (NotificationBanner{"Scout finished",
                                                     c.target.source == AgentRunSource::AgentChat
                                                         ? "Open Velmora to view the result."
                                                         : "Open the Code workspace to view the result.",
                                                     *effects.inserted_id}))
          << c.name;
    }
  }
}

TEST(NotificationLedger, LookingAtATerminalAttendsItsRunsRequests) {
  NotificationLedger ledger;
  // Run 1 asked in terminal 5 and, through another pane, in chat 9.
  auto in_terminal = ledger.ingest(asks(1, terminal(5)), kQuiet, kNoticeNow);
  // The control: run 2 asked in a different terminal, so its request has to stay open to the end.
  auto other_run = ledger.ingest(asks(2, terminal(8)), kQuiet, kNoticeNow);
  // Ingest refuses a second open request for one run, so the twin is made by hand. It is a copy
  // rather than a reference because the push_back below may reallocate the vector that find points
  // into.
  AppNotificationRecord twin = *find(ledger, *in_terminal.inserted_id);
  twin.id = notice_id(900);
  twin.target = chat(9);
  ledger.records.push_back(twin);

  // The list of visible targets is empty; focus in an active app is enough.
  ledger.attention = NotificationAttentionContext{{}, terminal(5), true};
  // A new request of a third run in the focused terminal: stored read, and
  // every open request of the runs that asked there is attended.
  auto focused = ledger.ingest(asks(3, terminal(5)), kAllowAll, kNoticeNow + 1);
  ASSERT_TRUE(focused.inserted_id.has_value());
  EXPECT_FALSE(focused.banner || focused.play_sound);
  const auto* created = find(ledger, *focused.inserted_id);
  EXPECT_TRUE(created->is_read);
  EXPECT_EQ(created->resolution, InputRequestResolution::Attended);
  EXPECT_EQ(find(ledger, *in_terminal.inserted_id)->resolution, InputRequestResolution::Attended);
  // The twin lives in chat 9, yet it closes too. The path goes from terminal 5 to the runs that
  // asked there, and from those runs to their open requests wherever they are.
  EXPECT_EQ(find(ledger, notice_id(900))->resolution, InputRequestResolution::Attended);
  EXPECT_FALSE(find(ledger, *other_run.inserted_id)->resolution.has_value());
  // The request of run 1, its twin and the newly created request itself.
  EXPECT_EQ(focused.changed_ids.size(), 3u);

  // Only Code-workspace terminals are attended this way.
  NotificationLedger chats;
  auto open = chats.ingest(asks(4, chat(1)), kQuiet, kNoticeNow);
  EXPECT_EQ(chats.resolve_input_requests_attending(chat(1)), NotificationIngestEffects{});
  // The same id number under a different source, so a match on the id alone would show up here.
  EXPECT_EQ(chats.resolve_input_requests_attending({AgentRunSource::CodeThread, notice_id(1)}),
            NotificationIngestEffects{});
  EXPECT_FALSE(find(chats, *open.inserted_id)->resolution.has_value());
}

TEST(NotificationLedger, MarkingRead) {
  NotificationLedger ledger;
  const auto a = *ledger.ingest(settled(1, chat(5)), kQuiet, kNoticeNow).inserted_id;
  const auto b = *ledger.ingest(settled(2, chat(6)), kQuiet, kNoticeNow).inserted_id;
  const auto c = *ledger.ingest(settled(3, chat(5)), kQuiet, kNoticeNow).inserted_id;
  // The marking calls return the ids whose read flag really changed.
  EXPECT_EQ(ledger.mark_read(b), std::vector{b});
  // One id is already read and the other is unknown; both are passed over without being reported.
  EXPECT_TRUE(ledger.mark_reviewed({b, notice_id(999)}).empty());
  // Both lists are sorted before the comparison, so the test does not depend on the order in which
  // the ids are returned.
  auto by_target = ledger.mark_read_target(chat(5));
  std::sort(by_target.begin(), by_target.end());
  auto expected = std::vector{a, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(by_target, expected);
  EXPECT_TRUE(ledger.mark_all_read().empty());
}

// Retention can remove the very record an event has just made. In that case ingest reports no
// inserted id and no banner, so a banner cannot point at a record that is gone.
TEST(NotificationLedger, PrunedDeliveriesAnnounceNothing) {
  NotificationLedger stale;
  auto old =
      stale.ingest(settled(1, chat(5), AgentRunOutcome::Completed, kNoticeNow - 31 * kDay), kAllowAll, kNoticeNow);
  EXPECT_FALSE(old.inserted_id.has_value());
  EXPECT_FALSE(old.banner.has_value());
  EXPECT_TRUE(stale.records.empty());

  NotificationLedger full;
  // Fills all 100 places with open requests of 100 different runs, dated from 1000 ms to 901 ms
  // before now.
  for (unsigned i = 0; i < 100; ++i) full.ingest(asks(1000 + i, chat(i), kNoticeNow - 1'000 + i), kQuiet, kNoticeNow);
  ASSERT_EQ(full.records.size(), 100u);
  // This settlement is newer than the whole ledger, but open requests outrank it, so it is the one
  // that finds no place.
  auto squeezed = full.ingest(settled(7, chat(200)), kAllowAll, kNoticeNow);
  EXPECT_FALSE(squeezed.inserted_id.has_value());
  EXPECT_FALSE(squeezed.banner.has_value());
  EXPECT_TRUE(squeezed.changed_ids.empty());
  EXPECT_EQ(full.records.size(), 100u);
  EXPECT_TRUE(std::all_of(full.records.begin(), full.records.end(),
                          [](const auto& record) { return record.is_open_input_request(); }));

  // A read record that loses its place is reported as changed.
  NotificationLedger crowded;
  auto first = crowded.ingest(settled(1, chat(1), AgentRunOutcome::Completed, kNoticeNow - 5'000), kQuiet, kNoticeNow);
  // Being read makes this record the first to give way once the unread ones fill the ledger.
  crowded.mark_read(*first.inserted_id);
  for (unsigned i = 0; i < 99; ++i)
    crowded.ingest(settled(10 + i, chat(2), AgentRunOutcome::Failed), kQuiet, kNoticeNow);
  // The 101st record: 1 read, 99 unread and this one. The read record drops out, so changed_ids
  // can hold an id that is no longer in the ledger.
  auto last = crowded.ingest(settled(500, chat(3)), kQuiet, kNoticeNow);
  EXPECT_TRUE(last.inserted_id.has_value());
  EXPECT_EQ(last.changed_ids, std::vector{*first.inserted_id});
}

// Record and run share one id, so no two test records belong to the same run. Without open_request
// the kind keeps its default, which does not count as an open request.
AppNotificationRecord record(unsigned n, std::int64_t at, bool read, bool open_request) {
  AppNotificationRecord out;
  out.id = notice_id(n);
  out.run_id = notice_id(n);
  out.created_at_unix_ms = at;
  out.is_read = read;
  if (open_request) out.kind = AppNotificationRecord::NeedsInput{InputRequestKind::ToolApproval};
  return out;
}

std::vector<core::Uuid> ids_of(const std::vector<AppNotificationRecord>& records) {
  std::vector<core::Uuid> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(NotificationRetention, AgeAndOrder) {
  // The last entry has the smallest 64-bit time. Its age, now minus that value, does not fit in a
  // signed 64-bit integer, so the age check has to cope with it and still drop the record.
  const std::vector<AppNotificationRecord> records = {
      record(1, kNoticeNow - 30 * kDay, true, false),       // exactly 30 days: kept
      record(2, kNoticeNow - 30 * kDay - 1, false, false),  // one millisecond more: gone
      record(3, kNoticeNow + kDay, false, false),           // dated in the future: kept
      record(4, kNoticeNow - kDay, false, false),
      record(5, kNoticeNow - kDay, true, false),  // same time as 4: keeps its order
      record(6, std::numeric_limits<std::int64_t>::min(), false, false),
  };
  EXPECT_EQ(ids_of(retain_records(records, kNoticeNow)),
            (std::vector{notice_id(3), notice_id(4), notice_id(5), notice_id(1)}));
}

TEST(NotificationRetention, OverflowKeepsOpenRequestsThenUnreadThenRead) {
  std::vector<AppNotificationRecord> records;
  // 40 read (newest), 40 unread, 30 open requests (oldest): 110 in all.
  for (unsigned i = 0; i < 40; ++i) records.push_back(record(i, kNoticeNow - i, true, false));
  // The three groups cover separate time ranges (0 to 39, 100 to 139 and 200 to 229 ms ago), so no
  // two records tie and the expected positions are exact.
  for (unsigned i = 0; i < 40; ++i) records.push_back(record(100 + i, kNoticeNow - 100 - i, false, false));
  for (unsigned i = 0; i < 30; ++i) records.push_back(record(200 + i, kNoticeNow - 200 - i, false, true));
  const auto kept = retain_records(records, kNoticeNow);
  ASSERT_EQ(kept.size(), 100u);
  // 30 open requests and 40 unread records take 70 places, which leaves 30 for the 40 read ones.
  // Age decides within a group and not between groups, as the oldest records here are all kept.
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto& r) { return r.is_open_input_request(); }), 30);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto& r) { return r.is_read; }), 30);
  // The oldest read ones made way, and the result is newest first.
  EXPECT_EQ(kept.front().id, notice_id(0));
  // Priority decides who stays, not the order of the result: the 30 read survivors are the newest
  // records, so they fill places 0 to 29 and the unread ones follow.
  EXPECT_EQ(kept[29].id, notice_id(29));
  EXPECT_EQ(kept[30].id, notice_id(100));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(),
                             [](const auto& a, const auto& b) { return a.created_at_unix_ms > b.created_at_unix_ms; }));
}

TEST(NotificationPreferences, JsonForm) {
  const NotificationPreferences defaults;
  EXPECT_EQ(
      core::write_json(to_json(defaults)),
      R"({"schemaVersion":1,"osNotificationsEnabled":false,"finishSoundEnabled":true,"inputRequestsEnabled":true})");
  // Members may come in any order and an unknown one is ignored, but a missing one, as in the text
  // further down, makes the whole read fail instead of falling back to a default.
  auto read = read_notification_preferences(*core::parse_json(
      R"({"inputRequestsEnabled":false,"finishSoundEnabled":false,"osNotificationsEnabled":true,"schemaVersion":1,)"
      R"("future":1})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (NotificationPreferences{1, true, false, false}));
  EXPECT_FALSE(read_notification_preferences(
                   *core::parse_json(R"({"schemaVersion":1,"osNotificationsEnabled":true,"finishSoundEnabled":false})"))
                   .has_value());
  // Desktop notifications are on in these preferences, and provisional permission is enough to
  // allow them.
  EXPECT_EQ(
      NotificationDeliveryPolicy::from(*read, NotificationAuthorization::Provisional).allows_desktop_notifications(),
      true);
  EXPECT_EQ(name(InputRequestResolution::RunSettled), "runSettled");
}

}  // namespace
}  // namespace vz::domain
