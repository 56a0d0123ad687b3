// House rules that no compiler checks, read from every C++ file of the
// tree. Each held for a while only by habit and then wore away, so each is
// a test now. Production code is everything but tests, benches, fuzz
// targets and their support files (see `production`).
//
//  1. `co_spawn` only inside libs/core's runtime: every task is started
//     with `core::spawn`, into its owner's `core::TaskSet` where it lives
//     long, so that something cancels and awaits it (`core::block_on` runs
//     one to its end from a foreign thread).
//  2. No task started with Asio's `detached` token: it has no owner to stop it.
//  3. No pass-up that `VZ_TRY` takes: a result declared and at once passed
//     up (`auto x = f(); if (!x) return std::unexpected(x.error());`, its
//     error moved or not) is `auto x = VZ_TRY(f());`. Coroutines cannot use the macro (see
//     libs/core/try.hpp), but their pass-ups say `co_return`, so the rule
//     never meets them.
//  4. `std::thread` only in the owners listed in `kThreadOwners`, each with
//     why it cannot be a task of the runtime or a piece of the blocking pool.
//  5. JSON read through the codec (libs/core/json/json_codec.hpp) outside
//     libs/core: a member looked up by hand (`.find("name")`, `.at`,
//     `.contains`, `.value("name", ...)` in a file that reads JSON) only in
//     the files of `kHandReadJson`, each with why.
//
// An allowance that is no longer used fails too, so the lists only shrink.
// Comments and string literals are blanked before any pattern is looked
// for (source_tree.hpp).

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/layers/source_tree.hpp"

