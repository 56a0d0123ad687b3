#pragma once

// A resolver for tests that reach services on this machine under public
// host names: each name it knows (every name, when given none) resolves to
// one public address, so the guarded plugin transport lets the request
// through to the route its test set up.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/network/name_resolver.hpp"

namespace vz::testing {

class PublicNames final : public platform::NameResolver {
 public:
  explicit PublicNames(std::vector<std::string> names = {}) : names_(std::move(names)) {}

  std::expected<std::vector<platform::IpAddress>, platform::ResolveError> resolve(
      const std::string& host) const override {
    if (!names_.empty() && std::ranges::find(names_, host) == names_.end()) {
      return std::unexpected(platform::ResolveError::Failed);
    }
    return std::vector<platform::IpAddress>{platform::IpAddress::v4(8, 8, 8, 8)};
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace vz::testing
