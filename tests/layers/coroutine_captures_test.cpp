// g++ 12 destroys what a lambda captured by copy a second time when the
// lambda is written inside the full expression of a co_await:
//
//   asio::post(co_await asio::this_coro::executor, [owner] { ... });
//
// drops one reference of `owner` too many, and the object is freed while
// still in use (seen as heap corruption far from the cause). Naming the
// lambda in a statement of its own avoids it. This check reads every C++
// file of the tree and refuses a lambda that captures anything by copy
// (`=`, `*this`, a name, an init-capture) in a statement holding a
// co_await; `this` and captures by reference are plain pointers and safe.
//
// It also refuses a lambda coroutine with captures that is called where it
// is written, unless the call runs it to its end there: the captures live in
// the lambda, which is gone at the end of the statement, while a task it
// started may still be running (its frame keeps only its parameters).

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/layers/source_tree.hpp"

namespace {

using vz::testing::code_only;

// The statement around position `at`: back to the `;`, `{` or `}` before
// it and on to the `;` that ends it, outside brackets and braces. A brace
// met outside brackets ends it too (the body of an if or a loop).
std::string_view statement_around(std::string_view code, std::size_t at) {
  std::size_t begin = at;
  for (int depth = 0; begin > 0; --begin) {
    const char c = code[begin - 1];
    if (c == ')' || c == ']') ++depth;
    if ((c == '(' || c == '[') && depth > 0) --depth;
    if (depth == 0 && (c == ';' || c == '{' || c == '}')) break;
  }
  std::size_t end = begin;
  for (int brackets = 0, braces = 0; end < code.size(); ++end) {
    const char c = code[end];
    if (c == '(' || c == '[') ++brackets;
    if (c == ')' || c == ']') --brackets;
    if (c == '{') {
      if (brackets <= 0 && braces == 0) break;
      ++braces;
    }
    if (c == '}') {
      if (braces == 0) break;
      --braces;
    }
    if (c == ';' && brackets <= 0 && braces == 0 && end >= at) break;
  }
  return code.substr(begin, end - begin);
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

bool captures_by_copy(std::string_view captures) {
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= captures.size(); ++i) {
    const char c = i < captures.size() ? captures[i] : ',';
    if (c == '(' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == '}' || c == '>') --depth;
    if (c != ',' || depth > 0) continue;
    const std::string item = trimmed(captures.substr(from, i - from));
    from = i + 1;
    if (!item.empty() && item != "this" && item.front() != '&') return true;
  }
  return false;
}

// Offsets in `statement` of lambdas that capture by copy.
std::vector<std::size_t> copying_lambdas(std::string_view statement) {
  std::vector<std::size_t> found;
  for (std::size_t open = statement.find('['); open != std::string_view::npos; open = statement.find('[', open + 1)) {
    if (statement.compare(open, 2, "[[") == 0) {
      open = statement.find("]]", open);
      if (open == std::string_view::npos) break;
      continue;
    }
    // A subscript follows a name or a closing bracket; a lambda does not.
    std::size_t before = open;
    while (before > 0 && std::isspace(static_cast<unsigned char>(statement[before - 1]))) --before;
    if (before > 0) {
      const char c = statement[before - 1];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ')' || c == ']') {
        const std::string_view word = statement.substr(0, before);
        if (!word.ends_with("return") && !word.ends_with("co_await") && !word.ends_with("co_return")) continue;
      }
    }
    const std::size_t close = statement.find(']', open);
    if (close == std::string_view::npos) break;
    std::size_t after = close + 1;
    while (after < statement.size() && std::isspace(static_cast<unsigned char>(statement[after]))) ++after;
    const std::string_view rest = statement.substr(after);
    const bool lambda = rest.starts_with("(") || rest.starts_with("{") || rest.starts_with("<") ||
                        rest.starts_with("mutable") || rest.starts_with("->");
    if (lambda && captures_by_copy(statement.substr(open + 1, close - open - 1))) found.push_back(open);
  }
  return found;
}

struct Finding {
  int line;
  std::string statement;
};

// The calls that run the coroutine given them to its end before they return.
constexpr std::string_view kRunsToTheEnd[] = {"run_to_completion", "run", "acp_run"};

std::size_t matching(std::string_view code, std::size_t open, char opening, char closing) {
  for (int depth = 0; open < code.size(); ++open) {
    if (code[open] == opening) ++depth;
    if (code[open] == closing && --depth == 0) return open;
  }
  return std::string_view::npos;
}

// The name of the call whose argument list holds `at`, or "".
std::string_view enclosing_call(std::string_view code, std::size_t at) {
  for (int depth = 0; at > 0; --at) {
    const char c = code[at - 1];
    if (c == ')') ++depth;
    if (c == ';' || c == '{' || c == '}') return {};
    if (c == '(' && depth-- == 0) {
      std::size_t end = at - 1;
      while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
      std::size_t begin = end;
      while (begin > 0 && (std::isalnum(static_cast<unsigned char>(code[begin - 1])) || code[begin - 1] == '_'))
        --begin;
      return code.substr(begin, end - begin);
    }
  }
  return {};
}

