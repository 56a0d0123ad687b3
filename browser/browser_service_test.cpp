#include "browser/browser_service.hpp"

#include <gtest/gtest.h>

namespace vz::browser {
namespace {

TEST(BrowserDocument, ANewDocumentRetiresTheTokenOfTheOldOne) {
  BrowserService service;
  auto first = service.current_document_token();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->is_nil());
  EXPECT_TRUE(service.ensure_current_document_token(*first));
  EXPECT_EQ(service.renderer_epoch(), 0u);

  ASSERT_TRUE(service.begin_renderer_navigation());
  auto second = service.current_document_token();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(service.renderer_epoch(), 1u);
  EXPECT_EQ(service.ensure_current_document_token(*first), std::unexpected(BrowserError::Unavailable));
  EXPECT_EQ(service.ensure_current_document_token(core::Uuid{}), std::unexpected(BrowserError::Unavailable));
  EXPECT_TRUE(service.ensure_current_document_token(*second));
  const std::string text = second->to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[dash], '-');
}

TEST(BrowserErrors, EveryKindHasItsCodeAndSentence) {
  const std::tuple<BrowserError, std::string_view, std::string_view> table[] = {
      {BrowserError::InvalidRequest, "invalid_request", "The browser request is invalid."},
      {BrowserError::NotFound, "browser_not_found", "That browser surface is no longer available."},
      {BrowserError::Busy, "browser_busy", "That browser surface is still being prepared."},
      {BrowserError::Limit, "browser_limit", "Close another browser pane before opening this page."},
      {BrowserError::Unavailable, "browser_unavailable", "The isolated browser surface is unavailable."},
  };
  for (const auto& [error, expected_code, expected_message] : table) {
    EXPECT_EQ(to_command_error(error), (domain::CommandError{expected_code, expected_message}));
  }
}

}  // namespace
}  // namespace vz::browser
