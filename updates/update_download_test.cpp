/*
 * Drives checks and downloads against a fake release service, then looks at the answer, the
 * lifecycle, the log and the temporary folder. Most tests make an installer, sign it, and let
 * offer serve it and run a check, because download_update answers NotReady until the state has a
 * candidate. A failed download must leave that candidate and no file; a good one replaces it with
 * a staged release. The last test runs itself again as a child process to get an installer left by
 * a killed run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/this_test_again.hpp"
#include "updates/installer_stream.hpp"
#include "updates/update_rules.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

using testing::artifact_path;
using testing::artifact_url;
using testing::EventLog;
using testing::MinisignKey;
using testing::release_comment;
using testing::ReleaseHost;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

constexpr std::string_view kVersion = "1.4.0";

class UpdateDownloadTest : public ::testing::Test {
 protected:
  ReleaseHost host;
  EventLog log;

  // A release served and found by a check.
  void offer(const std::filesystem::path& file, const std::string& signature, FakeHostedService::Answer answer = {}) {
    host.serve_release(kVersion, file, signature, std::move(answer));
    ASSERT_TRUE(host.check().has_value());
    ASSERT_TRUE(host.state->lifecycle().candidate.has_value());
  }

  // Nothing staged, the candidate kept for another try, no file left.
  void expect_nothing_kept(const std::string& name) {
    // The sink that owns the partial file lives in download_update's coroutine, so the folder is
    // to be read after the download has answered. The candidate stays because a refused download
    // returns before stage.
    const UpdateLifecycle now = host.state->lifecycle();
    EXPECT_FALSE(now.staged.has_value()) << name;
    EXPECT_TRUE(now.candidate.has_value()) << name;
    EXPECT_TRUE(host.temporary_files().empty()) << name;
  }
};

TEST_F(UpdateDownloadTest, AVerifiedInstallerIsStagedWithItsDigest) {
  const auto file = host.artifact(kVersion, 300'000);
  offer(file, host.key.sign(file, release_comment(kVersion)));

  const UpdateAnswer answer = host.download();
  ASSERT_TRUE(answer.has_value()) << log.text();
  EXPECT_TRUE(answer->available && answer->ready_to_install);
  EXPECT_EQ(answer->version, "1.4.0");

  const UpdateLifecycle now = host.state->lifecycle();
  ASSERT_TRUE(now.staged.has_value());
  EXPECT_FALSE(now.candidate.has_value());
  const std::string contents = vz::testing::read_file(file);
  EXPECT_EQ(now.staged->sha256, core::sha256(std::string_view(contents)));
  const std::filesystem::path staged = now.staged->file->path();
  EXPECT_EQ(staged.parent_path(), host.temporary_folder());
  EXPECT_TRUE(staged.filename().string().starts_with("velmora-update-"));
  EXPECT_TRUE(staged.filename().string().ends_with(".bin"));
  EXPECT_EQ(staged.filename().string().size(), std::string_view("velmora-update-XXXXXX.bin").size());
  EXPECT_EQ(vz::testing::read_file(staged), contents);
  struct stat info {};
  ASSERT_EQ(::stat(staged.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(host.state->progress().downloaded, 300'000u);
  EXPECT_EQ(host.state->progress().total, 300'000u);
  EXPECT_TRUE(log.contains("event=app_update.staged version=1.4.0"));

  const auto artifact_requests = [&] {
    std::size_t n = 0;
    for (const auto& request : host.service->requests()) n += request.target == artifact_path(kVersion) ? 1 : 0;
    return n;
  };
  ASSERT_EQ(artifact_requests(), 1u);
  for (const auto& request : host.service->requests()) {
    if (request.target != artifact_path(kVersion)) continue;
    EXPECT_EQ(request.headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(request.headers.at("user-agent"), "VelmoraZenth/1.0.0");
  }
  // Again: ready, without a request; and a check answers the same.
  EXPECT_TRUE(host.download().value_or(UpdateStatusView{}).ready_to_install);
  // A failed answer would turn into a default view, whose ready_to_install is false, so value_or
  // hides no error.
  EXPECT_TRUE(host.check().value_or(UpdateStatusView{}).ready_to_install);
  EXPECT_EQ(artifact_requests(), 1u);
}

// Without a content-length on_head resets the total to 0, and download_update sets it to the
// count, here 100,000, once the signature and the trusted comment have passed.
TEST_F(UpdateDownloadTest, WithoutAnAnnouncedLengthTheTotalIsTheCountAfterwards) {
  const auto file = host.artifact(kVersion, 100'000);
  FakeHostedService::Answer unannounced;
  unannounced.declare_length = false;
  offer(file, host.key.sign(file, release_comment(kVersion)), unannounced);
  ASSERT_TRUE(host.download().has_value());
  EXPECT_EQ(host.state->progress().total, 100'000u);
  EXPECT_EQ(host.state->progress().downloaded, 100'000u);
}

// The service sends 8 MiB in 32 pieces of 256 KiB with 25 ms between them, about 0.8 s, while this
// thread polls every 10 ms. update_progress_body must answer although download_update holds the
// operation lock; if it waited for the lock, no value between 0 and the full size would be seen.
TEST_F(UpdateDownloadTest, ProgressRisesWhileASlowDownloadHoldsTheLock) {
  const std::size_t size = 8u << 20;
  const auto file = host.artifact(kVersion, size);
  FakeHostedService::Answer slow;
  slow.paced_piece = 256u << 10;
  slow.pause = std::chrono::milliseconds(25);
  offer(file, host.key.sign(file, release_comment(kVersion)), slow);

  auto downloading = host.start(download_update(host.state));
  std::vector<std::uint64_t> seen;
  while (downloading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const auto view = update_progress_body(host.state);
    ASSERT_TRUE(view.has_value());
    // Zero is left out because the total isn't known until on_head has run; after that,
    // reset_progress has set it before the first byte is counted.
    if (view->downloaded_bytes > 0 && view->downloaded_bytes < size) {
      EXPECT_EQ(view->total_bytes, size);
      if (seen.empty() || seen.back() != view->downloaded_bytes) seen.push_back(view->downloaded_bytes);
    }
  }
  ASSERT_TRUE(downloading.get().has_value());
  EXPECT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(host.state->progress().downloaded, size);
}

// All rows end in the same error, so the logged event or reason is what proves which step refused.
// They share one state: a refused download stages nothing, and the check in each round puts in a
// candidate with the row's signature.
TEST_F(UpdateDownloadTest, EveryRefusalLeavesNothingStaged) {
  const auto file = host.artifact(kVersion, 50'000);
  const std::string contents = vz::testing::read_file(file);
  const std::string good = host.key.sign(file, release_comment(kVersion));
  const MinisignKey other = MinisignKey::generate(host.dir.path(), "other");
  const std::string by_other_key = other.sign(file, release_comment(kVersion));
  const std::string legacy = host.key.sign(file, release_comment(kVersion), true);
  const std::string before_build = host.key.sign(file, release_comment(kVersion, "1600000000"));
  // Equal to the build's own timestamp: a signature has to be newer, so equality is refused as
  // well.
  const std::string at_build = host.key.sign(file, release_comment(kVersion, "1700000000"));
  const std::string as_deb = host.key.sign(file, "timestamp:1800000000\tfile:velmora-zenth_1.4.0_amd64.deb");
  const std::string minisign_default = host.key.sign(file, release_comment(kVersion) + "\thashed");

  std::string chunked = vz::testing::read_file(file);
  char size_line[32];
  // A chunk starts with its size in hexadecimal, so 50,000 bytes give "c350"; the zero-size chunk
  // closes the body.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunked.size());
  const std::string chunked_body = size_line + chunked + "\r\n0\r\n\r\n";

  struct Case {
    std::string name;
    std::string signature;
    FakeHostedService::Answer answer;
    std::string_view event;
    std::string body = {};  // replaces the file's bytes
  };
  std::vector<Case> cases;
  auto with = [](auto change) {
    FakeHostedService::Answer answer;
    change(answer);
    return answer;
  };
  cases.push_back(
      {"404", good, with([](auto& a) { a.status = 404; }), "event=app_update.download_status_failed status=404"});
  // Redirects are not followed, so on_head sees the 302 itself and stops as for any status outside
  // 2xx.
  cases.push_back({"redirect", good, with([](auto& a) {
                     a.status = 302;
                     a.headers.push_back({"location", "https://mirror.test/installer"});
                   }),
                   "event=app_update.download_status_failed status=302"});
  cases.push_back(
      {"cut short", good, with([](auto& a) { a.break_after = 20'000; }), "event=app_update.download_stream_failed"});
  // The loop below announces 49,990 for a body of 50,000 bytes. The client stops at the announced
  // length, count and length agree, and the ten missing bytes come to light in the signature.
  cases.push_back({"longer than declared", good, with([](auto& a) { a.declare_length = false; }),
                   "event=app_update.signature_failed"});
  cases.push_back({"one byte changed",
                   good,
                   {},
                   "event=app_update.signature_failed",
                   contents.substr(0, 100) + static_cast<char>(contents[100] ^ 1) + contents.substr(101)});
  // This row and the next are refused by prepare, before the installer is requested.
  cases.push_back({"another key", by_other_key, {}, "event=app_update.signature_setup_failed"});
  cases.push_back({"legacy", legacy, {}, "event=app_update.signature_setup_failed"});
  // From here to the default comment the signature itself is genuine: the whole body arrives and
  // verifies, and validate_trusted_comment refuses afterwards.
  cases.push_back({"signed before the build", before_build, {}, "reason=not_newer_than_build"});
  cases.push_back({"signed at the build", at_build, {}, "reason=not_newer_than_build"});
  cases.push_back({"another installer's name", as_deb, {}, "reason=file_name"});
  cases.push_back({"minisign's default comment", minisign_default, {}, "reason=malformed"});
  // 2,147,483,649 is one more than the bound of 2 GiB, so on_head stops before it creates a file.
  cases.push_back({"announced over 2 GiB", good, with([](auto& a) {
                     a.declare_length = false;
                     a.headers.push_back({"content-length", "2147483649"});
                     a.break_after = 0;
                   }),
                   "event=app_update.download_too_large content_length=2147483649 maximum=2147483648"});
  // With chunked transfer coding the client takes the body's end from the chunks and not from
  // content-length, while on_head still records 50,001 as declared. Signature and comment pass,
  // and the comparison after them finds 50,000.
  cases.push_back({"announced length wrong", good, with([](auto& a) {
                     a.declare_length = false;
                     a.headers.push_back({"transfer-encoding", "chunked"});
                   }),
                   "event=app_update.download_length_mismatch downloaded=50000 content_length=50001"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    host.serve_feed(testing::feed_json(kVersion, artifact_url(kVersion), c.signature));
    ASSERT_TRUE(host.check().has_value());
    FakeHostedService::Answer answer = c.answer;
    answer.headers.insert(answer.headers.begin(), {"content-type", "application/octet-stream"});
    answer.body = c.body.empty() ? contents : c.body;
    if (c.name == "announced length wrong") {
      answer.headers.push_back({"content-length", "50001"});
      answer.body = chunked_body;
    }
    if (c.name == "longer than declared") answer.headers.push_back({"content-length", "49990"});
    host.service->answer("GET", artifact_path(kVersion), answer);
    EXPECT_EQ(error_of(host.download()), UpdateError::Failed);
    EXPECT_TRUE(log.contains(c.event)) << log.text();
    expect_nothing_kept(c.name);
  }
}

TEST_F(UpdateDownloadTest, AStreamPastTheBoundIsCutOff) {
  UpdateSettings bounded = host.settings();
  bounded.size_bound = 40'000;
  host.state = host.make(bounded);
  const auto file = host.artifact(kVersion, 50'000);
  FakeHostedService::Answer unannounced;
  // With no length announced on_head can't refuse, and the limit is met by InstallerStream as the
  // bytes come in.
  unannounced.declare_length = false;
  offer(file, host.key.sign(file, release_comment(kVersion)), unannounced);
  EXPECT_EQ(error_of(host.download()), UpdateError::Failed);
  EXPECT_TRUE(log.contains("event=app_update.download_exceeded_limit"));
  EXPECT_TRUE(log.contains("maximum=40000"));
  // on_body raises the counter after take has accepted a piece, so a piece refused at the bound is
  // not counted.
  EXPECT_LE(host.state->progress().downloaded, 40'000u);
  expect_nothing_kept("past the bound");
}

// set_candidate bypasses the check, so prepare has to refuse these records itself. The first
// download, before there is a candidate, answers NotReady.
TEST_F(UpdateDownloadTest, ACandidateIsCheckedAgainBeforeAnyRequest) {
  const struct {
    std::string name;
    UpdateRecord record;
    UpdateError error;
    std::string_view event;
  } cases[] = {
      {"no signature",
       {.version = "1.4.0", .download_url = artifact_url("1.4.0"), .signature = ""},
       UpdateError::Unsigned,
       "event=app_update.missing_signature version=1.4.0"},
      {"undecodable signature",
       {.version = "1.4.0", .download_url = artifact_url("1.4.0"), .signature = "abc"},
       UpdateError::Failed,
       ""},
      {"another address",
       {.version = "1.4.0", .download_url = "https://mirror.test/x", .signature = "c2ln"},
       UpdateError::Failed,
       "event=app_update.download_url_refused"},
  };
  EXPECT_EQ(error_of(host.download()), UpdateError::NotReady);
  for (const auto& c : cases) {
    log.clear();
    host.state->set_candidate(UpdateCandidate{c.record, "1.4.0"});
    EXPECT_EQ(error_of(host.download()), c.error) << c.name;
    if (!c.event.empty()) {
      EXPECT_TRUE(log.contains(c.event)) << c.name;
    }
  }
  // No check ran either, so even one request here would have to come from a download that got past
  // prepare.
  EXPECT_TRUE(host.service->requests().empty());
}

// The state holds the last reference to each InstallerFile, and the file goes with it: staging
// 1.5.0 drops the first, resetting the state drops the second.
TEST_F(UpdateDownloadTest, ANewStagedReleaseDeletesTheFileOfTheOldOne) {
  const auto first = host.temporary_folder() / "velmora-update-aaaaaa.bin";
  const auto second = host.temporary_folder() / "velmora-update-bbbbbb.bin";
  vz::testing::TempDir scratch;
  std::filesystem::copy_file(scratch.write("a", "a"), first);
  std::filesystem::copy_file(scratch.write("b", "b"), second);
  host.state->stage(
      StagedUpdate{UpdateCandidate{{.version = "1.4.0"}, "1.4.0"}, std::make_shared<InstallerFile>(first), {}});
  host.state->stage(
      StagedUpdate{UpdateCandidate{{.version = "1.5.0"}, "1.5.0"}, std::make_shared<InstallerFile>(second), {}});
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  host.state.reset();
  EXPECT_FALSE(std::filesystem::exists(second));
}

constexpr const char* kStagingFolderVariable = "VZ_TEST_STAGING_FOLDER";

// A run killed with a release staged leaves its installer in the temporary
// folder. The next start removes it, and only leftovers of ours: while the
// run that staged it lives its file stays, and so do another user's file
// and names of another form.
TEST_F(UpdateDownloadTest, TheNextStartRemovesTheInstallersThatKilledRunsLeft) {
  if (vz::testing::child_part() == "downloader") {
    // The run to kill: stages a release in the test's folder, says where,
    // and waits.
    UpdateSettings settings = host.settings();
    // The child has a ReleaseHost of its own; with the parent's folder in its settings the
    // installer stays where the parent looks.
    settings.temporary_folder = vz::testing::child_value(kStagingFolderVariable);
    host.state = host.make(settings);
    const auto file = host.artifact(kVersion, 100'000);
    offer(file, host.key.sign(file, release_comment(kVersion)));
    ASSERT_TRUE(host.download().has_value());
    // The leading line break puts the text at the start of a line whatever was printed before, as
    // the parent looks for a line that starts with "staged ".
    std::printf("\nstaged %s\n", host.state->lifecycle().staged->file->path().c_str());
    // Stdout to a pipe is buffered in blocks; without the flush the parent would wait for the line
    // while the child waits in read.
    std::fflush(stdout);
    char byte = 0;
    (void)::read(STDIN_FILENO, &byte, 1);
    return;
  }
  vz::testing::ChildProcess run(
      vz::testing::this_test_again("downloader", {{kStagingFolderVariable, host.temporary_folder().string()}}));
  ASSERT_TRUE(run.started());
  std::optional<std::string> line;
  while ((line = run.read_line()) && !line->starts_with("staged ")) {
  }
  ASSERT_TRUE(line.has_value()) << "the run staged nothing";
  const std::filesystem::path staged = line->substr(7);
  ASSERT_EQ(staged.parent_path(), host.temporary_folder());
  ASSERT_TRUE(is_installer_file_name(staged.filename().string()));

  std::vector<std::filesystem::path> kept;
  // Each name misses the form in one way: three characters, seven, a hyphen among the six,
  // something after .bin, no .bin.
  for (const char* name : {"velmora-update-abc.bin", "velmora-update-abcdefg.bin", "velmora-update-abc-ef.bin",
                           "velmora-update-abcdef.bin.part", "velmora-update-abcdef"}) {
    kept.push_back(host.dir.write("tmp/" + std::string(name), "not ours"));
  }
  // Giving a file to another user takes root. The name has the right form, so the owner is what
  // keeps it.
  if (::geteuid() == 0) {
    kept.push_back(host.dir.write("tmp/velmora-update-Others.bin", "theirs"));
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(remove_left_installers(host.temporary_folder()), 0u) << "the run that staged it still holds it";
  EXPECT_TRUE(std::filesystem::exists(staged));

  // A kill runs no destructors, so the file stays; waiting for the child's end makes sure that it
  // no longer holds the file.
  run.kill();
  (void)run.wait();
  EXPECT_TRUE(std::filesystem::exists(staged)) << "a killed run leaves its installer";
  host.state->remove_earlier_downloads();
  // The removal may still be going on when remove_earlier_downloads returns, so the log is polled
  // up to 20,000 times at 1 ms, some 20 s. The count of 1 also shows that nothing but the staged
  // file was taken.
  for (int i = 0; i < 20'000 && !log.contains("event=app_update.earlier_downloads_removed count=1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(log.contains("event=app_update.earlier_downloads_removed count=1")) << log.text();
  EXPECT_FALSE(std::filesystem::exists(staged));
  for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

}  // namespace
}  // namespace vz::updates
