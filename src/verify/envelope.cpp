#include "verify/envelope.h"

#include "json/canonical.h"
#include "json/document.h"
#include "json/jcs.h"
#include "json/json.h"
#include "verify/envelope_decode.h"

namespace rodad::verify {

std::expected<json::Value, VerifyError> decode_envelope(std::string_view envelope_json) {
  auto v = json::parse(envelope_json);
  if (!v)
    return std::unexpected(
        VerifyError{VerifyError::Kind::envelope_decode, "envelope JSON decode: " + v.error().to_string()});
  return std::move(*v);
}

namespace {

// Reads the envelope and writes it with `form`; a failure of the form is reported after `prefix`.
// The canonical forms need no tree: the envelope is read into a flat document and written from it.
template <class Form>
std::expected<std::string, VerifyError> canonicalize_with(std::string_view envelope_json, std::string_view prefix,
                                                          Form form) {
  const auto doc = json::Document::read(envelope_json);
  if (!doc)
    return std::unexpected(
        VerifyError{VerifyError::Kind::envelope_decode, "envelope JSON decode: " + doc.error().to_string()});
  auto bytes = form(*doc);
  if (!bytes)
    return std::unexpected(VerifyError{VerifyError::Kind::canonicalize, std::string(prefix) + bytes.error().to_string()});
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, VerifyError> canonicalize_envelope(std::string_view envelope_json) {
  return canonicalize_with(envelope_json, "canonicalize: jcs (rfc 8785): ",
                           json::document_jcs_canonicalize);
}

std::expected<std::string, VerifyError> canonicalize_envelope_for_signing(std::string_view envelope_json) {
  return canonicalize_with(envelope_json, "canonicalize_envelope_for_signing: ",
                           json::document_canonical_bytes_without_signatures);
}

}  // namespace rodad::verify
