#pragma once

// One libcurl easy handle with the set-up every outbound request of the
// program shares: the address, the protocols it may use, no redirects
// followed, no signals, the user agent and the two time-outs. The telemetry
// transport and the hosted service client both start from it and add only
// what is their own (headers, body, callbacks).
//
// Header lines added here may carry credentials: their bytes are zeroed
// before libcurl's copies are freed. Certificate and host-name checks are
// libcurl's defaults (on) and nothing here turns them off.
//
// A handle is used by one thread at a time; the destructor frees it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct curl_slist;

namespace vz::platform {

struct CurlSetup {
  std::string url = {};
  // libcurl's protocol list: "https", or "http" for a service on this machine.
  std::string protocols = "https";
  std::string user_agent = {};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{20'000};
};

class CurlEasy {
 public:
  // None when libcurl cannot make a handle or refuses the set-up.
  static std::optional<CurlEasy> create(const CurlSetup& setup);

  CurlEasy(CurlEasy&& other) noexcept;
  CurlEasy& operator=(CurlEasy&&) = delete;
  CurlEasy(const CurlEasy&) = delete;
  ~CurlEasy();

  // The CURL* for the caller's own options.
  void* native() const { return curl_; }
  // Appends a request header line ("Name: value") and hands the list to the
  // handle; false when libcurl is out of memory.
  bool add_header(std::string_view line);
  // Hands `lines` to the handle as the list option `option` (a CURLoption
  // such as CURLOPT_RESOLVE); the handle owns the list. An empty list sets
  // nothing. False when libcurl is out of memory or refuses the option.
  bool set_list(int option, const std::vector<std::string>& lines);

 private:
  explicit CurlEasy(void* curl) : curl_(curl) {}
  void* curl_ = nullptr;
  ::curl_slist* headers_ = nullptr;
  std::vector<::curl_slist*> lists_;
};

// libcurl's process-wide start, once; any thread.
void init_curl_once();

}  // namespace vz::platform
