/*
 * Ties the JSON keys of the browser requests, and of the close reply, to the struct members that
 * hold their values. Each table names its record, pairs keys with member pointers, and hands
 * nested objects and the action enumeration to codecs of their own. The tables are compile-time
 * constants with no state, and the VZ_DESCRIBE lines at the end match the VZ_DESCRIBED
 * declarations of the header. The keys are the contract with the front end: a member can be
 * renamed freely, a key cannot.
 */
#include "browser/browser_requests.hpp"

#include "libs/core/json/json_codec.hpp"

namespace vz::browser {
namespace {

namespace codec = core::codec;

// Stands ahead of kCreate and kPresentation because both nest it and a constant must be declared
// before its use. An empty zoom stays empty here; bounds() is what turns it into 1.0.
constexpr auto kBounds = codec::record<BrowserBoundsRequest>(
    "BrowserBoundsRequest", codec::field("x", &BrowserBoundsRequest::x), codec::field("y", &BrowserBoundsRequest::y),
    codec::field("width", &BrowserBoundsRequest::width), codec::field("height", &BrowserBoundsRequest::height),
    codec::field("zoom", &BrowserBoundsRequest::zoom));

// Nested by the five tables that address an existing surface. The surface id travels beside the
// four owner ids, but owner() leaves it out, so it has to be handed on separately.
constexpr auto kTarget = codec::record<BrowserSurfaceTargetRequest>(
    "BrowserSurfaceTargetRequest", codec::field("threadId", &BrowserSurfaceTargetRequest::thread_id),
    codec::field("workspaceId", &BrowserSurfaceTargetRequest::workspace_id),
    codec::field("paneId", &BrowserSurfaceTargetRequest::pane_id),
    codec::field("descriptorId", &BrowserSurfaceTargetRequest::descriptor_id),
    codec::field("surfaceId", &BrowserSurfaceTargetRequest::surface_id));

// The owner ids sit at the top level instead of under "target", because a create has no surface id
// to put in one.
constexpr auto kCreate = codec::record<CreateBrowserSurfaceRequest>(
    "CreateBrowserSurfaceRequest",
    codec::field("supportedSchemaVersion", &CreateBrowserSurfaceRequest::supported_schema_version),
    codec::field("browserDocumentToken", &CreateBrowserSurfaceRequest::browser_document_token),
    codec::field("threadId", &CreateBrowserSurfaceRequest::thread_id),
    codec::field("workspaceId", &CreateBrowserSurfaceRequest::workspace_id),
    codec::field("paneId", &CreateBrowserSurfaceRequest::pane_id),
    codec::field("descriptorId", &CreateBrowserSurfaceRequest::descriptor_id),
    codec::field("url", &CreateBrowserSurfaceRequest::url),
    codec::field("bounds", &CreateBrowserSurfaceRequest::bounds, codec::nested(kBounds)),
    codec::field("visible", &CreateBrowserSurfaceRequest::visible),
    codec::field("confirmedByBuilder", &CreateBrowserSurfaceRequest::confirmed_by_builder));

// Only waitMs is marked defaulted; without it the member keeps its initial 0.
constexpr auto kRead = codec::record<ReadBrowserSurfaceRequest>(
    "ReadBrowserSurfaceRequest",
    codec::field("supportedSchemaVersion", &ReadBrowserSurfaceRequest::supported_schema_version),
    codec::field("browserDocumentToken", &ReadBrowserSurfaceRequest::browser_document_token),
    codec::field("target", &ReadBrowserSurfaceRequest::target, codec::nested(kTarget)),
    codec::field("afterRevision", &ReadBrowserSurfaceRequest::after_revision),
    codec::field("waitMs", &ReadBrowserSurfaceRequest::wait_ms).defaulted());

constexpr auto kNavigate = codec::record<NavigateBrowserSurfaceRequest>(
    "NavigateBrowserSurfaceRequest",
    codec::field("supportedSchemaVersion", &NavigateBrowserSurfaceRequest::supported_schema_version),
    codec::field("browserDocumentToken", &NavigateBrowserSurfaceRequest::browser_document_token),
    codec::field("target", &NavigateBrowserSurfaceRequest::target, codec::nested(kTarget)),
    codec::field("url", &NavigateBrowserSurfaceRequest::url));

// The words accepted for "action" come from kNavigationActionNames, so a new action is added
// there, not in this table.
constexpr auto kControl = codec::record<ControlBrowserSurfaceRequest>(
    "ControlBrowserSurfaceRequest",
    codec::field("supportedSchemaVersion", &ControlBrowserSurfaceRequest::supported_schema_version),
    codec::field("browserDocumentToken", &ControlBrowserSurfaceRequest::browser_document_token),
    codec::field("target", &ControlBrowserSurfaceRequest::target, codec::nested(kTarget)),
    codec::field("action", &ControlBrowserSurfaceRequest::action,
                 codec::enumeration<BrowserNavigationAction>(kNavigationActionNames)));

// Bounds and visibility travel together, and neither is marked defaulted as waitMs is in kRead.
constexpr auto kPresentation = codec::record<UpdateBrowserSurfacePresentationRequest>(
    "UpdateBrowserSurfacePresentationRequest",
    codec::field("supportedSchemaVersion", &UpdateBrowserSurfacePresentationRequest::supported_schema_version),
    codec::field("browserDocumentToken", &UpdateBrowserSurfacePresentationRequest::browser_document_token),
    codec::field("target", &UpdateBrowserSurfacePresentationRequest::target, codec::nested(kTarget)),
    codec::field("bounds", &UpdateBrowserSurfacePresentationRequest::bounds, codec::nested(kBounds)),
    codec::field("visible", &UpdateBrowserSurfacePresentationRequest::visible));

constexpr auto kClose = codec::record<CloseBrowserSurfaceRequest>(
    "CloseBrowserSurfaceRequest",
    codec::field("supportedSchemaVersion", &CloseBrowserSurfaceRequest::supported_schema_version),
    codec::field("browserDocumentToken", &CloseBrowserSurfaceRequest::browser_document_token),
    codec::field("target", &CloseBrowserSurfaceRequest::target, codec::nested(kTarget)));

// Describes a reply; its member starts out true, so a default-constructed value is already the
// complete answer.
constexpr auto kClosed =
    codec::record<BrowserSurfaceClosed>("BrowserSurfaceClosed", codec::field("closed", &BrowserSurfaceClosed::closed));

}  // namespace

// These stand outside the unnamed namespace, in the namespace where the header declares their
// counterparts. A new request needs its declaration there, a table above and a line here.
VZ_DESCRIBE(kBounds)
VZ_DESCRIBE(kTarget)
VZ_DESCRIBE(kCreate)
VZ_DESCRIBE(kRead)
VZ_DESCRIBE(kNavigate)
VZ_DESCRIBE(kControl)
VZ_DESCRIBE(kPresentation)
VZ_DESCRIBE(kClose)
VZ_DESCRIBE(kClosed)

}  // namespace vz::browser
