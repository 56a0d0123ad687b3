// A coroutine's frame keeps its parameters as they were passed. A
// reference or a view still points at the caller's object when the body
// runs, which for an awaitable is only once it is awaited, and again after
// every suspension. House style awaits a call in two steps
// (`auto op = f(...); co_await std::move(op);`), so a temporary argument
// (a string literal made into a std::string, a function's result) is gone
// by the time the body reads it, and a task started into a task set
// outlives every local of its starter.
//
// This check reads every C++ file of the tree and refuses a function or a
// lambda returning an awaitable that takes a view (std::string_view,
// std::span) or a const reference to a value type: the standard library's
// strings, containers, optionals, shared pointers and functions, paths,
// and the core's Json, Uuid, Bytes and SecretText. Such a parameter is
// taken by value. A reference to an owner (a service, a clock, a store)
// is left alone: an owner outlives the tasks it starts, as it stops its
// task set before it goes. `scripts/coroutine-parameters` lists every
// reference, view and pointer parameter of a coroutine for a wider look.

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/layers/source_tree.hpp"

namespace coroutine_parameters {
namespace {

using vz::testing::code_only;

// Views the tree keeps, each with why its referent outlives the frame.
struct Allowed {
  std::string_view file;
  std::string_view function;
  std::string_view why;
};
constexpr Allowed kAllowed[] = {
    {"libs/pty_host/client/host_socket.hpp", "read_some",
     "the caller's read buffer, awaited at once, as Asio's buffers are"},
    {"libs/pty_host/client/host_socket.cpp", "HostStream::read_some", "the caller's read buffer, awaited at once"},
    {"libs/pty_host/client/host_socket.hpp", "write_gathered",
     "frame pieces of the caller's named buffers, awaited at once"},
    {"libs/pty_host/client/host_socket.cpp", "HostStream::write_gathered",
     "frame pieces of the caller's named buffers"},
    {"libs/pty_host/protocol/host_frames.hpp", "read_some", "the frame reader's own buffer, which outlives the read"},
    {"libs/pty_host/protocol/host_frames_test.cpp", "read_some", "a test stream's read into the reader's own buffer"},
    {"libs/process/borrowed_descriptor.hpp", "read_some", "the caller's read buffer, awaited at once"},
    {"platform/notifications/discord_ipc.hpp", "read_some", "the connection's named frame buffer, awaited at once"},
    {"platform/notifications/discord_ipc.hpp", "write_some", "the connection's named frame buffer, awaited at once"},
    {"platform/notifications/discord_ipc.hpp", "write_all", "the connection's named frame buffer, awaited at once"},
    {"platform/notifications/discord_ipc.hpp", "read_exactly", "the connection's named frame buffer, awaited at once"},
    {"platform/notifications/discord_ipc.cpp", "read_some", "the connection's named frame buffer, awaited at once"},
    {"platform/notifications/discord_ipc.cpp", "write_some", "the connection's named frame buffer, awaited at once"},
    {"platform/notifications/discord_ipc.cpp", "DiscordConnection::write_all", "the connection's named frame buffer"},
    {"platform/notifications/discord_ipc.cpp", "DiscordConnection::read_exactly",
     "the connection's named frame buffer"},
    {"tasks/execution/task_execution_coordinator.cpp", "stop_runs",
     "the quit's named list of runs, awaited while it lives; each step awaits the rest of it"},
};

// Value types a coroutine takes by value; a template's arguments follow.
constexpr std::string_view kValueTypes[] = {
    "std::string",
    "std::vector",
    "std::optional",
    "std::map",
    "std::set",
    "std::unordered_map",
    "std::unordered_set",
    "std::shared_ptr",
    "std::function",
    "std::filesystem::path",
    "fs::path",
    "core::Json",
    "Json",
    "core::Uuid",
    "Uuid",
    "core::Bytes",
    "Bytes",
    "core::SecretText",
    "SecretText",
    "nlohmann::ordered_json",
};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::size_t skip_space(std::string_view code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  return at;
}

// The closing bracket of the one at `open`; `->` is no bracket.
std::size_t closing(std::string_view code, std::size_t open) {
  const char opening = code[open];
  const char close = opening == '(' ? ')' : opening == '<' ? '>' : opening == '[' ? ']' : '}';
  int depth = 0;
  for (std::size_t k = open; k < code.size(); ++k) {
    const char c = code[k];
    if (c == ';' && opening == '<') return std::string_view::npos;
    if (opening == '<' && (c == '(' || c == '[' || c == '{')) {
      k = closing(code, k);
      if (k == std::string_view::npos) return k;
      continue;
    }
    if (c == '>' && k > 0 && code[k - 1] == '-') continue;
    if (c == opening) ++depth;
    if (c == close && --depth == 0) return k;
  }
  return std::string_view::npos;
}

// The opening bracket of the `)` at `close`.
std::size_t opening_paren(std::string_view code, std::size_t close) {
  for (int depth = 0;; --close) {
    if (code[close] == ')') ++depth;
    if (code[close] == '(' && --depth == 0) return close;
    if (close == 0) return std::string_view::npos;
  }
}

std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The parameters of the list between `open` and its `)`, defaults cut off.
std::vector<std::string> parameters(std::string_view code, std::size_t open) {
  std::vector<std::string> found;
  const std::size_t close = closing(code, open);
  if (close == std::string_view::npos) return found;
  std::size_t from = open + 1;
  bool in_default = false;
  for (std::size_t k = open + 1, depth = 0; k <= close; ++k) {
    const char c = code[k];
    if (k == close || (c == ',' && depth == 0)) {
      if (!in_default) found.push_back(squeezed(code.substr(from, k - from)));
      from = k + 1;
      in_default = false;
      continue;
    }
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if ((c == ')' || (c == '>' && code[k - 1] != '-') || c == ']' || c == '}') && depth > 0) --depth;
    if (c == '=' && depth == 0 && !in_default) {
      found.push_back(squeezed(code.substr(from, k - from)));
      in_default = true;
    }
  }
  return found;
}

// The parameter with what stands inside brackets left out.
std::string outer(std::string_view parameter) {
  std::string out;
  int depth = 0;
  for (char c : parameter) {
    if (c == '>' && depth > 0) --depth;
    if (depth == 0) out += c;
    if (c == '<') ++depth;
  }
  return out;
}

bool has_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || !(is_word_char(text[at - 1]) || text[at - 1] == ':');
    const bool after = at + word.size() >= text.size() || !is_word_char(text[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

// Why a parameter is refused, or "" when it is not.
std::string_view refusal(std::string_view parameter) {
  const std::string top = outer(parameter);
  if (top.find("&&") != std::string::npos) return "";
  if (has_word(top, "std::string_view") || has_word(top, "string_view")) return "a std::string_view";
  if (top.find("span<") != std::string::npos || top.find("span <") != std::string::npos) return "a std::span";
  if (top.find('&') == std::string::npos || top.find('*') != std::string::npos) return "";
  std::string_view type = parameter;
  const bool leading_const = type.starts_with("const ");
  if (leading_const) type.remove_prefix(6);
  const std::size_t end = type.find_first_of("<& ");
  const std::string_view name = type.substr(0, end);
  const bool trailing_const = top.find("const&") != std::string::npos || top.find("const &") != std::string::npos;
  if (!leading_const && !trailing_const) return "";
  if (std::ranges::find(kValueTypes, name) == std::end(kValueTypes)) return "";
  return "a const reference to a value";
}

struct Declaration {
  std::size_t at;    // where the return type starts
  std::string name;  // "lambda" for a lambda
  std::size_t open;  // the parameter list's `(`
};

// `(...) specifiers -> awaitable<...>`: the function's name and list.
bool before_arrow(std::string_view code, std::size_t arrow, Declaration& out) {
  static constexpr std::string_view kSpecifiers[] = {"mutable", "noexcept", "const", "constexpr", "static", "override"};
  std::size_t k = arrow;
  for (;;) {
    while (k > 0 && std::isspace(static_cast<unsigned char>(code[k - 1]))) --k;
    std::size_t word = k;
    while (word > 0 && is_word_char(code[word - 1])) --word;
    if (word == k || std::ranges::find(kSpecifiers, code.substr(word, k - word)) == std::end(kSpecifiers)) break;
    k = word;
  }
  if (k == 0 || code[k - 1] != ')') return false;
  out.open = opening_paren(code, k - 1);
  if (out.open == std::string_view::npos) return false;
  std::size_t end = out.open;
  while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
  if (end > 0 && (code[end - 1] == ']' || code[end - 1] == '>')) {
    out.name = "lambda";
    return true;
  }
  std::size_t begin = end;
  while (begin > 0 && (is_word_char(code[begin - 1]) || code[begin - 1] == ':')) --begin;
  out.name = std::string(code.substr(begin, end - begin));
  return true;
}

// `awaitable<...> name(`: the function's name and list.
bool after_type(std::string_view code, std::size_t type_end, Declaration& out) {
  std::size_t k = skip_space(code, type_end + 1);
  const std::size_t begin = k;
  while (k < code.size() && (is_word_char(code[k]) || code[k] == ':')) ++k;
  std::string name(code.substr(begin, k - begin));
  if (name.empty() || name == "const" || name == "override" || name == "noexcept") return false;
  if (name.ends_with("operator")) {
    k = skip_space(code, k);
    if (code.compare(k, 2, "()") != 0) return false;
    name += "()";
    k += 2;
  }
  k = skip_space(code, k);
  if (k >= code.size() || code[k] != '(') return false;
  out.name = std::move(name);
  out.open = k;
  return true;
}

// The names declared as `using Name = boost::asio::awaitable<...>;` in
// `code`, each with whether it is (true) or is not (false) one there.
void note_aliases(std::string_view code, std::map<std::string, bool, std::less<>>& aliases) {
  for (std::size_t at = code.find("using "); at != std::string_view::npos; at = code.find("using ", at + 6)) {
    if (at > 0 && is_word_char(code[at - 1])) continue;
    std::size_t k = skip_space(code, at + 6);
    const std::size_t begin = k;
    while (k < code.size() && is_word_char(code[k])) ++k;
    const std::string name(code.substr(begin, k - begin));
    k = skip_space(code, k);
    if (name.empty() || k >= code.size() || code[k] != '=') continue;
    k = skip_space(code, k + 1);
    for (std::string_view prefix : {"boost::", "asio::"}) {
      if (code.compare(k, prefix.size(), prefix) == 0) k += prefix.size();
    }
    bool awaitable = false;
    if (code.compare(k, 9, "awaitable") == 0 && skip_space(code, k + 9) < code.size() &&
        code[skip_space(code, k + 9)] == '<') {
      const std::size_t end = closing(code, skip_space(code, k + 9));
      awaitable = end != std::string_view::npos && skip_space(code, end + 1) < code.size() &&
                  code[skip_space(code, end + 1)] == ';';
    }
    const auto [entry, fresh] = aliases.emplace(name, awaitable);
    if (!fresh) entry->second = entry->second && awaitable;
  }
}

// The names that stand for an awaitable wherever the tree declares them.
std::set<std::string, std::less<>> awaitable_aliases(const std::map<std::string, bool, std::less<>>& noted) {
  std::set<std::string, std::less<>> names;
  for (const auto& [name, awaitable] : noted) {
    if (awaitable) names.insert(name);
  }
  return names;
}

std::set<std::string, std::less<>> awaitable_aliases(std::string_view code) {
  std::map<std::string, bool, std::less<>> noted;
  note_aliases(code, noted);
  return awaitable_aliases(noted);
}

// Every function and lambda of `code` returning an awaitable (or one of
// `aliases`), with where its parameter list opens.
std::vector<Declaration> coroutines(std::string_view code, const std::set<std::string, std::less<>>& aliases) {
  std::vector<Declaration> found;
  for (std::size_t k = 0; k < code.size();) {
    if (!is_word_char(code[k]) || (k > 0 && is_word_char(code[k - 1]))) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < code.size() && is_word_char(code[end])) ++end;
    const std::string_view word = code.substr(k, end - k);
    const std::size_t lt = skip_space(code, end);
    const bool arguments = lt < code.size() && code[lt] == '<';
    if (word != "awaitable" && !aliases.contains(word)) {
      k = end;
      continue;
    }
    if (!arguments && word == "awaitable") {
      k = end;
      continue;
    }
    std::size_t start = k;
    while (start >= 2 && code[start - 1] == ':' && code[start - 2] == ':') {
      start -= 2;
      while (start > 0 && is_word_char(code[start - 1])) --start;
    }
    const std::size_t gt = arguments ? closing(code, lt) : end - 1;
    k = end;
    if (gt == std::string_view::npos) continue;
    std::size_t before = start;
    while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
    Declaration d{.at = start, .name = {}, .open = 0};
    const bool arrow = before >= 2 && code[before - 1] == '>' && code[before - 2] == '-';
    if (arrow ? before_arrow(code, before - 2, d)
              : (before == 0 || (code[before - 1] != '<' && code[before - 1] != ',')) && after_type(code, gt, d)) {
      found.push_back(std::move(d));
    }
  }
  return found;
}

struct Finding {
  int line;
  std::string function;
  std::string parameter;
  std::string_view why;
};

std::vector<Finding> refused_parameters(std::string_view code, const std::set<std::string, std::less<>>& aliases) {
  std::vector<Finding> found;
  for (const Declaration& d : coroutines(code, aliases)) {
    for (const std::string& parameter : parameters(code, d.open)) {
      const std::string_view why = refusal(parameter);
      if (why.empty()) continue;
      const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(d.at), '\n');
      found.push_back({static_cast<int>(line), d.name, parameter, why});
    }
  }
  return found;
}

bool allowed(std::string_view file, std::string_view function) {
  return std::ranges::any_of(kAllowed, [&](const Allowed& a) { return a.file == file && a.function == function; });
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CoroutineParameters, NoCoroutineTakesAViewOrAConstReferenceToAValue) {
  const std::filesystem::path root = VZ_SOURCE_ROOT;
  const auto files = vz::testing::cpp_sources(root);
  ASSERT_GT(files.size(), 100u) << "the tree was not found at " << root;
  std::vector<std::string> codes;
  std::map<std::string, bool, std::less<>> noted;
  for (const std::string& file : files) {
    codes.push_back(code_only(read_text(root / file)));
    note_aliases(codes.back(), noted);
  }
  const auto aliases = awaitable_aliases(noted);
  std::size_t coroutines_seen = 0;
  std::set<std::string, std::less<>> allowances_used;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].starts_with("third_party/")) continue;
    coroutines_seen += coroutines(codes[i], aliases).size();
    for (const Finding& f : refused_parameters(codes[i], aliases)) {
      if (allowed(files[i], f.function)) {
        allowances_used.insert(files[i] + " " + f.function);
        continue;
      }
      ADD_FAILURE() << files[i] << ":" << f.line << ": the coroutine " << f.function << " takes " << f.why << " ("
                    << f.parameter << "); take it by value";
    }
  }
  EXPECT_GT(coroutines_seen, 1000u) << "the check no longer finds the tree's coroutines";
  for (const Allowed& a : kAllowed) {
    EXPECT_TRUE(allowances_used.contains(std::string(a.file) + " " + std::string(a.function)))
        << a.file << " " << a.function << " is allowed but takes no view any more; drop it from the list";
  }
}

