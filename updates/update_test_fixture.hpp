#pragma once

// The release host for the updater's tests: the fake hosted service over
// TLS under the name "releases.test" (the updater reaches it there through
// a connect-to entry, so every address rule holds as written), a key pair
// made by the real minisign program, and the updater's state over the real
// HTTPS client, a manual clock and a private temporary folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_authority.hpp"
#include "updates/app_update_state.hpp"
#include "updates/update_commands.hpp"

namespace vz::updates::testing {

inline constexpr std::string_view kHost = "releases.test";
inline constexpr platform::UpdateTarget kTarget{"linux", "x86_64", "appimage"};
inline constexpr std::string_view kBuildTimestamp = "1700000000";
inline constexpr std::string_view kFeedPath = "/velmora-zenth/latest/linux/latest.json";

inline std::string artifact_path(std::string_view version) {
  return "/velmora-zenth/v" + std::string(version) + "/linux/" + platform::UpdateTarget::file(kTarget, version);
}
inline std::string artifact_url(std::string_view version) {
  return "https://" + std::string(kHost) + artifact_path(version);
}

// The comment releases are signed with: `minisign -S -t` with exactly these
// two fields (minisign's own default adds a third, "hashed").
inline std::string release_comment(std::string_view version, std::string_view signed_at = "1800000000") {
  return "timestamp:" + std::string(signed_at) + "\tfile:" + platform::UpdateTarget::file(kTarget, version);
}

// Log lines, from whichever thread writes them.
class EventLog {
 public:
  EventLog() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~EventLog() { core::set_log_sink({}); }
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline void run_or_fail(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A minisign key pair without a password, made by the minisign program.
struct MinisignKey {
  std::filesystem::path secret;
  std::string public_key;

  static MinisignKey generate(const std::filesystem::path& folder, std::string_view name) {
    MinisignKey key;
    key.secret = folder / (std::string(name) + ".key");
    const std::filesystem::path pub = folder / (std::string(name) + ".pub");
    run_or_fail("minisign -G -W -p '" + pub.string() + "' -s '" + key.secret.string() + "' >/dev/null 2>&1");
    std::ifstream in(pub);
    std::string line;
    std::getline(in, line);
    std::getline(in, key.public_key);
    return key;
  }

  // The feed's `signature`: the base64 of the signature file minisign wrote.
  std::string sign(const std::filesystem::path& file, std::string_view comment, bool legacy = false) const {
    const std::filesystem::path signature = file.string() + ".minisig";
    run_or_fail(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret.string() + "' -m '" +
                file.string() + "' -x '" + signature.string() + "' -t \"" + std::string(comment) +
                "\" >/dev/null 2>&1");
    return core::base64_encode(core::as_bytes(std::string_view(vz::testing::read_file(signature))));
  }
};

inline std::string feed_json(std::string_view version, std::string_view url, std::string_view signature) {
  core::Json entry{{"url", url}, {"signature", signature}};
  core::Json feed{{"version", version},
                  {"notes", "Fixes."},
                  {"pub_date", "2027-01-01T00:00:00Z"},
                  {"platforms", core::Json{{"linux-x86_64-appimage", entry}}}};
  return core::write_json(feed);
}

struct ReleaseHost {
  ReleaseHost()
      : authority(vz::testing::TestAuthority::create({std::string(kHost)})),
        key(MinisignKey::generate(dir.path(), "release")),
        clock(std::make_shared<core::ManualClock>()),
        work(io.get_executor()),
        runner([this] { io.run(); }),
        pool(std::make_unique<core::BlockingPool>(2)),
        service(std::make_unique<vz::testing::FakeHostedService>(authority)) {
    std::filesystem::create_directory(temporary_folder());
    state = make(settings());
  }
  // The service goes first, so that an exchange still waiting on it ends;
  // the pool then waits for its exchanges before the loop that holds their
  // callers stops.
  ~ReleaseHost() {
    state.reset();
    service.reset();
    pool.reset();
    work.reset();
    io.stop();
    runner.join();
  }

  UpdateSettings settings() const {
    return UpdateSettings{.release_host = std::string(kHost),
                          .public_key = key.public_key,
                          .build_timestamp = std::string(kBuildTimestamp),
                          .app_version = "1.0.0",
                          .connect_to = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(service->port())},
                          .extra_trust_pem = authority.authority_pem,
                          .temporary_folder = temporary_folder()};
  }
  std::shared_ptr<AppUpdateState> make(
      UpdateSettings with, UpdateTargetSource target = [] { return std::optional<platform::UpdateTarget>(kTarget); },
      std::shared_ptr<UpdateInstaller> installer = nullptr) {
    return make_app_update_state(std::move(with), io.get_executor(), clock, *pool, std::move(target),
                                 std::move(installer));
  }

  std::filesystem::path temporary_folder() const { return dir.path() / "tmp"; }
  // The files in the temporary folder (a staged installer, or leftovers).
  std::vector<std::filesystem::path> temporary_files() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_folder())) files.push_back(entry.path());
    return files;
  }

  // An artifact of `size` bytes written in the test folder.
  std::filesystem::path artifact(std::string_view version, std::size_t size, char seed = 'a') const {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 131 + i / 7) % 251);
    return dir.write("artifacts/" + platform::UpdateTarget::file(kTarget, version), bytes);
  }

  void serve_feed(std::string body, unsigned status = 200) {
    vz::testing::FakeHostedService::Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    service->answer("GET", std::string(kFeedPath), answer);
  }

  // A feed naming `version` at its proper address, signed over `file` with
  // `comment`, and the file served there as `answer` gives it.
  void serve_release(std::string_view version, const std::filesystem::path& file, const std::string& signature,
                     vz::testing::FakeHostedService::Answer answer = {}) {
    serve_feed(feed_json(version, artifact_url(version), signature));
    answer.headers = {{"content-type", "application/octet-stream"}};
    answer.body = vz::testing::read_file(file);
    service->answer("GET", artifact_path(version), std::move(answer));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(io.get_executor(), std::move(operation));
  }
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    return vz::testing::start_future(io.get_executor(), std::move(operation));
  }

  UpdateAnswer check() { return run(check_for_update(state)); }
  UpdateAnswer download() { return run(download_update(state)); }

  // In the order they are made.
  vz::testing::TempDir dir;
  vz::testing::TestAuthority authority;
  MinisignKey key;
  std::shared_ptr<core::ManualClock> clock;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread runner;
  std::unique_ptr<core::BlockingPool> pool;
  std::unique_ptr<vz::testing::FakeHostedService> service;
  std::shared_ptr<AppUpdateState> state;
};

}  // namespace vz::updates::testing
