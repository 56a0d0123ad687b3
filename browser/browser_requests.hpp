#pragma once

// The requests of the browser surface commands as the front end sends them.
// Every object refuses members it does not know. Each request names the
// front-end document that sent it (`browserDocumentToken`) and, but for a
// create, the surface it addresses through its owner (`target`).

#include <cstdint>
#include <optional>
#include <string>

#include "browser/browser_metadata.hpp"
#include "browser/browser_surface.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::browser {

// The one schema the browser requests are written in.
inline constexpr std::uint16_t kBrowserSchemaVersion = 1;

// Logical pixels of the main window's content area; no zoom is 1.
struct BrowserBoundsRequest {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<double> zoom;

  platform::BrowserSurfaceBounds bounds() const {
    return {.zoom = zoom.value_or(1.0), .x = x, .y = y, .width = width, .height = height};
  }
  bool operator==(const BrowserBoundsRequest&) const = default;
};

struct BrowserSurfaceTargetRequest {
  std::optional<core::Uuid> thread_id;
  core::Uuid workspace_id;
  core::Uuid pane_id;
  core::Uuid descriptor_id;
  core::Uuid surface_id;

  BrowserSurfaceOwner owner() const {
    return {.thread_id = thread_id, .workspace_id = workspace_id, .pane_id = pane_id, .descriptor_id = descriptor_id};
  }
  bool operator==(const BrowserSurfaceTargetRequest&) const = default;
};

struct CreateBrowserSurfaceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid browser_document_token;
  std::optional<core::Uuid> thread_id;
  core::Uuid workspace_id;
  core::Uuid pane_id;
  core::Uuid descriptor_id;
  std::string url;
  BrowserBoundsRequest bounds;
  bool visible = false;
  bool confirmed_by_builder = false;

  BrowserSurfaceOwner owner() const {
    return {.thread_id = thread_id, .workspace_id = workspace_id, .pane_id = pane_id, .descriptor_id = descriptor_id};
  }
};

struct ReadBrowserSurfaceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid browser_document_token;
  BrowserSurfaceTargetRequest target;
  std::optional<std::uint64_t> after_revision;  // the revision the pane shows
  std::uint64_t wait_ms = 0;                    // absent: answer at once
};

struct NavigateBrowserSurfaceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid browser_document_token;
  BrowserSurfaceTargetRequest target;
  std::string url;
};

struct ControlBrowserSurfaceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid browser_document_token;
  BrowserSurfaceTargetRequest target;
  BrowserNavigationAction action = BrowserNavigationAction::Stop;
};

struct UpdateBrowserSurfacePresentationRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid browser_document_token;
  BrowserSurfaceTargetRequest target;
  BrowserBoundsRequest bounds;
  bool visible = false;
};

struct CloseBrowserSurfaceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid browser_document_token;
  BrowserSurfaceTargetRequest target;
};

// {"closed": true}.
struct BrowserSurfaceClosed {
  bool closed = true;
};

VZ_DESCRIBED(BrowserBoundsRequest);
VZ_DESCRIBED(BrowserSurfaceTargetRequest);
VZ_DESCRIBED(CreateBrowserSurfaceRequest);
VZ_DESCRIBED(ReadBrowserSurfaceRequest);
VZ_DESCRIBED(NavigateBrowserSurfaceRequest);
VZ_DESCRIBED(ControlBrowserSurfaceRequest);
VZ_DESCRIBED(UpdateBrowserSurfacePresentationRequest);
VZ_DESCRIBED(CloseBrowserSurfaceRequest);
VZ_DESCRIBED(BrowserSurfaceClosed);

}  // namespace vz::browser