namespace house_rules {
namespace {

using vz::testing::code_only;

struct Allowed {
  std::string_view file;
  std::string_view why;
};

// The files that start threads of their own, and why.
constexpr Allowed kThreadOwners[] = {
    {"libs/core/async/runtime.cpp", "the runtime's worker threads, which every task runs on"},
    {"libs/process/child_reaper.cpp",
     "the reaper's output threads, which must drain children while the runtime is busy"},
    {"libs/pty_host/history/history_writer.cpp", "one thread for the terminal history's blocking, ordered file writes"},
    {"persistence/database.cpp", "one connection thread per database: SQLite calls block, in order"},
    {"app/lifecycle/quit_coordinator.hpp", "the quit watchdog and the bare exit flush (see the .cpp)"},
    {"app/lifecycle/quit_coordinator.cpp",
     "the quit watchdog, which must fire when the runtime is wedged, and the bare exit flush"},
    {"app/lifecycle/keep_alive.hpp", "the keep-alive lane (see the .cpp)"},
    {"app/lifecycle/keep_alive.cpp", "the keep-alive lane, whose idle-sleep calls block and keep their order"},
    {"updates/installer_stream.cpp", "the three lanes that write, hash and digest a download side by side"},
    {"app/perf_log.hpp", "the performance log's writer (see the .cpp)"},
    {"app/perf_log.cpp", "the performance log's writer, which also serves the window thread before the runtime"},
    {"app/startup/setup_hook.cpp",
     "the database and the Agent homes opened side by side at start-up, before the runtime"},
    {"app/shell/browser_surface_profiles.hpp", "the sweep of stale web profiles (see the .cpp)"},
    {"app/shell/browser_surface_profiles.cpp", "the sweep of stale web profiles at start-up, before the runtime"},
    {"app/telemetry/transport/curl_transport.cpp",
     "the telemetry worker, blocked in libcurl for as long as a request takes"},
};

// The files that still look JSON members up by hand, and why.
constexpr Allowed kHandReadJson[] = {
    {"agents/provider_accounts/claude_onboarding.cpp",
     "updates the Claude program's own settings file in place: every other member is kept as it is, and a theme of any "
     "kind counts as chosen"},
    {"agents/provider_accounts/codex_rpc.cpp", "the JSON-RPC envelope of the Codex app server"},
    {"chat/acp/protocol/acp_jsonrpc.cpp",
     "the JSON-RPC envelope: `id`, `method` and `error` decide how the rest is read"},
    {"libs/tickets/task_save.cpp", "partial updates of a stored issue: only the members present are changed"},
    {"libs/tickets/ticket_queries.cpp",
     "the issue listing's filters: each one given, of whatever JSON value, is matched as given against the issues"},
    {"libs/tickets/tool_catalog.cpp", "checks tool arguments against the tools' own JSON Schemas, which are free-form"},
    {"plugins/gateway/session_call.cpp", "the gateway's JSON-RPC `tools/call` envelope and its free-form arguments"},
    {"plugins/http/event_stream.cpp", "server-sent events carrying JSON-RPC envelopes"},
    {"plugins/policy/policy.cpp", "classifies an agent's free-form tool arguments by the members present"},
    {"plugins/rest/tool_arguments.cpp", "checks free-form tool arguments against the tool's own JSON Schema"},
    {"plugins/upstream/tool_pages.cpp", "pages through a plugin's tool listing, whose tools carry free-form schemas"},
    {"tickets/mcp_server.cpp", "the JSON-RPC envelope of the tickets MCP server"},
};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Everything but test code (source_tree.hpp) and the vendored sources.
bool production(std::string_view path) { return !path.starts_with("third_party/") && !vz::testing::is_test_code(path); }

int line_at(std::string_view code, std::size_t at) {
  return static_cast<int>(1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

std::size_t skip_space(std::string_view code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  return at;
}

// Where `word` stands alone in `code`.
std::vector<std::size_t> words(std::string_view code, std::string_view word) {
  std::vector<std::size_t> found;
  for (std::size_t at = code.find(word); at != std::string_view::npos; at = code.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !word_char(code[at - 1])) && (end >= code.size() || !word_char(code[end]))) found.push_back(at);
  }
  return found;
}

// The text before `at` without the spaces that end it.
std::string_view before(std::string_view code, std::size_t at) {
  while (at > 0 && std::isspace(static_cast<unsigned char>(code[at - 1]))) --at;
  return code.substr(0, at);
}

// Rule 1: calls of co_spawn.
std::vector<int> co_spawns(std::string_view code) {
  std::vector<int> lines;
  for (std::size_t at : words(code, "co_spawn")) {
    const std::size_t next = skip_space(code, at + 8);
    if (next < code.size() && code[next] == '(') lines.push_back(line_at(code, at));
  }
  return lines;
}

// Rule 2: asio's detached completion token, named or passed.
std::vector<int> detached_tokens(std::string_view code) {
  std::vector<int> lines;
  for (std::size_t at : words(code, "detached")) {
    const std::string_view earlier = before(code, at);
    if (earlier.ends_with("::") || earlier.ends_with(",")) lines.push_back(line_at(code, at));
  }
  return lines;
}

// Matches `literal` at `at` after spaces; the position after it, or npos.
std::size_t expect(std::string_view code, std::size_t at, std::string_view literal) {
  if (at == std::string_view::npos) return at;
  at = skip_space(code, at);
  return code.compare(at, literal.size(), literal) == 0 ? at + literal.size() : std::string_view::npos;
}

std::size_t identifier_end(std::string_view code, std::size_t at) {
  at = skip_space(code, at);
  if (at >= code.size() || !(std::isalpha(static_cast<unsigned char>(code[at])) != 0 || code[at] == '_')) {
    return std::string_view::npos;
  }
  while (at < code.size() && word_char(code[at])) ++at;
  return at;
}

// The statement that ends just before `at` (at its `;`), back to the `;`,
// `{` or `}` before it outside brackets; empty when `at` follows no `;`.
std::string_view statement_before(std::string_view code, std::size_t at) {
  const std::string_view earlier = before(code, at);
  if (!earlier.ends_with(";")) return {};
  std::size_t begin = earlier.size() - 1;
  for (int depth = 0; begin > 0; --begin) {
    const char c = code[begin - 1];
    if (c == ')' || c == ']') ++depth;
    if ((c == '(' || c == '[') && depth > 0) --depth;
    if (depth == 0 && (c == ';' || c == '{' || c == '}')) break;
  }
  return code.substr(begin, earlier.size() - 1 - begin);
}

// Whether `statement` declares `name` by value with an initializer: a type,
// the name, then `=` (a reference to a kept result is left alone).
bool declares_by_value(std::string_view statement, std::string_view name) {
  std::size_t equals = std::string_view::npos;
  for (std::size_t i = 0, depth = 0; i < statement.size(); ++i) {
    const char c = statement[i];
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0) --depth;
    if (c == '=' && depth == 0 && (i + 1 >= statement.size() || statement[i + 1] != '=') &&
        (i == 0 || std::string_view("=!<>").find(statement[i - 1]) == std::string_view::npos)) {
      equals = i;
      break;
    }
  }
  if (equals == std::string_view::npos) return false;
  std::string_view left = before(statement, equals);
  if (!left.ends_with(name) || (left.size() > name.size() && word_char(left[left.size() - name.size() - 1]))) {
    return false;
  }
  const std::string_view type = before(left, left.size() - name.size());
  const std::size_t start = skip_space(type, 0);
  if (start >= type.size()) return false;
  const char last = type.back();
  return last != '&' && last != '*' && last != ',' && last != '.' && type.find('(') == std::string_view::npos;
}

// Where the init-statement of an `if` whose `(` ends before `open` ends
// (its `;`); npos when the condition has none.
std::size_t init_statement_end(std::string_view code, std::size_t open) {
  for (std::size_t i = open, depth = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return std::string_view::npos;
      --depth;
    }
    if (c == ';' && depth == 0) return i;
  }
  return std::string_view::npos;
}

