// The hosted transcriber against a fake hosted service on loopback TLS,
// with the real sign-in service over fake ports as its token source
// ("access-1", refreshed to "access-2") and a manual clock for its waits:
// what it sends, how it reads each answer, the one refresh after a 401, its
// two 20-second waits, and dictation's one sentence for every failure.

#include "voice/transcription/velmora_voice_transcriber.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosted/hosted_commands.hpp"
#include "hosted/hosted_test_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/transcription/transcription_form.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using Answer = vz::testing::FakeHostedService::Answer;
using Request = vz::testing::FakeHostedService::Request;
using Error = VoiceTranscriptionError;
using Transcribed = std::expected<std::string, Error>;

// Scripts the fake service's answer for one path, runs a transcriber through the fixture, then
// compares the result with the requests the service recorded. Tests that need no time to pass
// block in `transcribe`; the two time-limit tests start a pending transcription instead and move
// the manual clock while it runs. The fixture builds its transcriber before the test body and
// stops it in `TearDown`. Expected forms are rebuilt with the program's own WAV and form encoders,
// around the boundary found in the recorded request.
constexpr std::string_view kPath = "/transcription/audio";

// A second of a 440 Hz tone, `count` samples long.
std::vector<std::int16_t> tone(std::size_t count = 16'000) {
  // The result depends on `count` alone, so a test may call `tone()` again to rebuild the samples
  // it sent. The peak of 8,000 stays well inside 16 bits.
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] =
        static_cast<std::int16_t>(8'000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 16'000));
  }
  return samples;
}

// The samples of a sentence that espeak-ng speaks (its own rate, mono
// 16-bit), or none without espeak-ng.
std::optional<std::vector<std::int16_t>> spoken_sentence(const std::filesystem::path& folder) {
  // None makes the calling test skip itself, so a machine without the program still passes.
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) return std::nullopt;
  const auto wav = folder / "sentence.wav";
  vz::testing::ChildProcess speaker(
      vz::testing::ChildCommand{.program = "/usr/bin/espeak-ng",
                                .arguments = {"-w", wav.native(), "Make me an Agent that reviews every pull request."},
                                .output = vz::testing::ChildCommand::Output::Discarded,
                                .errors = vz::testing::ChildCommand::Errors::Discarded});
  // The file is complete only once the speaker has ended, so the read must come after this wait.
  speaker.wait();
  const std::string bytes = vz::testing::read_file(wav);
  // Samples start 8 bytes after the start of the "data" tag: four for the tag and four for a size,
  // which is not read. Everything up to the end of the file is taken as samples.
  const auto data = bytes.find("data");
  // Without the length check the subtraction below could wrap around to a huge size.
  if (data == std::string::npos || bytes.size() < data + 8) return std::nullopt;
  // Whole samples only: 101 bytes left after the tag and size give 50 samples, and the odd byte is
  // dropped.
  std::vector<std::int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  return samples;
}

Answer text_answer(std::string body) { return {.body = std::move(body)}; }
// The body is a well-formed transcription on purpose: if a refused status had its body read as an
// answer, the text would turn up in the result.
Answer status(unsigned code) { return {.status = code, .body = R"({"text":"never read"})"}; }

std::string boundary_of(const Request& request) {
  const std::string& type = request.headers.at("content-type");
  constexpr std::string_view kPrefix = "multipart/form-data; boundary=";
  // Another content type gives the same 6-character word each time, so both the check for 41
  // characters and the checks that two boundaries differ would fail.
  if (!type.starts_with(kPrefix)) return "(none)";
  return type.substr(kPrefix.size());
}

class TranscriberTest : public hosted::testing::HostedFixture {
 protected:
  // Uploads given up by a test may still be running here. They must be joined before the fixture's
  // clock and pool, which outlive this call, are destroyed.
  void TearDown() override { run(transcriber_->stop()); }

