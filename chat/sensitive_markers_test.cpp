#include "chat/sensitive_markers.hpp"

#include <string>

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

TEST(SensitiveMarkers, RedactionReplacesTheWholeText) {
  EXPECT_EQ(redact_sensitive_text("", kSensitiveValueOmitted), "");
  EXPECT_EQ(redact_sensitive_text("Plan: ship it", kSensitiveValueOmitted), "Plan: ship it");
  EXPECT_EQ(redact_sensitive_text("Use password=hunter2 here", kSensitiveValueOmitted), "Sensitive value omitted.");
  EXPECT_EQ(redact_sensitive_text("ghp_x", kSensitiveContentOmitted), "Sensitive content omitted");
}

}  // namespace
}  // namespace vz::chat
