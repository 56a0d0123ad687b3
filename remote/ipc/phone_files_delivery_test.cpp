// A phone with file rights on a linked computer: its sealed resource
// requests arrive as the relay's "delivery" frames, run through the
// application's host over a real database, the Files pane's save fence
// and the real changes service on a real git repository, and the phone
// opens the answers the computer sends back on the socket.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/files/files_save.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/crypto.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "remote/ipc/signed_in_relay_test_support.hpp"
#include "remote/runtime/control_frames.hpp"
#include "remote/runtime/link_frames.hpp"
#include "remote/runtime/link_work.hpp"
#include "terminals/changes/workspace_changes_service.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::remote {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Drives a phone's file and git requests end to end, from the sealed command to the events the
// phone decrypts. The constructor signs in, registers a git repository as a workspace in a real
// database, connects Remote and adds a phone link that holds file rights. `request` then seals a
// command, hands it over as a delivery frame and gathers what the computer wrote to the socket
// before acknowledging that delivery; `result_of` adds the checks for a successful answer.
// Requests share one sequence counter, and the test's steps build on each other's changes to the
// repository, so their order matters.
class PhoneFilesDelivery : public testing::SignedInRelay {
 protected:
  PhoneFilesDelivery() {
    sign_in();
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    EXPECT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    // The clock pointer aliases an empty owner, so it refers to the inherited `clock_` without
    // ever deleting it. Base members outlive this class's own, so the pointer stays good while
    // `chat_` is destroyed.
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{
        .persistence = *persistence_, .clock = std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_)});
    project_ = git_.repository("home/project");
    auto added = run(persistence::add_workspace(*persistence_, project_, home_));
    EXPECT_TRUE(added.has_value());
    if (added) workspace_id_ = added->summary.id.to_string();
    // The same `resources_` goes to the session and the desktop parts, so both sides of the host
    // work on one object.
    auto app = std::make_shared<AppHost>(AppHost::Parts{
        .session = {sign_in_, resources_},
        .tokens = sign_in_,
        .desktop = {.chat = chat_,
                    .app_version = "0.3.4",
                    .resources = resources_,
                    .home = home_,
                    .blocking = &pool_,
                    .save_fence = std::make_shared<files::FilesSaveFence>(),
                    .changes = std::make_shared<terminals::changes::WorkspaceChangesService>(
                        terminals::changes::WorkspaceChangesService::native(reaper_.handle(), dir_ / "git-writes"))}});
    host_ = std::make_shared<testing::AppHostStandIn>(std::move(app));
    EXPECT_TRUE(run(remote_->initialize()).has_value());
    with_inner([](Inner& inner) { inner.store.record().enabled = true; });
    EXPECT_TRUE(run(tick_work(*remote_, *host_, slot_)).has_value());
    // Readiness is set by hand instead of waiting for the relay to acknowledge the socket. The
    // link joins the record only now, after `initialize` and the first tick have run.
    with_inner([this](Inner& inner) {
      inner.ready = true;
      Link link = testing::phone_link(inner.store.record(), phone_, testing::link_id(3),
                                      {kit::RemoteScope::Read, kit::RemoteScope::FilesWrite});
      // Reading files is a flag of its own on the link, set apart from the scopes passed above.
      link.files_read = true;
      link.counter.opened_at = now();  // its epoch is fresh
      inner.store.record().links.push_back(std::move(link));
    });
    fake_relay_.add_link(testing::link_id(3));
  }
  ~PhoneFilesDelivery() override {
    // Remote stops before its connection is dropped, and both happen here while the host, database
    // and reaper members still exist.
    remote_->stop();
    drop_connection(slot_);
  }

  // The events the phone opens of the computer's answer to one request.
  std::vector<Json> request(Json members) {
    // The counter is raised before use, so the first request carries 1 and no two requests of a
    // test share a number. The same number, as text, becomes the delivery id.
    const Json sealed = phone_.call({{"op", "command"},
                                     {"link_id", testing::link_id(3)},
                                     {"command_type", "resource.request"},
                                     {"members", {{"request", std::move(members)}}},
                                     {"seq", ++seq_},
                                     {"issued_at", now()},
                                     {"expires_at", now() + 60}});
    const std::string id = std::to_string(seq_);
    // Marks where this request's traffic starts, so answers to earlier requests are not collected
    // again.
    const std::size_t from = hosted_service_.socket_messages().size();
    const auto handled = run(handle_control_frame(*remote_, *host_, slot_,
                                                  Json{{"t", "delivery"}, {"id", id}, {"frame", sealed["envelope"]}}));
    EXPECT_TRUE(handled.has_value()) << (handled ? "" : std::string(code(handled.error())));
    std::size_t to = 0;
    // The handler's return does not end the wait: the acknowledgement has to show up on the
    // socket, and its position closes the range of answers.
    EXPECT_TRUE(account::testing::eventually([&] {
      const auto all = hosted_service_.socket_messages();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (!all[i].binary && all[i].data == acknowledgement(id)) to = i;
      }
      return to > 0;
    })) << "delivery "
        << id << " was not acknowledged";
    std::vector<Json> events;
    const auto all = hosted_service_.socket_messages();
    // If the acknowledgement never came, `to` is still 0, the loop does not run and the caller
    // gets an empty list.
    for (std::size_t i = from; i < to; ++i) {
      // Sealed answers travel as binary messages; text ones are control frames, which the phone
      // has nothing to open in.
      if (!all[i].binary) continue;
      events.push_back(
          phone_.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(all[i].data)}})["event"]);
    }
    return events;
  }
  // The result of a request answered `ok`.
  Json result_of(Json members) {
    // `members` is a copy, so the caller's request stays as it was.
    members["workspaceID"] = workspace_id_;
    const std::vector<Json> events = request(members);
    EXPECT_EQ(events.size(), 2u) << members;
    // EXPECT does not stop the test, so this return keeps the indexing below within bounds.
    if (events.size() != 2) return Json();
    EXPECT_EQ(events[1]["type"], "command.result");
    EXPECT_EQ(events[1]["result"]["outcome"], "ok") << events[1];
    // The data comes first and the outcome second, so `events[0]` holds the payload.
    EXPECT_EQ(events[0]["type"], "resource.result");
    return events[0]["result"];
  }

  vz::testing::GitSandbox git_;
  fs::path home_ = git_ / "home";
  fs::path project_;
  std::string workspace_id_;
  core::SystemClock reaper_clock_;
  // Takes `reaper_clock_`, which must therefore be declared before it.
  pty::ChildReaper reaper_{reaper_clock_};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<testing::AppHostStandIn> host_;
  ConnectionSlot slot_;
  std::int64_t seq_ = 0;
};

