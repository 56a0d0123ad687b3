/*
 * Checks the catalog store from its pure helpers up to real reads and writes. The key and cleaning
 * tests need no database; the fixture tests save through the store or put raw text under the same
 * key, then load and compare. Raw text is what reaches the version, size and shape checks, since a
 * save would clean it or refuse it first.
 */
#include "persistence/chat/acp_model_catalog_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/json_text.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;

// With only an id given, the rest is already in clean form, so such a model can be compared
// directly with what a load returns.
StoredAcpModel model(std::string id, std::string name = "Model", std::optional<std::string> description = {}) {
  return StoredAcpModel{std::move(id), std::move(name), std::move(description), {}};
}

using vz::testing::repeat;

class AcpModelCatalogStore : public testing::SettingsStoreTest {
 protected:
  // Hides the fixture's `put` and fixes the key, writing the text as given, past the cleaning and
  // the size check of a save.
  void put(std::int64_t version, const std::string& text) { SettingsStoreTest::put("acp-models:grok", version, text); }
  std::vector<StoredAcpModel> load() {
    // Goes through the awaitable overload. An error is thrown, so a failed load cannot pass for an
    // empty catalog.
    auto loaded = run(load_acp_model_catalog(service(), "grok"));
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return *loaded;
  }
};

TEST(AcpModelCatalogKey, AcceptsOnlyShortLowerCaseIdsWithHyphens) {
  EXPECT_EQ(acp_model_catalog_key("open-code").value_or(""), "acp-models:open-code");
  EXPECT_TRUE(acp_model_catalog_key(std::string(32, 'a')).has_value());
  // Covers both length edges, 0 and 33, and one kind of disallowed character each: upper case,
  // underscore, digit, space and a letter outside ASCII.
  for (const std::string& id : {std::string(), std::string(33, 'a'), std::string("Grok"), std::string("open_code"),
                                std::string("grok2"), std::string("gr ok"), std::string("gr\xc3\xb6k")}) {
    SCOPED_TRACE(id);
    auto key = acp_model_catalog_key(id);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().sentence(), "Unknown chat provider.");
  }
}

TEST(SanitizeAcpModels, CleansIdsNamesAndDescriptions) {
  StoredAcpModel with_options = model("opt");
  with_options.config_options = {core::Json::parse(R"({"id":"effort","values":["low","high"]})")};
  const std::vector<StoredAcpModel> given = {
      model("  fast  ", "Fast"),
      model("fast", "Duplicate after trimming"),
      model(""),
      model(" \t "),
      model(std::string(129, 'x')),
      model(std::string(128, 'y'), "Longest id"),
      model("ctl\x01id"),
      model("blank", " \t\n"),
      model("long", repeat("\xc3\xa9", 200), repeat("d", 600)),
      model("controls", "Na\x07me\x7f", std::string(" \t ")),
      with_options,
  };
  const std::vector<StoredAcpModel> clean = sanitize_acp_models(given);
  // Of eleven models five go: the duplicate, the two blank ids, the 129-byte id and the id with a
  // control character.
  ASSERT_EQ(clean.size(), 6u);
  EXPECT_EQ(clean[0], model("fast", "Fast"));
  EXPECT_EQ(clean[1].id, std::string(128, 'y'));
  EXPECT_EQ(clean[2], model("blank", "blank"));
  // 200 two-byte letters are cut to 128 letters, which is 256 bytes, showing that the limit counts
  // characters.
  EXPECT_EQ(clean[3], model("long", repeat("\xc3\xa9", 128), repeat("d", 512)));
  // The description " \t " loses its tab, leaving two spaces, which is blank and so becomes none.
  EXPECT_EQ(clean[4], model("controls", "Name"));
  EXPECT_EQ(clean[5], with_options);
}

TEST_F(AcpModelCatalogStore, ASavedCatalogReadsBackCleanedAndCapped) {
  std::vector<StoredAcpModel> many;
  // The ids run from m0 to m299. The first 256 are kept, so the last one left is m255.
  for (int i = 0; i < 300; ++i) many.push_back(model("m" + std::to_string(i)));
  ASSERT_TRUE(run(save_acp_model_catalog(service(), "grok", many)).has_value());
  const auto loaded = load();
  ASSERT_EQ(loaded.size(), kMaxAcpModels);
  EXPECT_EQ(loaded.front().id, "m0");
  EXPECT_EQ(loaded.back().id, "m255");
  EXPECT_EQ(count("SELECT schema_version FROM documents WHERE key = 'acp-models:grok'"), 1);

  // Another engine's catalog is its own.
  auto other = load_acp_model_catalog(database(), "cursor");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(AcpModelCatalogStore, AnUnusableStoredCatalogReadsAsEmptyAndStays) {
  const std::string good = R"({"models":[{"id":"a","name":"A"}]})";
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    std::size_t models;
  };
  const std::string prefix = R"({"models":[{"id":"a","name":")";
  const std::string suffix = R"("}]})";
  // The name is padded until the whole text is exactly 65,536 bytes. Cleaning then cuts the name
  // to 128 characters, but the model still counts.
  const std::string at_cap = prefix + std::string(65'536 - prefix.size() - suffix.size(), 'n') + suffix;
  // The last column is the number of models a load must return. The space added to the text at the
  // cap is valid JSON, so that case reads as empty through its size alone.
  const Case cases[] = {
      {"version 1", 1, good, 1},
      {"array of fields", 1, R"([[["a","A",null,[]]]])", 1},
      {"exactly 65,536 bytes", 1, at_cap, 1},
      {"65,537 bytes", 1, at_cap + " ", 0},
      {"version 2", 2, good, 0},
      {"65,535", 65535, good, 0},
      {"extra member of a model", 1, R"({"models":[{"id":"a","name":"A","x":1}]})", 0},
      {"extra member of the catalog", 1, R"({"models":[],"x":1})", 0},
      {"duplicate member", 1, R"({"models":[],"models":[]})", 0},
      {"no models", 1, "{}", 0},
      {"not json", 1, "{", 0},
      {"text after", 1, good + "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.version, c.text);
    EXPECT_EQ(load().size(), c.models);
    // Each `put` reuses one key, so one row must remain after the load, neither deleted nor set
    // aside.
    EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
  }
  // A save replaces a newer build's catalog: it is only a cache.
  put(2, good);
  ASSERT_TRUE(save_acp_model_catalog(database(), "grok", {model("b")}).has_value());
  EXPECT_EQ(load(), std::vector<StoredAcpModel>{model("b")});
}

TEST_F(AcpModelCatalogStore, ACatalogTooLargeToStoreIsRefusedAndTheOldOneKept) {
  ASSERT_TRUE(save_acp_model_catalog(database(), "grok", {model("keep")}).has_value());
  std::vector<StoredAcpModel> large;
  // Each model passes cleaning unchanged, as 200 is under 256 models and 500 under 512 characters.
  // The descriptions alone come to 100,000 bytes, so only the size check can refuse the save.
  for (int i = 0; i < 200; ++i) large.push_back(model("m" + std::to_string(i), "n", std::string(500, 'd')));
  auto saved = save_acp_model_catalog(database(), "grok", large);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AppErrorKind::InvalidRequest);
  EXPECT_EQ(saved.error().sentence(), "The model catalog is too large to remember.");
  EXPECT_EQ(load(), std::vector<StoredAcpModel>{model("keep")});

  // A save checks the engine id as well; the capital letter makes it invalid.
  auto unknown = save_acp_model_catalog(database(), "Grok", {model("a")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().sentence(), "Unknown chat provider.");
}

}  // namespace
}  // namespace vz::persistence
