// Readings of Vocalyn trees that the tests write into a temporary folder:
// the shapes a tree can take, the size caps, the field rules of each file
// and the fingerprint stream.

#include "voice/vocalyn/vocalyn_bundle.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::voice::vocalyn {
namespace {

namespace fs = std::filesystem;

// Builds a vocabulary document of `count` valid entries with ids v0, v1 and so on, so no two
// clash. `extra` is pasted in raw after them and may itself hold several comma-separated elements,
// but must not start with a comma.
std::string vocabulary_json(std::size_t count, std::string_view extra = "") {
  std::string text = R"({"version":1,"entries":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"v)" + std::to_string(i) +
            R"(","original":"velmora","replacement":"Velmora","createdAt":"c","updatedAt":"u"})";
  }
  // The joining comma depends on `count`, because with no generated entries a leading comma would
  // make the array invalid JSON.
  if (!extra.empty()) text += (count > 0 ? "," : "") + std::string(extra);
  return text + "]}";
}

// `count` zeros, comma-separated: elements that are no rows.
std::string zeros(std::size_t count) {
  // The text is 2 * count - 1 bytes long, so 100,000 zeros take 199,999 bytes. That stays far
  // below the vocabulary file's byte bound, which means a failure at this size comes from the
  // element cap.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text;
}

// `version` is a raw fragment that carries its own trailing comma. Passing an empty one leaves the
// member out altogether, which is how the cases without a version are made.
std::string history_json(std::string_view records, std::string_view version = R"("version":1,)") {
  return "{" + std::string(version) + R"("records":[)" + std::string(records) + "]}";
}

// The smallest record that is kept: id, text and timestamp, with every optional field left out.
constexpr std::string_view kRecord = R"({"id":"h1","text":"hello there","timestamp":"t"})";

// Binary mode keeps the bytes on disk equal to `text`, which the size bounds and the expected
// fingerprint rely on. Truncation lets a test rewrite a file in place, and the stream is closed on
// return, before any reading starts.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Holds a temporary folder and hands out the two Vocalyn folders below the current root. Neither
// folder exists until a writer creates it, so a tree nobody wrote to also covers missing folders.
class VocalynTree : public ::testing::Test {
 public:
  // The homes of the tree; a case of a table starts a fresh one.
  fs::path root() const { return root_; }
  fs::path config() const { return root_ / "config" / "vocalyn"; }
  fs::path data() const { return root_ / "data" / "vocalyn"; }
  void write_config(std::string_view text) const { write_file(config() / kConfigFile, text); }
  void write_data(std::string_view name, std::string_view text) const { write_file(data() / name, text); }

 protected:
  // Moves the root to a subfolder named after the case and creates nothing. Names must differ
  // between cases, since two equal names would share files.
  void fresh_tree(std::string_view name) { root_ = dir_ / name; }
  // Both folders are passed whether or not they exist on disk. A reading without a configuration
  // folder has to call `read_bundle` directly.
  Result<Bundle> read(HistoryWanted history = HistoryWanted::Yes, ReadMode mode = ReadMode::Parse) const {
    return read_bundle(config(), data(), history, mode);
  }

  // Must be declared before `root_`, whose initializer calls `dir_.path()`; members are
  // initialized in declaration order.
  vz::testing::TempDir dir_;
  fs::path root_ = dir_.path();
};

