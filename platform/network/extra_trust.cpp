/*
 * Parses PEM text into certificates it owns and adds them to TLS trust stores, beside the system's
 * when a client context is set up.
 */
#include "platform/network/extra_trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vz::platform {

std::optional<std::shared_ptr<const ExtraTrust>> ExtraTrust::parse(std::string_view pem) {
  std::shared_ptr<ExtraTrust> trust(new ExtraTrust());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  // Errors left on this thread's queue by earlier calls would otherwise be taken for a parsing
  // failure below.
  ERR_clear_error();
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    trust->certificates_.push_back(certificate);
  }
  BIO_free(bio);
  // The loop ends at the end of the text, or at a block it cannot read.
  const unsigned long last = ERR_peek_last_error();
  // Running out of text also raises an error, "no start line". Two good blocks followed by a
  // damaged one end with a different error, so the whole text is refused.
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (trust->certificates_.empty() || (last != 0 && !clean_end)) return std::nullopt;
  return trust;
}

ExtraTrust::~ExtraTrust() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

void ExtraTrust::add_to(SSL_CTX* context) const { add_to(SSL_CTX_get_cert_store(context)); }

void ExtraTrust::add_to(X509_STORE* store) const {
  // The store takes its own reference, so it may outlive this object.
  for (X509* certificate : certificates_) X509_STORE_add_cert(store, certificate);
  ERR_clear_error();
}

bool apply_trust(SSL_CTX* context, const ExtraTrust* extra) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    ERR_clear_error();
    return false;
  }
  if (extra != nullptr) extra->add_to(context);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

}  // namespace vz::platform
