// The RFC 8785 JSON Canonicalization Scheme (JCS), for federation objects whose bytes other
// implementations must reproduce.
//
// Members sorted by their keys as UTF-16 code units, strings escaped minimally and otherwise
// written as raw UTF-8, numbers re-read as doubles and written in ECMAScript form (`1.0` → `1`,
// `1E+2` → `100`, `-0` → `0`, `1e21` → `1e+21`). A key repeated in the source text counts once,
// with its last value. The only failure is a number beyond the double range ("invalid float
// value"), and then no partial output is returned.
//
// Never interchangeable with the persist form (json/canonical.h) the engine hashes and signs.
//
// Thread-safety: pure function.
#pragma once

#include <expected>
#include <string>

#include "json/document.h"
#include "json/json.h"

namespace rodad::json {

struct JcsError {
  std::string cause;  // "invalid float value", or the number reader's message
  // "Integrity check error: JCS canonicalization failed: {cause}", the verification library's
  // integrity text around the canonicaliser's own.
  std::string to_string() const;
};

std::expected<std::string, JcsError> jcs_canonicalize(const Value& v);
// The same bytes, written straight from a document's tape (named apart, so `jcs_canonicalize`
// stays one function callers can pass by name).
std::expected<std::string, JcsError> document_jcs_canonicalize(const Document& doc);

}  // namespace rodad::json
