// The key-row rules every back-end shares: what publication, adoption, supersession, consent-role
// and PQC completion check before they write, and which conditional statement they write with.
#include "federation/directory/directory.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/id_bound.h"
#include "codec/row_hash.h"
#include "codec/timestamp.h"
#include "codec/writers.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/canonical.h"
#include "federation/admission/delegation.h"
#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "federation/admission/revocation.h"
#include "federation/admission/rules.h"
#include "federation/admission/signed_fields.h"
#include "json/jcs.h"
#include "json/writer.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;

std::optional<OperationInfo> find_operation(std::string_view name) {
  for (const auto& op : OPERATIONS)
    if (op.name == name) return op;
  return std::nullopt;
}

std::string compact_json(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

FederationError not_implemented(std::string_view operation) {
  return fe::Backend{fmt::format("{}: not implemented", operation)};
}

std::string_view outcome_text(AdoptOutcome o) { return o == AdoptOutcome::upgraded ? "upgraded" : "already_adopted"; }

std::string_view outcome_text(ReplicatedKeyOutcome o) {
  switch (o) {
    case ReplicatedKeyOutcome::inserted: return "inserted";
    case ReplicatedKeyOutcome::upgraded: return "upgraded";
    case ReplicatedKeyOutcome::unchanged: return "unchanged";
    case ReplicatedKeyOutcome::refused: return "refused";
    case ReplicatedKeyOutcome::superseded: return "superseded";
  }
  return "refused";
}

std::optional<std::string_view> sub_micro_key_time(const KeyRecord& r) {
  auto sub = [](Instant t) { return codec::truncate_to_micros(t) != t; };
  if (sub(r.valid_from)) return "valid_from";
  if (r.valid_until && sub(*r.valid_until)) return "valid_until";
  if (sub(r.scrub_timestamp)) return "scrub_timestamp";
  if (r.pqc_completed_at && sub(*r.pqc_completed_at)) return "pqc_completed_at";
  return std::nullopt;
}

std::optional<std::string> key_record_id_refusal(const KeyRecord& r) {
  return codec::id_length_refusal({{"key_id", r.key_id},
                                   {"scrub_key_id", r.scrub_key_id},
                                   {"identity_type", r.identity_type},
                                   {"identity_ref", r.identity_ref}});
}

FedResult<void> ids_within_bound(std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  if (auto refusal = codec::id_length_refusal(ids)) return std::unexpected(fe::InvalidArgument{std::move(*refusal)});
  return {};
}

bool same_public_keys(const KeyRecord& a, const KeyRecord& b) {
  return a.pubkey_ed25519_base64 == b.pubkey_ed25519_base64 && a.pubkey_ml_dsa_65_base64 == b.pubkey_ml_dsa_65_base64;
}

namespace {

// Every writer of key rows refuses what the store could not give back as hashed, whichever door
// the row came through.
FedResult<void> check_key_times(const KeyRecord& r) {
  if (auto field = sub_micro_key_time(r))
    return std::unexpected(fe::InvalidArgument{fmt::format("{} has digits below the microsecond", *field)});
  if (auto refusal = key_record_id_refusal(r)) return std::unexpected(fe::InvalidArgument{std::move(*refusal)});
  return {};
}

bool is_conflict(const FederationError& e) { return e.get_if<fe::Conflict>() != nullptr; }

// The columns of a rewrite; `label_hex` names the hex failure ("original_content_hash hex: {}").
FedResult<KeyRewrite> rewrite_columns(const KeyRecord& r) {
  KeyRewrite cols;
  cols.envelope_json = compact_json(r.registration_envelope);
  if (r.attestation_evidence) cols.evidence_json = compact_json(*r.attestation_evidence);
  cols.roles = r.roles;
  cols.additional_scrubs_json = codec::additional_scrubs_to_json(r.additional_scrubs);
  cols.marks = admission::key_marks(r);
  auto hash = crypto::hex_decode(r.original_content_hash);
  if (!hash) return std::unexpected(fe::InvalidArgument{fmt::format("original_content_hash hex: {}", hash.error().to_string())});
  cols.content_hash = std::move(*hash);
  return cols;
}

// Whether the key's holder may take a row another key filed under its key id: `record` is the
// holder's self-signed registration of the row's Ed25519 key, and nothing of the row is the
// holder's word (`registration_signer`), so first come would otherwise shut the holder out of its
// own key id with a voucher's statement that confers nothing. A row the holder stands behind
// (signed, co-signed or anchored for it) is never taken, and a row of another Ed25519 key is
// another identity's. A row holding the Ed25519 key beside an ML-DSA-65 key the registration does
// not hold is taken only while nothing is filed under it: what is verified under both those keys
// is their signer's, and the taker may be whoever holds the classical key alone.
FedResult<bool> holder_may_take(FederationDirectory& dir, const KeyRecord& row, const KeyRecord& record) {
  if (!self_signed(record) || self_signed(row) || row.pubkey_ed25519_base64 != record.pubkey_ed25519_base64)
    return false;
  if (!admission::holds_the_keys_of(record, row)) {
    auto filed = dir.attestations_filed_under(row.key_id);
    if (!filed) return std::unexpected(std::move(filed.error()));
    if (*filed) return false;
  }
  auto signer = admission::registration_signer(dir, row);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return *signer == admission::RegistrationSigner::third_party;
}

// Two rules of who may file a key under an id, each refused before anything is written:
//   - the engine's own derived id holds only the engine's key, else a row filed first would lock
//     the engine out of its own registration; every other id is free text, whatever it looks like;
//   - a key takes a further id only by its own signed registration or an authority's anchor: a
//     key's statements are known by its public key, so a row another key vouched for that holds a
//     key its holder already registered would let its voucher relay the holder's statements as its
//     own row's. Rows of a key only vouchers filed (no holder's row yet) say nothing of its holder
//     and are stored as before; the holder's own row, once filed, is the one its
//     statements count for (`holders_own_id`). A self-signed row holding the Ed25519 key beside
//     another ML-DSA-65 key, or a classical row where the vouched one holds an ML-DSA-65 key, is
//     another signer's (whoever holds the classical key alone), which keeps no row of this one out.
FedResult<void> may_hold_its_key(FederationDirectory& dir, const KeyRecord& record, crypto::ByteView ed25519) {
  auto signer = admission::registration_signer(dir, record);
  if (!signer) return std::unexpected(std::move(signer.error()));
  (void)ed25519;
  // The engine's ML-DSA-65 key counts too where it signs with one: a row under its id signed by its
  // Ed25519 key beside another ML-DSA-65 key is whoever holds the classical key alone, and would
  // read as the engine's own registration (its tree heads are held to such a row). A row another
  // key vouched for there is never taken for the engine's, and the engine's registration takes it.
  if (const auto own = dir.own_key();
      own && record.key_id == own->key_id &&
      (record.pubkey_ed25519_base64 != own->pubkey_ed25519_base64 ||
       (self_signed(record) && own->pubkey_ml_dsa_65_base64 && record.pubkey_ml_dsa_65_base64 &&
        record.pubkey_ml_dsa_65_base64 != own->pubkey_ml_dsa_65_base64)))
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "key_id {} is this engine's own derived id and holds only the engine's key (rejected)", record.key_id)});
  if (*signer == admission::RegistrationSigner::holder) return {};
  // The holder's own registration of the key, read through an index of self-signed rows alone, so
  // the check costs the same however many rows vouchers filed for the key.
  auto own = dir.self_signed_keys_by_ed25519(record.pubkey_ed25519_base64);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const auto& row : *own)
    if (row.key_id != record.key_id && admission::holds_the_keys_of(row, record))
      return std::unexpected(fe::Conflict{fmt::format(
          "key_id {}: its Ed25519 key is registered by its holder as {}, and {} vouches for it under another id; a "
          "key takes a further id only by its own signed registration (rejected)",
          record.key_id, row.key_id, record.scrub_key_id)});
  return {};
}

}  // namespace