TEST_F(PhoneFilesDelivery, APhoneListsReadsSavesAndReadsTheChangesOfAWorkspace) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first request.
  std::ofstream(project_ / "notes.txt") << "first\n";
  fs::create_directories(project_ / ".private");

  const Json listed = result_of({{"operation", "files.list"}});
  EXPECT_EQ(listed["operation"], "files.list");
  EXPECT_EQ(listed["path"], "");
  // Both sizes are 6, for "hello\n" and "first\n". The hidden `.private` directory is left out.
  EXPECT_EQ(listed["files"],
            (Json::array({{{"isDirectory", false}, {"name", "README"}, {"path", "README"}, {"size", 6}},
                          {{"isDirectory", false}, {"name", "notes.txt"}, {"path", "notes.txt"}, {"size", 6}}})));
  EXPECT_EQ(listed["hasMore"], false);

  const Json read = result_of({{"operation", "files.read"}, {"path", "notes.txt"}});
  EXPECT_EQ(read["content"], "first\n");
  EXPECT_EQ(read["digest"], core::sha256_hex(std::string_view("first\n")));

  // The expected digest is that of the README's present text, "hello\n", which ties the save to
  // the version being replaced.
  const Json saved = result_of({{"operation", "files.write"},
                                {"path", "README"},
                                {"text", "hello phone\n"},
                                {"expectedDigest", core::sha256_hex(std::string_view("hello\n"))}});
  EXPECT_EQ(saved["digest"], core::sha256_hex(std::string_view("hello phone\n")));
  EXPECT_EQ(vz::testing::read_file(project_ / "README"), "hello phone\n");

  // README is changed but not staged, hence " M", and notes.txt is untracked. `.private` is absent
  // because git does not report empty directories.
  const Json status = result_of({{"operation", "git.status"}});
  EXPECT_EQ(status["gitStatus"], (Json{{"branch", "main"},
                                       {"clean", false},
                                       {"entries", Json::array({{{"path", "README"}, {"status", " M"}},
                                                                {{"path", "notes.txt"}, {"status", "??"}}})}}));

  const Json diff = result_of({{"operation", "git.diff"}, {"path", "README"}});
  const std::string content = diff["content"];
  // The leading newline pins the match to the start of a line, and the two lines must be adjacent.
  EXPECT_NE(content.find("\n-hello\n+hello phone\n"), std::string::npos) << content;
  EXPECT_EQ(diff["digest"], core::sha256_hex(std::string_view(content)));
  EXPECT_EQ(diff["hasMore"], false);

  // Refused with the sentence of its kind.
  const std::vector<Json> hidden =
      request({{"operation", "files.list"}, {"workspaceID", workspace_id_}, {"path", ".private"}});
  // A refusal brings a single event with no resource result before it, so this calls `request`
  // directly and names the workspace itself.
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0]["result"]["outcome"], "refused");
  EXPECT_EQ(hidden[0]["result"]["message"], "This action is not enabled for this phone.");
}

}  // namespace
}  // namespace vz::remote
