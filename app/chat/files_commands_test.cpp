// The Files pane's resource commands and the typing of a Files entry into a
// terminal, through the program's dispatcher, over real folders of a
// workspace enrolled in a real main database and a real shell on a real
// pseudo-terminal.

#include "chat/commands/files/files_commands.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "account/account_module.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/files/files_pane.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/small_disk.hpp"

namespace vz::app::chat_commands {
namespace {

using workspaces::testing::failure;

// Base of the fixtures below. It keeps one enrolled folder and its workspace id, builds requests
// that name them, and sends them with the inherited call(). Derived fixtures must run this SetUp
// first, because their files, listings and terminals need folder_ and workspace_.
class FilesCommands : public workspaces::testing::WorkspaceCommandFixture {
 protected:
  void SetUp() override {
    WorkspaceCommandFixture::SetUp();
    // folder_ is set before enrolling, and write() resolves against it, so files a test writes
    // land in the workspace that workspace_ names.
    folder_ = project("app");
    workspace_ = enrol(folder_);
  }

  core::Uuid enrol(const std::filesystem::path& folder) {
    auto enrolled = vz::testing::run_to_completion(persistence::add_workspace(services_->persistence, folder, home_));
    EXPECT_TRUE(enrolled.has_value());
    // A failed enrolment is recorded but does not stop the test. The nil id returned then makes
    // later requests fail as invalid ones.
    return enrolled ? enrolled->summary.id : core::Uuid{};
  }

  // Fields in `more` replace the defaults of the same name, which is how tests send a wrong
  // version or a nil workspace: {"supportedSchemaVersion", 2} overwrites the 1. The finished
  // fields end up under the "request" member, so later edits go through ["request"].
  core::Json files_request(core::Json more) const {
    core::Json fields{{"supportedSchemaVersion", 1}, {"workspaceId", workspace_.to_string()}};
    for (auto& [key, value] : more.items()) fields[key] = value;
    return request(std::move(fields));
  }

  // The resource bound by a fresh ensure.
  core::Json ensure() {
    // No resourceId is sent, so each call binds a new resource under a new id. A test that needs
    // one resource throughout must keep the reply.
    auto reply = call("ensure_files_resource", files_request({}));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(core::Json());
  }

  core::Json listing(const core::Json& resource, std::optional<std::string> entry = std::nullopt) {
    core::Json more{{"resourceId", resource["resourceId"]}};
    // Without an entryId the command lists the resource's root folder.
    if (entry) more["entryId"] = *entry;
    auto reply = call("list_files_directory", files_request(std::move(more)));
    // The streamed part of a gtest check is evaluated only when the check fails, so error() is not
    // reached on a reply that holds a value.
    EXPECT_TRUE(reply.has_value()) << reply.error().dump();
    return reply.value_or(core::Json());
  }

