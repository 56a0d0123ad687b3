#pragma once

// Google's public OAuth values for the Google Ads sign-in, which is not
// discovered: the user brings a desktop OAuth client of their own, and these
// endpoints, the Ads API scope and the issuer are Google's documented ones.
// Settings: a change by Google is a change here alone. Compile-time values.

#include <string_view>

namespace vz::plugins::oauth {

struct GoogleOAuthSettings {
  std::string_view authorization_endpoint;
  std::string_view token_endpoint;
  // The only scope a Google Ads sign-in asks for.
  std::string_view ads_scope;
  // The `iss` a redirect from Google may carry.
  std::string_view issuer;
  // Every desktop client id Google issues ends with it.
  std::string_view client_id_suffix;
};

inline constexpr GoogleOAuthSettings kGoogleOAuth{
    .authorization_endpoint = "https://accounts.google.com/o/oauth2/v2/auth",
    .token_endpoint = "https://oauth2.googleapis.com/token",
    .ads_scope = "https://www.googleapis.com/auth/adwords",
    .issuer = "https://accounts.google.com",
    .client_id_suffix = ".apps.googleusercontent.com",
};

}  // namespace vz::plugins::oauth
