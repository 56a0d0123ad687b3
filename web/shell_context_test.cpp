#include "web/shell_context.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
namespace {

ShellContext built() {
  auto context = build_shell_context(embedded_frontend(), embedded_window_icon());
  EXPECT_TRUE(context.has_value());
  return std::move(*context);
}

TEST(ShellContext, Identity) {
  const ShellContext context = built();
  EXPECT_EQ(context.product_name, "Velmora Zenth");
  EXPECT_EQ(context.version, "0.3.4");
  EXPECT_EQ(context.identifier.size(), 17u);
  EXPECT_EQ(context.identifier, "com.velmora.zenth");
  EXPECT_EQ(context.package.name, "Velmora Zenth");
  EXPECT_EQ(context.package.package_name, "velmora-zenth-desktop");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 3, 4, "", ""}));
  EXPECT_EQ(context.app_origin(), "velmora://localhost");
  EXPECT_EQ(context.default_window_icon.size(), 4096u);
  EXPECT_TRUE(context.assets.contains("/index.html"));
}

TEST(ShellContext, MainWindowDefinition) {
  const ShellContext context = built();
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->create_at_start) << "the setup step creates it";
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "Velmora");
  EXPECT_EQ(std::tie(main->width, main->height), std::make_tuple(1320, 820));
  EXPECT_EQ(std::tie(main->min_width, main->min_height), std::make_tuple(640, 300));
  EXPECT_FALSE(main->max_width.has_value());
  EXPECT_FALSE(main->max_height.has_value());
  EXPECT_FALSE(main->position.has_value()) << "centred";
  EXPECT_FALSE(main->decorations);
  EXPECT_EQ(main->background, (Rgba{10, 10, 10, 255}));
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
  EXPECT_TRUE(main->visible && main->focused && main->focusable && main->drag_drop && main->javascript);
  EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top || main->incognito);
  EXPECT_EQ(context.window("other"), nullptr);
}

TEST(ShellContext, DevelopmentServerExistsOnlyInDebugBuilds) {
  const ShellContext context = built();
#ifdef NDEBUG
  EXPECT_FALSE(context.build.development_url.has_value());
  EXPECT_FALSE(context.security.development_policy.has_value());
#else
  EXPECT_EQ(context.build.development_url, "http://localhost:1420/");
  EXPECT_EQ(context.security.development_policy, development_policy());
#endif
  EXPECT_EQ(context.security.production_policy, production_policy());
  EXPECT_EQ(context.build.frontend_folder, "../dist");
}

TEST(ShellContext, UpdaterEntry) {
  const ShellContext context = built();
  ASSERT_TRUE(context.plugins.contains("updater"));
  const core::Json& updater = context.plugins["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string feed = updater["endpoints"][0].get<std::string>();
  EXPECT_TRUE(feed.starts_with("https://"));
  EXPECT_TRUE(feed.ends_with("/velmora-zenth/latest/linux/latest.json"));
  const std::string key = updater["pubkey"].get<std::string>();
  EXPECT_EQ(key.size(), 56u);
  auto decoded = core::base64_decode(key);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 42u) << "algorithm, key id and Ed25519 key";
}

TEST(SemanticVersion, Parse) {
  EXPECT_EQ(parse_semantic_version("0.3.4"), (SemanticVersion{0, 3, 4, "", ""}));
  EXPECT_EQ(parse_semantic_version("1.2.3-beta.1+build.7"), (SemanticVersion{1, 2, 3, "beta.1", "build.7"}));
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "v1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

TEST(CommandAuthority, AdmitsOnlyGrantedCommandsFromTheMainWebViewOnTheApplicationOrigin) {
  const std::vector<std::string_view> allowed = {"bootstrap", "list_manual_worktrees", "plugin:window|is_maximized",
                                                 "bootstrap"};
  const CommandAuthority authority = main_window_authority(allowed);
  EXPECT_EQ(authority.size(), 3u) << "a command has one grant";
  for (std::string_view command : allowed) EXPECT_TRUE(authority.admits(command, "main", true));

  struct Case {
    std::string_view command;
    std::string_view label;
    bool local;
  };
  const std::vector<Case> refused = {
      {"bootstrap", "other", true},
      {"bootstrap", "main", false},
      {"Bootstrap", "main", true},
      {"list-manual-worktrees", "main", true},
      {"plugin:event|emit", "main", true},
      {"plugin:event|emit_to", "main", true},
      {"plugin:window|scale_factor", "main", true},
      {"plugin:window|is_fullscreen", "main", true},
      {"plugin:window|inner_size", "main", true},
      {"", "main", true},
      {"bootstrap", "", true},
      {"bootstrap", "main ", true},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(authority.admits(c.command, c.label, c.local)) << c.command << " from " << c.label;
  }
}

}  // namespace
}  // namespace vz::web