// Lines of lambda coroutines with captures called where they are written,
// outside a call that runs them to their end.
std::vector<int> called_in_place(std::string_view code) {
  std::vector<int> found;
  for (std::size_t open = code.find('['); open != std::string_view::npos; open = code.find('[', open + 1)) {
    const std::size_t close = code.find(']', open);
    if (close == std::string_view::npos) break;
    const std::string captures = trimmed(code.substr(open + 1, close - open - 1));
    if (captures.empty() || captures.find_first_of("[(;{") != std::string::npos) continue;
    std::size_t at = close + 1;
    while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
    if (at >= code.size() || code[at] != '(') continue;
    const std::size_t parameters_end = matching(code, at, '(', ')');
    if (parameters_end == std::string_view::npos) continue;
    const std::size_t body = code.find('{', parameters_end);
    if (body == std::string_view::npos) continue;
    const std::string_view between = code.substr(parameters_end + 1, body - parameters_end - 1);
    if (between.find("->") == std::string_view::npos || between.find("awaitable") == std::string_view::npos) continue;
    if (between.find_first_of(";}") != std::string_view::npos) continue;
    const std::size_t body_end = matching(code, body, '{', '}');
    if (body_end == std::string_view::npos) continue;
    std::size_t after = body_end + 1;
    while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after]))) ++after;
    if (after >= code.size() || code[after] != '(') continue;
    const std::string_view call = enclosing_call(code, open);
    if (std::ranges::find(kRunsToTheEnd, call) != std::end(kRunsToTheEnd)) continue;
    found.push_back(
        static_cast<int>(1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(open), '\n')));
  }
  return found;
}

std::vector<Finding> check_text(std::string_view text) {
  const std::string code = code_only(text);
  std::vector<Finding> found;
  std::size_t last_statement = std::string::npos;
  for (std::size_t at = code.find("co_await"); at != std::string::npos; at = code.find("co_await", at + 8)) {
    const bool word =
        (at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) &&
        (at + 8 >= code.size() || !(std::isalnum(static_cast<unsigned char>(code[at + 8])) || code[at + 8] == '_'));
    if (!word) continue;
    const std::string_view statement = statement_around(code, at);
    const auto begin = static_cast<std::size_t>(statement.data() - code.data());
    if (begin == last_statement) continue;
    last_statement = begin;
    for (std::size_t offset : copying_lambdas(statement)) {
      const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(begin + offset), '\n');
      found.push_back({static_cast<int>(line), trimmed(statement)});
    }
  }
  return found;
}

TEST(CoroutineCaptures, NoLambdaCapturesByCopyInsideACoAwaitsStatement) {
  const std::filesystem::path root = VZ_SOURCE_ROOT;
  const auto files = vz::testing::cpp_sources(root);
  ASSERT_GT(files.size(), 100u) << "the tree was not found at " << root;
  for (const std::string& file : files) {
    std::ifstream in(root / file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    for (const Finding& f : check_text(text.str())) {
      ADD_FAILURE() << file << ":" << f.line
                    << ": a lambda capturing by copy inside a co_await's statement; name it first\n  " << f.statement;
    }
    for (int line : called_in_place(code_only(text.str()))) {
      ADD_FAILURE() << file << ":" << line
                    << ": a lambda coroutine with captures started where it is written; name it or pass parameters";
    }
  }
}

TEST(CoroutineCaptures, LambdaCoroutinesWithCapturesRunToTheirEndWhereTheyAreCalledInPlace) {
  struct Case {
    std::string_view text;
    bool refused;
  };
  const Case cases[] = {
      {"start([&]() -> boost::asio::awaitable<void> { guard = co_await gate.shared(); }());", true},
      {"auto task = core::spawn(ex, [&, id]() -> asio::awaitable<void> { co_await wait(id); }());", true},
      {"co_spawn(io, [this]() -> asio::awaitable<int> { co_return value_; }(), detached);", true},
      {"run_to_completion(io_, [&]() -> asio::awaitable<void> { co_await step(); }());", false},
      {"auto seen = run([&]() -> asio::awaitable<bool> { co_return co_await check(); }());", false},
      {"auto body = [&]() -> asio::awaitable<void> { co_await step(); };\nauto task = spawn(ex, body());", false},
      {"start([](Gate& gate) -> asio::awaitable<void> { co_await gate.shared(); }(gate_));", false},
      {"co_spawn(ex, [&]() -> asio::awaitable<void> { co_await step(); }, detached);", false},
      {"auto sum = [&](int a) { return a + base; }(2);", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!called_in_place(code_only(c.text)).empty(), c.refused) << c.text;
}

TEST(CoroutineCaptures, TheCheckTellsCopyingLambdasFromEverythingElse) {
  struct Case {
    std::string_view text;
    bool refused;
  };
  const Case cases[] = {
      {"asio::post(co_await asio::this_coro::executor, [gate] { gate->open(); });", true},
      {"auto v = co_await core::run_blocking(pool, [path = folder] { return read(path); });", true},
      {"co_spawn(co_await this_coro::executor, [=]() -> awaitable<void> { co_return; }, detached);", true},
      {"co_await wait([*this] { return done(); });", true},
      {"co_await queue->wait([this, &due] { return now >= due; }, due.count());", false},
      {"auto opening = [gate] { gate->open(); };\nasio::post(co_await this_coro::executor, std::move(opening));",
       false},
      {"co_await queue->wait([&] { return closed || !items.empty(); });", false},
      {"co_await queue->wait([this] { return ready_; });", false},
      {"if (auto x = co_await f()) {\n  auto g = [y] { return y; };\n}", false},
      {"values[i] = co_await next(items[j]);", false},
      {"// co_await f([x] { return x; });", false},
      {"co_await f(\"[x] { return x; }\");", false},
      {"[[maybe_unused]] auto r = co_await f();", false},
      {"auto g = [y] { return y; };", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!check_text(c.text).empty(), c.refused) << c.text;
}

}  // namespace