// --- put_public_key --------------------------------------------------------------------------

FedResult<std::vector<codec::Attestation>> FederationDirectory::list_attestations_for_types(
    std::string_view attested_key_id, std::span<const std::pair<std::string_view, TypeMatch>> types) {
  std::vector<codec::Attestation> rows;
  for (const auto& [type, match] : types) {
    auto some = list_attestations_for_type(attested_key_id, type, match);
    if (!some) return std::unexpected(std::move(some.error()));
    rows.insert(rows.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
  }
  std::ranges::stable_sort(rows, std::ranges::greater{}, &codec::Attestation::asserted_at);
  return rows;
}

FedResult<void> FederationDirectory::put_public_key(KeyRecord record) {
  if (auto times = check_key_times(record); !times) return times;
  // Nothing enters unverified: the scrub signature is checked against the record's own key or a
  // registered signer; publication admits the Ed25519 half alone (the PQC half follows later).
  if (auto gate = check_key_registration(*this, record, /*allow_pending=*/true); !gate) return gate;
  auto ed25519 = decode_key_record_ed25519(record);
  if (!ed25519) return std::unexpected(std::move(ed25519.error()));
  if (auto ok = may_hold_its_key(*this, record, *ed25519); !ok) return ok;
  if (auto c = check_claimed_roles(record); !c) return c;
  record.vazariv_row_hash = codec::key_record_row_hash(record);
  auto hash = crypto::hex_decode(record.original_content_hash);
  if (!hash)
    return std::unexpected(fe::InvalidArgument{fmt::format("original_content_hash hex decode: {}", hash.error().to_string())});
  if (record.algorithm != "hybrid")
    return std::unexpected(fe::InvalidArgument{fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm)});
  const std::string envelope = compact_json(record.registration_envelope);
  std::optional<std::string> evidence;
  if (record.attestation_evidence) evidence = compact_json(*record.attestation_evidence);
  // Both back-ends refuse an unknown consent role before any row is read, so a re-publication
  // answers alike whatever is stored.
  if (auto ok = verify::parse_consent_role(record.consent_role); !ok)
    return std::unexpected(fe::InvalidArgument{ok.error()});

  auto r = insert_key_row(record, envelope, evidence, *hash, codec::additional_scrubs_to_json(record.additional_scrubs),
                          admission::key_marks(record));
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r == InsertResult::exists_different) {
    // The stored statement again, as another sender chose what its signature leaves unsaid.
    auto copy = admit_key_copy(record);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (*copy) return {};
    // The holder's own registration after another key's vouching: the holder's statement takes
    // the row, while the row is still the one judged.
    auto stored = lookup_public_key(record.key_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      auto take = holder_may_take(*this, **stored, record);
      if (!take) return std::unexpected(std::move(take.error()));
      if (*take) {
        auto cols = rewrite_columns(record);
        if (!cols) return std::unexpected(std::move(cols.error()));
        auto changed = update_key_copy(record, *cols, (*stored)->vazariv_row_hash);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed == 0)
          return std::unexpected(fe::Conflict{fmt::format("key_id {}: row changed concurrently", record.key_id)});
        return {};
      }
    }
    return std::unexpected(fe::Conflict{fmt::format("key_id {} already exists with different content", record.key_id)});
  }
  // The signer's registration is its one row: the same signed envelope does not register its key
  // again as another identity.
  if (*r == InsertResult::replays_registration)
    return std::unexpected(fe::Conflict{fmt::format(
        "key_id {} replays a signed registration of its public key stored under another key_id (one signed "
        "registration backs one key row; rejected)",
        record.key_id)});
  return {};
}