// Matches each of `pieces` in turn, spaces allowed between them.
std::size_t expect_all(std::string_view code, std::size_t at, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) at = expect(code, at, piece);
  return at;
}

// After `std::unexpected`: the error of `name` as it is, `(x.error());`,
// or moved, `(std::move(x.error()));` or `(std::move(x).error());`, all
// of which VZ_TRY passes up the same; the position after it, or npos.
std::size_t passed_error(std::string_view code, std::size_t at, std::string_view name) {
  const std::size_t plain = expect_all(code, at, {"(", name, ".", "error", "(", ")", ")", ";"});
  if (plain != std::string_view::npos) return plain;
  const std::size_t moved = expect_all(code, at, {"(", "std::move", "(", name});
  const std::size_t inner = expect_all(code, moved, {".", "error", "(", ")", ")", ")", ";"});
  if (inner != std::string_view::npos) return inner;
  return expect_all(code, moved, {")", ".", "error", "(", ")", ")", ";"});
}

// Rule 3: `if (!x) return std::unexpected(x.error());` right after x is
// declared, or with x declared in the `if` itself (`if (auto x = f(); !x)`).
std::vector<int> try_pass_ups(std::string_view code) {
  std::vector<int> lines;
  for (std::size_t at : words(code, "if")) {
    const std::size_t open = expect(code, at + 2, "(");
    if (open == std::string_view::npos) continue;
    std::string_view declaration = statement_before(code, at);
    std::size_t i = expect(code, open, "!");
    if (i == std::string_view::npos) {
      const std::size_t end = init_statement_end(code, open);
      if (end == std::string_view::npos) continue;
      declaration = code.substr(open, end - open);
      i = expect(code, end + 1, "!");
      if (i == std::string_view::npos) continue;
    }
    const std::size_t name_end = identifier_end(code, i);
    if (name_end == std::string_view::npos) continue;
    const std::size_t name_begin = skip_space(code, i);
    const std::string_view name = code.substr(name_begin, name_end - name_begin);
    i = expect(code, expect(code, name_end, ")"), "return");
    if (i == std::string_view::npos || (i < code.size() && word_char(code[i]))) continue;
    i = passed_error(code, expect(code, i, "std::unexpected"), name);
    if (i == std::string_view::npos) continue;
    if (declares_by_value(declaration, name)) lines.push_back(line_at(code, at));
  }
  return lines;
}

// Rule 4: std::thread and std::jthread, their static members aside.
std::vector<int> threads(std::string_view code) {
  std::vector<int> lines;
  for (std::string_view type : {"thread", "jthread"}) {
    for (std::size_t at : words(code, type)) {
      if (!before(code, at).ends_with("std::")) continue;
      if (expect(code, at + type.size(), "::") != std::string_view::npos) continue;
      lines.push_back(line_at(code, at));
    }
  }
  return lines;
}

bool reads_json(std::string_view code) {
  return !words(code, "Json").empty() || !words(code, "nlohmann").empty() || !words(code, "ordered_json").empty();
}

