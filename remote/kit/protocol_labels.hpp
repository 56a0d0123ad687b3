#pragma once

// The fixed domain-separation labels of the companion protocol. The phone
// application holds the same texts byte for byte; changing one breaks every
// link, so each is checked against its length here.
//
//   direction    salt of every direction key             24 bytes
//   link         salt of the link key                    25 bytes
//   epoch        salt of every epoch key                 26 bytes
//   code lookup  prefix of the pairing code's lookup     32 bytes
//   pairing tag  prefix of every claim tag               25 bytes
//   pair code    salt of the key derived from the code   30 bytes

#include <string_view>

namespace vz::remote::kit {

inline constexpr std::string_view kDirectionLabel = "VelmoraZenth-dir-key-v1.";
inline constexpr std::string_view kLinkLabel = "VelmoraZenth-link-key-v1.";
inline constexpr std::string_view kEpochLabel = "VelmoraZenth-epoch-key-v1.";
inline constexpr std::string_view kCodeLookupLabel = "VelmoraZenth-pair-code-lookup-v1";
inline constexpr std::string_view kPairingTagLabel = "VelmoraZenth-pair-tag-v1.";
inline constexpr std::string_view kPairCodeLabel = "VelmoraZenth-pair-code-key-v1.";

static_assert(kDirectionLabel.size() == 24);
static_assert(kLinkLabel.size() == 25);
static_assert(kEpochLabel.size() == 26);
static_assert(kCodeLookupLabel.size() == 32);
static_assert(kPairingTagLabel.size() == 25);
static_assert(kPairCodeLabel.size() == 30);

}  // namespace vz::remote::kit