FedResult<bool> FederationDirectory::admit_key_copy(const KeyRecord& record) {
  auto stored = lookup_public_key(record.key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || !admission::same_key_statement(**stored, record)) return false;
  const KeyRecord& row = **stored;
  // Whichever copy came first, the row keeps the weaker of what the copies chose beside the
  // signature, and every co-signature any of them brings that verifies; a copy carrying the verified ML-DSA-65 half the row still lacks completes it.
  KeyRecord kept = row;
  const Instant now = codec::truncate_to_micros(time::now());
  bool moved = admission::weaken_unstated(admission::KEY_RECORD_FIELDS, row.registration_envelope, kept, record, now);
  // A co-signature counts as its co-signer's key verifies it over the holder's signed bytes, the
  // check the roster's count makes; one that does not is left out, as no count would take it.
  auto canonical = json::jcs_canonicalize(row.registration_envelope);
  // A co-signer the store could not look up is not judged: the copy fails as the store's, to be
  // sent again, rather than lose a co-signature that would have verified.
  std::optional<FederationError> lookup_failed;
  const auto verifies = [&](const codec::ScrubSig& sig) {
    if (!canonical || lookup_failed) return false;
    const verify::HybridPolicy policy = sig.scrub_signature_pqc ? verify::HybridPolicy(verify::StrictPolicy{})
                                                                : verify::HybridPolicy(verify::Ed25519FallbackPolicy{});
    std::optional<std::string_view> pqc;
    if (sig.scrub_signature_pqc) pqc = *sig.scrub_signature_pqc;
    auto verified = verify_hybrid_with_directory(*this, crypto::as_bytes(*canonical), sig.scrub_key_id,
                                                 sig.scrub_signature_classical, pqc, policy, std::nullopt);
    if (!verified)
      if (const auto* failed = store_failure(verified.error())) lookup_failed = fe::Backend{*failed};
    return verified.has_value();
  };
  moved = admission::more_co_signatures(kept, record, verifies) || moved;
  if (lookup_failed) return std::unexpected(std::move(*lookup_failed));
  if (!row.scrub_signature_pqc && record.scrub_signature_pqc) {
    kept.pubkey_ml_dsa_65_base64 = record.pubkey_ml_dsa_65_base64;
    kept.scrub_signature_pqc = record.scrub_signature_pqc;
    kept.pqc_completed_at = now;
    moved = true;
  }
  if (!moved) return true;
  kept.vazariv_row_hash = codec::key_record_row_hash(kept);
  auto cols = rewrite_columns(kept);
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto changed = update_key_copy(kept, *cols, row.vazariv_row_hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0)
    return std::unexpected(fe::Conflict{fmt::format("key_id {}: row changed concurrently", record.key_id)});
  return true;
}

