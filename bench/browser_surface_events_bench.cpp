// The native side's address report, through the event handler of one of 64
// committed browser surfaces: the page has finished loading, and the view
// reports its address again (every 250 ms per open surface) or an in-page
// move to another fragment and back.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_checks.hpp"
#include "browser/browser_service.hpp"
#include "browser/surface_presentation.hpp"
#include "platform/browser/browser_navigation.hpp"

namespace {

using namespace vz;

// Fills a service with 64 loaded surfaces and keeps them at hand, so that a benchmark can build an
// event handler from the metadata and updates of one of them.
struct SixtyFourSurfaces {
  // The integration is null: the surfaces are put together by hand below and only registered, so
  // no native view is opened.
  std::shared_ptr<browser::BrowserService> service =
      std::make_shared<browser::BrowserService>(nullptr, [] { return true; });
  std::vector<browser::BrowserSurface> surfaces;

  SixtyFourSurfaces() {
    const core::Uuid token = *service->current_document_token();
    for (int i = 0; i < 64; ++i) {
      // Fresh ids on every pass give each surface an owner of its own.
      const browser::BrowserSurfaceOwner owner{.thread_id = std::nullopt,
                                               .workspace_id = core::Uuid::v4(),
                                               .pane_id = core::Uuid::v4(),
                                               .descriptor_id = core::Uuid::v4()};
      auto url = platform::validate_browser_navigation("https://docs.example.com/guide/getting-started?lang=en");
      bench::must(url.has_value(), "address");
      browser::BrowserSurface surface{
          .metadata = std::make_shared<browser::Poisonable<browser::BrowserMetadata>>(*url, true),
          .updates = std::make_shared<browser::SurfaceUpdates>(),
          .id = core::Uuid::v4(),
          .owner = owner};
      // Ends the loading state before any event is reported, so the handler meets a page that has
      // finished loading.
      bench::must(surface.metadata->lock().value()->set_loading(false).has_value(), "loaded");
      // The owner is reserved first and the surface then committed under the same token, number
      // and owner.
      bench::must(service->reserve_owner(token, 0, owner).has_value(), "reserve");
      bench::must(service->commit_surface(token, 0, owner, surface.id, surface).has_value(), "commit");
      // Must come last: the move empties `surface`, which commit_surface still needs whole.
      surfaces.push_back(std::move(surface));
    }
  }
};

void BM_AddressObservedUnchanged(benchmark::State& state) {
  SixtyFourSurfaces registry;
  // One from the middle of the 64. The reference stays valid because nothing is added to the
  // vector after construction.
  const browser::BrowserSurface& surface = registry.surfaces[31];
  auto handler = browser::surface_event_handler_with_updates(surface.metadata, surface.updates);
  // The same address the surfaces were created with, so each report finds nothing new. It is
  // validated once, outside the timed loop.
  const platform::BrowserSurfaceEvent observed = platform::surface_event::AddressObserved{
      *platform::validate_browser_navigation("https://docs.example.com/guide/getting-started?lang=en")};
  for (auto _ : state) benchmark::DoNotOptimize(handler(observed));
}
BENCHMARK(BM_AddressObservedUnchanged);

void BM_AddressObservedInPageMove(benchmark::State& state) {
  SixtyFourSurfaces registry;
  const browser::BrowserSurface& surface = registry.surfaces[31];
  auto handler = browser::surface_event_handler_with_updates(surface.metadata, surface.updates);
  // Both differ from the starting address, and from each other, only in the fragment.
  const platform::BrowserSurfaceEvent moves[] = {
      platform::surface_event::AddressObserved{*platform::validate_browser_navigation(
          "https://docs.example.com/guide/getting-started?lang=en#install")},
      platform::surface_event::AddressObserved{*platform::validate_browser_navigation(
          "https://docs.example.com/guide/getting-started?lang=en#usage")},
  };
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler(moves[next]));
    // Flips between 0 and 1, so the reports run #install, #usage, #install. No address comes twice
    // in a row, and every call is a real move.
    next ^= 1;
  }
}
BENCHMARK(BM_AddressObservedInPageMove);

}  // namespace

BENCHMARK_MAIN();