// What a reading gave, in one comparable value.
struct Counts {
  // The defaults describe a reading that found nothing. A case names the fields it expects to
  // differ, and the comparison still checks that the others stayed false or zero.
  bool source_found = false;
  bool preferences = false;
  std::size_t vocabulary = 0;
  std::size_t history = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The values are positional, so their order must follow the fields of `Counts`. Vocabulary and
// history are both sizes, and swapping them would compile.
Counts counts_of(const Bundle& bundle) {
  return {bundle.source_found, bundle.library.preferences.has_value(), bundle.library.vocabulary.size(),
          bundle.library.history.size(), bundle.skipped};
}

// `expected` holds either the counts of a successful reading or the exact sentence of a failed
// one, so one table can mix both outcomes.
struct ShapeCase {
  std::string_view name;
  std::function<void(const VocalynTree&)> build;
  HistoryWanted history;
  std::expected<Counts, Message> expected;
};

// Writes `text` as the data file `name`.
std::function<void(const VocalynTree&)> json_of(std::string_view name, std::string text) {
  // `name` is captured as a view and must outlive the returned function, which the file name
  // constants do. `text` is captured by value because callers pass temporaries.
  return [name, text](const VocalynTree& tree) { tree.write_data(name, text); };
}

// Separates what fails a whole reading from what costs one row. A version of 2, 1.0 or "1" fails,
// as does a missing or non-array "entries". Rows past a limit are counted instead: 10,001 entries
// give 10,000 kept and 1 skipped. In the last case v0 and v1 are kept, while the second v0 and the
// bare 7 are skipped, giving 2 and 2.
std::vector<ShapeCase> file_shapes() {
  return {
      {"nothing there", [](const VocalynTree&) {}, HistoryWanted::Yes, Counts{}},
      {"an empty config", [](const VocalynTree& t) { t.write_config("{}"); }, HistoryWanted::Yes,
       Counts{.source_found = true, .preferences = true}},
      {"a config that is an array", [](const VocalynTree& t) { t.write_config("[]"); }, HistoryWanted::Yes,
       std::unexpected(kGeneralFailure)},
      {"a config that is not JSON", [](const VocalynTree& t) { t.write_config("{"); }, HistoryWanted::Yes,
       std::unexpected(kGeneralFailure)},
      {"vocabulary version 2", json_of(kVocabularyFile, R"({"version":2,"entries":[]})"), HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"vocabulary version 1.0", json_of(kVocabularyFile, R"({"version":1.0,"entries":[]})"), HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"vocabulary version \"1\"", json_of(kVocabularyFile, R"({"version":"1","entries":[]})"), HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"vocabulary schemaVersion 2", json_of(kVocabularyFile, R"({"schemaVersion":2,"entries":[]})"), HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"vocabulary without entries", json_of(kVocabularyFile, R"({"version":1})"), HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"vocabulary entries an object", json_of(kVocabularyFile, R"({"entries":{}})"), HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"10,001 entries", json_of(kVocabularyFile, vocabulary_json(10'001)), HistoryWanted::No,
       Counts{.source_found = true, .vocabulary = 10'000, .skipped = 1}},
      {"100,000 elements", json_of(kVocabularyFile, R"({"entries":[)" + zeros(kMaxElements) + "]}"), HistoryWanted::No,
       Counts{.source_found = true, .skipped = kMaxElements}},
      {"100,001 elements", json_of(kVocabularyFile, R"({"entries":[)" + zeros(kMaxElements + 1) + "]}"),
       HistoryWanted::No, std::unexpected(kGeneralFailure)},
      {"a repeated id and a non-object",
       json_of(kVocabularyFile,
               vocabulary_json(2, R"({"id":"v0","original":"b","replacement":"B","createdAt":"c","updatedAt":"u"},7)")),
       HistoryWanted::No, Counts{.source_found = true, .vocabulary = 2, .skipped = 2}},
  };
}

// The state file must carry a version, whereas the legacy file may omit it. A missing "records"
// array fails the reading, just as missing "entries" does for the vocabulary.
std::vector<ShapeCase> history_shapes() {
  return {
      {"a state file without version", json_of(kHistoryStateFile, history_json(kRecord, "")), HistoryWanted::Yes,
       std::unexpected(kGeneralFailure)},
      {"a legacy history without version", json_of(kHistoryFile, history_json(kRecord, "")), HistoryWanted::Yes,
       Counts{.source_found = true, .history = 1}},
      {"the state file before the legacy one",
       [](const VocalynTree& t) {
         // The legacy file is deliberately not JSON. The reading can succeed with one record only
         // if the state file is taken and the legacy one is not parsed.
         t.write_data(kHistoryStateFile, history_json(kRecord));
         t.write_data(kHistoryFile, "not json");
       },
       HistoryWanted::Yes, Counts{.source_found = true, .history = 1}},
      {"history not asked for", json_of(kHistoryFile, "not json"), HistoryWanted::No, Counts{}},
      {"records missing", json_of(kHistoryFile, R"({"version":1})"), HistoryWanted::Yes,
       std::unexpected(kGeneralFailure)},
  };
}

// The vocabulary markers stop a reading even when history is not asked for; the deletion marker
// matters only when it is. That marker does not count as a source either, so the case without
// history expects empty counts. The files are empty because their presence alone decides.
std::vector<ShapeCase> marker_shapes() {
  return {
      {"newer vocabulary storage", json_of(kNewerVocabularyMarker, ""), HistoryWanted::No,
       std::unexpected(kNewerStorage)},
      {"vocabulary accounts", json_of(kAccountsMarker, ""), HistoryWanted::No, std::unexpected(kNewerStorage)},
      {"an unfinished deletion", json_of(kDeletionMarker, ""), HistoryWanted::Yes,
       std::unexpected(kUnfinishedDeletion)},
      {"an unfinished deletion, history not asked for", json_of(kDeletionMarker, ""), HistoryWanted::No, Counts{}},
      {"a deletion before a migration",
       [](const VocalynTree& t) {
         // With both markers present and no state file, either history sentence could apply. The
         // deletion must be the one reported.
         t.write_data(kDeletionMarker, "");
         t.write_data(kMigratedMarker, "");
       },
       HistoryWanted::Yes, std::unexpected(kUnfinishedDeletion)},
      {"migrated without a state file",
       [](const VocalynTree& t) {
         // The legacy file is valid here, so the failure shows that a migrated tree without its
         // state file does not fall back to it.
         t.write_data(kMigratedMarker, "");
         t.write_data(kHistoryFile, history_json(kRecord));
       },
       HistoryWanted::Yes, std::unexpected(kMigrationRecovery)},
      {"migrated with a state file",
       [](const VocalynTree& t) {
         // The same marker does no harm once the state file exists: its one record is read as
         // usual.
         t.write_data(kMigratedMarker, "");
         t.write_data(kHistoryStateFile, history_json(kRecord));
       },
       HistoryWanted::Yes, Counts{.source_found = true, .history = 1}},
  };
}

// Paths of the wrong kind must fail with the general sentence instead of counting as absent, which
// would give a successful, empty reading.
std::vector<ShapeCase> link_shapes() {
  return {
      {"a vocabulary file that is a link",
       [](const VocalynTree& t) {
         // The link's target is a valid vocabulary in the same folder, so the link itself is the
         // one thing left to refuse.
         t.write_data("elsewhere.json", vocabulary_json(1));
         fs::create_symlink(t.data() / "elsewhere.json", t.data() / kVocabularyFile);
       },
       HistoryWanted::No, std::unexpected(kGeneralFailure)},
      {"a data folder that is a link",
       [](const VocalynTree& t) {
         // The real folder lies beside the "data" folder, which this write does not create. The
         // parent of the link therefore has to be made before the link.
         write_file(t.root() / "real" / kVocabularyFile, vocabulary_json(1));
         fs::create_directories(t.data().parent_path());
         fs::create_directory_symlink(t.root() / "real", t.data());
       },
       HistoryWanted::No, std::unexpected(kGeneralFailure)},
      {"a data folder that is a file", [](const VocalynTree& t) { write_file(t.data(), "{}"); }, HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
      {"a vocabulary file that is a folder",
       [](const VocalynTree& t) { fs::create_directories(t.data() / kVocabularyFile); }, HistoryWanted::No,
       std::unexpected(kGeneralFailure)},
  };
}

// Runs the tables through one loop, each case in its own tree. A fatal assertion ends the test at
// that case, and the trace names it.
TEST_F(VocalynTree, EachShapeOfTheTreeReadsOrFailsAsItShould) {
  std::vector<ShapeCase> cases = file_shapes();
  // Each table function returns a fresh vector, so its cases can be moved out instead of copied.
  for (auto more : {history_shapes, marker_shapes, link_shapes}) std::ranges::move(more(), std::back_inserter(cases));
  for (const ShapeCase& shape : cases) {
    SCOPED_TRACE(shape.name);
    // Without a new root, a marker or broken file left by one case would decide the result of the
    // next.
    fresh_tree(shape.name);
    shape.build(*this);
    auto bundle = read(shape.history);
    if (!shape.expected) {
      ASSERT_FALSE(bundle.has_value());
      EXPECT_EQ(bundle.error(), shape.expected.error());
      continue;
    }
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(counts_of(*bundle), *shape.expected);
    // The flag echoes the request and not the outcome: it is true even when history was wanted and
    // no history file was there.
    EXPECT_EQ(bundle->library.history_included, shape.history == HistoryWanted::Yes);
  }
}

// Tests both sides of each limit: a file of exactly the bound is read, and one byte more fails the
// reading.
TEST_F(VocalynTree, EachFileIsReadWithinItsOwnBound) {
  struct Cap {
    std::string_view file;
    std::size_t bound;
    HistoryWanted history;
  };
  for (const Cap& cap :
       {Cap{kConfigFile, kConfigBound, HistoryWanted::No}, Cap{kVocabularyFile, kVocabularyBound, HistoryWanted::No},
        Cap{kHistoryFile, kHistoryBound, HistoryWanted::Yes}}) {
    SCOPED_TRACE(cap.file);
    const fs::path folder = cap.file == kConfigFile ? config() : data();
    // The smallest object padded with white space to the bound, then one more byte.
    std::string text =
        cap.file == kConfigFile ? "{}" : (cap.file == kVocabularyFile ? R"({"entries":[]})" : R"({"records":[]})");
    // JSON allows white space after the value, so the padded text stays valid. The failure after
    // the extra space can then come from the size alone.
    text.resize(cap.bound, ' ');
    write_file(folder / cap.file, text);
    EXPECT_TRUE(read(cap.history).has_value());
    text.push_back(' ');
    write_file(folder / cap.file, text);
    auto over = read(cap.history);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), kGeneralFailure);
    // The configuration and vocabulary files are read in later rounds too, so an oversized one
    // left behind would fail those rounds for the wrong reason.
    fs::remove(folder / cap.file);
  }
}

// The skip limit covers the whole reading, not each file. The vocabulary alone skips 100,000
// elements, which is just allowed.
TEST_F(VocalynTree, TooManySkippedElementsFailTheReading) {
  write_data(kVocabularyFile, R"({"entries":[)" + zeros(kMaxElements) + "]}");
  auto all_skipped = read(HistoryWanted::No);
  ASSERT_TRUE(all_skipped.has_value());
  EXPECT_EQ(all_skipped->skipped, kMaxElements);
  // One unusable record brings the total to 100,001. Both arrays are within their own element cap,
  // so it is the shared count that fails.
  write_data(kHistoryFile, history_json("0"));
  EXPECT_EQ(read(HistoryWanted::Yes), std::unexpected(kGeneralFailure));
}

// Here the link is the parent of the "vocalyn" folder, which is itself a real folder. A link in
// place of that last folder is refused, as the link cases show. The absent configuration folder is
// accepted as well.
TEST_F(VocalynTree, ABaseFolderReachedThroughALinkIsAccepted) {
  write_file(dir_ / "real-data" / "vocalyn" / kVocabularyFile, vocabulary_json(3));
  fs::create_directory_symlink(dir_ / "real-data", dir_ / "linked-data");
  auto bundle = read_bundle(std::nullopt, dir_ / "linked-data" / "vocalyn", HistoryWanted::No, ReadMode::Parse);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(bundle->library.vocabulary.size(), 3u);
}

// An unusable preference is dropped by itself and the others survive. "Local" fails on its capital
// letter, the model on its 129 characters and "yes" for not being a boolean, while the language
// and the instructions are trimmed and kept.
TEST_F(VocalynTree, PreferencesFollowTheirRules) {
  write_config(R"({"transcription":{"mode":"Local","model":")" + std::string(129, 'm') +
               R"(","language":"  en  "},"audio":{"recording_sound_enabled":false},
                  "dictionary":{"enabled":"yes"},"instructions":{"custom_instructions":" Be brief. "},
                  "output":{"copy_to_clipboard":true,"auto_enhance_prompt":false}})");
  auto bundle = read(HistoryWanted::No);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const domain::ImportedVoicePreferences expected{.mode = std::nullopt,
                                                  .model = std::nullopt,
                                                  .language = "en",
                                                  .recording_sounds = false,
                                                  .dictionary_enabled = std::nullopt,
                                                  .custom_instructions = "Be brief.",
                                                  .copy_to_clipboard = true,
                                                  .auto_enhance_prompt = false};
  EXPECT_EQ(bundle->library.preferences, expected);

  // The mode is matched exactly. Unlike the language, it is not trimmed, so " local" gives no
  // mode.
  for (auto [mode, taken] :
       {std::pair<std::string_view, std::optional<domain::DictationMode>>{"cloud", domain::DictationMode::Cloud},
        {"local", domain::DictationMode::Local},
        {" local", std::nullopt}}) {
    write_config(R"({"transcription":{"mode":")" + std::string(mode) + R"("}})");
    auto read_again = read(HistoryWanted::No);
    ASSERT_TRUE(read_again.has_value());
    EXPECT_EQ(read_again->library.preferences->mode, taken) << mode;
  }
}

// Rows a, b and c are kept. Row d lacks "updatedAt", e has a NUL in its original and f has an id
// that is blank once trimmed, so those three are skipped. A category of the wrong type, as in c,
// is dropped without costing the row.
TEST_F(VocalynTree, VocabularyEntriesFollowTheirRules) {
  write_data(kVocabularyFile, R"({"entries":[
    {"id":"a","original":" velmora ","replacement":"Velmora","category":"Auto-Detected","createdAt":"c","updatedAt":"u"},
    {"id":"b","original":"zenth","replacement":"Zenth","category":" auto-detected","createdAt":"c","updatedAt":"u"},
    {"id":"c","original":"x","replacement":"X","category":7,"createdAt":"c","updatedAt":"u"},
    {"id":"d","original":"x","replacement":"X","createdAt":"c"},
    {"id":"e","original":"x\u0000","replacement":"X","createdAt":"c","updatedAt":"u"},
    {"id":"   ","original":"x","replacement":"X","createdAt":"c","updatedAt":"u"}]})");
  auto bundle = read(HistoryWanted::No);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  // Must be a fatal assertion, because the lines below index three elements.
  ASSERT_EQ(bundle->library.vocabulary.size(), 3u);
  EXPECT_EQ(bundle->skipped, 3u);
  // `std::tie` makes a tuple of references, so the three names refer to the entries inside
  // `bundle` and no entry is copied.
  const auto& [first, second, third] =
      std::tie(bundle->library.vocabulary[0], bundle->library.vocabulary[1], bundle->library.vocabulary[2]);
  EXPECT_EQ(first.original, "velmora");
  EXPECT_EQ(first.category, "Auto-Detected");
  // "Auto-Detected" marks an entry for review. The lower-case spelling in the second row is kept
  // as a category but does not.
  EXPECT_TRUE(first.requires_review);
  EXPECT_EQ(second.category, "auto-detected");
  EXPECT_FALSE(second.requires_review);
  EXPECT_EQ(third.category, std::nullopt);
}