FedResult<void> FederationDirectory::check_claimed_roles(const KeyRecord& record) {
  if (record.identity_type == "accord_holder") {
    if (auto ok = codec::check_accord_holder_attestation(policy_, record.key_id, record.attestation_evidence,
                                                         time::now());
        !ok)
      return ok;
  }
  if (auto c = check_canonical_role_claim(*this, record); !c) return c;
  return check_infra_attest_role_claim(*this, record);
}

// --- adopt_scrub_upgrade ---------------------------------------------------------------------

namespace {

// The type counts as the row's registration states it (an adopted row is self-scrubbed, so that is
// its holder's word): a type a relay put beside it would shut the row to the accord's own anchoring.
bool accord_holder_row(const KeyRecord& row) {
  if (admission::has_role(admission::stated_identity_type(row), "accord_holder")) return true;
  const auto roster = static_key_list_snapshot();
  return roster && std::find(roster->begin(), roster->end(), row.key_id) != roster->end();
}

// An upgrade only re-anchors what the owner registered: the vouching signature must cover the
// row's own registration (its canonical bytes), and nothing the owner's row holds of keys,
// validity or identity type may move. Otherwise any registered key could sign some envelope and
// pin its own ML-DSA-65 key or an ended validity on another identity's row, which, once anchored,
// is never adopted again. A founder's row is the deployment's root and is never re-anchored.
// A genesis seed the founders signed is their word on the whole record: only its keys must be the
// row's.
FedResult<void> adoptable(const KeyRecord& row, const KeyRecord& record, bool founders_seed) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fe::Conflict{fmt::format("adopt_scrub_upgrade {}: {}", record.key_id, why)});
  };
  if (accord_holder_row(row)) return refuse("an accord holder's row is never adopted");
  if (founders_seed) {
    if (!same_public_keys(record, row)) return refuse("an upgrade never changes the row's keys");
    return {};
  }
  const auto own = json::jcs_canonicalize(row.registration_envelope);
  const auto offered = json::jcs_canonicalize(record.registration_envelope);
  if (!own || !offered || *own != *offered)
    return refuse("the vouching signature covers another envelope than the row's own registration");
  if (!same_public_keys(record, row) || record.valid_from != row.valid_from || record.valid_until != row.valid_until ||
      record.identity_type != row.identity_type)
    return refuse("an upgrade never changes the row's keys, validity or identity type");
  return {};
}

// What the vouching envelope leaves unsaid of the row's roles, identity, and validity stays as the
// row holds it: a vouching key signs only its envelope, so whatever it sends beside it is nobody's
// word, and an upgrade is not refused over it.
void keep_unstated(const KeyRecord& row, KeyRecord& record) {
  admission::take_unstated(record.registration_envelope, row, record);
}

// The node's own signature over its registration, beside the anchor of an upgrade its owner made:
// `held` is the row's self-signature, or the one an earlier such upgrade kept. The owner's scrub
// makes the row another key's, and the owner is the node's owner only while the node's signed
// "node" counts, so without it the upgrade would end the very ownership that allowed it; with it
// the node's statements stay its holder's (`registration_signer`). A co-signature under the node's
// id that the anchor brings is replaced by the one the row holds.
void keep_holder_signature(codec::ScrubSig held, KeyRecord& record) {
  std::erase_if(record.additional_scrubs, [&](const codec::ScrubSig& s) { return s.scrub_key_id == record.key_id; });
  record.additional_scrubs.push_back(std::move(held));
}

enum class Anchor : std::uint8_t { accord_holder, owner };

