// The blob storage error: failures of the blob store, the holder operations and the stream
// operations. Codes are `blob_` plus the kind; only the code (and for an attestation failure its
// detail) reaches Python, the message goes to the log.
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <cstdint>
#include <string>

#include "errors/error_base.h"

namespace rodad::errors {

namespace blob {

// Both digests are plain strings, so swapped initialisers compile and the message then blames the
// wrong side; `expected` comes first in the struct and in the text.
struct HashMismatch {
  std::string expected;  // 64 lower-case hex digits
  std::string computed;
  static constexpr std::string_view text = "blob hash mismatch: expected sha256={}, computed={}";
  static constexpr std::string_view code() { return "blob_hash_mismatch"; }
  auto fields() const { return std::tie(expected, computed); }
};

// The cap travels with the error, so the message shows the limit it was raised with: size 2097152
// and cap 1048576 give "inline blob size 2097152 exceeds deployment cap 1048576 bytes".
struct InlineSizeExceeded {
  std::uint64_t size;
  std::uint64_t cap;
  static constexpr std::string_view text =
      "inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger "
      "payloads";
  static constexpr std::string_view code() { return "blob_inline_size_exceeded"; }
  auto fields() const { return std::tie(size, cap); }
};

using InvalidArgument = Detail<"blob_invalid_argument", "invalid argument: {}">;
using AttestationEmissionFailed =
    Detail<"blob_attestation_emission_failed", "attestation emission failed: {}">;

// Members stand in message order, score first, whereas federation::TrustBelowThreshold declares
// key_id first, so a positional initialiser cannot be carried from one to the other.
struct TrustBelowThreshold {
  double score;
  std::string key_id;
  double threshold;
  static constexpr std::string_view text = "trust score {} for key_id={} is below threshold {}";
  static constexpr std::string_view code() { return "blob_trust_below_threshold"; }
  auto fields() const { return std::tie(score, key_id, threshold); }
};

// By its text the bound is inclusive: a score of 0.9 at threshold 0.9 counts as a match.
struct HashMatchedKnownBad {
  std::string database;  // the hash database's identifier
  double score;
  double threshold;
  static constexpr std::string_view text =
      "hash matched known-bad database {} (score {} >= threshold {})";
  static constexpr std::string_view code() { return "blob_hash_matched_known_bad"; }
  auto fields() const {
    // std::tie accepts lvalues only, so the temporary Tagged needs a tuple that holds it by value.
    // The two doubles stay references into this error, so the tuple must not outlive it.
    return std::tuple<Tagged, const double&, const double&>(Tagged{"HashDatabaseId", database},
                                                            score, threshold);
  }
};

// Only the start of the range is kept; a caller that also needs the requested end has to remember
// it itself.
struct RangeNotSatisfiable {
  std::uint64_t start;
  std::uint64_t size;
  static constexpr std::string_view text = "range start {} not satisfiable for blob of size {}";
  static constexpr std::string_view code() { return "blob_range_not_satisfiable"; }
  auto fields() const { return std::tie(start, size); }
};

// The digest is that of the External chunk, not of the blob being read, because the chunk is what
// the reader has to fetch elsewhere.
struct RangeSpansExternalChunk {
  std::string sha256_hex;
  static constexpr std::string_view text =
      "range spans an External chunk (sha256={}); persist cannot dereference it — fetch the chunk "
      "from its external ref directly";
  static constexpr std::string_view code() { return "blob_range_spans_external_chunk"; }
  auto fields() const { return std::tie(sha256_hex); }
};

struct NotGranted {
  std::string viewer;
  std::string blob;  // hex address
  static constexpr std::string_view text = "viewer {} holds no key_grant for blob {}";
  static constexpr std::string_view code() { return "blob_not_granted"; }
  auto fields() const { return std::tie(viewer, blob); }
};

struct NotHeld {
  std::string blob;  // hex address
  static constexpr std::string_view text = "blob {} is not held by this substrate";
  static constexpr std::string_view code() { return "blob_not_held"; }
  auto fields() const { return std::tie(blob); }
};

// The action is set into the sentence as a verb: tier "crit" with action "serve" reads "disk
// pressure (crit): refusing to serve federation-proxied content".
struct DiskPressureProxyRefused {
  std::string tier;    // normal, warn, crit, stop or host_at_risk
  std::string action;  // "accept" or "serve"
  static constexpr std::string_view text =
      "disk pressure ({}): refusing to {} federation-proxied content; local + family content is "
      "unaffected — fetch from another holder";
  static constexpr std::string_view code() { return "blob_disk_pressure_proxy_refused"; }
  auto fields() const { return std::tie(tier, action); }
};

using Backend = Detail<"blob_backend", "backend: {}">;

}  // namespace blob

using BlobErrorVariants = Variants<
    blob::HashMismatch, blob::InlineSizeExceeded, blob::InvalidArgument, blob::AttestationEmissionFailed,
    blob::TrustBelowThreshold, blob::HashMatchedKnownBad, blob::RangeNotSatisfiable,
    blob::RangeSpansExternalChunk, blob::NotGranted, blob::NotHeld, blob::DiskPressureProxyRefused,
    blob::Backend>;

// Each variant converts implicitly to this type through the inherited constructor. index() follows
// the list above, HashMismatch 0 to Backend 11, so a variant inserted in the middle renumbers
// those after it.
class BlobError : public ErrorOf<BlobErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<BlobErrorVariants>;

}  // namespace rodad::errors