  // Finds the id the registry gave to a name. Ids cannot be predicted, so tests take them from a
  // listing made after the file was written. With no match the test is marked failed and goes on
  // with an empty id.
  static std::string entry_named(const core::Json& listing, std::string_view name) {
    for (const core::Json& entry : listing["entries"]) {
      if (entry["displayName"] == name) return entry["entryId"].get<std::string>();
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  // The pane that the dispatched commands use themselves, so breaking it here changes what later
  // calls answer.
  files::FilesPane& pane() const { return *services_->chat->files; }

  // A file of the workspace folder, its parents made.
  void write(const std::string& relative, std::string_view contents) const {
    // For a plain name such as README.md the parent is folder_ itself, and create_directories
    // leaves an existing folder alone.
    std::filesystem::create_directories((folder_ / relative).parent_path());
    // The stream is a temporary: it truncates an older file, and it is flushed and closed at the
    // end of this statement, before any command reads the file.
    std::ofstream(folder_ / relative) << contents;
  }

  // folder_ and workspace_ belong together. A test that points folder_ elsewhere must enrol again,
  // or write() and the requests would speak of different folders.
  std::filesystem::path folder_;
  core::Uuid workspace_;
};

TEST_F(FilesCommands, AWorkspaceIsOpenedListedAndClosed) {
  write("src/main.cpp", "int main() {}\n");
  write("README.md", "# app\n");
  const core::Json resource = ensure();
  EXPECT_EQ(resource["schemaVersion"], 1);
  // The expected object borrows the unpredictable entryId from the reply. Comparing whole objects
  // also proves that no further member, such as an absolute path, is sent.
  EXPECT_EQ(resource["root"],
            (core::Json{{"entryId", resource["root"]["entryId"]}, {"displayName", "app"}, {"kind", "directory"}}));
  const core::Json root = listing(resource);
  EXPECT_EQ(root["parentEntryId"], resource["root"]["entryId"]);
  // README.md comes first although src is a folder, so folders are not grouped ahead of files. The
  // size is that of "# app\n": five characters and the line end make 6.
  EXPECT_EQ(root["entries"][0], (core::Json{{"entryId", entry_named(root, "README.md")},
                                            {"displayName", "README.md"},
                                            {"kind", "file"},
                                            {"byteSize", 6}}));
  // Naming the root's own entryId gives the same entries as naming none.
  EXPECT_EQ(listing(resource, resource["root"]["entryId"].get<std::string>())["entries"], root["entries"]);
  const core::Json src = listing(resource, entry_named(root, "src"));
  EXPECT_EQ(src["entries"][0]["displayName"], "main.cpp");

  // With no entryId this request also fits the listing command, so it is reused below to show that
  // a closed id can neither be closed again nor listed.
  const core::Json close = files_request({{"resourceId", resource["resourceId"]}});
  EXPECT_EQ(call("close_files_resource", close), core::Json({{"closed", true}}));
  EXPECT_EQ(call("close_files_resource", close),
            failure("files_resource_not_found", "That Files resource is no longer available."));
  EXPECT_EQ(call("list_files_directory", close),
            failure("files_resource_not_found", "That Files resource is no longer available."));
}

TEST_F(FilesCommands, AResourceIdFromBeforeBindsAgainAndStaysWithItsWorkspace) {
  const core::Json first = ensure();
  EXPECT_NE(ensure()["resourceId"], first["resourceId"]);
  // A null resourceId counts as absent: a new id is bound and the request is not refused.
  auto null_id = call("ensure_files_resource", files_request({{"resourceId", nullptr}}));
  ASSERT_TRUE(null_id.has_value());
  EXPECT_NE((*null_id)["resourceId"], first["resourceId"]) << "null is no id";

  // This id was made here and never issued by the registry, like one a client kept from an earlier
  // run. It is bound exactly as given.
  const std::string kept = core::Uuid::v4().to_string();
  auto bound = call("ensure_files_resource", files_request({{"resourceId", kept}}));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ((*bound)["resourceId"], kept);
  // Asking again with a bound id repeats the whole reply, the root's entryId included, so a repeat
  // does not disturb ids already handed out.
  EXPECT_EQ(call("ensure_files_resource", files_request({{"resourceId", kept}})), bound);

  // The second workspace is enrolled and its folder exists, so the refusal can only come from the
  // id being bound to the first one.
  const core::Uuid other = enrol(project("other"));
  core::Json elsewhere = files_request({{"resourceId", kept}});
  elsewhere["request"]["workspaceId"] = other.to_string();
  EXPECT_EQ(call("ensure_files_resource", elsewhere),
            failure("files_resource_not_found", "That Files resource is no longer available."));
}

TEST_F(FilesCommands, RequestsAreCheckedInOrderBeforeAnythingIsLookedAt) {
  const auto invalid = failure("invalid_request", "The Files request is invalid.");
  const auto newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  const auto unavailable = failure("files_workspace_unavailable", "That workspace folder is unavailable.");
  const std::string nil = core::Uuid{}.to_string();
  const core::Json resource = ensure();
  struct Case {
    std::string command;
    core::Json fields;
    shell::CommandReply reply;
  };
  // The first row has both a newer version and a nil workspace, and the version decides. Version 0
  // gets the same answer as 2, so anything but 1 is refused. A nil id is an invalid request, while
  // a well-formed id that was never enrolled is an unavailable workspace.
  const Case cases[] = {
      {"ensure_files_resource", {{"supportedSchemaVersion", 2}, {"workspaceId", nil}}, newer},
      {"ensure_files_resource", {{"workspaceId", nil}}, invalid},
      {"ensure_files_resource", {{"resourceId", nil}}, invalid},
      {"ensure_files_resource", {{"workspaceId", core::Uuid::v4().to_string()}}, unavailable},
      {"list_files_directory", {{"resourceId", nil}}, invalid},
      {"list_files_directory", {{"resourceId", resource["resourceId"]}, {"entryId", nil}}, invalid},
      {"list_files_directory", {{"supportedSchemaVersion", 0}, {"resourceId", resource["resourceId"]}}, newer},
      {"close_files_resource", {{"resourceId", nil}}, invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, files_request(c.fields)), c.reply) << c.fields.dump();

  // The version is wrong here too, yet the answer is about the surface: the caller is checked
  // before the contents of the request.
  const core::Json from_elsewhere = files_request({{"supportedSchemaVersion", 2}});
  EXPECT_EQ(call("ensure_files_resource", from_elsewhere, "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));
  // All other fields are valid and would bind a resource, so the extra member alone causes the
  // refusal.
  auto unknown_member = call("ensure_files_resource", files_request({{"path", "/etc"}}));
  ASSERT_FALSE(unknown_member.has_value());
  EXPECT_NE(unknown_member.error()["code"], "files_workspace_unavailable") << "refused before the command runs";
}

TEST_F(FilesCommands, AnSshWorkspaceHasNoFilesResource) {
  // The remote workspace is given a folder that does exist on this machine. The refusal therefore
  // comes from the kind of workspace and not from a missing folder.
  auto remote = vz::testing::run_to_completion(
      persistence::add_ssh_workspace(services_->persistence, persistence::SshWorkspace{.host = "build.example",
                                                                                       .username = {},
                                                                                       .folder = folder_.string(),
                                                                                       .port = 22,
                                                                                       .identity_file = {},
                                                                                       .agents = {}}));
  ASSERT_TRUE(remote.has_value());
  core::Json fields = files_request({});
  fields["request"]["workspaceId"] = remote->id.to_string();
  EXPECT_EQ(call("ensure_files_resource", fields),
            failure("files_workspace_unavailable", "That workspace folder is unavailable."));
}

TEST_F(FilesCommands, ARegistryBrokenMidChangeRefusesEveryLaterCall) {
  const core::Json resource = ensure();
  // change() turns the exception into an empty result and marks the pane broken, since a change
  // cut short may leave the registry half updated. The return type is spelled out because a body
  // that only throws would deduce void.
  auto thrown = pane().change([](files::FilesResourceRegistry&) -> int { throw std::runtime_error("mid-change"); });
  EXPECT_FALSE(thrown.has_value());
  const auto unavailable = failure("files_unavailable", "Files are temporarily unavailable.");
  EXPECT_EQ(call("ensure_files_resource", files_request({})), unavailable);
  // The resource was bound before the break, and even its valid id no longer helps.
  EXPECT_EQ(call("list_files_directory", files_request({{"resourceId", resource["resourceId"]}})), unavailable);
  EXPECT_EQ(call("close_files_resource", files_request({{"resourceId", resource["resourceId"]}})), unavailable);
}

// read() hands out a const registry, so a throw there cannot leave a change half done and the pane
// stays usable. change() hands out a mutable one, so a throw there breaks the pane for good, and
// later reads are refused even when their callback would succeed.
TEST(FilesPaneLock, AThrowWhileOnlyReadingBreaksNothing) {
  files::FilesPane pane("/home/user");
  EXPECT_FALSE(pane.read([](const files::FilesResourceRegistry&) -> int { throw std::runtime_error("read"); }));
  EXPECT_FALSE(pane.broken());
  EXPECT_EQ(pane.read([](const files::FilesResourceRegistry& registry) { return registry.resource_count(); }), 0u);
  EXPECT_FALSE(pane.change([](files::FilesResourceRegistry&) { throw std::runtime_error("change"); }));
  EXPECT_TRUE(pane.broken());
  EXPECT_FALSE(pane.read([](const files::FilesResourceRegistry&) { return 0; }));
}

// Adds one entry of each kind the text and preview commands tell apart: a text file, an image and
// a folder. Their ids come from a single listing of resource_.
class FilesTextCommands : public FilesCommands {
 protected:
  void SetUp() override {
    FilesCommands::SetUp();
    // Both lines end in CRLF, so the tests can see line ends being turned to LF for the editor and
    // back again on saving.
    write("notes.txt", "one\r\ntwo\r\n");
    // The eight bytes are the PNG signature. What follows is not image data, so a preview succeeds
    // only as long as the command does not decode the picture.
    write("logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    write("docs/guide.md", "# guide\n");
    resource_ = ensure();
    const core::Json root = listing(resource_);
    notes_ = entry_named(root, "notes.txt");
    logo_ = entry_named(root, "logo.png");
    docs_ = entry_named(root, "docs");
  }

  core::Json entry_request(const std::string& entry, core::Json more = core::Json::object()) const {
    // A resourceId already in `more` is kept, so a test can send a nil one; entryId is always
    // overwritten by the argument. The version and workspace can still be replaced through
    // files_request().
    if (!more.contains("resourceId")) more["resourceId"] = resource_["resourceId"];
    more["entryId"] = entry;
    return files_request(std::move(more));
  }
  // The revision is the one the caller last saw for the file. A save is accepted only while the
  // file on disk still matches it.
  core::Json save_request(const std::string& entry, const std::string& revision, const std::string& text) const {
    return entry_request(entry, {{"expectedRevision", revision}, {"text", text}});
  }

  core::Json resource_;
  std::string notes_;
  std::string logo_;
  std::string docs_;
};

TEST_F(FilesTextCommands, AFileIsOpenedEditedAndSavedUntilItChangesOnDisk) {
  auto opened = call("read_files_text", entry_request(notes_));
  ASSERT_TRUE(opened.has_value());
  const std::string revision = (*opened)["revision"].get<std::string>();
  // The file holds "one\r\ntwo\r\n" and the reply gives "one\ntwo\n" with lineEnding "crlf", so
  // the editor works with LF alone and the original style is reported beside the text.
  EXPECT_EQ(*opened, (core::Json{{"schemaVersion", 1},
                                 {"resourceId", resource_["resourceId"]},
                                 {"entryId", notes_},
                                 {"text", "one\ntwo\n"},
                                 {"revision", revision},
                                 {"encoding", "utf8"},
                                 {"lineEnding", "crlf"},
                                 {"editable", true}}));

  auto saved = call("save_files_text", save_request(notes_, revision, "one\ntwo\nthree\n"));
  ASSERT_TRUE(saved.has_value());
  // The text was sent with LF. The new third line also gets CRLF on disk, so the file does not end
  // up with mixed line ends.
  EXPECT_EQ(vz::testing::read_file(folder_ / "notes.txt"), "one\r\ntwo\r\nthree\r\n");
  const auto conflict =
      failure("files_revision_conflict",
              "The file changed on disk. Your draft is retained; reload the file before saving again.");
  // The first save changed the file, so the revision read before it is stale even though the same
  // client made that change.
  EXPECT_EQ(call("save_files_text", save_request(notes_, revision, "stale")), conflict);
  // The save's reply carries the new revision, so saves can be chained without reading the file
  // again.
  EXPECT_TRUE(call("save_files_text", save_request(notes_, (*saved)["revision"].get<std::string>(), "next\n")));

  auto fresh = call("read_files_text", entry_request(notes_));
  ASSERT_TRUE(fresh.has_value());
  // This write goes round the commands, as another editor would. The revision read just before
  // must now conflict, and the outside contents must survive.
  write("notes.txt", "changed elsewhere\n");
  EXPECT_EQ(call("save_files_text", save_request(notes_, (*fresh)["revision"].get<std::string>(), "mine")), conflict);
  EXPECT_EQ(vz::testing::read_file(folder_ / "notes.txt"), "changed elsewhere\n");
}

// A save into a folder whose disk is full says so, and the log names the
// command; the file keeps what it held and no temporary file is left.
TEST_F(FilesCommands, ASaveOnAFullDiskSaysTheDiskIsFull) {
  folder_ = project("full");
  // The 4 MiB disk is mounted before the folder is enrolled and written to. Mounting it later
  // would hide files already in the folder.
  vz::testing::SmallDisk disk(folder_, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a disk of its own needs root";
  workspace_ = enrol(folder_);
  write("notes.txt", "one\n");
  const core::Json resource = ensure();
  const std::string notes = entry_named(listing(resource), "notes.txt");
  const core::Json entry = files_request({{"resourceId", resource["resourceId"]}, {"entryId", notes}});
  auto opened = call("read_files_text", entry);
  ASSERT_TRUE(opened.has_value());
  disk.fill(0);
  core::Json save = entry;
  save["request"]["expectedRevision"] = (*opened)["revision"];
  // 65,536 bytes stay below the 1 MiB limit on text, so the full disk is what stops this save and
  // not the size check.
  save["request"]["text"] = std::string(64 * 1024, 'x');

  std::mutex mutex;
  std::vector<std::string> log;
  // The sink holds references to two locals and must be cleared before they go away. For that
  // reason no ASSERT, which would return early, stands between setting and clearing it. The lock
  // covers log lines written from other threads.
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    log.emplace_back(line);
  });
  const shell::CommandReply refused = call("save_files_text", save);
  core::set_log_sink({});
  EXPECT_EQ(refused, failure("disk_full", "The disk that holds this file is full. Free some space on it and try again."));
  // Exactly one line must hold both the event and the command's name, so neither a missing nor a
  // repeated report passes.
  EXPECT_EQ(std::ranges::count_if(log, [](const std::string& line) {
              return line.find("command.disk_full") != std::string::npos && line.find("save_files_text") != std::string::npos;
            }),
            1);
  EXPECT_EQ(vz::testing::read_file(folder_ / "notes.txt"), "one\n");
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder_)) names.push_back(item.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before comparing. The exact
  // list would reveal a leftover temporary file; "filler" is what fills the disk.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "notes.txt"}));
}

TEST_F(FilesTextCommands, ImagesArePreviewedAndOnlyTextOpensAsText) {
  auto preview = call("read_files_preview", entry_request(logo_));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ((*preview)["mime"], "image/png");
  // Decoding the reply and comparing it with the file shows that the bytes pass unchanged,
  // including those that are not valid UTF-8.
  EXPECT_EQ(core::to_string(*core::base64_decode((*preview)["base64"].get<std::string>())),
            vz::testing::read_file(folder_ / "logo.png"));
  const auto binary = failure("files_binary", "That file is not supported as text.");
  // The same code serves both directions: an image is refused as text, and a text file is refused
  // as a preview.
  EXPECT_EQ(call("read_files_text", entry_request(logo_)), binary);
  EXPECT_EQ(call("read_files_preview", entry_request(notes_)), binary);
  const auto type = failure("files_entry_type", "That Files entry does not support this operation.");
  EXPECT_EQ(call("read_files_text", entry_request(docs_)), type);
  EXPECT_EQ(call("read_files_preview", entry_request(docs_)), type);

  // 8 signature bytes plus 8 MiB less 7 come to 8,388,609 bytes, one more than 8 MiB. The
  // signature is correct, so the size alone is at fault.
  std::ofstream(folder_ / "huge.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(8 * 1024 * 1024 - 7, '\0');
  // The fixture's listing was made before this file existed, so the folder is listed again to get
  // its id.
  const std::string huge = entry_named(listing(resource_), "huge.png");
  EXPECT_EQ(call("read_files_preview", entry_request(huge)),
            failure("files_text_too_large", "That file is too large to open as text."));
}

TEST_F(FilesTextCommands, RequestsAreCheckedInOrderBeforeAnyFileIsTouched) {
  const std::string revision = call("read_files_text", entry_request(notes_)).value()["revision"].get<std::string>();
  const auto invalid = failure("invalid_request", "The Files request is invalid.");
  const auto edit = failure("invalid_request", "The Files edit is invalid.");
  const auto newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  std::string upper = revision;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first. The raised copy must be refused: a revision is accepted only in the letter case it was
  // issued in.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string nil = core::Uuid{}.to_string();
  struct Case {
    std::string command;
    core::Json request;
    shell::CommandReply reply;
  };
  // The revision must have the exact length, so one character less or more is refused. The long
  // text is 1,048,577 bytes, one over 1 MiB. The last row has a nil entry as well as a bad
  // revision and gets the request's message, so ids are checked before the edit.
  const Case cases[] = {
      {"read_files_text", entry_request(notes_, {{"supportedSchemaVersion", 2}, {"workspaceId", nil}}), newer},
      {"read_files_preview", entry_request(nil), invalid},
      {"read_files_text", entry_request(notes_, {{"resourceId", nil}}), invalid},
      {"save_files_text", save_request(notes_, revision.substr(1), "x"), edit},
      {"save_files_text", save_request(notes_, revision + "0", "x"), edit},
      {"save_files_text", save_request(notes_, upper, "x"), edit},
      {"save_files_text", save_request(notes_, revision, std::string(1024 * 1024 + 1, 'x')), edit},
      {"save_files_text", save_request(nil, "not a revision", "x"), invalid},
  };
  // One of these requests carries over a million characters, so the failure message shows just the
  // first 200.
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.request), c.reply) << c.request.dump().substr(0, 200);
  EXPECT_EQ(call("save_files_text", save_request(notes_, revision, "x"), "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));
  // The original bytes prove that none of the refused saves above wrote anything.
  EXPECT_EQ(vz::testing::read_file(folder_ / "notes.txt"), "one\r\ntwo\r\n");

  EXPECT_TRUE(call("close_files_resource", files_request({{"resourceId", resource_["resourceId"]}})));
  EXPECT_EQ(call("read_files_text", entry_request(notes_)),
            failure("files_resource_not_found", "That Files resource is no longer available."));
}

// Adds a live terminal that echoes what is typed into it, along with the ids of a folder and of a
// file whose name holds a space, which makes quoting necessary.
class TerminalFilesEntry : public FilesCommands {
 protected:
  void SetUp() override {
    FilesCommands::SetUp();
    session_ = workspaces::testing::start_echoing_terminal(state_, *services_, owner_);
    write("notes/My Notes.txt", "x");
    resource_ = ensure();
    const core::Json root = listing(resource_);
    notes_ = entry_named(root, "notes");
    file_ = entry_named(listing(resource_, notes_), "My Notes.txt");
  }

  // Built on request() directly, since this command's fields include a session and its owner but
  // no schema version.
  core::Json insertion(const std::string& entry) const {
    return request({{"sessionId", session_.to_string()},
                    {"owner", domain::to_json(owner_)},
                    {"workspaceId", workspace_.to_string()},
                    {"resourceId", resource_["resourceId"]},
                    {"entryId", entry}});
  }

  // Reads output until the expected text has appeared, a read is refused, or 30 reads are used up;
  // replies of another kind use up a read too. Output may arrive in pieces, so the search runs
  // over everything gathered so far. All of it is returned, which lets an equality check catch
  // extra text before or after.
  std::string echoed_until(const std::string& expected) {
    for (int i = 0; i < 30 && echoed_.find(expected) == std::string::npos; ++i) {
      auto reply = call("read_terminal_output",
                        request({{"sessionId", session_.to_string()}, {"owner", domain::to_json(owner_)}}));
      if (!reply) break;
      if ((*reply)["kind"] == "output") {
        echoed_ += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
      }
    }
    return echoed_;
  }

  // The owner names a random workspace and not workspace_, so inserting an entry does not depend
  // on the terminal belonging to the entry's workspace. It is set before SetUp runs, which starts
  // the session with it.
  domain::TerminalOwner owner_{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  core::Uuid session_;
  core::Json resource_;
  std::string notes_;
  std::string file_;
  std::string echoed_;
};

TEST_F(TerminalFilesEntry, AnEntryIsTypedAsItsQuotedPathAndOneSpace) {
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(file_)), core::Json(nullptr));
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(notes_)), core::Json(nullptr));
  // The single quotes keep the name with a space as one argument, and the space after each path
  // separates it from the next, so two insertions in a row read as two arguments.
  const std::string typed = "'" + folder_.string() + "/notes/My Notes.txt' '" + folder_.string() + "/notes' ";
  // The whole echo must match. A line end would make the shell run the typed text.
  EXPECT_EQ(echoed_until(typed), typed) << "no line end";
  // Both insertions have let go of the shared gate by the time they have replied.
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
}

TEST_F(TerminalFilesEntry, AnEntryThatIsNotThereAnyMoreTypesNothing) {
  const auto invalid = failure("invalid_request", "The terminal file drop is invalid.");
  // The resource's root is a real entry, yet it is refused just like a nil or unknown id.
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(resource_["root"]["entryId"].get<std::string>())), invalid);
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(core::Uuid{}.to_string())), invalid);
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(core::Uuid::v4().to_string())), invalid);
  core::Json nil_session = insertion(file_);
  nil_session["request"]["sessionId"] = core::Uuid{}.to_string();
  EXPECT_EQ(call("insert_terminal_files_entry", nil_session),
            failure("invalid_request", "The terminal session is invalid."));
  // The id is still known from the earlier listing, so this refusal shows that the file is looked
  // for again at the moment of insertion.
  std::filesystem::remove(folder_ / "notes" / "My Notes.txt");
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(file_)), invalid);
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(file_), "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));

  (void)pane().change([](files::FilesResourceRegistry&) -> int { throw std::runtime_error("mid-change"); });
  // The notes folder still exists and its id was good, so only the broken pane explains this
  // answer.
  EXPECT_EQ(call("insert_terminal_files_entry", insertion(notes_)),
            failure("files_unavailable", "Files are temporarily unavailable."));
  // Nothing reached the terminal: a marker typed now comes first.
  const core::Json marker = request({{"sessionId", session_.to_string()},
                                     {"owner", domain::to_json(owner_)},
                                     {"paths", {(folder_ / "notes").string()}}});
  // Dropped paths arrive as plain paths and not as entry ids, so this command still works while
  // the pane is broken.
  EXPECT_EQ(call("insert_terminal_drop_paths", marker), core::Json(nullptr));
  const std::string typed = "'" + folder_.string() + "/notes' ";
  // echoed_ has not been filled before this, so anything typed by the refused calls would show up
  // ahead of the marker and break the equality.
  EXPECT_EQ(echoed_until(typed), typed);
}