// Only an authority anchors another key's row: an accord holder (the pinned founders among them)
// or the node's one live owner, and only while that key is in force.
FedResult<Anchor> anchoring_authority(FederationDirectory& dir, const KeyRecord& record) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fe::Conflict{fmt::format("adopt_scrub_upgrade {}: vouching key {} {}", record.key_id,
                                                    record.scrub_key_id, why)});
  };
  auto signer = admission::key_standing(dir, record.scrub_key_id, time::now());
  if (!signer) return std::unexpected(std::move(signer.error()));
  if (!signer->record) return refuse("is not registered");
  if (signer->refusal) return refuse("vouches for nothing: " + signer->refusal->reason());
  auto holder = admission::holds_accord_powers(dir, *signer->record);
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (*holder) return Anchor::accord_holder;
  auto owner = admission::sole_owner(dir, record.key_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (*owner == record.scrub_key_id) return Anchor::owner;
  return refuse("has no authority to anchor it: only an accord holder in force or the node's one live owner does");
}

}  // namespace

FedResult<AdoptOutcome> FederationDirectory::adopt_scrub_upgrade(KeyRecord record) {
  return adopt(std::move(record), false);
}

FedResult<AdoptOutcome> FederationDirectory::adopt_genesis_seed(KeyRecord seed) { return adopt(std::move(seed), true); }

FedResult<AdoptOutcome> FederationDirectory::adopt(KeyRecord record, bool founders_seed) {
  if (!founders_seed)
    if (auto times = check_key_times(record); !times) return std::unexpected(std::move(times.error()));
  if (self_signed(record))
    return std::unexpected(
        fe::InvalidArgument{"adopt_scrub_upgrade requires a granting-authority record (scrub_key_id != key_id)"});
  if (auto k = decode_key_record_ed25519(record); !k) return std::unexpected(std::move(k.error()));
  if (auto bound = admission::check_key_record_fields(record); !bound) return std::unexpected(std::move(bound.error()));
  if (record.algorithm != "hybrid")
    return std::unexpected(
        fe::InvalidArgument{fmt::format("adopt_scrub_upgrade algorithm must be 'hybrid' (got '{}')", record.algorithm)});
  if (auto c = check_canonical_role_claim(*this, record); !c) return std::unexpected(std::move(c.error()));
  if (auto c = check_infra_attest_role_claim(*this, record); !c) return std::unexpected(std::move(c.error()));
  auto stored = lookup_public_key(record.key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(fe::InvalidArgument{fmt::format(
        "adopt_scrub_upgrade: no existing row for {} — use register_federation_key", record.key_id)});
  const KeyRecord& row = **stored;
  keep_unstated(row, record);
  // Adopting the same anchor again compares it with the row as that upgrade wrote it.
  if (const auto* kept = admission::own_co_signature(row); kept && !self_signed(row)) keep_holder_signature(*kept, record);
  record.vazariv_row_hash = codec::key_record_row_hash(record);
  if (row.pubkey_ed25519_base64 != record.pubkey_ed25519_base64)
    return std::unexpected(
        fe::Conflict{fmt::format("adopt_scrub_upgrade {}: pubkey change refused (different identity)", record.key_id)});
  if (!self_signed(row)) {
    if (row.vazariv_row_hash == record.vazariv_row_hash) return AdoptOutcome::already_adopted;
    return std::unexpected(fe::Conflict{fmt::format(
        "adopt_scrub_upgrade {}: already anchored to a different record (downgrade/replace refused)", record.key_id)});
  }
  if (auto ok = adoptable(row, record, founders_seed); !ok) return std::unexpected(std::move(ok.error()));
  auto anchor = anchoring_authority(*this, record);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  if (*anchor == Anchor::owner) {
    keep_holder_signature(codec::ScrubSig{row.key_id, row.scrub_signature_classical, row.scrub_signature_pqc}, record);
    record.vazariv_row_hash = codec::key_record_row_hash(record);
  }
  auto cols = rewrite_columns(record);
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto changed = update_key_adopt(record, *cols);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0)
    return std::unexpected(fe::Conflict{fmt::format("adopt_scrub_upgrade {}: row changed concurrently", record.key_id)});
  return AdoptOutcome::upgraded;
}

// --- supersede_canonical_record (the replicated apply) ------------------------------------------

