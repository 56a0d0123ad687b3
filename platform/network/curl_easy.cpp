/*
 * Builds a libcurl easy handle with the shared options and owns it together with the string lists
 * attached to it. Creation starts libcurl, makes the handle and applies the set-up, giving up at
 * the first refused option. libcurl does not copy the lists, so they stay allocated until the
 * handle is gone.
 */
#include "platform/network/curl_easy.hpp"

#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace vz::platform {
namespace {

void free_wiped(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data != nullptr) OPENSSL_cleanse(item->data, std::strlen(item->data));
  }
  curl_slist_free_all(list);
}

bool apply(CURL* curl, const CurlSetup& setup) {
  return curl_easy_setopt(curl, CURLOPT_URL, setup.url.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, setup.protocols.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_USERAGENT, setup.user_agent.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.connect_timeout.count())) ==
             CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.total_timeout.count())) == CURLE_OK;
}

}  // namespace

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<CurlEasy> CurlEasy::create(const CurlSetup& setup) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  // Owning the handle before the options are applied lets the destructor free it when one is
  // refused.
  CurlEasy easy(curl);
  if (!apply(curl, setup)) return std::nullopt;
  return easy;
}

// The source is emptied so that its destructor frees nothing a second time.
CurlEasy::CurlEasy(CurlEasy&& other) noexcept
    : curl_(other.curl_), headers_(other.headers_), lists_(std::move(other.lists_)) {
  other.curl_ = nullptr;
  other.headers_ = nullptr;
  other.lists_.clear();
}

CurlEasy::~CurlEasy() {
  // The handle goes first, because it still points at the lists freed below.
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  free_wiped(headers_);
  for (curl_slist* list : lists_) curl_slist_free_all(list);
}

bool CurlEasy::set_list(int option, const std::vector<std::string>& lines) {
  if (lines.empty()) return true;
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // A failed append leaves the earlier list intact, so it must be freed here.
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  // Recorded before the option is set, so the destructor frees the list even if libcurl refuses
  // it.
  lists_.push_back(list);
  return curl_easy_setopt(static_cast<CURL*>(curl_), static_cast<CURLoption>(option), list) == CURLE_OK;
}

bool CurlEasy::add_header(std::string_view line) {
  const std::string text(line);
  curl_slist* grown = curl_slist_append(headers_, text.c_str());
  // The copy made for the call is wiped as well.
  OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
  // On failure headers_ still owns the lines added earlier.
  if (grown == nullptr) return false;
  headers_ = grown;
  return curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
}

}  // namespace vz::platform
