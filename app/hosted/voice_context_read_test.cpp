// The workspace context command through the program's dispatcher, over a
// real main database, an enrolled workspace that is a real git repository
// holding secrets, ignored files and links, and an SSH workspace; and its
// steps around the read, with the workspace re-pointed mid-read.

#include "voice/persona/voice_context_command.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "account/account_module.hpp"
#include "account/session/signed_in_session.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/signed_out.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/routines/routine_scheduler_start.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "ghp_" + std::string(36, 'Q');
const std::string kPem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

class CountingStart final : public platform::RoutineSchedulerStart {
 public:
  void start() override { ++starts; }
  std::atomic<int> starts{0};
};

class VoiceContextRead : public TerminalCommandsTest {
 protected:
  void SetUp() override {
    TerminalCommandsTest::SetUp();
    root_ = fs::canonical(project_);
    ASSERT_EQ(std::system(("git init -q '" + root_.string() + "'").c_str()), 0);
    write(".gitignore", "generated\n");
    write(".env", "API_KEY=1\n");
    write("id_ed25519", "key\n");
    write("src/main.rs", "fn main() {\n    run();\n}\n");
    write("src/config.ts", "export const a = 1;\nexport const key = '" + kToken + "';\n");
    write("src/keys.md", "Keep this out of git:\n" + kPem);
    write("generated/out.rs", "fn main() {}\n");
    write("vendored/.git/HEAD", "ref: refs/heads/main\n");
    fs::create_symlink(dir_.path(), root_ / "outside");
    fs::create_symlink("src/main.rs", root_ / "main-link.rs");
  }

  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  shell::CommandReply context(core::Json request, std::optional<core::Uuid> workspace = std::nullopt,
                              std::string label = "main") {
    const core::Json arguments{{"workspaceId", workspace.value_or(workspace_).to_string()},
                               {"request", std::move(request)}};
    return call("voice_context_read", arguments, std::move(label));
  }
  static core::Json invalid(std::string_view message) { return error("invalid_request", message); }

  fs::path root_;
};

TEST_F(VoiceContextRead, ListsReadsAndSearchesTheWorkspaceWithoutSecretsIgnoredFilesOrLinks) {
  auto listed = context({{"operation", "list"}});
  ASSERT_TRUE(listed.has_value()) << listed.error().dump();
  EXPECT_EQ((*listed)["entries"], core::Json::parse(R"([{"kind":"directory","path":"src"},)"
                                                    R"({"kind":"directory","path":"vendored"}])"));
  EXPECT_EQ((*listed)["partial"], false);

  auto read = context({{"operation", "read"}, {"path", "src/main.rs"}, {"line_count", 2}});
  ASSERT_TRUE(read.has_value()) << read.error().dump();
  EXPECT_EQ((*read)["excerpt"], "fn main() {\n    run();");
  for (const char* withheld : {"src/config.ts", "src/keys.md"}) {
    auto secret = context({{"operation", "read"}, {"path", withheld}});
    ASSERT_TRUE(secret.has_value()) << withheld;
    const std::size_t lines = std::string_view(withheld) == "src/config.ts" ? 2 : 4;
    std::string all = "[redacted]";
    for (std::size_t i = 1; i < lines; ++i) all += "\n[redacted]";
    EXPECT_EQ((*secret)["excerpt"], all) << withheld;
  }

  auto searched = context({{"operation", "search"}, {"query", "fn main"}});
  ASSERT_TRUE(searched.has_value()) << searched.error().dump();
  ASSERT_EQ((*searched)["matches"].size(), 1u) << "not the ignored copy, not the link: " << searched->dump();
  EXPECT_EQ((*searched)["matches"][0]["path"], "src/main.rs");
  EXPECT_EQ((*searched)["partial"], true) << "the nested repository was skipped";

  EXPECT_EQ(context({{"operation", "list"}}, std::nullopt, "settings"),
            std::unexpected(invalid("This request is not allowed from this surface.")));
}

