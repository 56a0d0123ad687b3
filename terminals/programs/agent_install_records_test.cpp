/*
 * Feeds JSON text to the readers of four install request types and checks which texts are
 * accepted. Each accepted text is paired with close variants that differ by an extra member, a
 * missing member, an unknown name or a number out of range.
 */
#include "terminals/programs/agent_install_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/core/json/json_codec.hpp"

namespace vz::terminals {
namespace {

// False means either that the text is no JSON or that the reader refused it, so a text meant to be
// refused must itself be well formed.
template <typename T>
bool reads(const char* text) {
  auto parsed = core::parse_json(text);
  return parsed && describe(std::type_identity<T>{}).read(*parsed, "$").has_value();
}

constexpr const char* kSession = "0190c4f2-5a3b-4c1d-8e9f-000000000001";

TEST(AgentInstallRecords, RequestsAreReadStrictly) {
  EXPECT_TRUE(reads<ReprobeAgentAvailabilityRequest>(R"({"supportedSchemaVersion":1})"));
  EXPECT_FALSE(reads<ReprobeAgentAvailabilityRequest>(R"({"supportedSchemaVersion":1,"force":true})"));
  // The field is 16 bits wide and ends at 65535; 70000 must be refused, not wrapped to 4464.
  EXPECT_FALSE(reads<ReprobeAgentAvailabilityRequest>(R"({"supportedSchemaVersion":70000})"));

  EXPECT_TRUE(reads<PlanAgentInstallRequest>(R"({"supportedSchemaVersion":1,"engine":"codex","action":"signIn"})"));
  for (const char* refused : {R"({"supportedSchemaVersion":1,"engine":"codex","action":"upgrade"})",
                              R"({"supportedSchemaVersion":1,"engine":"claude","action":"install"})",
                              R"({"supportedSchemaVersion":1,"engine":"codex"})",
                              R"({"supportedSchemaVersion":1,"engine":"codex","action":"install","command":"id"})"}) {
    EXPECT_FALSE(reads<PlanAgentInstallRequest>(refused)) << refused;
  }

  // The object is left open so that each check can close it as it is or add one more member first.
  const std::string start = std::string(R"({"supportedSchemaVersion":1,"engine":"gemini","action":"install","sessionId":")") +
                            kSession + R"(","columns":80,"rows":24,"confirmedByBuilder":true)";
  EXPECT_TRUE(reads<StartAgentInstallRequest>((start + "}").c_str()));
  EXPECT_FALSE(reads<StartAgentInstallRequest>((start + R"(,"displayLine":"rm -rf ~"})").c_str()))
      << "the window never sends a command line";
  EXPECT_FALSE(reads<StartAgentInstallRequest>(R"({"supportedSchemaVersion":1,"engine":"gemini","action":"install"})"));

  const std::string complete =
      std::string(R"({"supportedSchemaVersion":1,"engine":"gemini","installId":")") + kSession + "\"";
  EXPECT_TRUE(reads<CompleteAgentInstallRequest>((complete + "}").c_str())) << "no exit code";
  EXPECT_TRUE(reads<CompleteAgentInstallRequest>((complete + R"(,"exitCode":null})").c_str()));
  EXPECT_TRUE(reads<CompleteAgentInstallRequest>((complete + R"(,"exitCode":-1})").c_str()));
  // 4294967295 is above the 32-bit signed maximum of 2147483647; it must not turn into the -1
  // accepted just above.
  EXPECT_FALSE(reads<CompleteAgentInstallRequest>((complete + R"(,"exitCode":4294967295})").c_str()));
}

}  // namespace
}  // namespace vz::terminals
