// The persist canonical form (`PythonJsonDumpsCanonicalizer`): the exact bytes behind every hash
// and signature the engine makes itself.
//
// Keys sorted by their UTF-8 bytes (that is, by code point), no whitespace, every character from
// U+007F up escaped as `\uxxxx` (surrogate pairs above U+FFFF), number text unchanged. For keys,
// strings and structure this is byte-identical to Python's
// `json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=True)`, so Python callers can
// reproduce it. A key repeated in the source text counts once, with its last value.
//
// Never interchangeable with the RFC 8785 form (json/jcs.h), which federation objects use.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>

#include "json/document.h"
#include "json/json.h"

namespace rodad::json {

// Appends the canonical form of `v` to `out`. Cannot fail.
void write_canonical_json(std::string& out, const Value& v);

// The canonical form of `v` in a fresh buffer.
std::string canonical_json(const Value& v);

// The same bytes, written straight from a document's tape. Named apart from the `Value` forms so
// that those stay single functions callers can pass by name.
std::string document_canonical_json(const Document& doc);

struct CanonicalError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// The signing form of an envelope: the canonical form with the top-level members `signature` and
// `signature_pqc` left out (nested members of those names stay; a non-object is written whole).
// The error side exists for callers' uniformity; no error arises.
std::expected<std::string, CanonicalError> canonical_bytes_without_signatures(const Value& v);
std::expected<std::string, CanonicalError> document_canonical_bytes_without_signatures(const Document& doc);

}  // namespace rodad::json