// Number fields must be written as non-negative integers, so 12.0, "12", -1 and 1e3 are unusable.
// An unusable word count or duration becomes 0, while an unusable transcription time becomes none.
// Both spellings of a field are known, and the camel-case one wins whenever it is present, even if
// its value is unusable: record 3 loses its raw text to the 7, and record 4 counts 0 words because
// of the null, not 5.
TEST_F(VocalynTree, HistoryRecordsFollowTheirRules) {
  write_data(kHistoryFile, history_json(R"(
    {"id":"1","text":"a","timestamp":"t","wordCount":12.0,"duration_seconds":4,"transcriptionMilliseconds":1e3},
    {"id":"2","text":"b","timestamp":"t","wordCount":"12","durationSeconds":-1,"transcription_milliseconds":250},
    {"id":"3","text":"c","timestamp":"t","wordCount":3,"word_count":5,"rawText":7,"raw_text":"raw"},
    {"id":"4","text":"d","timestamp":"t","wordCount":null,"word_count":5,"raw_text":" raw ","model":" tiny "},
    {"id":"5","text":"","timestamp":"t"},
    {"id":"1","text":"again","timestamp":"t"})"));
  auto bundle = read(HistoryWanted::Yes);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  const auto& history = bundle->library.history;
  ASSERT_EQ(history.size(), 4u);
  // The two skipped rows are the one with empty text and the second one with id 1.
  EXPECT_EQ(bundle->skipped, 2u);
  EXPECT_EQ(history[0].word_count, 0u);
  EXPECT_EQ(history[0].duration_seconds, 4u);
  EXPECT_EQ(history[0].transcription_milliseconds, std::nullopt);
  EXPECT_EQ(history[1].word_count, 0u);
  EXPECT_EQ(history[1].duration_seconds, 0u);
  EXPECT_EQ(history[1].transcription_milliseconds, 250u);
  EXPECT_EQ(history[2].word_count, 3u);
  EXPECT_EQ(history[2].raw_text, std::nullopt);
  EXPECT_EQ(history[3].word_count, 0u);
  EXPECT_EQ(history[3].raw_text, "raw");
  EXPECT_EQ(history[3].model, "tiny");
  // For a repeated id the first record stays, so the text is "a" and not "again".
  EXPECT_EQ(history[0].text, "a");
}

// Rebuilds the stream by hand and compares digests, so a change to the order or encoding of the
// stream breaks this test even if the reader stays consistent with itself.
TEST_F(VocalynTree, TheFingerprintCoversNamesPresenceLengthsAndBytes) {
  const std::string vocabulary = vocabulary_json(1);
  write_data(kVocabularyFile, vocabulary);
  core::Sha256 stream;
  const auto byte = [&stream](std::uint8_t value) { stream.update(core::ByteView(&value, 1)); };
  // The history flag, 0 for a reading without history.
  byte(0);
  stream.update(kConfigFile);
  // The configuration file is absent: its name is still hashed, followed by a zero and neither
  // length nor bytes.
  byte(0);
  stream.update(kVocabularyFile);
  byte(1);
  // Writes the length lowest byte first. This vocabulary is 114 bytes long, so the bytes are 114
  // and then seven zeros.
  for (std::size_t i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(vocabulary.size() >> (8 * i)));
  stream.update(vocabulary);
  const std::string expected = core::hex_encode(stream.finish());
  auto parsed = read(HistoryWanted::No);
  // Both modes must give the same digest, or a later verifying reading could not be compared with
  // an earlier parsed one.
  auto verified = read(HistoryWanted::No, ReadMode::Verify);
  ASSERT_TRUE(parsed.has_value() && verified.has_value());
  EXPECT_EQ(parsed->fingerprint, expected);
  EXPECT_EQ(verified->fingerprint, expected);
  EXPECT_TRUE(verified->source_found);
  EXPECT_TRUE(verified->library.vocabulary.empty()) << "a verifying reading parses nothing";

  // The history flag, a new file, a changed byte and a removed file each move it.
  std::vector<std::string> seen = {expected};
  // Compares with every fingerprint seen so far, not just the last one, so a step that returned to
  // an earlier value would be caught too.
  const auto moved = [&](HistoryWanted history) {
    auto again = read(history, ReadMode::Verify);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(std::ranges::count(seen, again->fingerprint), 0);
    seen.push_back(again->fingerprint);
  };
  moved(HistoryWanted::Yes);
  write_config("{}");
  moved(HistoryWanted::No);
  std::string changed = vocabulary;
  // The third byte from the end is the entry's closing brace. Replacing it keeps the length and
  // breaks the JSON, which a verifying reading does not notice, so the content bytes alone move
  // the fingerprint.
  changed[changed.size() - 3] = 'V';
  write_data(kVocabularyFile, changed);
  moved(HistoryWanted::No);
  // The changed vocabulary stays in place. Restoring it as well would bring back the first tree
  // and with it the first fingerprint.
  fs::remove(config() / kConfigFile);
  moved(HistoryWanted::No);
}

}  // namespace
}  // namespace vz::voice::vocalyn
