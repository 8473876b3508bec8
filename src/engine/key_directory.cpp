#include "engine/key_directory.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "engine/cold_path.h"
#include "engine/local_signer.h"
#include "engine/pqc_sweep.h"
#include "engine/signing.h"
#include "federation/admission/signed_fields.h"
#include "json/jcs.h"
#include "verify/vocabularies.h"

namespace rodad::engine {

namespace fe = errors::federation;
using codec::KeyRecord;
using federation::FederationDirectory;
using errors::FederationError;

namespace {

FederationError backend_error(std::string text) { return fe::Backend{std::move(text)}; }

std::expected<std::string, std::string> jcs_of(const json::Value& v) {
  auto c = json::jcs_canonicalize(v);
  if (!c) return std::unexpected(c.error().to_string());
  return std::move(*c);
}

// The engine's own ML-DSA-65 public key in base64, none without one.
std::optional<std::string> own_pqc_key(const Handle& h) {
  if (!h.local_signer || !h.local_signer->pqc_signer) return std::nullopt;
  auto key = pqc_public_key_b64(*h.local_signer);
  if (!key) return std::nullopt;
  return *key;
}

// What the engine signs for its own registration names its kind and everything the row says of the
// key (its id, public keys, identity and roles), so the signature is that registration and no
// other statement, and the row's type and roles are the engine's signed word. A member the caller
// already wrote is left for admission to compare.
FedResult<json::Value> self_registration_envelope(const SelfRegistration& in, const std::string& key_id,
                                                  const std::string& pubkey_ed25519,
                                                  const std::optional<std::string>& pubkey_ml_dsa_65) {
  json::Value envelope = in.registration_envelope ? *in.registration_envelope : json::Value::object({});
  if (!envelope.is_object())
    return std::unexpected(fe::InvalidArgument{
        "register_self: registration_envelope must be a JSON object, so that it can name the key it registers"});
  const auto add = [&](std::string_view name, json::Value value) {
    if (!envelope.find(name)) envelope.set(std::string(name), std::move(value));
  };
  add("kind", json::Value::from_string(std::string(federation::admission::KEY_REGISTRATION_KIND)));
  add("key_id", json::Value::from_string(key_id));
  add("pubkey_ed25519_base64", json::Value::from_string(pubkey_ed25519));
  if (pubkey_ml_dsa_65) add("pubkey_ml_dsa_65_base64", json::Value::from_string(*pubkey_ml_dsa_65));
  add("identity_type", json::Value::from_string(in.identity_type));
  add("identity_ref", json::Value::from_string(in.identity_ref));
  json::Value::Items roles;
  for (const auto& role : in.roles) roles.push_back(json::Value::from_string(role));
  add("roles", json::Value::array(std::move(roles)));
  if (in.valid_until) add("valid_until", json::Value::from_string(time::format_rfc3339(*in.valid_until)));
  return envelope;
}

// The roles a key's identity type may name: those the directory and admission give a meaning to.
// The engine's own key keeps its first registration, so a misspelt type would stay its type.
constexpr std::array<std::string_view, 13> kKnownIdentityRoles{
    "accord_holder", "agent",   "canonical", "infra:attest",      "node",              "partner", "primitive",
    "steward",       "substrate_vazariv", "tavimesh_detector", "trusted_publisher", "user",    "witness"};

// The type is read as every reader of it reads it, split at commas with each piece trimmed of white
// space and empty pieces dropped; each piece left must be a known role, byte for byte as the
// readers compare it ("Node" is a role no reader counts). A type that names no role at all is
// refused.
FedResult<void> check_identity_type(std::string_view identity_type) {
  const auto pieces = verify::split_comma_trimmed(identity_type);
  const auto known = [](std::string_view piece) {
    return std::ranges::find(kKnownIdentityRoles, piece) != kKnownIdentityRoles.end();
  };
  const auto unknown = std::ranges::find_if_not(pieces, known);
  if (!pieces.empty() && unknown == pieces.end()) return {};
  return std::unexpected(fe::InvalidArgument{fmt::format(
      "register_self: identity_type \"{}\" names the role \"{}\", which the directory does not know; it is one "
      "role or a comma-separated list of: {}",
      identity_type, pieces.empty() ? std::string_view{} : *unknown, fmt::join(kKnownIdentityRoles, ", "))});
}

// The row stores `envelope` (in its canonical form) under an Ed25519 half made by `public_key`.
bool row_signed_as(const KeyRecord& row, const std::expected<std::string, std::string>& envelope,
                   crypto::ByteView public_key) {
  const auto stored = jcs_of(row.registration_envelope);
  if (!envelope || !stored || *envelope != *stored) return false;
  const auto signature = crypto::base64_decode(row.scrub_signature_classical);
  if (!signature) return false;
  const auto verified = crypto::ed25519_verify(public_key, crypto::as_bytes(*stored), *signature);
  return verified && *verified;
}

// Earlier builds signed the caller's envelope as given (an empty object without one): a row of
// that form, self-signed by this engine's key for the same inputs, is this same registration.
bool earlier_self_registration(const KeyRecord& row, const SelfRegistration& in, crypto::ByteView public_key) {
  return row_signed_as(row, jcs_of(in.registration_envelope ? *in.registration_envelope : json::Value::object({})),
                       public_key);
}

// A stored row of this engine's key signed before its ML-DSA-65 key was added (by an earlier build,
// or by this one while the engine ran with its Ed25519 key alone) is the same registration as this
// call's: true where it is, after giving a row that still lacks it the engine's ML-DSA-65 half, as
// the completion sweep would. A row that holds another ML-DSA-65 key is not (false), and neither is
// one of other content.
FedResult<bool> same_key_before_its_pqc_half(const Handle& h, FederationDirectory& dir, const KeyRecord& row,
                                             const SelfRegistration& in, const std::string& key_id,
                                             crypto::ByteView public_key) {
  const auto own_pqc = own_pqc_key(h);
  bool same = earlier_self_registration(row, in, public_key);
  if (!same && own_pqc) {
    auto classical = self_registration_envelope(in, key_id, crypto::base64_encode(public_key), std::nullopt);
    if (!classical) return std::unexpected(std::move(classical.error()));
    const auto signed_before = jcs_of(*classical);
    same = signed_before && jcs_of(row.registration_envelope) == signed_before;
  }
  if (!same) return false;
  if (row.pubkey_ml_dsa_65_base64) return !own_pqc || row.pubkey_ml_dsa_65_base64 == own_pqc;
  if (!own_pqc) return true;
  auto me = completion_identity(h.signer, h.local_signer);
  if (!me) return true;
  const auto done = complete_pending_row(
      dir, *me, PendingTable::keys, {row.key_id, row.registration_envelope, row.scrub_signature_classical,
                                     row.scrub_key_id, std::nullopt});
  if (done.outcome == RowOutcome::completed || done.outcome == RowOutcome::not_ours) return true;
  if (done.outcome == RowOutcome::completed_elsewhere) {
    // Completed meanwhile (a sweep, another call): the same key only if the half is the engine's.
    auto now_stored = dir.lookup_public_key(key_id);
    if (!now_stored) return std::unexpected(std::move(now_stored.error()));
    return *now_stored && (*now_stored)->pubkey_ml_dsa_65_base64 == own_pqc;
  }
  return std::unexpected(backend_error(fmt::format("register_self complete ML-DSA-65 half: {}", done.error)));
}

// A stored row of this engine's key registered while its ML-DSA-65 key was configured, met by a
// start with the Ed25519 key alone: the same registration with that half left out, so the same
// statement, and the row keeps its ML-DSA-65 key. Only where the stored envelope is what this call
// would sign with the row's ML-DSA-65 key added, and the row's Ed25519 half is this key's.
bool same_key_with_its_pqc_half_left_out(const Handle& h, const KeyRecord& row, const SelfRegistration& in,
                                        const std::string& key_id, crypto::ByteView public_key) {
  if (own_pqc_key(h) || !row.pubkey_ml_dsa_65_base64) return false;
  auto hybrid = self_registration_envelope(in, key_id, crypto::base64_encode(public_key), row.pubkey_ml_dsa_65_base64);
  return hybrid && row_signed_as(row, jcs_of(*hybrid), public_key);
}

// An ML-DSA-65 key as a refusal names it: the start of its SHA-256, the public key being 1,952 bytes.
std::string ml_dsa_65_name(const std::string& b64) {
  auto key = crypto::base64_decode(b64);
  if (!key) return fmt::format("ML-DSA-65 key \"{}…\" (not base64)", b64.substr(0, 16));
  const auto digest = crypto::sha256(*key);
  return fmt::format("ML-DSA-65 key sha256:{}", crypto::hex_encode(crypto::ByteView(digest.data(), 8)));
}

}  // namespace

std::optional<OwnKeyRefusal> own_key_refusal(const Handle& h) {
  if (!h.local_signer || !h.signer) return std::nullopt;
  if (h.own_key_settled && h.own_key_settled->load(std::memory_order_acquire)) return std::nullopt;
  const auto settled = [&] {
    if (h.own_key_settled) h.own_key_settled->store(true, std::memory_order_release);
    return std::nullopt;
  };
  auto key = h.signer->public_key();
  if (!key || key->size() != crypto::ED25519_PUBLIC_KEY_LEN) return std::nullopt;
  auto key_id = local_derived_key_id(*h.signer);
  if (!key_id) return std::nullopt;
  auto stored = directory_of(h)->lookup_public_key(*key_id);
  if (!stored)
    return OwnKeyRefusal{fmt::format("own key row lookup: {}", stored.error().message()), false, true};
  if (!*stored) return settled();
  const KeyRecord& row = **stored;
  const std::string ed25519 = crypto::base64_encode(*key);
  const auto ml_dsa_65 = own_pqc_key(h);
  std::string held, given;
  const bool other_ed25519 = row.pubkey_ed25519_base64 != ed25519;
  if (other_ed25519) {
    held = fmt::format("Ed25519 key {}", row.pubkey_ed25519_base64);
    given = fmt::format("Ed25519 key {}", ed25519);
  } else if (ml_dsa_65 && row.pubkey_ml_dsa_65_base64 && *row.pubkey_ml_dsa_65_base64 != *ml_dsa_65) {
    held = ml_dsa_65_name(*row.pubkey_ml_dsa_65_base64);
    given = ml_dsa_65_name(*ml_dsa_65);
  } else {
    return settled();
  }
  // Checked only where the row disagrees, so that the engine's own row costs no signature check.
  if (row.scrub_key_id != *key_id || !row_signed_as(row, jcs_of(row.registration_envelope), *key)) return settled();
  return OwnKeyRefusal{
      fmt::format("the store holds another key for this engine's key id {}: its directory row holds {}, and this "
                  "engine was started with {}, so nothing is signed into the store with it; open the engine with the "
                  "keys folder that holds that key (the data folder and seed files the store was written with)",
                  *key_id, held, given),
      !other_ed25519, false};
}

std::optional<OwnKeyRefusal> own_key_refusal_anew(const Handle& h) {
  if (h.own_key_settled) h.own_key_settled->store(false, std::memory_order_release);
  auto refused = own_key_refusal(h);
  // A row that could not be read decides nothing: the door's own failure stands.
  if (refused && refused->lookup_failed) return std::nullopt;
  return refused;
}

std::shared_ptr<FederationDirectory> directory_of(const Handle& h) {
  auto dir = federation::directory_for(h.backend);
  dir->hold_own_key([signer = h.signer, local = h.local_signer]() -> std::optional<FederationDirectory::OwnKey> {
    if (!signer) return std::nullopt;
    auto id = local_derived_key_id(*signer);
    auto key = signer->public_key();
    if (!id || !key) return std::nullopt;
    std::optional<std::string> ml_dsa;
    if (local && local->pqc_signer && std::ranges::equal(local->public_key(), *key)) {
      if (auto pqc = pqc_public_key_b64(*local); pqc && *pqc) ml_dsa = **pqc;
    }
    return FederationDirectory::OwnKey{std::move(*id), crypto::base64_encode(*key), std::move(ml_dsa)};
  });
  return dir;
}

std::optional<std::string> own_key_id(const Handle& h) {
  if (!h.signer) return std::nullopt;
  auto id = local_derived_key_id(*h.signer);
  if (!id) return std::nullopt;
  return *id;
}

FedResult<void> publish_key(const Handle& h, KeyRecord record) {
  auto dir = directory_of(h);
  // Only a pending row this engine scrubbed, whose Ed25519 half verified on entry, gets the
  // engine's ML-DSA-65 half: the engine never co-signs a record it did not make.
  auto job = cold_path_job(h, PendingTable::keys,
                           {record.key_id, record.registration_envelope, record.scrub_signature_classical,
                            record.scrub_key_id, std::nullopt},
                           record.scrub_signature_pqc.has_value());
  if (auto put = dir->put_public_key(std::move(record)); !put) return put;
  if (job) start_cold_path(h, std::move(*job));
  return {};
}

FedResult<void> register_federation_key(const Handle& h, KeyRecord record) {
  auto dir = directory_of(h);
  if (auto gate = federation::check_key_registration(*dir, record); !gate) return gate;
  return dir->put_public_key(std::move(record));
}

FedResult<federation::AdoptOutcome> adopt_scrub_upgrade(const Handle& h, KeyRecord record) {
  auto dir = directory_of(h);
  if (auto gate = federation::check_key_registration(*dir, record); !gate) return std::unexpected(gate.error());
  return dir->adopt_scrub_upgrade(std::move(record));
}

FedResult<federation::ReplicatedKeyOutcome> apply_replicated_key_record(const Handle& h, KeyRecord record) {
  return directory_of(h)->supersede_canonical_record(std::move(record));
}

FedResult<void> attach_key_pqc_signature(const Handle& h, std::string_view key_id, std::string_view pubkey_b64,
                                         std::string_view signature_b64) {
  if (signature_b64.empty()) return std::unexpected(fe::InvalidArgument{"scrub_signature_pqc must be non-empty"});
  // The engine ties its own ML-DSA-65 key to its own row; no other key gets that from it.
  const auto own = own_key_id(h) == std::string(key_id) ? own_pqc_key(h) : std::nullopt;
  std::optional<std::string_view> tied;
  if (own) tied = *own;
  return directory_of(h)->attach_key_pqc_signature(key_id, pubkey_b64, signature_b64, tied);
}

FedResult<std::string> register_self_federation_key(const Handle& h, SelfRegistration in) {
  if (!h.signer) return std::unexpected(backend_error("register_self derive key_id: no signer"));
  // The federation identity is an Ed25519 key; without a local one configured the signer is the
  // deployment's P-256 key, which cannot register. A construction mistake, said before anything.
  if (auto key = h.signer->public_key(); key && key->size() != crypto::ED25519_PUBLIC_KEY_LEN)
    return std::unexpected(fe::InvalidArgument{
        "register_self: no Ed25519 local key is configured (the signer's key is not Ed25519); construct the "
        "Engine with local_key_id and local_key_path naming an Ed25519 key"});
  if (auto known = check_identity_type(in.identity_type); !known) return std::unexpected(std::move(known.error()));
  auto key_id = local_derived_key_id(*h.signer);
  if (!key_id) return std::unexpected(backend_error(fmt::format("register_self derive key_id: {}", key_id.error().message())));
  auto public_key = h.signer->public_key();
  if (!public_key)
    return std::unexpected(backend_error(fmt::format("register_self signer public_key: {}", public_key.error().to_string())));
  auto envelope = self_registration_envelope(in, *key_id, crypto::base64_encode(*public_key), own_pqc_key(h));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto canonical = jcs_of(*envelope);
  if (!canonical) return std::unexpected(backend_error(fmt::format("register_self canonicalize: {}", canonical.error())));

  auto dir = directory_of(h);
  // The same inputs again: the row already says what this call would, so nothing is re-signed.
  if (auto stored = dir->lookup_public_key(*key_id); !stored) {
    return std::unexpected(std::move(stored.error()));
  } else if (*stored) {
    const KeyRecord& row = **stored;
    if (row.scrub_key_id == *key_id && row.pubkey_ed25519_base64 == crypto::base64_encode(*public_key) &&
        row.identity_type == in.identity_type && row.identity_ref == in.identity_ref &&
        row.valid_until == in.valid_until && row.roles == in.roles) {
      if (jcs_of(row.registration_envelope) == canonical) return *key_id;
      if (same_key_with_its_pqc_half_left_out(h, row, in, *key_id, *public_key)) return *key_id;
      if (auto repeat = same_key_before_its_pqc_half(h, *dir, row, in, *key_id, *public_key); !repeat)
        return std::unexpected(std::move(repeat.error()));
      else if (*repeat)
        return *key_id;
    }
  }

  const codec::Instant now = codec::truncate_to_micros(time::now());
  KeyRecord r;
  r.key_id = *key_id;
  r.pubkey_ed25519_base64 = crypto::base64_encode(*public_key);
  r.algorithm = "hybrid";
  r.identity_type = std::move(in.identity_type);
  r.identity_ref = std::move(in.identity_ref);
  r.valid_from = now;
  r.valid_until = in.valid_until;
  r.registration_envelope = std::move(*envelope);
  r.original_content_hash = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*canonical)));
  auto classical = h.signer->sign(crypto::as_bytes(*canonical));
  if (!classical)
    return std::unexpected(backend_error(fmt::format("register_self classical sign: {}", classical.error().to_string())));
  r.scrub_signature_classical = crypto::base64_encode(*classical);
  // The ML-DSA-65 half binds the Ed25519 half it follows, whichever signer made that half.
  if (h.local_signer && h.local_signer->pqc_signer) {
    auto pqc_key = pqc_public_key_b64(*h.local_signer);
    if (!pqc_key) return std::unexpected(backend_error(fmt::format("register_self pqc public_key: {}", pqc_key.error().message())));
    if (*pqc_key) {
      crypto::Bytes message(canonical->begin(), canonical->end());
      message.insert(message.end(), classical->begin(), classical->end());
      auto pqc_sig = pqc_sign_local(*h.local_signer, message);
      if (!pqc_sig)
        return std::unexpected(backend_error(fmt::format("register_self hybrid sign: {}", pqc_sig.error().message())));
      r.pubkey_ml_dsa_65_base64 = **pqc_key;
      r.scrub_signature_pqc = crypto::base64_encode(*pqc_sig);
      r.pqc_completed_at = now;
    }
  }
  r.scrub_key_id = *key_id;
  r.scrub_timestamp = now;
  r.roles = std::move(in.roles);
  if (auto put = dir->put_public_key(std::move(r)); !put) return std::unexpected(std::move(put.error()));
  return *key_id;
}

}  // namespace rodad::engine