  // The bearer client with the upload's exchange bounded to 3 s, so that an
  // upload the test gives up on the manual clock ends soon in real time.
  std::shared_ptr<const hosted::VelmoraBearerApi> quick_api() {
    // The extra trust lets the client accept the fake service's certificate on loopback.
    const account::HostedClientSettings settings{.app_version = "0.3.4", .extra_trust_pem = authority_.authority_pem};
    auto standard = account::build_client(settings, pool_);
    auto clients = hosted::BearerClients::build(std::move(*standard), settings, pool_);
    auto quick = settings;
    // Real pauses in the time-limit tests must together stay well under these 3 seconds. Otherwise
    // the client's own limit could end the upload first and the manual clock would prove nothing.
    quick.total_timeout = 3s;
    clients->transcription = std::move(*account::build_client(quick, pool_));
    return std::make_shared<const hosted::VelmoraBearerApi>(std::move(*clients),
                                                            *account::parse_origin(hosted_.origin()));
  }
  std::shared_ptr<VelmoraVoiceTranscriber> make_transcriber(bool configured = true) {
    auto bearer = std::make_shared<hosted::BearerHandle>();
    // Without this assignment the handle stays empty, which is how a program with no hosted
    // service looks to the transcriber.
    if (configured) *bearer = {quick_api(), service};
    // The clock pointer owns nothing: it is built on an empty owner and points at the fixture's
    // member. The clock must therefore outlive the transcriber's last use of it.
    return std::make_shared<VelmoraVoiceTranscriber>(
        bearer, std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock), runtime.executor());
  }

  // Blocks until the transcription has ended, so it cannot serve a test that has to move the clock
  // meanwhile.
  Transcribed transcribe(std::vector<std::int16_t> samples = tone(), std::string language = "auto") {
    return run(transcriber_->transcribe_with_language(std::move(samples), std::move(language)));
  }
  // Waits until `count` more waits are due on the manual clock than `before`.
  void await_clock_waits(std::size_t before, std::size_t count = 1) {
    // `before` has to be read before the transcription starts, or its wait would already be
    // counted. A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(account::testing::eventually([&] { return clock.pending_waits() >= before + count; }));
  }

  // Built after the base fixture, whose service, clock and runtime it uses.
  std::shared_ptr<VelmoraVoiceTranscriber> transcriber_ = make_transcriber();
};

TEST_F(TranscriberTest, SendsTheTakeAsAFormWithTheBearerTokenAndReadsTheTrimmedText) {
  // The `\n` stands inside a raw string, so it reaches the reader as a JSON escape and becomes a
  // line break that trimming must remove. The nested member shows that unknown members are passed
  // over.
  hosted_.answer("POST", std::string(kPath), text_answer(R"({"extra":{"nested":[1]},"text":"  hello world \n"})"));
  const auto samples = tone();
  EXPECT_EQ(transcribe(samples), "hello world");
  EXPECT_EQ(run(transcriber_->transcribe(samples)), "hello world") << "voice creation's language is auto";
  EXPECT_EQ(transcribe(samples, "zh-Hant"), "hello world");

  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::string> languages = {"auto", "auto", "zh-Hant"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].target, kPath);
    EXPECT_EQ(sent[i].headers.at("authorization"), "Bearer access-1");
    EXPECT_EQ(sent[i].headers.at("x-app-name"), "velmora-zenth");
    const std::string boundary = boundary_of(sent[i]);
    // Stops the test early, showing the content type, since the comparison below needs a real
    // boundary.
    ASSERT_EQ(boundary.size(), 41u) << sent[i].headers.at("content-type");
    // Pins that the bytes sent are what the encoders give for these samples and this language; it
    // does not check the form's layout independently.
    auto expected = multipart_body_with_language(boundary, *encode_pcm16_wav(samples), languages[i]);
    EXPECT_EQ(sent[i].body, *expected) << "the form byte for byte";
  }
  EXPECT_NE(boundary_of(sent[0]), boundary_of(sent[1])) << "a fresh boundary per upload";
  EXPECT_FALSE(logged("access-1")) << "the token never reaches the log";
}