// Rule 5: a JSON member looked up by its name. `text` is the file as it
// is, `code` the same with comments and literals blanked.
std::vector<int> hand_read_json(std::string_view text, std::string_view code) {
  std::vector<int> lines;
  if (!reads_json(code)) return lines;
  for (std::string_view method : {"find", "at", "contains", "value"}) {
    for (std::size_t at : words(code, method)) {
      const std::string_view earlier = before(code, at);
      if (!earlier.ends_with(".") && !earlier.ends_with("->")) continue;
      const std::size_t open = expect(code, expect(code, at + method.size(), "("), "\"");
      if (open == std::string_view::npos) continue;
      const std::size_t close = code.find('"', open);
      if (close == std::string_view::npos) continue;
      const std::string_view key = text.substr(open, close - open);
      const bool named = !key.empty() && std::ranges::all_of(key, word_char) &&
                         std::ranges::any_of(key, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
      if (!named) continue;
      const std::size_t after = expect(code, close + 1, method == "value" ? "," : ")");
      if (after == std::string_view::npos) continue;
      // A lambda is no default: that `value` is JsonObjectWriter's, which
      // writes the member.
      if (method == "value" && expect(code, after, "[") != std::string_view::npos) continue;
      lines.push_back(line_at(code, at));
    }
  }
  std::ranges::sort(lines);
  return lines;
}

const Allowed* allowance(std::span<const Allowed> list, std::string_view file) {
  const auto found = std::ranges::find(list, file, &Allowed::file);
  return found == list.end() ? nullptr : &*found;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void report(const std::string& file, const std::vector<int>& lines, std::string_view rule) {
  for (int line : lines) ADD_FAILURE() << file << ":" << line << ": " << rule;
}

TEST(HouseRules, TheTreeKeepsThem) {
  const std::filesystem::path root = VZ_SOURCE_ROOT;
  const auto files = vz::testing::cpp_sources(root);
  ASSERT_GT(files.size(), 100u) << "the tree was not found at " << root;
  std::set<std::string, std::less<>> used;
  for (const std::string& file : files) {
    if (!production(file)) continue;
    const std::string text = read(root / file);
    const std::string code = code_only(text);
    if (file != "libs/core/async/runtime.cpp") {
      report(file, co_spawns(code),
             "co_spawn outside the core's spawn; start the task with core::spawn into its "
             "owner's TaskSet");
    }
    report(file, detached_tokens(code), "a detached task; it needs an owner that cancels and awaits it");
    report(file, try_pass_ups(code), "a result declared and at once passed up; write `auto x = VZ_TRY(f());`");
    const std::vector<int> started = threads(code);
    if (!started.empty() && allowance(kThreadOwners, file) != nullptr) {
      used.insert("thread " + file);
    } else {
      report(file, started, "std::thread outside its listed owners; use a task or the blocking pool, or list it");
    }
    if (file.starts_with("libs/core/")) continue;
    const std::vector<int> hand_read = hand_read_json(text, code);
    if (!hand_read.empty() && allowance(kHandReadJson, file) != nullptr) {
      used.insert("json " + file);
    } else {
      report(file, hand_read, "a JSON member looked up by hand; describe the record and read it with the codec");
    }
  }
  for (const Allowed& a : kThreadOwners) {
    EXPECT_TRUE(used.contains("thread " + std::string(a.file))) << a.file << " starts no thread any more; drop it";
  }
  for (const Allowed& a : kHandReadJson) {
    EXPECT_TRUE(used.contains("json " + std::string(a.file))) << a.file << " reads no JSON by hand any more; drop it";
  }
}

struct Case {
  std::string_view text;
  bool refused;
};

TEST(HouseRules, TheChecksTellStartsOfTasksFromTheirNames) {
  const Case spawns[] = {
      {"boost::asio::co_spawn(io, serve(), handler);", true},
      {"co_spawn (strand, f(), use_awaitable);", true},
      {"#include <boost/asio/co_spawn.hpp>", false},
      {"// co_spawn(io, f(), detached);", false},
      {"log(\"co_spawn(\");", false},
      {"auto my_co_spawn(int) -> void;", false},
  };
  for (const Case& c : spawns) EXPECT_EQ(!co_spawns(code_only(c.text)).empty(), c.refused) << c.text;
  const Case detached[] = {
      {"co_spawn(io, f(), boost::asio::"
       "detached);",
       true},
      {"using boost::asio::"
       "detached;",
       true},
      {"co_spawn(io, f(), detached);", true},
      {"auto detached = co_await host.detach(id);", false},
      {"co_return ack(detached);", false},
      {"if (!detached) co_return std::unexpected(detached.error());", false},
      {"// run detached, asio::"
       "detached",
       false},
  };
  for (const Case& c : detached) EXPECT_EQ(!detached_tokens(code_only(c.text)).empty(), c.refused) << c.text;
}

TEST(HouseRules, ThePassUpCheckFindsWhatTryTakes) {
  const Case cases[] = {
      {"auto x = f();\nif (!x) return std::unexpected(x.error());", true},
      {"  const Result<Json> x = f(a, [&] { return g(); });\n  if (!x)\n    return std::unexpected(x.error());", true},
      {"std::expected<std::size_t, E> size = measure(text);\nif ( ! size ) return std::unexpected( size.error() );",
       true},
      {"auto x = VZ_TRY(f());", false},
      {"x = f();\nif (!x) return std::unexpected(x.error());", false},
      {"const auto& all = catalog();\nif (!all) return std::unexpected(all.error());", false},
      {"auto x = f();\nwipe(text);\nif (!x) return std::unexpected(x.error());", false},
      {"auto x = f();\nif (!x) co_return std::unexpected(x.error());", false},
      {"auto x = f();\nif (!x) return std::unexpected(y.error());", false},
      {"auto x = f();\nif (!x) return std::unexpected(Error::Failed);", false},
      {"// auto x = f();\n// if (!x) return std::unexpected(x.error());", false},
      {"if (a == b) x = f();\nif (!x) return std::unexpected(x.error());", false},
      {"if (auto x = f(); !x) return std::unexpected(x.error());", true},
      {"if (const std::expected<void, E> ok = check(a, [&] { return b; }); ! ok)\n  return "
       "std::unexpected(ok.error());",
       true},
      {"if (auto x = f(); !x) co_return std::unexpected(x.error());", false},
      {"if (auto x = f(); !x) return std::unexpected(wrap(x.error()));", false},
      {"if (auto x = f(); !y) return std::unexpected(y.error());", false},
      {"if (const auto& x = f(); !x) return std::unexpected(x.error());", false},
      {"if (x = f(); !x) return std::unexpected(x.error());", false},
      {"if (f(a); !x) return std::unexpected(x.error());", false},
      {"auto x = f();\nif (!x) return std::unexpected(std::move(x.error()));", true},
      {"auto x = f();\nif (!x) return std::unexpected( std::move( x ).error() );", true},
      {"if (auto x = f(); !x) return std::unexpected(std::move(x.error()));", true},
      {"auto x = f();\nif (!x) co_return std::unexpected(std::move(x.error()));", false},
      {"auto x = f();\nif (!x) return std::unexpected(std::move(y.error()));", false},
      {"auto x = f();\nif (!x) return std::unexpected(std::move(xy).error());", false},
      {"auto x = f();\nif (!x) return std::unexpected(std::move(x.error()).wrapped());", false},
      {"auto x = f();\nif (!x) return std::unexpected(std::move_if_noexcept(x.error()));", false},
      {"const auto& x = f();\nif (!x) return std::unexpected(std::move(x.error()));", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!try_pass_ups(code_only(c.text)).empty(), c.refused) << c.text;
}

TEST(HouseRules, TheThreadCheckFindsThreadsAndNothingElse) {
  const Case cases[] = {
      {"std::thread worker([] {});", true},
      {"std::vector<std::jthread> lanes;", true},
      {"const unsigned n = std::thread::hardware_concurrency();", false},
      {"std::this_thread::yield();", false},
      {"name(\"std::thread\");", false},
      {"// std::thread t;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!threads(code_only(c.text)).empty(), c.refused) << c.text;
}

TEST(HouseRules, TheJsonCheckFindsMembersLookedUpByName) {
  const Case cases[] = {
      {"const Json& v = f();\nauto type = v.find(\"type\");", true},
      {"core::Json doc;\nif (doc->contains(\"bootId\")) {}", true},
      {"core::Json doc;\nint n = doc.value(\"count\", 0);", true},
      {"core::Json doc;\nout.value(\"items\", [&](JsonSink& s) { return write(s); });", false},
      {"core::Json doc;\nconst auto& id = doc.at(\"id\");", true},
      {"core::Json doc;\nauto at = text.find(\"\\n\");", false},
      {"core::Json doc;\nauto at = name.find(\"__\");", false},
      {"core::Json doc;\nauto v = maybe.value();", false},
      {"core::Json doc;\n// doc.find(\"type\")", false},
      {"core::Json doc;\nlog(\"doc.find(\\\"type\\\")\");", false},
      {"std::string text;\nauto at = text.find(\"type\");", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!hand_read_json(c.text, code_only(c.text)).empty(), c.refused) << c.text;
  }
  EXPECT_TRUE(production("plugins/gateway/turn.cpp"));
  EXPECT_FALSE(production("plugins/gateway/turn_test.cpp"));
  EXPECT_FALSE(production("plugins/gateway/session_test_support.hpp"));
  EXPECT_FALSE(production("chat/runs/chat_fold_fuzz.cpp"));
  EXPECT_FALSE(production("libs/pty_host/client/testing/fake_pty_host.cpp"));
  EXPECT_FALSE(production("tests/support/async_test.hpp"));
  EXPECT_FALSE(production("app/telemetry/transport/fake_ingest_server.hpp"));
  EXPECT_FALSE(production("libs/pty_host/protocol/host_test_values.hpp"));
}

}  // namespace
}  // namespace house_rules
