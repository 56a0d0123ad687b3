#include "chat/service/views/sensitive_markers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::chat {
namespace {

struct MarkerCase {
  std::string text;
  bool sensitive;
};

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

TEST(SensitiveMarkers, TheCorpus) {
  const MarkerCase cases[] = {
      // Headers and assignments, case ignored.
      {"Authorization: whatever", true},
      {"The Authorization header is required", false},
      {"Set-Cookie: id=1", true},
      {"cookie: a=b", true},
      {"PASSWORD=hunter2", true},
      {"password = hunter2", false},
      {"api_key=x", true},
      {"x-api-key: y", true},
      {"token=abc", true},
      {"secret=abc", true},
      // The three PEM lines of the marker table.
      {"-----BEGIN PRIVATE KEY-----\nMIIE", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      // Every other private-key armour line counts too.
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF", true},
      {"-----BEGIN DSA PRIVATE KEY-----", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
      {"  -----begin openssh private key-----", true},
      // Public material and a private key named on another line are not.
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", false},
      {"-----BEGIN PUBLIC KEY-----\nkeep the private key safe", false},
      {"-----BEGIN OPENSSH PUBLIC KEY-----", false},
      // Vendor prefixes, anywhere and in any case.
      {"github_pat_11ABC", true},
      {"use ghp_abc", true},
      {"gho_x", true},
      {"xghs_x", true},
      {"sk_live_51H", true},
      {"sk-live-51H", true},
      {"sk-proj-abc", true},
      {"SK-ANT-api03", true},
      // The shared table's short prefixes do not join the scan: it has no
      // word boundary.
      {"task-list and desk-lamp", false},
      {"risk_score = 3", false},
      {"hf_hub_download", false},
      {"AIzaSy looks like a Google key but is not a marker here", false},
      // Bearer tokens.
      {"bearer\t" + repeated('a', 20), true},
      {"bearer\t" + repeated('a', 19), false},
      {"bearer" + repeated('a', 20), false},
      {"xbearer " + repeated('a', 20), false},
      {"." + std::string("bearer ") + repeated('a', 20), true},
      {"BEARER " + repeated('Z', 20), true},
      {"bearer abc bearer " + repeated('1', 10) + "+-./=_~" + repeated('2', 3), true},
      // Access key ids, case as written.
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"ASIAIOSFODNN7EXAMPLE", true},
      {"akiaiosfodnn7example", false},
      {"AKIAIOSFODNN7EXAMPLEX", false},
      {"xAKIAIOSFODNN7EXAMPLE", false},
      // Nothing else.
      {"", false},
      {"A plain sentence about tokens and secrets.", false},
      // Only A-Z are lower-cased: a dotted capital I does not make "cookie:".
      {"COOK\u0130E: x", false},
  };
  for (const MarkerCase& row : cases) {
    EXPECT_EQ(scan_sensitive_markers(row.text, 0), row.sensitive) << row.text;
  }
}

TEST(SensitiveMarkers, TheStartOffsetLimitsOnlyTokensAndKeyIds) {
  const std::string bearer = "bearer " + repeated('a', 24);
  EXPECT_TRUE(scan_sensitive_markers(bearer, 0));
  EXPECT_FALSE(scan_sensitive_markers(bearer, 1));  // the occurrence begins before the new part
  const std::string key_id = "id AKIAIOSFODNN7EXAMPLE";
  EXPECT_TRUE(scan_sensitive_markers(key_id, 3));
  EXPECT_FALSE(scan_sensitive_markers(key_id, 4));
  // The byte before the offset still serves the boundary test.
  EXPECT_FALSE(scan_sensitive_markers("xAKIAIOSFODNN7EXAMPLE", 1));
  // Fixed markers count anywhere.
  EXPECT_TRUE(scan_sensitive_markers("token=abc and more text", 20));
  EXPECT_TRUE(scan_sensitive_markers("-----BEGIN OPENSSH PRIVATE KEY-----", 30));
}

// Every marker the scan knows, as it is written in lower case.
std::vector<std::string> every_marker() {
  return {"-----begin private key-----",
          "-----begin rsa private key-----",
          "-----begin ec private key-----",
          "-----begin openssh private key-----",
          "authorization:",
          "set-cookie:",
          "cookie:",
          "api_key=",
          "api-key:",
          "password=",
          "token=",
          "secret=",
          "github_pat_",
          "ghp_",
          "gho_",
          "ghs_",
          "sk_live_",
          "sk-live-",
          "sk-proj-",
          "sk-ant-",
          "bearer " + repeated('t', 20)};
}

// The marker with its letters upper-cased where `pattern` says: none, all,
// every other one from the first, every other one from the second.
std::string cased(const std::string& marker, int pattern) {
  std::string out = marker;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool upper = pattern == 1 || (pattern == 2 && i % 2 == 0) || (pattern == 3 && i % 2 == 1);
    if (upper && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

TEST(SensitiveMarkers, EveryMarkerInEveryCaseAndPlace) {
  const std::string before = "A line of prose ends here. ";
  const std::string after = " and the prose goes on.";
  for (const std::string& marker : every_marker()) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      const std::string word = cased(marker, pattern);
      const std::string places[] = {word, word + after, before + word, before + word + after, "x\n" + word + "\ny"};
      for (const std::string& text : places) EXPECT_TRUE(scan_sensitive_markers(text, 0)) << text;
      // At every offset within the scan's eight-byte steps, with text after
      // it or none.
      for (std::size_t offset = 0; offset <= 16; ++offset) {
        const std::string lead(offset, ' ');
        EXPECT_TRUE(scan_sensitive_markers(lead + word, 0)) << offset << ": " << word;
        EXPECT_TRUE(scan_sensitive_markers(lead + word + after, 0)) << offset << ": " << word;
      }
      // Short of its last character, a marker is ordinary text (an armour
      // line still counts: its rule reads the whole line).
      if (!marker.starts_with("-----")) {
        const std::string cut = word.substr(0, word.size() - 1);
        EXPECT_FALSE(scan_sensitive_markers(cut, 0)) << cut;
        EXPECT_FALSE(scan_sensitive_markers(before + cut, 0)) << cut;
      }
    }
  }
  // A bearer token counts from the offset where it begins, not one byte on.
  const std::string bearer = before + cased("bearer " + repeated('t', 20), 2);
  EXPECT_TRUE(scan_sensitive_markers(bearer, before.size()));
  EXPECT_FALSE(scan_sensitive_markers(bearer, before.size() + 1));
  // Overlapping words: the second "bearer" of "bearerbearer" is glued to a
  // letter, and the armour's dashes may run longer than five.
  EXPECT_FALSE(scan_sensitive_markers("bearerbearer " + repeated('t', 20), 0));
  EXPECT_TRUE(scan_sensitive_markers("x bearer bearer " + repeated('t', 20), 0));
  EXPECT_TRUE(scan_sensitive_markers("--------BEGIN OPENSSH PRIVATE KEY--------", 0));
  EXPECT_FALSE(scan_sensitive_markers("----BEGIN OPENSSH PRIVATE KEY-----", 0));
}

TEST(SensitiveMarkers, RedactionReplacesTheWholeText) {
  EXPECT_EQ(redact_sensitive_text("", kSensitiveValueOmitted), "");
  EXPECT_EQ(redact_sensitive_text("Plan: ship it", kSensitiveValueOmitted), "Plan: ship it");
  EXPECT_EQ(redact_sensitive_text("Use password=hunter2 here", kSensitiveValueOmitted), "Sensitive value omitted.");
  EXPECT_EQ(redact_sensitive_text("ghp_x", kSensitiveContentOmitted), "Sensitive content omitted");
}

}  // namespace
}  // namespace vz::chat