class FileLinkCommands : public FilesCommands {
 protected:
  void SetUp() override {
    FilesCommands::SetUp();
    write("README.md", "# app\n");
    write("src/app.cpp", "int main() {}\n");
  }

  // A link request says where the text was seen, its origin, and what the text was. Neither
  // resource nor entry ids are sent; the reply supplies them.
  core::Json link(core::Json origin, std::string candidate) const {
    return request({{"supportedSchemaVersion", 1}, {"origin", std::move(origin)}, {"candidate", std::move(candidate)}});
  }
  core::Json from_workspace(const std::string& candidate) const {
    return link({{"kind", "workspace"}, {"workspaceId", workspace_.to_string()}}, candidate);
  }
  // No workspace id is sent for a terminal. The workspace is the one its owner names, and the
  // session has to belong to that owner.
  core::Json from_terminal(const core::Uuid& session, const domain::TerminalOwner& owner,
                           const std::string& candidate) const {
    return link({{"kind", "terminal"}, {"sessionId", session.to_string()}, {"owner", domain::to_json(owner)}},
                candidate);
  }
};

TEST_F(FileLinkCommands, ALinkOpensItsFileThroughTheSameIdsEachTime) {
  auto resolved = call("resolve_file_link", from_workspace("src/app.cpp"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, (core::Json{{"schemaVersion", 1},
                                   {"workspaceId", workspace_.to_string()},
                                   {"resourceId", (*resolved)["resourceId"]},
                                   {"entryId", (*resolved)["entryId"]},
                                   {"relativePath", "src/app.cpp"},
                                   {"displayName", "app.cpp"}}));
  // Unlike an ensure without an id, resolving the same link twice gives the same resource and
  // entry, so repeated clicks do not pile up resources.
  EXPECT_EQ(call("resolve_file_link", from_workspace("src/app.cpp")), resolved);
  // The ids from the link go straight into a read, with no ensure or listing in between.
  auto text = call("read_files_text",
                   files_request({{"resourceId", (*resolved)["resourceId"]}, {"entryId", (*resolved)["entryId"]}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ((*text)["text"], "int main() {}\n");

  const auto unresolved = failure("file_link_unresolved", "That text does not name a file in this workspace.");
  // The second candidate names an existing file, but the ":12" is not stripped. The third would
  // lead to an existing file, but ".." is not accepted from a workspace origin. The last one
  // exists but is a folder.
  for (const char* candidate : {"src/main.rs:12", "src/app.cpp:12", "src/../README.md", "~/x", "C:\\x", "src"}) {
    EXPECT_EQ(call("resolve_file_link", from_workspace(candidate)), unresolved) << candidate;
  }
}

TEST_F(FileLinkCommands, ATerminalsLinkIsResolvedForItsWorkspaceAlone) {
  const domain::TerminalOwner pane{domain::TerminalOwner::Workspace{workspace_, {}}};
  const core::Uuid session = workspaces::testing::start_echoing_terminal(state_, *services_, pane);
  // The same ".." path that is refused from a workspace origin is accepted from a terminal, and
  // the reply holds the resolved path, README.md.
  auto resolved = call("resolve_file_link", from_terminal(session, pane, "src/../README.md"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ((*resolved)["relativePath"], "README.md");

  const auto unavailable = failure("file_link_unavailable", "File links are unavailable for this workspace.");
  // An agent's terminal has a live session and a matching owner, but its owner is not a workspace,
  // so links are unavailable.
  const domain::TerminalOwner agent{domain::TerminalOwner::Agent{core::Uuid::v4(), core::Uuid::v4()}};
  const core::Uuid agent_session = workspaces::testing::start_echoing_terminal(state_, *services_, agent);
  EXPECT_EQ(call("resolve_file_link", from_terminal(agent_session, agent, "README.md")), unavailable);
  EXPECT_EQ(call("resolve_file_link", from_terminal(core::Uuid::v4(), pane, "README.md")), unavailable);
  const domain::TerminalOwner other{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  // The session is live and the owner well formed, but they do not belong together, so a caller
  // cannot choose another owner for a session.
  EXPECT_EQ(call("resolve_file_link", from_terminal(session, other, "README.md")), unavailable);

  auto remote = vz::testing::run_to_completion(
      persistence::add_ssh_workspace(services_->persistence, persistence::SshWorkspace{.host = "build.example",
                                                                                       .username = {},
                                                                                       .folder = folder_.string(),
                                                                                       .port = 22,
                                                                                       .identity_file = {},
                                                                                       .agents = {}}));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(
      call("resolve_file_link", link({{"kind", "workspace"}, {"workspaceId", remote->id.to_string()}}, "README.md")),
      unavailable);
  EXPECT_EQ(call("resolve_file_link",
                 link({{"kind", "workspace"}, {"workspaceId", core::Uuid::v4().to_string()}}, "README.md")),
            unavailable);
}

TEST_F(FileLinkCommands, TheRequestIsCheckedSchemaFirstThenOriginThenCandidate) {
  const auto invalid = failure("invalid_request", "The file link request is invalid.");
  const auto unresolved = failure("file_link_unresolved", "That text does not name a file in this workspace.");
  const std::string nil = core::Uuid{}.to_string();
  // Three things are wrong at once: the version, the nil workspace and the empty candidate. The
  // answer names the version, so that check comes first, and the call after it shows that the
  // surface is checked earlier still.
  core::Json newer = link({{"kind", "workspace"}, {"workspaceId", nil}}, "");
  newer["request"]["supportedSchemaVersion"] = 2;
  EXPECT_EQ(call("resolve_file_link", newer),
            failure("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(call("resolve_file_link", newer, "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));
  const domain::TerminalOwner nil_pane{domain::TerminalOwner::Workspace{core::Uuid{}, {}}};
  struct Case {
    core::Json request;
    shell::CommandReply reply;
  };
  // The nil rows cover each id an origin can carry: workspace, owner and session. 4,097 characters
  // are too many, while 4,096 pass the check and merely name no file. Line ends and tabs are
  // refused outright. A leading space is allowed but not trimmed, so " README.md" does not find
  // README.md.
  const Case cases[] = {
      {link({{"kind", "workspace"}, {"workspaceId", nil}}, "README.md"), invalid},
      {from_terminal(core::Uuid::v4(), nil_pane, "README.md"), invalid},
      {from_terminal(core::Uuid{}, domain::TerminalOwner{domain::TerminalOwner::Workspace{workspace_, {}}}, "x"),
       invalid},
      {from_workspace(""), invalid},
      {from_workspace(std::string(4'097, 'a')), invalid},
      {from_workspace(std::string(4'096, 'a')), unresolved},
      {from_workspace("README.md\n"), invalid},
      {from_workspace("READ\tME.md"), invalid},
      {from_workspace(" README.md"), unresolved},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call("resolve_file_link", c.request), c.reply) << c.request.dump().substr(0, 120);

  // A sessionId belongs to a terminal origin. Inside a workspace origin it is an unknown member,
  // and the link is refused although the rest would resolve.
  core::Json extra = from_workspace("README.md");
  extra["request"]["origin"]["sessionId"] = core::Uuid::v4().to_string();
  auto refused = call("resolve_file_link", extra);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error(), invalid.error()) << "refused by the reader, before the command runs";
}

// Builds requests for unsaved drafts, which are stored by workspace and scope. These commands name
// their version field schemaVersion, so files_request() does not fit them.
class FilesDraftsCommands : public FilesCommands {
 protected:
  core::Json drafts(core::Json more) const {
    core::Json fields{{"schemaVersion", 1}, {"workspaceId", workspace_.to_string()}, {"scopeId", scope_}};
    for (auto& [key, value] : more.items()) fields[key] = value;
    return request(std::move(fields));
  }
  // `expected` is the revision the caller believes is stored, and a save is accepted only if it
  // still is. A null selection means that no draft is selected.
  core::Json saving(std::uint64_t expected, core::Json files, core::Json selected = nullptr) const {
    return drafts({{"expectedRevision", expected}, {"files", std::move(files)}, {"selectedPath", std::move(selected)}});
  }

  // Made once for each test's fixture, so all loads and saves in a test meet in the same scope
  // unless it is replaced.
  std::string scope_ = core::Uuid::v4().to_string();
  const std::string baseline_ = std::string(64, 'a');
};

TEST_F(FilesDraftsCommands, DraftsAreKeptPerWorkspaceAndScopeAcrossSaves) {
  auto empty = call("load_files_drafts", drafts({}));
  ASSERT_TRUE(empty.has_value());
  // A scope that was never saved loads as an empty set at revision 0 and not as an error, and 0 is
  // then the revision to expect in the first save.
  EXPECT_EQ(*empty, (core::Json{{"schemaVersion", 1},
                                {"revision", 0},
                                {"files", core::Json::array()},
                                {"selectedPath", nullptr},
                                {"readOnly", false},
                                {"recoveryMessage", nullptr}}));
  // This fixture writes no src/app.cpp, so the draft is kept without its file or baseline being
  // compared with the disk.
  const core::Json entry{{"path", {"src", "app.cpp"}}, {"draftText", "edited"}, {"baselineRevision", baseline_}};
  auto saved = call("save_files_drafts", saving(0, {entry}, {"src", "app.cpp"}));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["revision"], 1);
  // A save answers with the same object a load gives, so the client need not load again after
  // saving.
  EXPECT_EQ(call("load_files_drafts", drafts({})), saved);
  // The stored revision is 1 by now, so expecting 0 is stale. Had it been accepted, the empty list
  // would have wiped the draft.
  EXPECT_EQ(call("save_files_drafts", saving(0, core::Json::array())),
            failure("invalid_request", "Files drafts changed in another editor. Your current draft is retained."));
  // The expected revision is right this time. The fault is the selected path, "other", which is
  // not among the drafts sent.
  EXPECT_EQ(call("save_files_drafts", saving(1, {entry}, {"other"})),
            failure("invalid_request", "Files drafts exceed their safe limits."));

  core::Json elsewhere = drafts({});
  elsewhere["request"]["scopeId"] = core::Uuid::v4().to_string();
  EXPECT_EQ((*call("load_files_drafts", elsewhere))["revision"], 0) << "another scope has drafts of its own";
}

TEST_F(FilesDraftsCommands, RequestsAreCheckedBeforeAnyDraftIsRead) {
  const std::string nil = core::Uuid{}.to_string();
  // The nil scope would be invalid by itself, but the newer version is reported first.
  core::Json newer = drafts({{"schemaVersion", 2}, {"scopeId", nil}});
  EXPECT_EQ(call("load_files_drafts", newer),
            failure("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(call("load_files_drafts", drafts({{"scopeId", nil}})),
            failure("invalid_request", "The Files request is invalid."));
  EXPECT_EQ(call("save_files_drafts",
                 drafts({{"workspaceId", nil}, {"expectedRevision", 0}, {"files", core::Json::array()}})),
            failure("invalid_request", "The Files request is invalid."));
  EXPECT_EQ(call("load_files_drafts", drafts({{"workspaceId", core::Uuid::v4().to_string()}})),
            failure("files_workspace_unavailable", "That workspace folder is unavailable."));
  EXPECT_EQ(call("load_files_drafts", drafts({}), "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));
  // The unknown member "x" sits inside a draft and not at the top level, so the reader is strict
  // about nested objects as well.
  auto extra = call("save_files_drafts",
                    saving(0, {{{"path", {"a"}}, {"draftText", nullptr}, {"baselineRevision", nullptr}, {"x", 1}}}));
  ASSERT_FALSE(extra.has_value());
  EXPECT_NE(extra.error()["message"], "Files drafts exceed their safe limits.") << "refused by the reader";
  // The revision is still 0, so none of the refused requests stored anything.
  EXPECT_EQ((*call("load_files_drafts", drafts({})))["revision"], 0);
}

}  // namespace
}  // namespace vz::app::chat_commands