TEST(CoroutineParameters, TheCheckTellsViewsAndValueReferencesFromOwnersAndCopies) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> refused;  // the parameters refused
  };
  const Case cases[] = {
      {"boost::asio::awaitable<void> f(std::string_view name, const core::Clock& clock);", {"std::string_view name"}},
      {"asio::awaitable<Result> Store::read(const std::string& key, Service& owner) const {",
       {"const std::string& key"}},
      {"awaitable<int> g(const core::Json& body = {}, std::span<const char> bytes);",
       {"const core::Json& body", "std::span<const char> bytes"}},
      {"awaitable<void> h(std::vector<std::string> const& all, const std::shared_ptr<Run>& run);",
       {"std::vector<std::string> const& all", "const std::shared_ptr<Run>& run"}},
      {"auto body = [](const core::Uuid& id, int n) -> boost::asio::awaitable<void> { co_return; };",
       {"const core::Uuid& id"}},
      {"auto t = [](Json const&) mutable -> asio::awaitable<void> { co_return; };", {"Json const&"}},
      {"using Reply = boost::asio::awaitable<int>;\nReply ask(std::string_view question);",
       {"std::string_view question"}},
      {"boost::asio::awaitable<void> f(std::string name, core::Json body, const PersistenceService& db);", {}},
      {"boost::asio::awaitable<void> f(std::string&& name, std::function<void(std::string_view)> done);", {}},
      {"std::function<boost::asio::awaitable<void>(std::string_view)> hook;", {}},
      {"boost::asio::awaitable<void> (*body)(const core::Json&) = nullptr;", {}},
      {"void start(boost::asio::awaitable<void> task, std::string_view name);", {}},
      {"std::string_view label(const std::string& text);", {}},
      {"// boost::asio::awaitable<void> f(std::string_view name);", {}},
  };
  for (const Case& c : cases) {
    const std::string code = code_only(c.text);
    std::vector<std::string> seen;
    for (const Finding& f : refused_parameters(code, awaitable_aliases(code))) seen.push_back(f.parameter);
    EXPECT_EQ(seen, std::vector<std::string>(c.refused.begin(), c.refused.end())) << c.text;
  }
}

}  // namespace
}  // namespace coroutine_parameters