FedResult<ReplicatedKeyRoute> FederationDirectory::classify_replicated_key(const KeyRecord& record) {
  // A record whose typed fields say other than what was signed is refused whatever is stored; a
  // key that is no Ed25519 key still raises, as every route's own checks do.
  if (auto k = decode_key_record_ed25519(record); !k) return std::unexpected(std::move(k.error()));
  if (!admission::check_key_record_fields(record)) return ReplicatedKeyRoute::refused;
  auto stored = lookup_public_key(record.key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return ReplicatedKeyRoute::insert;
  const KeyRecord& row = **stored;
  if (codec::key_record_row_hash(record) == row.vazariv_row_hash) return ReplicatedKeyRoute::unchanged;
  // The stored statement again: left as the weaker copy makes it, once its signature verifies.
  if (admission::same_key_statement(row, record)) {
    if (auto gate = check_key_registration(*this, record, /*allow_pending=*/true); !gate) {
      const auto& e = gate.error();
      if (e.get_if<fe::InvalidArgument>() || e.get_if<fe::SignatureInvalid>()) return ReplicatedKeyRoute::refused;
      return std::unexpected(e);
    }
    return ReplicatedKeyRoute::copy;
  }
  // The holder's own registration after another key's vouching is published as a new row would
  // be: publication lets it take the row (`holder_may_take`).
  auto take = holder_may_take(*this, row, record);
  if (!take) return std::unexpected(std::move(take.error()));
  if (*take) return ReplicatedKeyRoute::insert;
  if (!same_public_keys(record, row)) return ReplicatedKeyRoute::refused;
  if (self_signed(record)) return ReplicatedKeyRoute::refused;
  if (self_signed(row)) {
    if (auto gate = check_key_registration(*this, record); !gate) {
      const auto& e = gate.error();
      if (e.get_if<fe::InvalidArgument>() || e.get_if<fe::SignatureInvalid>()) return ReplicatedKeyRoute::refused;
      return std::unexpected(e);
    }
    auto owner = owner_of(*this, record.key_id);
    if (!owner) {
      if (owner.error().get_if<fe::AmbiguousNodeOwner>()) return ReplicatedKeyRoute::refused;
      return std::unexpected(std::move(owner.error()));
    }
    if (!*owner) return ReplicatedKeyRoute::refused;
    auto authority = anchoring_authority(*this, record);
    if (!authority) {
      if (is_conflict(authority.error())) return ReplicatedKeyRoute::refused;
      return std::unexpected(std::move(authority.error()));
    }
    return ReplicatedKeyRoute::upgrade;
  }
  auto policy = check_canonical_role_registration(*this, row, record);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return *policy ? ReplicatedKeyRoute::supersede : ReplicatedKeyRoute::refused;
}

FedResult<ReplicatedKeyOutcome> FederationDirectory::supersede_step(KeyRecord record) {
  if (auto k = decode_key_record_ed25519(record); !k) return std::unexpected(std::move(k.error()));
  if (record.algorithm != "hybrid")
    return std::unexpected(fe::InvalidArgument{
        fmt::format("supersede_canonical_record algorithm must be 'hybrid' (got '{}')", record.algorithm)});
  if (self_signed(record))
    return std::unexpected(
        fe::InvalidArgument{"supersede_canonical_record requires an anchor-scrubbed record (scrub_key_id != key_id)"});
  if (auto bound = admission::check_key_record_fields(record); !bound) return std::unexpected(std::move(bound.error()));
  auto stored = lookup_public_key(record.key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("supersede_canonical_record: no existing row for {}", record.key_id)});
  const KeyRecord& row = **stored;
  if (!same_public_keys(record, row))
    return std::unexpected(fe::Conflict{
        fmt::format("supersede_canonical_record {}: pubkey change refused (different identity)", record.key_id)});
  if (self_signed(row))
    return std::unexpected(fe::Conflict{fmt::format(
        "supersede_canonical_record {}: existing row is self-signed (use adopt_scrub_upgrade)", record.key_id)});
  auto policy = check_canonical_role_registration(*this, row, record);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (!*policy)
    return std::unexpected(
        fe::Conflict{fmt::format("supersede_canonical_record {}: supersede policy refused", record.key_id)});
  record.vazariv_row_hash = codec::key_record_row_hash(record);
  if (record.vazariv_row_hash == row.vazariv_row_hash) return ReplicatedKeyOutcome::unchanged;
  auto cols = rewrite_columns(record);
  if (!cols) return std::unexpected(std::move(cols.error()));
  auto changed = update_key_supersede(record, *cols, row.vazariv_row_hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0)
    return std::unexpected(
        fe::Conflict{fmt::format("supersede_canonical_record {}: row changed concurrently", record.key_id)});
  return ReplicatedKeyOutcome::superseded;
}

