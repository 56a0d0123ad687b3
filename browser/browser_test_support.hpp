/*
 * Builds surfaces that stand alone, each with its own metadata and signal and no registry behind
 * them.
 */
#pragma once

// Addresses and surfaces for the browser pane's tests. Tests only.

#include <memory>
#include <stdexcept>
#include <string_view>

#include <boost/url/url.hpp>

#include "browser/browser_surface.hpp"
#include "platform/browser/browser_navigation.hpp"

namespace vz::browser::testing {

// An address that passed the navigation gate.
inline boost::urls::url at(std::string_view text) {
  // Throws on a refused address, so a mistyped test address fails at once and no empty result is
  // dereferenced.
  auto url = platform::validate_browser_navigation(text);
  if (!url) throw std::invalid_argument("not a browser address");
  return *url;
}

// The id is random unless given, so two calls make two distinct surfaces.
inline BrowserSurface make_surface(BrowserSurfaceOwner owner, std::string_view address = "https://example.com/",
                                   bool visible = false, core::Uuid id = core::Uuid::v4()) {
  return {.metadata = std::make_shared<Poisonable<BrowserMetadata>>(at(address), visible),
          .updates = std::make_shared<SurfaceUpdates>(),
          .id = id,
          .owner = owner};
}

// Valid, with new ids on each call; keep the result to name the same owner twice.
inline BrowserSurfaceOwner any_owner() {
  return {.thread_id = std::nullopt,
          .workspace_id = core::Uuid::v4(),
          .pane_id = core::Uuid::v4(),
          .descriptor_id = core::Uuid::v4()};
}

}  // namespace vz::browser::testing
