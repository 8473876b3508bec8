// Which typed fields of each signed record kind its signed envelope binds, declared once per kind,
// and the one check every store, the directory capsule and replication run before they write.
//
// Each field is declared with how the envelope must speak of it:
//   must             the envelope states it, and the row's value equals what it states;
//   must_if_vouched  as `must` when a key other than the row's own vouches for the row (only the
//                    envelope can then say which key and keys the voucher meant), else as
//                    `when_stated`;
//   when_stated      where the envelope states it, the row's value equals it (times as instants).
// A refusal reads "{record}: typed {field} diverges from the signed envelope (rejected)". A new
// record kind declares its table here, so it cannot leave a field its signature covers unbound;
// the tables are what the README's security notes describe.
//
// Thread-safety: the tables are constant and the check is a pure function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "codec/federation_records.h"
#include "federation/admission/envelope.h"

namespace rodad::federation::admission {

enum class Stated : std::uint8_t { must, must_if_vouched, when_stated };

template <class R>
struct SignedField {
  std::string_view name;  // the envelope member
  Stated stated;
  void (*compare)(EnvelopeMatch&, std::string_view name, const R&);
};

template <class R>
struct SignedKind {
  std::string_view record;  // names the record in refusals
  std::span<const SignedField<R>> fields;
};

// Whether only the row's own key vouches for it, or another key does as well.
enum class Vouching : std::uint8_t { self, another };

extern const SignedKind<codec::KeyRecord> KEY_RECORD_FIELDS;
extern const SignedKind<codec::Attestation> ATTESTATION_FIELDS;
extern const SignedKind<codec::Revocation> REVOCATION_FIELDS;

// A key record is vouched for by another key when its scrub or any of its additional scrubs is.
Vouching vouching_of(const codec::KeyRecord& r);

// The row against its signed envelope by the kind's table; the first divergence is the refusal.
template <class R>
std::expected<void, FederationError> check_signed_fields(const SignedKind<R>& kind, const json::Value& envelope,
                                                         const R& row, Vouching vouching) {
  EnvelopeMatch match(envelope, kind.record, EnvelopeMatch::Members::where_stated);
  for (const auto& field : kind.fields) {
    const bool must = field.stated == Stated::must ||
                      (field.stated == Stated::must_if_vouched && vouching == Vouching::another);
    if (must) match.require(field.name);
    field.compare(match, field.name, row);
  }
  return match.result();
}

// The key record's own envelope against it.
std::expected<void, FederationError> check_key_record_fields(const codec::KeyRecord& r);

}  // namespace rodad::federation::admission