FedResult<ReplicatedKeyOutcome> FederationDirectory::supersede_canonical_record(KeyRecord record) {
  if (auto times = check_key_times(record); !times) return std::unexpected(std::move(times.error()));
  auto route = classify_replicated_key(record);
  if (!route) return std::unexpected(std::move(route.error()));
  switch (*route) {
    case ReplicatedKeyRoute::insert: {
      auto put = put_public_key(std::move(record));
      if (put) return ReplicatedKeyOutcome::inserted;
      // A signature that does not verify is a refusal like any other; malformed input still
      // raises, as the publication write's own checks do.
      if (is_conflict(put.error()) || put.error().get_if<fe::SignatureInvalid>()) return ReplicatedKeyOutcome::refused;
      return std::unexpected(std::move(put.error()));
    }
    case ReplicatedKeyRoute::upgrade: {
      auto adopted = adopt_scrub_upgrade(std::move(record));
      if (adopted)
        return *adopted == AdoptOutcome::upgraded ? ReplicatedKeyOutcome::upgraded : ReplicatedKeyOutcome::unchanged;
      if (is_conflict(adopted.error())) return ReplicatedKeyOutcome::refused;
      return std::unexpected(std::move(adopted.error()));
    }
    case ReplicatedKeyRoute::supersede: {
      auto done = supersede_step(std::move(record));
      if (done) return *done;
      if (is_conflict(done.error())) return ReplicatedKeyOutcome::refused;
      return std::unexpected(std::move(done.error()));
    }
    case ReplicatedKeyRoute::copy: {
      auto copy = admit_key_copy(record);
      if (copy && *copy) return ReplicatedKeyOutcome::unchanged;
      if (copy || is_conflict(copy.error())) return ReplicatedKeyOutcome::refused;
      return std::unexpected(std::move(copy.error()));
    }
    case ReplicatedKeyRoute::unchanged: return ReplicatedKeyOutcome::unchanged;
    case ReplicatedKeyRoute::refused: return ReplicatedKeyOutcome::refused;
  }
  return ReplicatedKeyOutcome::refused;
}

// --- consent role, PQC completion, pending rows ---------------------------------------------------

FedResult<void> FederationDirectory::set_consent_role(std::string_view key_id,
                                                      std::optional<std::string_view> consent_role) {
  if (auto ok = verify::parse_consent_role(consent_role); !ok) return std::unexpected(fe::InvalidArgument{ok.error()});
  auto changed = update_consent_role(key_id, consent_role.value_or("unregistered"));
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0)
    return std::unexpected(fe::InvalidArgument{fmt::format("set_consent_role: no federation_keys row for {}", key_id)});
  return {};
}

namespace {

// The ML-DSA-65 key the row's signed registration names for its owner, none when it names none.
std::optional<std::string_view> registered_pqc_key(const KeyRecord& row) {
  if (!row.registration_envelope.is_object()) return std::nullopt;
  const json::Value* v = row.registration_envelope.find("pubkey_ml_dsa_65_base64");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

}  // namespace

// The ML-DSA-65 half signs what the Ed25519 half signed, so it must come from the key that scrubbed
// the row: a scrubber's registered key when another key scrubbed it, else the owner's own key,
// which the caller names and something signed or the host must tie to the owner. A key only the
// caller vouches for would let anyone pin a key of their own on another identity's pending row.
// A row scrubbed by another key names the key its registration states, else the scrubber's.
FedResult<std::string> FederationDirectory::verified_key_pqc_half(const KeyRecord& row,
                                                                  std::string_view pubkey_ml_dsa_65_base64,
                                                                  std::string_view scrub_signature_pqc,
                                                                  std::optional<std::string_view> host_tied_key) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        fe::SignatureInvalid{fmt::format("federation_keys row {}: ML-DSA-65 half refused: {}", row.key_id, why)});
  };
  const auto stated = registered_pqc_key(row);
  std::string ed_key = row.pubkey_ed25519_base64;
  std::string signer_pqc_key(pubkey_ml_dsa_65_base64);
  if (row.scrub_key_id != row.key_id) {
    auto scrubber = lookup_public_key(row.scrub_key_id);
    if (!scrubber) return std::unexpected(std::move(scrubber.error()));
    if (!*scrubber) return refuse(fmt::format("scrubber {} is not registered", row.scrub_key_id));
    if (!(*scrubber)->pubkey_ml_dsa_65_base64)
      return refuse(fmt::format("scrubber {} has no registered ML-DSA-65 key (complete its key row first)",
                                row.scrub_key_id));
    ed_key = (*scrubber)->pubkey_ed25519_base64;
    signer_pqc_key = *(*scrubber)->pubkey_ml_dsa_65_base64;
    // The row names the key its registration states, else the key that signed the half.
    const std::string_view named = stated ? *stated : std::string_view(signer_pqc_key);
    if (pubkey_ml_dsa_65_base64 != named)
      return refuse(stated ? "the key is not the one its signed registration states"
                           : "the key is not the scrubber's registered ML-DSA-65 key");
  } else if (stated ? pubkey_ml_dsa_65_base64 != *stated
                    : !host_tied_key || pubkey_ml_dsa_65_base64 != *host_tied_key) {
    return refuse(stated ? "the key is not the one its signed registration states"
                         : "nothing ties the key to the row's owner (its signed registration states no "
                           "pubkey_ml_dsa_65_base64)");
  }
  auto canonical = json::jcs_canonicalize(row.registration_envelope);
  if (!canonical) return refuse(fmt::format("registration_envelope canonicalize: {}", canonical.error().cause));
  auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), row.scrub_signature_classical,
                                                scrub_signature_pqc, ed_key, signer_pqc_key, verify::StrictPolicy{},
                                                std::nullopt);
  if (!verified) return refuse(fmt::format("{} ({})", verified.error().message(), verified.error().code()));
  return std::string(pubkey_ml_dsa_65_base64);
}

