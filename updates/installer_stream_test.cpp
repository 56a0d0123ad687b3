// The installer stream over a real file and a real minisign signature: the
// bytes written, the digest and the signature's hash are those of what was
// taken, whatever the pieces' sizes against the stream's chunks; its
// threads end with it.

#include "updates/installer_stream.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_count.hpp"
#include "updates/update_rules.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

// Bytes that differ from place to place, so a piece out of order shows.
std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  return bytes;
}

class InstallerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::MinisignKey::generate(dir_.path(), "release");
    const std::filesystem::path file = dir_.write("installer.bin", contents_);
    signature_ = key_.sign(file, testing::release_comment("1.4.0"));
    std::filesystem::create_directories(folder_);
  }

  // A verifier of the release's signature that has seen nothing yet.
  MinisignVerifier fresh_verifier() { return verifier_for(signature_); }

  // The same for another file's signature by the release's key.
  MinisignVerifier verifier_for(const std::string& text) {
    auto signature = decode_signature(text);
    auto key = update_public_key(key_.public_key);
    EXPECT_TRUE(signature && key);
    auto prepared = MinisignVerifier::prepare(*signature, *key);
    EXPECT_TRUE(prepared.has_value());
    return std::move(*prepared);
  }

  vz::testing::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "downloads";
  // Three chunks and a part of one more.
  const std::string contents_ = installer_bytes((3u << 20) + 12'345);
  testing::MinisignKey key_;
  std::string signature_;
};

TEST_F(InstallerStreamTest, WhatIsTakenIsWrittenAndHashedWhateverThePieces) {
  const std::size_t sizes[] = {7, 16u << 10, 1u << 20, (1u << 20) + 1, 5u << 20};
  for (const std::size_t piece : sizes) {
    MinisignVerifier verifier = fresh_verifier();
    auto stream = InstallerStream::create(folder_, kUpdateSizeBound, verifier);
    ASSERT_TRUE(stream.has_value());
    for (std::size_t at = 0; at < contents_.size(); at += piece) {
      ASSERT_TRUE(stream->take(std::string_view(contents_).substr(at, piece)).has_value()) << piece;
    }
    EXPECT_EQ(stream->count(), contents_.size());
    ASSERT_TRUE(stream->sync()) << piece;
    EXPECT_TRUE(verifier.finish().has_value()) << "the signature's hash, pieces of " << piece;
    EXPECT_EQ(stream->finish(), core::sha256(std::string_view(contents_))) << piece;
    EXPECT_EQ(vz::testing::read_file(stream->file()->path()), contents_) << piece;
  }
}

// Far more chunks than the stream gathers ahead of its threads, in the
// client's pieces: every chunk's memory is filled again many times over
// while the file is forced to disk as it grows.
TEST_F(InstallerStreamTest, ALongInstallerIsWrittenAndHashedWhole) {
  const std::string contents = installer_bytes((40u << 20) + 777);
  const std::filesystem::path file = dir_.write("long.bin", contents);
  const std::string signature = key_.sign(file, testing::release_comment("1.4.0"));
  MinisignVerifier verifier = verifier_for(signature);
  auto stream = InstallerStream::create(folder_, kUpdateSizeBound, verifier);
  ASSERT_TRUE(stream.has_value());
  for (std::size_t at = 0; at < contents.size(); at += 16u << 10) {
    ASSERT_TRUE(stream->take(std::string_view(contents).substr(at, 16u << 10)).has_value()) << at;
  }
  ASSERT_TRUE(stream->sync());
  EXPECT_TRUE(verifier.finish().has_value());
  EXPECT_EQ(stream->finish(), core::sha256(std::string_view(contents)));
  EXPECT_TRUE(vz::testing::read_file(stream->file()->path()) == contents) << "the file holds the installer as taken";
}

TEST_F(InstallerStreamTest, AByteOutOfPlaceFailsTheSignature) {
  MinisignVerifier verifier = fresh_verifier();
  auto stream = InstallerStream::create(folder_, kUpdateSizeBound, verifier);
  ASSERT_TRUE(stream.has_value());
  std::string changed = contents_;
  changed[(2u << 20) + 3] ^= 1;
  ASSERT_TRUE(stream->take(changed).has_value());
  ASSERT_TRUE(stream->sync());
  EXPECT_FALSE(verifier.finish().has_value());
}

TEST_F(InstallerStreamTest, APiecePastTheBoundIsRefusedAndTheThreadsEndWithTheStream) {
  MinisignVerifier verifier = fresh_verifier();
  const std::size_t before = vz::testing::thread_count();
  {
    auto stream = InstallerStream::create(folder_, 2u << 20, verifier);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(vz::testing::thread_count(), before + 3) << "one for the writes and one for each hash";
    ASSERT_TRUE(stream->take(std::string_view(contents_).substr(0, 2u << 20)).has_value());
    const auto refused = stream->take("x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), InstallerStream::Refusal::Exceeded);
    EXPECT_EQ(stream->count(), (2u << 20) + 1);
  }
  EXPECT_EQ(vz::testing::thread_count(), before);
}

TEST_F(InstallerStreamTest, AWriteThatFailsRefusesALaterPieceOrTheSync) {
  const std::filesystem::path small = dir_ / "small";
  std::filesystem::create_directories(small);
  vz::testing::SmallDisk disk(small, 2u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small disk needs root";
  MinisignVerifier verifier = fresh_verifier();
  auto stream = InstallerStream::create(small, kUpdateSizeBound, verifier);
  ASSERT_TRUE(stream.has_value());
  bool refused = false;
  for (std::size_t at = 0; at < contents_.size() && !refused; at += 16u << 10) {
    const auto taken = stream->take(std::string_view(contents_).substr(at, 16u << 10));
    refused = !taken.has_value();
    if (refused) {
      EXPECT_EQ(taken.error(), InstallerStream::Refusal::Write);
    }
  }
  EXPECT_FALSE(stream->sync()) << "the disk holds 2 MiB of a bigger installer";
}

}  // namespace
}  // namespace vz::updates
