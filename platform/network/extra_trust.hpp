#pragma once

// The certificates a client trusts besides the system's (never instead of
// them): the hosted service setting's or a plugin's authorities, given as
// PEM text. The HTTPS client (http_transport.hpp) and the WebSocket client
// (web_socket.hpp) both take them from here, so both trust the same.
//
// Parsed once; the parsed certificates are only read afterwards, so one
// value may serve connections on any thread.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace vz::platform {

class ExtraTrust {
 public:
  // The certificates of `pem`: none when it holds no certificate or a
  // damaged block.
  static std::optional<std::shared_ptr<const ExtraTrust>> parse(std::string_view pem);

  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;
  ~ExtraTrust();

  // Adds the certificates to a context's store or a store, which already
  // hold the system's (a certificate held already is no failure).
  void add_to(SSL_CTX* context) const;
  void add_to(X509_STORE* store) const;

 private:
  ExtraTrust() = default;
  std::vector<X509*> certificates_;
};

// A client context's whole trust: the system's store, the certificates of
// `extra` (may be null) beside it, and the peer's certificate checked.
// False when the system's store cannot be read.
bool apply_trust(SSL_CTX* context, const ExtraTrust* extra);

}  // namespace vz::platform
