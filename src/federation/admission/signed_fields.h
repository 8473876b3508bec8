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
// A field that bears trust also declares, beside its entry, which way is weaker. Where copies of
// one signed statement differ in such a field that the envelope does not state, the row keeps the
// weaker value, whichever copy came first: nobody but the signer can make a statement say more
// than its signature does, but anyone who relays it may make it say less. `weaken` moves the row's
// value towards the copy's and says whether it moved; the arrival time caps the fields whose effect
// an unsigned value could otherwise postpone (a revocation takes effect no later than it arrived).
//
// A signature counts only as the statement its signed bytes say they are, so each kind also
// declares what its envelope must carry to be that kind and name its subject, and which marks no
// envelope of that kind carries (another kind's). `check_signed_fields` runs it after the table, on
// every door of the kind, so no envelope signed as one statement is stored as another:
//   key record    names the key id it registers (`key_id`, equal to the row's); carries no
//                 revocation or attestation mark; its `kind`, where stated, is "key_registration";
//   revocation    names the key it revokes (`revoked_key_id`, or `revoked` as it was first signed;
//                 each it states equal to the row's); carries no
//                 registration or attestation mark; its `kind`, where stated, is "key_revocation";
//   attestation   carries no registration or revocation mark, and says its type where the type
//                 bears power: a `kind` names the type it is ("holds_bytes" the holds_bytes:sha256:
//                 types), and is never another's; a stated `attestation_type` names it as well;
//                 "delegates_to" needs its kind; "withdraws" the statement it references (a bare
//                 reference is a withdrawal's form); "recants" and "supersedes" their kind; a
//                 holds_bytes:sha256:<8 hex> type needs its kind and is the tag of a full hash its
//                 `evidence_refs` name; only a retraction references a statement, and only
//                 "scores" carries a `score` (unless its type is named); a type under a prefix
//                 that bears power (age and capacity assurances, accord, consent, the reserved
//                 emitter prefixes) needs its own text as the `attestation_type` or the
//                 `dimension`. A bare dimension names no type ("scores" or a custom type), so
//                 the one-statement rule keys an attestation by its type as well (replay.h).
// The same declarations decide what a raw signing door (the engine's key over a caller's bytes,
// exactly as given) refuses: bytes that, sent as an envelope with the engine's signature, would be
// the engine's registration, revocation or attestation of a type that bears power
// (`power_bearing_statement`). Plain "scores" and "vouches" envelopes have no mark of their own, so
// nothing tells them from other JSON.
// None of the three is the signed object of a trace, a vote, a node governance record, a fountain
// manifest, a contribution, an audit entry, an organisation record, a signed identity occurrence,
// an edge detection or a group roster, each known by two members that only it carries together;
// the statements that sign tagged binary or text forms (stream heads, receipts, budgets, delivery
// records, accord participations, wholeness witnesses) share no bytes with any JSON envelope.
// A registration's identity type and roles bear power only where its envelope states them:
// `registration_states` is the one reading of that. Its ML-DSA-65 key binds to the row only where
// the envelope states it: nothing else the holder signs names it.
//
// Thread-safety: the tables are constant and the check is a pure function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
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
  // Set for a trust-bearing field: weakens `row` by `copy` (and the arrival), true when it moved.
  bool (*weaken)(R& row, const R& copy, time::Instant arrival) = nullptr;
};

template <class R>
struct SignedKind {
  std::string_view record;  // names the record in refusals
  std::span<const SignedField<R>> fields;
  // Why the envelope is no statement of this kind about the row's subject; none when it is one.
  std::optional<std::string> (*not_this_kind)(const json::Value& envelope, const R& row);
};

inline constexpr std::string_view KEY_REGISTRATION_KIND = "key_registration";
inline constexpr std::string_view KEY_REVOCATION_KIND = "key_revocation";

// Whether only the row's own key vouches for it, or another key does as well.
enum class Vouching : std::uint8_t { self, another };

extern const SignedKind<codec::KeyRecord> KEY_RECORD_FIELDS;
extern const SignedKind<codec::Attestation> ATTESTATION_FIELDS;
extern const SignedKind<codec::Revocation> REVOCATION_FIELDS;

// Why `bytes` signed with the engine's key could be admitted as its statement of a kind that bears
// power, read as an envelope: a registration or revocation mark, a registration or revocation
// `kind`, a `kind`, `attestation_type` or `dimension` naming a type that bears power, a delegate or
// a referenced statement; none for bytes that are no JSON object or carry none of these.
std::optional<std::string> power_bearing_statement(std::string_view bytes);