TEST_F(TranscriberTest, ASpokenSentenceGoesUpSampleForSample) {
  vz::testing::TempDir folder;
  auto sentence = spoken_sentence(folder.path());
  if (!sentence) GTEST_SKIP() << "espeak-ng is not installed (scripts/install-deps installs it)";
  // A shorter take would be refused before sending, and the checks on the request would then fail
  // for the wrong reason.
  ASSERT_GE(sentence->size(), kMinTranscriptionSamples);
  hosted_.answer("POST", std::string(kPath),
                 text_answer(R"({"text":"Make me an Agent that reviews every pull request."})"));
  EXPECT_EQ(run(transcriber_->transcribe(*sentence)), "Make me an Agent that reviews every pull request.");
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& body = sent[0].body;
  const auto audio = body.find("RIFF");
  ASSERT_NE(audio, std::string::npos);
  const std::string expected(reinterpret_cast<const char*>(sentence->data()), sentence->size() * 2);
  // The WAV header takes 44 bytes, so the samples begin that far after "RIFF" and must match in
  // memory order, two bytes each.
  EXPECT_EQ(body.substr(audio + 44, expected.size()), expected);
  // The audio is the form's last part: nothing but the closing boundary may follow the samples.
  EXPECT_EQ(body.substr(audio + 44 + expected.size()), "\r\n--" + boundary_of(sent[0]) + "--\r\n");
}

