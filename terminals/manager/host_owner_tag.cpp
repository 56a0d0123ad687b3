/*
 * Turns a pane's owner and account into a short JSON tag and back through one record codec, so
 * both directions share the same member names and order. The size limit applies both ways, which
 * means a tag that was written can also be read.
 */
#include "terminals/manager/host_owner_tag.hpp"

#include "libs/core/json/json_codec.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

struct TagRecord {
  std::uint8_t version = 0;
  domain::TerminalOwner owner;
  std::optional<core::Uuid> account;
};

constexpr auto kOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

// Two positional values are the least accepted, so [1, owner] reads with no account, while [1] is
// refused.
constexpr auto kTag = codec::record<TagRecord>(
    "HostOwnerTag", {.positional = codec::Positional::Allowed, .positional_minimum = 2},
    codec::field("version", &TagRecord::version), codec::field("owner", &TagRecord::owner, kOwner),
    codec::field("account", &TagRecord::account));

}  // namespace

std::optional<std::string> host_owner_tag(const domain::TerminalOwner& owner, std::optional<core::Uuid> account) {
  std::string text =
      core::write_json(kTag.write(TagRecord{.version = kHostOwnerTagVersion, .owner = owner, .account = account}));
  if (text.size() > kMaxHostOwnerTagBytes) return std::nullopt;
  return text;
}

std::optional<HostOwnerTag> parse_host_owner_tag(std::string_view text) {
  // Checked before parsing, so an overlong text costs no parse.
  if (text.size() > kMaxHostOwnerTagBytes) return std::nullopt;
  auto json = core::parse_json(text);
  if (!json) return std::nullopt;
  // Fails on a wrong shape, such as an unknown or repeated member; the version is compared only
  // after that.
  auto tag = kTag.read(*json, "$");
  if (!tag || tag->version != kHostOwnerTagVersion) return std::nullopt;
  return HostOwnerTag{.owner = std::move(tag->owner), .account = tag->account};
}

}  // namespace vz::terminals