// Whether the attestation's signed bytes state its type: a `kind` naming it, the type itself as
// `attestation_type`, the member only its type's honest form carries (a scores statement's
// `score`, a withdrawal's bare reference), or a type under a prefix with power as `dimension`. A
// type they do not state is its sender's choice: one signed statement is admitted under whichever
// such type came first, and the reads that weigh or confer count it for no type.
bool states_its_type(const codec::Attestation& a);

// A key record is vouched for by another key when its scrub or any of its additional scrubs is.
Vouching vouching_of(const codec::KeyRecord& r);
// The additional scrub the row carries under its own key id, none when it carries none: its
// holder's signature beside another key's anchor once it verifies against the row's own keys.
const codec::ScrubSig* own_co_signature(const codec::KeyRecord& r);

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
  if (auto diverges = match.result(); !diverges) return diverges;
  if (auto why = kind.not_this_kind(envelope, row))
    return std::unexpected(errors::federation::InvalidArgument{
        std::string(kind.record) + ": the signed envelope is no " + std::string(kind.record) + " of this row (" + *why +
        ") (rejected)"});
  return {};
}

// The row weakened by a copy of its statement in every trust-bearing field the envelope leaves
// unstated; true when any field moved. A first copy weakens itself (`copy` the row): only the
// arrival then caps it.
template <class R>
bool weaken_unstated(const SignedKind<R>& kind, const json::Value& envelope, R& row, const R& copy,
                     time::Instant arrival) {
  bool moved = false;
  for (const auto& field : kind.fields)
    if (field.weaken && !envelope_states(envelope, field.name)) moved = field.weaken(row, copy, arrival) || moved;
  return moved;
}

// `copy` given the row's identity type, identity reference, roles and validity wherever `envelope`
// leaves them unstated: what only a sender chose beside the signature.
void take_unstated(const json::Value& envelope, const codec::KeyRecord& row, codec::KeyRecord& copy);

// Whether `copy` is the stored row's signed registration again, differing at most in what its
// envelope leaves unstated, in the sender's own times beside it, in other keys' co-signatures
// beside the holder's, and in the ML-DSA-65 half: one a row still waiting for it lacks, or another
// half under the same ML-DSA-65 key over the same bytes (the copy's door verified either). Such a copy is never refused because another copy came first: `weaken_unstated`
// and `more_co_signatures` decide what the row keeps.
bool same_key_statement(const codec::KeyRecord& row, const codec::KeyRecord& copy);

// The row given each additional scrub of `copy` that `verifies` and whose co-signer the row has no
// verifying one of; true when any came. A co-signature is its co-signer's word over the holder's
// signed bytes, which no relay can make: dropping one is all a relay can do, so the row keeps
// every one a copy brings that verifies, and a copy without it takes nothing away.
bool more_co_signatures(codec::KeyRecord& row, const codec::KeyRecord& copy,
                        const std::function<bool(const codec::ScrubSig&)>& verifies);

// The key record's own envelope against it.
std::expected<void, FederationError> check_key_record_fields(const codec::KeyRecord& r);

// Who signed a row's registration, as far as what it states of the key bears power: the key's own
// holder (the row is scrubbed by the key itself or by another row holding it, or an authority over
// the key anchored it, or the row carries the key's own verifying signature beside its anchor; an
// operator's peer row is the operator's word), or a third party, whose word
// about another key's type confers nothing even where it signed the key's public halves.
enum class RegistrationSigner : std::uint8_t { holder, third_party };
// What the row shows by itself: its holder's where it is self-scrubbed or an operator's row. A row
// another key vouched for is settled against the directory (`registration_signer`, key_standing.h).
RegistrationSigner signer_on_its_face(const codec::KeyRecord& r);

// Whether the row's registration states `member` ("identity_type", "roles") as its holder's word:
// what the key's registration says of itself, beside which the row's column is only the sender's
// word. A peer row an operator added holds the operator's word and states what it carries.
bool registration_states(const codec::KeyRecord& r, std::string_view member, RegistrationSigner signer);
bool registration_states(const codec::KeyRecord& r, std::string_view member);  // as signed on its face
// The row's identity type where its holder's registration states it, else empty: what a check that
// grants a power by identity type reads.
std::string_view stated_identity_type(const codec::KeyRecord& r, RegistrationSigner signer);
std::string_view stated_identity_type(const codec::KeyRecord& r);  // as signed on its face

// The attestation's subjects where its signed envelope states them (the table binds them to the
// row's), else none: a list a sender put beside the signature names nobody who holds a power over
// the statement, the sender included.
std::span<const std::string> stated_subject_key_ids(const codec::Attestation& a);

}  // namespace rodad::federation::admission
