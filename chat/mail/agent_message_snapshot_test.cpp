// The snapshot's writer and its quick reader held to the general JSON path
// over many generated ledgers: the writer must give the bytes that the JSON
// library writes for the same document, and over the written text and
// damaged copies of it the quick reader may only ever answer what the
// strict reader answers.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/mail/agent_message_router.hpp"
#include "chat/mail/agent_message_snapshot.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents {
namespace {

// The document as the general JSON writer gives it, members in order.
std::string snapshot_through_json_tree(const AgentMessageLedger& ledger) {
  auto uuid = [](const core::Uuid& id) { return core::Json(id.to_string()); };
  core::Json messages = core::Json::array();
  for (const AgentMessage& m : ledger.messages) {
    core::Json message = core::Json::object();
    message["id"] = uuid(m.id);
    message["delivery_key"] = uuid(m.delivery_key);
    message["sender_profile_id"] = uuid(m.sender_profile_id);
    message["recipient_profile_id"] = uuid(m.recipient_profile_id);
    message["body"] = m.body;
    message["hop"] = m.hop;
    message["origin_thread_id"] = m.origin_thread_id ? uuid(*m.origin_thread_id) : core::Json(nullptr);
    message["created_sequence"] = m.created_sequence;
    message["read_sequence"] = m.read_sequence ? core::Json(*m.read_sequence) : core::Json(nullptr);
    messages.push_back(std::move(message));
  }
  core::Json records = core::Json::array();
  for (const ReplayRecord& r : ledger.replay_records) {
    core::Json record = core::Json::object();
    record["delivery_key"] = uuid(r.delivery_key);
    record["message_id"] = uuid(r.message_id);
    record["fingerprint"] = core::Json::array();
    for (std::uint8_t byte : r.fingerprint) record["fingerprint"].push_back(byte);
    record["created_sequence"] = r.created_sequence;
    records.push_back(std::move(record));
  }
  core::Json document = core::Json::object();
  document["schema_version"] = 1;
  document["next_sequence"] = ledger.next_sequence;
  document["messages"] = std::move(messages);
  document["replay_records"] = std::move(records);
  return document.dump(-1, ' ', false, core::Json::error_handler_t::strict);
}

class LedgerGenerator {
 public:
  explicit LedgerGenerator(std::uint32_t seed) : random_(seed) {}

  AgentMessageLedger ledger() {
    AgentMessageLedger ledger;
    ledger.next_sequence = sequence();
    const std::size_t messages = below(6);
    for (std::size_t i = 0; i < messages; ++i) {
      AgentMessage message;
      message.id = uuid();
      message.delivery_key = uuid();
      message.sender_profile_id = uuid();
      message.recipient_profile_id = uuid();
      message.body = body();
      message.hop = static_cast<std::uint8_t>(below(256));
      if (below(2) == 0) message.origin_thread_id = uuid();
      message.created_sequence = sequence();
      if (below(2) == 0) message.read_sequence = sequence();
      ledger.messages.push_back(std::move(message));
    }
    const std::size_t records = below(8);
    for (std::size_t i = 0; i < records; ++i) {
      ReplayRecord record;
      record.delivery_key = uuid();
      record.message_id = uuid();
      for (std::uint8_t& byte : record.fingerprint) byte = static_cast<std::uint8_t>(below(256));
      record.created_sequence = sequence();
      ledger.replay_records.push_back(record);
    }
    return ledger;
  }

  // One damaged copy: a byte replaced, removed or repeated, a stretch
  // doubled or cut, or the text cut short.
  std::string damaged(const std::string& text) {
    static const std::string kTokens[] = {"\"",
                                          "\\",
                                          ",",
                                          ":",
                                          "{",
                                          "}",
                                          "[",
                                          "]",
                                          "0",
                                          "9",
                                          "-",
                                          " ",
                                          "null",
                                          "1e2",
                                          ".5",
                                          "\\u",
                                          "\\ud83d",
                                          "\x01",
                                          std::string(1, '\0'),
                                          "\xff",
                                          "\xc3",
                                          "\xed\xa0\x80",
                                          "A",
                                          "x"};
    std::string out = text;
    if (out.empty()) return kTokens[below(std::size(kTokens))];
    const std::size_t at = below(out.size());
    switch (below(6)) {
      case 0:
        out.replace(at, 1, kTokens[below(std::size(kTokens))]);
        break;
      case 1:
        out.erase(at, 1);
        break;
      case 2:
        out.insert(at, kTokens[below(std::size(kTokens))]);
        break;
      case 3: {
        const std::size_t length = 1 + below(std::min<std::size_t>(64, out.size() - at));
        out.insert(at, out.substr(at, length));
        break;
      }
      case 4:
        out.erase(at, 1 + below(std::min<std::size_t>(64, out.size() - at)));
        break;
      default:
        out.resize(at);
    }
    return out;
  }