TEST_F(VoiceContextRead, RefusalsAnswerInTheCommandsOrder) {
  const core::Uuid ssh = enroll_ssh_workspace();
  const core::Uuid nil;
  const core::Json list{{"operation", "list"}};
  const core::Json no_path{{"operation", "read"}};
  const core::Json stale_root{{"operation", "list"}, {"expected_root_version", std::string(64, '0')}};
  const core::Json stale_file{
      {"operation", "read"}, {"path", "src/main.rs"}, {"expected_version", std::string(64, 'a')}};
  const struct {
    std::string name;
    core::Json request;
    core::Uuid workspace;
    core::Json error;
  } cases[] = {
      {"read without a path, nil id", no_path, nil, invalid("The workspace context request is invalid.")},
      {"a nil id", list, nil, invalid("The workspace identifier is invalid.")},
      {"an unknown workspace", list, core::Uuid::v4(), invalid("The workspace does not exist.")},
      {"an SSH workspace", list, ssh, invalid("The workspace does not exist.")},
      {"line_count 256",
       {{"operation", "read"}, {"path", "a.rs"}, {"line_count", 256}},
       workspace_,
       invalid("The request could not be read.")},
      {"an unknown key",
       {{"operation", "list"}, {"recursive", true}},
       workspace_,
       invalid("The request could not be read.")},
      {"a root version of 63 digits",
       {{"operation", "list"}, {"expected_root_version", std::string(63, '0')}},
       workspace_,
       invalid("The workspace context request is invalid.")},
      {"a stale root", stale_root, workspace_, invalid("The workspace changed. Request fresh context.")},
      {"a stale file", stale_file, workspace_, invalid("The source changed. Request fresh context.")},
      {"an ignored folder",
       {{"operation", "list"}, {"path", "generated"}},
       workspace_,
       invalid("The context path is excluded or unavailable.")},
      {"a nested repository",
       {{"operation", "list"}, {"path", "vendored"}},
       workspace_,
       invalid("The directory is excluded or unavailable.")},
      {"a link out of the root",
       {{"operation", "list"}, {"path", "outside"}},
       workspace_,
       invalid("The context path is excluded or unavailable.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context(c.request, c.workspace), std::unexpected(c.error)) << c.name;
  }

  services_->account->sign_in = std::make_shared<app::testing::SignedOut>();
  state_.registered<account::SignedInSession>()->sign_in = services_->account->sign_in;
  EXPECT_EQ(context(list), std::unexpected(error("auth_required", "Sign in to continue.")));
  EXPECT_EQ(context(no_path), std::unexpected(invalid("The workspace context request is invalid.")))
      << "the request is checked before the session";
}

TEST_F(VoiceContextRead, AnAnswerOfFourThousandBytesPassesAndOneByteMoreIsDropped) {
  write("quotes.txt", "");
  const core::Json request{{"operation", "read"}, {"path", "quotes.txt"}};
  auto empty = context(request);
  ASSERT_TRUE(empty.has_value());
  // Each quote is written as two bytes; the excerpt stays within its 2,400.
  const std::size_t room = voice::kMaxVoiceContextAnswerBytes - empty->dump().size();
  write("quotes.txt", std::string(room / 2, '"') + std::string(room % 2, 'a'));
  auto full = context(request);
  ASSERT_TRUE(full.has_value()) << full.error().dump();
  EXPECT_EQ(full->dump().size(), 4'000u);
  write("quotes.txt", std::string(room / 2, '"') + std::string(room % 2 + 1, 'a'));
  EXPECT_EQ(context(request), std::unexpected(invalid("The workspace context exceeds the response limit.")));
}

class VoiceContextSteps : public VoiceContextRead {
 protected:
  voice::VoiceContextReadParts parts(voice::VoiceContextRetrieval retrieval) {
    return {.session = state_.registered<account::SignedInSession>(),
            .scheduler = scheduler_,
            .persistence = state_.registered<persistence::PersistenceService>(),
            // The runtime's pool, which outlives the test's calls: not owned.
            .blocking = std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &state_.blocking_pool()),
            .home = services_->folders.home,
            .retrieval = std::move(retrieval)};
  }
  voice::VoiceContextReply run(voice::VoiceContextRetrieval retrieval) {
    voice::voice_context::VoiceContextRequest list;
    list.operation = "list";
    return vz::testing::run_on(state_.runtime().executor(),
                               voice::read_voice_context(parts(std::move(retrieval)), workspace_, list));
  }
  std::shared_ptr<CountingStart> scheduler_ = std::make_shared<CountingStart>();
  core::ManualClock clock_;
};

TEST_F(VoiceContextSteps, AWorkspaceRepointedDuringTheReadAsksForFreshContext) {
  const fs::path other = services_->folders.home / "other";
  fs::create_directories(other);
  persistence::PersistenceService& store = *state_.registered<persistence::PersistenceService>();
  const std::string repoint = "UPDATE workspaces SET canonical_root = '" + fs::canonical(other).string() +
                              "' WHERE id = '" + workspace_.to_string() + "'";
  auto answer = run([&](const fs::path& root, const voice::voice_context::VoiceContextRequest& request) {
    auto read = voice::voice_context::retrieve(root, request, clock_);
    auto guard = store.database().lock();
    EXPECT_TRUE(guard.has_value() && (*guard)->execute(repoint).has_value());
    return read;
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error.message, "The workspace changed. Request fresh context.");
  EXPECT_EQ(scheduler_->starts, 1) << "the granted effect started the routine scheduler";
}

TEST_F(VoiceContextSteps, AReadThatDiesIsUnavailable) {
  auto answer = run([](const fs::path&, const voice::voice_context::VoiceContextRequest&)
                        -> std::expected<core::Json, voice::voice_context::ContextError> {
    throw std::runtime_error("the disk went away");
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error, (domain::CommandError{"invalid_request", "Workspace context is unavailable."}));
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
