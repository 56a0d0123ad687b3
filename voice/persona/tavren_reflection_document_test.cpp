#include "voice/persona/tavren_reflection_document.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "tests/support/error_of.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/tavren_memory_test_support.hpp"

namespace vz::voice::testing {
namespace {

namespace fs = std::filesystem;
using Kind = TavrenMemoryErrorKind;
using vz::testing::error_of;

class ReflectionDocuments : public PersonaFolderTest {
 protected:
  std::expected<ReflectionDocument, TavrenMemoryError> read(const std::string& owner = kAda) {
    return memory_.with_state([&](TavrenMemoryState& state) { return read_reflection(state, owner, kNow); });
  }
  std::string name(const std::string& owner = kAda) const { return reflection_document_name(owner); }
  std::string aside() const { return "reflection-" + owner_key(kAda) + ".corrupt-20231114T221320Z.json"; }

  TavrenMemoryService memory_ = open();
};

TEST_F(ReflectionDocuments, EachAccountHasItsOwnCompactDocumentUnderItsKey) {
  EXPECT_EQ(owner_key(kAda), core::sha256_hex(std::string_view(kAda)));
  EXPECT_EQ(name(), "reflection-" + owner_key(kAda) + ".json");
  EXPECT_EQ(read().value(), ReflectionDocument{}) << "no file: the default";
  EXPECT_FALSE(fs::exists(folder()));

  const ReflectionDocument ada{.version = 1, .enabled = true, .receipts = {kCall}};
  ASSERT_TRUE(memory_.with_state([&](TavrenMemoryState& s) { return save_reflection(s, kAda, ada); }).has_value());
  EXPECT_EQ(bytes_of(name()), R"({"version":1,"enabled":true,"receipts":["0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90"]})");
  EXPECT_EQ(mode_of(file(name())), 0600u);
  EXPECT_EQ(read().value(), ada);
  EXPECT_EQ(read("user-bea").value(), ReflectionDocument{}) << "another account reads its own";
  put(name(), R"([1, false, []])");
  EXPECT_EQ(read().value(), ReflectionDocument{}) << "the array form";
}

TEST_F(ReflectionDocuments, ADamagedDocumentIsSetAsideAndANewerOneLeftAlone) {
  const char* damaged[] = {
      "{",
      R"({"version":1,"enabled":true})",
      R"({"version":1,"enabled":true,"receipts":[],"more":1})",
      R"({"version":1,"version":1,"enabled":true,"receipts":[]})",
      R"({"version":0,"enabled":true,"receipts":[]})",
      R"({"version":1,"enabled":true,"receipts":["not-a-uuid"]})",
  };
  for (const char* text : damaged) {
    fs::remove_all(folder());
    put(name(), text);
    EXPECT_EQ(read().value(), ReflectionDocument{}) << text;
    EXPECT_EQ(folder_entries(), std::set<std::string>{aside()}) << text;
  }
  fs::remove_all(folder());
  const fs::path elsewhere = app_data_.write("elsewhere.json", R"({"version":1,"enabled":true,"receipts":[]})");
  fs::create_directories(folder());
  fs::create_symlink(elsewhere, file(name()));
  EXPECT_EQ(read().value(), ReflectionDocument{}) << "a link is not followed but set aside";

  fs::remove_all(folder());
  put(name(), std::string(kReflectionDocumentMaxBytes + 1, ' '));
  EXPECT_EQ(read().value(), ReflectionDocument{}) << "too large";

  fs::remove_all(folder());
  const std::string newer = R"({"version":2,"enabled":true,"receipts":[],"later":{}})";
  put(name(), newer);
  EXPECT_EQ(error_of(read()).kind, Kind::PersonaReadOnly);
  EXPECT_EQ(bytes_of(name()), newer);

  put(name(), "{");
  put(aside(), "taken");
  EXPECT_EQ(error_of(read()).kind, Kind::PersonaReadOnly) << "not moved aside";
  EXPECT_EQ(bytes_of(name()), "{");
}

TEST_F(ReflectionDocuments, TheNewestReceiptsAreKept) {
  std::string receipts;
  for (int i = 0; i < 4'200; ++i) {
    receipts += (i ? ",\"" : "\"") + core::Uuid::v5(kCall, std::to_string(i)).to_string() + "\"";
  }
  put(name(), R"({"version":1,"enabled":true,"receipts":[)" + receipts + "]}");
  auto document = read();
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->receipts.size(), 4'096u);
  EXPECT_EQ(document->receipts.front(), core::Uuid::v5(kCall, "104"));
  EXPECT_EQ(document->receipts.back(), core::Uuid::v5(kCall, "4199"));
}

TEST_F(ReflectionDocuments, TheViewShowsAReviewOnlyToItsOwnAccount) {
  put("persona.json", R"({"schemaVersion": 1, "persona": {"memoryEnabled": true}})");
  memory_ = open();
  memory_.with_state([&](TavrenMemoryState& state) {
    state.reflection.pending.emplace();
    state.reflection.pending->owner_key = owner_key(kAda);
    state.reflection.pending->id = kCall;
    state.reflection.pending->items.push_back(
        {.text = "likes tea", .id = kCall, .target = TavrenMemoryTarget::Builder, .forget = false});
    state.reflection.problem = ReflectionProblem{owner_key(kAda), "Tavren could not review that call."};
  });
  auto view = [&](const std::string& owner) {
    return memory_.with_state([&](TavrenMemoryState& state) { return view_reflection(state, owner, kNow); });
  };
  const ReflectionView ada = view(kAda).value();
  EXPECT_EQ(ada.pending_id, kCall);
  ASSERT_EQ(ada.items.size(), 1u);
  EXPECT_EQ(ada.items[0].text, "likes tea");
  EXPECT_EQ(ada.problem, "Tavren could not review that call.");
  EXPECT_EQ(view("user-bea").value(), ReflectionView{});

  put("persona.json", R"({"schemaVersion": 2, "persona": {}})");
  memory_ = open();
  EXPECT_EQ(error_of(view(kAda)).kind, Kind::PersonaReadOnly) << "read-only settings";
}

}  // namespace
}  // namespace vz::voice::testing