 private:
  std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

  core::Uuid uuid() {
    core::Uuid::ByteArray bytes{};
    // Mostly distinct ids, now and then the nil one.
    if (below(40) != 0) {
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(below(256));
    }
    return core::Uuid(bytes);
  }

  std::uint64_t sequence() {
    switch (below(4)) {
      case 0:
        return below(10);
      case 1:
        return std::numeric_limits<std::uint64_t>::max() - below(3);
      default:
        return std::uniform_int_distribution<std::uint64_t>()(random_);
    }
  }

  // Pieces that the writer escapes, multi-byte characters and plain text.
  std::string body() {
    static const std::string kPieces[] = {
        "a",    "plain words ", "\"",     "\\",     "/",          "\b",     "\f",     "\n",      "\r", "\t", "\x01",
        "\x1f", "\x7f",         "\u00e9", "\u20ac", "\U0001F600", "\u2028", "\ufeff", "\\u0041", "}",  "],", "\":"};
    std::string out;
    const std::size_t pieces = below(16);
    for (std::size_t i = 0; i < pieces; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  std::mt19937 random_;
};

TEST(AgentMessageSnapshotWriter, WritesTheBytesOfTheJsonWriter) {
  LedgerGenerator generate(20'261'218);
  for (int round = 0; round < 150; ++round) {
    const AgentMessageLedger ledger = generate.ledger();
    SCOPED_TRACE(round);
    const std::string written = AgentMessageRouter(ledger).snapshot_json().value();
    ASSERT_EQ(written, snapshot_through_json_tree(ledger));
    ASSERT_EQ(snapshot_readers::read_written_form(written), ledger);
    ASSERT_EQ(snapshot_readers::read_any_form(written), ledger);
  }
}

// Bodies of arbitrary bytes: written exactly as the JSON writer writes
// them when they are UTF-8, refused as the JSON writer refuses them when not.
TEST(AgentMessageSnapshotWriter, RefusesExactlyTheBodiesThatAreNotUtf8) {
  std::mt19937 random(316);
  const std::string kLeads[] = {"\xc2", "\xdf", "\xe0", "\xed", "\xef", "\xf0", "\xf4", "\xf5", "\xc0", "\x80", "\xff"};
  std::size_t refused = 0;
  for (int round = 0; round < 2'000; ++round) {
    std::string body;
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) {
      if (random() % 4 == 0) {
        body += kLeads[random() % std::size(kLeads)];
      } else {
        body += static_cast<char>(random() % 256);
      }
    }
    AgentMessageLedger ledger;
    ledger.messages.push_back(AgentMessage{{}, {}, {}, {}, body, 1, std::nullopt, 1, std::nullopt});
    SCOPED_TRACE(core::Json(body).dump(-1, ' ', true, core::Json::error_handler_t::replace));
    std::optional<std::string> expected;
    try {
      expected = snapshot_through_json_tree(ledger);
    } catch (const core::Json::exception&) {
    }
    const auto written = AgentMessageRouter(ledger).snapshot_json();
    if (expected) {
      ASSERT_EQ(written, *expected);
      ASSERT_EQ(read_agent_message_snapshot(*written), ledger);
    } else {
      ASSERT_FALSE(written.has_value());
      ASSERT_EQ(written.error(), AgentMessageRouterError::SnapshotEncoding);
      ++refused;
    }
  }
  EXPECT_GT(refused, 200u);
  EXPECT_LT(refused, 1'900u);
}

TEST(AgentMessageSnapshotReader, AnswersWhatTheStrictReaderAnswersOverDamagedText) {
  LedgerGenerator generate(61);
  std::size_t quick_answers = 0;
  std::size_t refusals = 0;
  for (int round = 0; round < 80; ++round) {
    const std::string written = AgentMessageRouter(generate.ledger()).snapshot_json().value();
    std::string text = written;
    for (int step = 0; step < 20; ++step) {
      // Damage piles up on one copy, then starts again from the written text.
      text = generate.damaged(step % 3 == 0 ? written : text);
      SCOPED_TRACE(text);
      const auto strict = snapshot_readers::read_any_form(text);
      const auto quick = snapshot_readers::read_written_form(text);
      if (quick) {
        ++quick_answers;
        ASSERT_EQ(quick, strict);
      }
      if (!strict) ++refusals;
      ASSERT_EQ(read_agent_message_snapshot(text), strict);
    }
  }
  // The damage reaches both sides: texts that read and texts that are refused.
  EXPECT_GT(quick_answers, 10u) << refusals;
  EXPECT_GT(refusals, 500u) << quick_answers;
}

bool odd_next_sequence(const AgentMessageLedger& ledger, const AgentMessageLedger*) {
  return ledger.next_sequence % 2 == 1;
}
bool any_ledger(const AgentMessageLedger&, const AgentMessageLedger*) { return true; }

std::optional<AgentMessageLedger> read_then_check(std::string_view text, snapshot_readers::LedgerRules rules) {
  auto ledger = read_agent_message_snapshot(text);
  if (!ledger || !rules(*ledger, nullptr)) return std::nullopt;
  return ledger;
}

// A kept ledger is only ever handed out for the very bytes and rules it
// passed: every answer, first or repeated, is the answer of reading afresh.
TEST(AgentMessageSnapshotCheckedRead, AnswersAsAFreshReadAndCheck) {
  LedgerGenerator generate(2'048);
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) {
    const std::string written = AgentMessageRouter(generate.ledger()).snapshot_json().value();
    texts.push_back(written);
    texts.push_back(generate.damaged(written));
    // One byte apart from the written text, at its very end.
    texts.push_back(written.substr(0, written.size() - 1) + " ");
  }
  const snapshot_readers::LedgerRules rules[] = {odd_next_sequence, any_ledger};
  std::mt19937 order(7);
  for (int step = 0; step < 200; ++step) {
    const std::string& text = texts[order() % texts.size()];
    const auto rule = rules[order() % 2];
    SCOPED_TRACE(text);
    // Three times in a row: read afresh, kept, then handed out as kept.
    for (int time = 0; time < 3; ++time) {
      ASSERT_EQ(snapshot_readers::read_checked(text, rule), read_then_check(text, rule)) << time;
    }
  }
}

// The writer takes over the text of a kept ledger that nothing holds any
// more: what it writes there is still exactly the snapshot, whatever the
// text held before, and a kept ledger someone still holds keeps its text.
TEST(AgentMessageSnapshotCheckedRead, TheWriterReusesOnlyTextsNoOneHolds) {
  LedgerGenerator generate(4'096);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const AgentMessageLedger ledger = generate.ledger();
    const std::string written = AgentMessageRouter(ledger).snapshot_json().value();
    ASSERT_EQ(written, snapshot_through_json_tree(ledger));
    // Every third round the kept ledger is held while the next replaces it.
    const auto held = round % 3 == 0 ? snapshot_readers::kept_ledger(any_ledger) : nullptr;
    const std::string held_text = held ? held->text : std::string();
    snapshot_readers::remember_checked(written, ledger, any_ledger);
    if (held) {
      EXPECT_EQ(held->text, held_text);
    }
    const auto kept = snapshot_readers::kept_ledger(any_ledger);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->text, written);
    EXPECT_EQ(kept->ledger, ledger);
  }
}

// After a save keeps its ledger, the next snapshot copies the entries it
// has unchanged from the kept text: still exactly the JSON writer's bytes
// through changes of every kind, whether the save kept the very string
// written (and with it where each entry lies) or a copy (nothing to copy
// from, then).
TEST(AgentMessageSnapshotCheckedRead, ASnapshotAfterASaveIsStillTheJsonWritersBytes) {
  LedgerGenerator generate(8'192);
  // Entries in sequence order, as the router keeps them.
  const auto in_order = [](AgentMessageLedger ledger) {
    const auto by_sequence = [](const auto& a, const auto& b) { return a.created_sequence < b.created_sequence; };
    std::stable_sort(ledger.messages.begin(), ledger.messages.end(), by_sequence);
    std::stable_sort(ledger.replay_records.begin(), ledger.replay_records.end(), by_sequence);
    return ledger;
  };
  using Change = void (*)(AgentMessageLedger & ledger, const AgentMessageLedger& other);
  const std::pair<const char*, Change> changes[] = {
      {"a message and its record appended",
       [](AgentMessageLedger& ledger, const AgentMessageLedger& other) {
         if (!other.messages.empty()) ledger.messages.push_back(other.messages.front());
         if (!other.replay_records.empty()) ledger.replay_records.push_back(other.replay_records.front());
       }},
      {"the oldest message and record evicted",
       [](AgentMessageLedger& ledger, const AgentMessageLedger&) {
         if (!ledger.messages.empty()) ledger.messages.erase(ledger.messages.begin());
         if (!ledger.replay_records.empty()) ledger.replay_records.erase(ledger.replay_records.begin());
       }},
      {"a message marked read",
       [](AgentMessageLedger& ledger, const AgentMessageLedger&) {
         if (!ledger.messages.empty()) ledger.messages.back().read_sequence = ledger.messages.back().created_sequence;
       }},
      {"a body changed under the same sequence",
       [](AgentMessageLedger& ledger, const AgentMessageLedger&) {
         if (!ledger.messages.empty()) ledger.messages.front().body += "\"\u00e9\n";
       }},
      {"a fingerprint changed under the same sequence",
       [](AgentMessageLedger& ledger, const AgentMessageLedger&) {
         if (!ledger.replay_records.empty()) ++ledger.replay_records.back().fingerprint[7];
       }},
      {"the next sequence moved on",
       [](AgentMessageLedger& ledger, const AgentMessageLedger&) { ++ledger.next_sequence; }},
      {"another ledger", [](AgentMessageLedger& ledger, const AgentMessageLedger& other) { ledger = other; }},
      {"emptied", [](AgentMessageLedger& ledger, const AgentMessageLedger&) { ledger = AgentMessageLedger{}; }},
  };
  std::mt19937 pick(11);
  AgentMessageLedger ledger = in_order(generate.ledger());
  for (int step = 0; step < 300; ++step) {
    const auto& [name, change] = changes[pick() % std::size(changes)];
    SCOPED_TRACE(std::to_string(step) + ": " + name);
    change(ledger, in_order(generate.ledger()));
    std::string written = AgentMessageRouter(ledger).snapshot_json().value();
    ASSERT_EQ(written, snapshot_through_json_tree(ledger));
    const bool copied = pick() % 4 == 0;
    if (copied) {
      snapshot_readers::remember_checked(std::string(written), ledger, any_ledger);
    } else {
      snapshot_readers::remember_checked(std::move(written), ledger, any_ledger);
    }
    const auto kept = snapshot_readers::kept_ledger(any_ledger);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->message_spans.size(), copied ? 0 : ledger.messages.size());
    EXPECT_EQ(kept->record_spans.size(), copied ? 0 : ledger.replay_records.size());
  }
}

TEST(AgentMessageSnapshotCheckedRead, KeepsReadersOnSeveralThreadsApart) {
  LedgerGenerator generate(99);
  std::vector<std::pair<std::string, AgentMessageLedger>> cases;
  while (cases.size() < 4) {
    AgentMessageLedger ledger = generate.ledger();
    ledger.next_sequence |= 1;
    cases.emplace_back(AgentMessageRouter(ledger).snapshot_json().value(), ledger);
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&cases, &mismatches, t] {
      for (std::size_t i = 0; i < 300; ++i) {
        const auto& [text, ledger] = cases[(t + i) % cases.size()];
        if (snapshot_readers::read_checked(text, odd_next_sequence) != ledger) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vz::agents