FedResult<void> FederationDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                              std::string_view pubkey_ml_dsa_65_base64,
                                                              std::string_view scrub_signature_pqc,
                                                              std::optional<std::string_view> host_tied_key) {
  auto stored = lookup_public_key(key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(fe::InvalidArgument{fmt::format("federation_keys row {} does not exist", key_id)});
  const KeyRecord& row = **stored;
  // A PQC half once attached is part of the row's identity: never replaced.
  if (row.pubkey_ml_dsa_65_base64 || row.scrub_signature_pqc || row.pqc_completed_at)
    return std::unexpected(fe::Conflict{fmt::format("federation_keys row {} is already PQC-complete", key_id)});
  auto key = verified_key_pqc_half(row, pubkey_ml_dsa_65_base64, scrub_signature_pqc, host_tied_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return attach_key_pqc(key_id, *key, scrub_signature_pqc);
}

FedResult<void> FederationDirectory::attach_key_scrub_pqc_signature(std::string_view key_id,
                                                                    std::string_view scrub_signature_pqc) {
  return attach_key_pqc(key_id, std::nullopt, scrub_signature_pqc);
}

FedResult<void> FederationDirectory::attach_key_pqc(std::string_view key_id,
                                                    std::optional<std::string_view> pubkey_ml_dsa_65_base64,
                                                    std::string_view scrub_signature_pqc) {
  auto stored = lookup_public_key(key_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(fe::InvalidArgument{fmt::format("federation_keys row {} does not exist", key_id)});
  KeyRecord row = std::move(**stored);
  const bool complete = pubkey_ml_dsa_65_base64 ? row.pubkey_ml_dsa_65_base64 && row.scrub_signature_pqc
                                                : row.scrub_signature_pqc.has_value();
  if (complete && row.pqc_completed_at)
    return std::unexpected(fe::Conflict{fmt::format("federation_keys row {} is already PQC-complete", key_id)});
  if (pubkey_ml_dsa_65_base64) row.pubkey_ml_dsa_65_base64 = std::string(*pubkey_ml_dsa_65_base64);
  row.scrub_signature_pqc = std::string(scrub_signature_pqc);
  // Stored times come back at microsecond precision; hashing the time as it will read back keeps
  // the stored hash reproducible from the stored row.
  row.pqc_completed_at = codec::truncate_to_micros(time::now());
  row.vazariv_row_hash.clear();
  row.vazariv_row_hash = codec::key_record_row_hash(row);
  auto changed = update_key_pqc(key_id, row.pubkey_ml_dsa_65_base64, scrub_signature_pqc, *row.pqc_completed_at,
                                row.vazariv_row_hash);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) {
    if (postgres_dialect())
      return std::unexpected(fe::Conflict{fmt::format("federation_keys row {} was concurrently completed", key_id)});
    return std::unexpected(fe::Conflict{"federation_keys row was concurrently completed"});
  }
  return {};
}

FedResult<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_keys(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  auto rows = select_pending_keys(limit, scrubbed_by);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return parse_pending_rows(std::move(*rows), "registration_envelope");
}

}  // namespace rodad::federation