TEST_F(TranscriberTest, EachAnswerIsReadOrMappedToItsKind) {
  struct Case {
    std::string name;
    Answer answer;
    Transcribed result;
    std::size_t requests = 1;
  };
  // The object around an empty pad is 21 bytes long, so 65,515 letters bring the whole body to
  // exactly 65,536, the largest one accepted.
  const std::string pad(65'536 - std::string(R"({"text":"a","pad":""})").size(), 'p');
  // The text limit counts bytes after trimming: 8,192 letters with a space on both sides pass,
  // while 8,193 without spaces do not. A body that breaks off after 5 bytes is a failed read,
  // hence Unavailable and not Invalid.
  const std::vector<Case> cases = {
      {"404", status(404), std::unexpected(Error::Invalid)},
      {"400", status(400), std::unexpected(Error::Invalid)},
      {"402", status(402), std::unexpected(Error::Invalid)},
      {"408", status(408), std::unexpected(Error::Unavailable)},
      {"413", status(413), std::unexpected(Error::TooLong)},
      {"429", status(429), std::unexpected(Error::RateLimited)},
      {"500", status(500), std::unexpected(Error::Unavailable)},
      {"503", status(503), std::unexpected(Error::Unavailable)},
      {"401 twice", status(401), std::unexpected(Error::Unauthorized), 2},
      {"201 with text", {.status = 201, .body = R"({"text":"made"})"}, "made"},
      {"another member", text_answer(R"({"text": "a", "x": 1})"), "a"},
      {"white space after the object", text_answer("{\"text\":\"a\"} \r\n\t"), "a"},
      {"exactly 65,536 bytes", text_answer(R"({"text":"a","pad":")" + pad + R"("})"), "a"},
      {"8,192 bytes of text", text_answer(R"({"text":" )" + std::string(8'192, 'w') + R"( "})"),
       std::string(8'192, 'w')},
      {"8,193 bytes of text", text_answer(R"({"text":")" + std::string(8'193, 'w') + R"("})"),
       std::unexpected(Error::Invalid)},
      {"a number", text_answer(R"({"text": 1})"), std::unexpected(Error::Invalid)},
      {"blank text", text_answer(R"({"text": "   "})"), std::unexpected(Error::Invalid)},
      {"a NUL", text_answer(R"({"text": "a\u0000b"})"), std::unexpected(Error::Invalid)},
      {"text twice", text_answer(R"({"text":"a","text":"b"})"), std::unexpected(Error::Invalid)},
      {"no text", text_answer(R"({"words":"a"})"), std::unexpected(Error::Invalid)},
      {"an array", text_answer(R"(["a"])"), std::unexpected(Error::Invalid)},
      {"content after the object", text_answer(R"({"text":"a"}x)"), std::unexpected(Error::Invalid)},
      {"65,537 bytes declared", text_answer(std::string(65'537, ' ')), std::unexpected(Error::Invalid)},
      {"65,537 bytes streamed",
       {.body = std::string(65'537, ' '), .declare_length = false},
       std::unexpected(Error::Invalid)},
      {"a body that breaks off",
       {.body = R"({"text":"hello"})", .break_after = 5},
       std::unexpected(Error::Unavailable)},
  };
  for (const Case& c : cases) {
    hosted_.answer("POST", std::string(kPath), c.answer);
    // The service's record keeps growing over the loop, so a case is judged by the difference.
    const std::size_t before = hosted_.requests().size();
    EXPECT_EQ(transcribe(), c.result) << c.name;
    EXPECT_EQ(hosted_.requests().size() - before, c.requests) << c.name << ": only a 401 is sent again, once";
  }
}

TEST_F(TranscriberTest, ARefusedTokenIsRefreshedOnceAndSentAgainWithANewBoundary) {
  // The handler decides by token and not by count: sending the first token again would get another
  // 401, so "second" proves that the refreshed token was used.
  hosted_.on("POST", std::string(kPath), [](const Request& request) {
    if (request.headers.at("authorization") == "Bearer access-2") return text_answer(R"({"text":"second"})");
    return status(401);
  });
  EXPECT_EQ(transcribe(), "second");
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));
  EXPECT_NE(boundary_of(sent[0]), boundary_of(sent[1]));
  // The second form carries the same WAV and language, rebuilt here around the second boundary.
  EXPECT_EQ(sent[1].body, *multipart_body_with_language(boundary_of(sent[1]), *encode_pcm16_wav(tone()), "auto"));
}

TEST_F(TranscriberTest, TakesAndLanguagesOutOfBoundsAreRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(transcribe(tone(5'599)), std::unexpected(Error::TooShort));
  EXPECT_EQ(transcribe(tone(1'440'001)), std::unexpected(Error::TooLong));
  // Wrong case, a regional tag, an empty tag and an unlisted code. The take itself has a valid
  // length, so the language alone causes the refusal.
  for (std::string language : {"zh-hant", "EN", "pt-BR", "", "xx"}) {
    EXPECT_EQ(transcribe(tone(), language), std::unexpected(Error::Invalid)) << language;
  }
  EXPECT_TRUE(hosted_.requests().empty());

  // Both limits are inclusive: 5,600 and 1,440,000 samples pass, where one fewer and one more were
  // refused above.
  hosted_.answer("POST", std::string(kPath), text_answer(R"({"text":"ok"})"));
  EXPECT_EQ(transcribe(tone(5'600)), "ok");
  EXPECT_EQ(transcribe(tone(1'440'000)), "ok");
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The last bracket is what the form adds around the WAV, taken from the small upload: its size
  // less 44 header bytes and 11,200 sample bytes. Both boundaries have one length and the language
  // is the same, so the large form must add just as much to its 2,880,044 bytes.
  EXPECT_EQ(sent[1].body.size(), 44 + 2 * 1'440'000 + (sent[0].body.size() - 44 - 2 * 5'600));
}

TEST_F(TranscriberTest, TheHeadMustComeWithinTwentySecondsOnTheClock) {
  hosted_.answer("POST", std::string(kPath), {.hang = true});
  const std::size_t before = clock.pending_waits();
  auto pending = begin(transcriber_->transcribe_with_language(tone(), "auto"));
  // The request must have arrived and the wait must be registered before the clock moves; a wait
  // begun after the jump would fall due later than the test expects.
  ASSERT_TRUE(hosted_.wait_for_requests(1, 20s));
  await_clock_waits(before);
  clock.advance(19'999ms);
  // The short real pause gives a limit that ends too early time to show itself.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  // Brings the clock to exactly 20,000 ms, so the limit must fall due at 20 seconds and not after
  // them.
  clock.advance(1ms);
  EXPECT_EQ(account::testing::wait_for(pending), std::unexpected(Error::Unavailable));
}

TEST_F(TranscriberTest, TheBodyHasTwentySecondsOfItsOwnFromTheHead) {
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the head back until the test releases it. The answer then promises 40 bytes, sends 8 and
  // keeps the connection open, so the client can neither finish the body nor see it break off. A
  // second request would throw, since `arrived` can be set just once.
  hosted_.on("POST", std::string(kPath), [&arrived, released](const Request&) {
    arrived.set_value();
    released.wait();
    // A head that promises more body than ever comes.
    return Answer{.headers = {{"content-type", "application/json"}, {"content-length", "40"}},
                  .body = R"({"text":)",
                  .declare_length = false,
                  .hold_open = true};
  });
  const std::size_t before = clock.pending_waits();
  auto pending = begin(transcriber_->transcribe_with_language(tone(), "auto"));
  arrived.get_future().wait();
  await_clock_waits(before);
  clock.advance(15s);  // the head comes at 15 s
  release.set_value();
  // The head's wait ends and the body's begins, due at 35 s.
  std::this_thread::sleep_for(500ms);
  // Now at 25 s. Had the clock moved before the head was read, the head's wait, due at 20 s, would
  // have ended the upload here; that is why the real pause comes first.
  clock.advance(10s);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "25 s is past the head's bound, not the body's";
  // Now at 35 s: 15 s until the head plus the body's own 20 s.
  clock.advance(10s);
  EXPECT_EQ(account::testing::wait_for(pending), std::unexpected(Error::Unavailable));
}

TEST_F(TranscriberTest, WithoutAHostedServiceEveryTakeIsUnavailable) {
  auto none = make_transcriber(false);
  EXPECT_EQ(run(none->transcribe(tone())), std::unexpected(Error::Unavailable));
  EXPECT_TRUE(hosted_.requests().empty());
  // `TearDown` stops the fixture's transcriber but not this one.
  run(none->stop());
}

TEST_F(TranscriberTest, DictationSeesOneSentenceForEveryKind) {
  // Shares the fixture's transcriber, so `TearDown` also covers the uploads made through
  // dictation.
  HostedDictationTranscriber dictation(transcriber_);
  auto dictate = [&](std::vector<std::int16_t> samples, std::string language = "en") {
    return run(dictation.transcribe(std::move(samples), std::move(language)));
  };
  hosted_.answer("POST", std::string(kPath), text_answer(R"({"text":" dictated "})"));
  auto good = dictate(tone());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "dictated");

  auto failed = [](const std::expected<std::string, domain::StaticSentence>& result) {
    // The sentence is spelled out instead of taken from the constant, so changing the user's text
    // fails this test.
    return !result && result.error().text() == "The recording could not be transcribed. Try again.";
  };
  EXPECT_TRUE(failed(dictate(tone(1'600)))) << "TooShort: a take of 1,600 to 5,599 samples";
  EXPECT_TRUE(failed(dictate(tone(1'440'001)))) << "TooLong";
  EXPECT_TRUE(failed(dictate(tone(), "EN"))) << "Invalid";
  // These give Unauthorized, RateLimited and Unavailable; with the three refusals above, all six
  // failure kinds are covered.
  for (unsigned code : {401u, 429u, 503u}) {
    hosted_.answer("POST", std::string(kPath), status(code));
    EXPECT_TRUE(failed(dictate(tone()))) << code;
  }
}

}  // namespace
}  // namespace vz::voice
