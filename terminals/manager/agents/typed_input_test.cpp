/*
 * Runs byte strings through classify_typed_input and compares both flags at once, so a row fails
 * if a reply counts as input or if a key is wrongly taken for an interrupt.
 */
#include "terminals/manager/agents/typed_input.hpp"

#include <gtest/gtest.h>

namespace vz::terminals {
namespace {

TEST(TypedInput, TellsTheUsersKeysFromTheTerminalsOwnReplies) {
  struct Case {
    std::string bytes;
    TypedInput expected;
  };
  const TypedInput input{.counts_as_input = true, .interrupt = false};
  const TypedInput interrupt{.counts_as_input = true, .interrupt = true};
  const TypedInput reply{.counts_as_input = false, .interrupt = false};
  // Length decides some rows: one 0x03 interrupts but two are plain input, and ESC [ M alone is
  // input while the same start with three more bytes is a mouse report.
  const std::vector<Case> cases = {
      {"", reply},
      {"\x03", interrupt},
      {"\x1b", interrupt},
      {"a", input},
      {"ls\r", input},
      {"\x03\x03", input},
      {"\x1b[I", reply},  // focus in
      {"\x1b[O", reply},  // focus out
      {"\x1b[<", reply},
      {"\x1b[A", input},      // arrow key
      {"\x1b[1;1R", reply},   // cursor report
      {"\x1b[?1;2c", reply},  // device attributes
      {"\x1b[>0;276;0c", reply},
      {"\x1b[0n", reply},        // status report
      {"\x1b[8;24;80t", reply},  // window report
      {"\x1b[<0;10;5M", reply},  // SGR mouse
      {"\x1b[M !!", reply},      // legacy mouse, six bytes
      {"\x1b[M", input},
      {"\x1b]11;rgb:0000/0000/0000\x07", reply},
      {"\x1bP>|xterm\x1b\\", reply},
      {"\x1bOA", input},  // application-mode arrow
      {"\x1b[200~pasted\x1b[201~", input},
  };
  // A failure names its row by length, since the bytes themselves hold control characters.
  for (const Case& c : cases) EXPECT_EQ(classify_typed_input(core::as_bytes(c.bytes)), c.expected) << c.bytes.size();
}

}  // namespace
}  // namespace vz::terminals
