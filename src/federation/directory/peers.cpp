// Peer records: the checks of a new peer, its placeholder key row and the metadata changes, once
// for both stores; the stores run the statements in their transactions.
#include <fmt/format.h>

#include "codec/row_hash.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"
#include "verify_core/fedcode.h"

namespace rodad::federation {

namespace fe = errors::federation;

// The id a key is registered under is "{label slug}-{fingerprint}" of its Ed25519 key. An id of
// that form names the key it was derived from, so an operator cannot file one key under another
// key's derived id; an id of any other form (a transport's own naming) is taken as given.
bool has_derived_form(std::string_view key_id) {
  constexpr std::size_t n = verify_core::KEY_ID_FINGERPRINT_LEN;
  if (key_id.size() < n + 2 || key_id[key_id.size() - n - 1] != '-') return false;
  for (char c : key_id.substr(key_id.size() - n))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  const std::string_view label = key_id.substr(0, key_id.size() - n - 1);
  return verify_core::key_id_slug(label) == label;
}

FedResult<void> check_derived_id(std::string_view key_id, crypto::ByteView key) {
  if (!has_derived_form(key_id)) return {};
  const std::string_view label = key_id.substr(0, key_id.size() - verify_core::KEY_ID_FINGERPRINT_LEN - 1);
  if (verify_core::derive_key_id(label, key) == key_id) return {};
  return std::unexpected(fe::InvalidArgument{
      fmt::format("key_id {} has the derived form but is not derived from its public key (expected {})", key_id,
                  verify_core::derive_key_id(label, key))});
}

RowText<codec::TrustClass> peer_trust_from_text(const std::string& text) {
  auto t = codec::identify_name<codec::TrustClass>(text);
  if (!t)
    return std::unexpected(fmt::format(
        "federation_peer_metadata.trust has unrecognized value {:?} (CHECK constraint bypass — direct SQL write?)", text));
  return *t;
}

namespace {

// A changed row's updated_at and its hash, which covers the other fields: its own value (the
// stored one) must not enter it.
void rehash_peer_row(codec::PeerMetadataRow& row, Instant now) {
  row.updated_at = now;
  row.vazariv_row_hash.clear();
  row.vazariv_row_hash = codec::peer_metadata_row_hash(row);
}

}  // namespace

void apply_peer_change(codec::PeerMetadataRow& row, const PeerChange& c, Instant now) {
  switch (c.field) {
    case PeerChange::Field::alias: row.alias = c.text; break;
    case PeerChange::Field::notes: row.notes = c.text; break;
    case PeerChange::Field::trust: row.trust = c.trust; break;
    case PeerChange::Field::policy: row.policy_blob = c.policy; break;
  }
  rehash_peer_row(row, now);
}

void mark_peer_removed(codec::PeerMetadataRow& row, Instant now) {
  row.removed_at = now;
  rehash_peer_row(row, now);
}

FedResult<void> FederationDirectory::add_peer_record(std::string_view key_id, std::string_view pubkey,
                                                     std::string_view identity_type,
                                                     std::optional<std::string_view> transport_identity) {
  if (key_id.empty()) return std::unexpected(fe::InvalidArgument{"key_id must be non-empty"});
  if (pubkey.empty()) return std::unexpected(fe::InvalidArgument{"pubkey_ed25519_base64 must be non-empty"});
  if (identity_type.empty()) return std::unexpected(fe::InvalidArgument{"identity_type must be non-empty"});
  if (auto ok = ids_within_bound({{"key_id", key_id}, {"identity_type", identity_type}}); !ok) return ok;

  const Instant now = codec::truncate_to_micros(time::now());
  KeyRecord key;
  key.key_id = std::string(key_id);
  key.pubkey_ed25519_base64 = std::string(pubkey);
  key.algorithm = "hybrid";
  key.identity_type = std::string(identity_type);
  key.identity_ref = key.key_id;
  key.valid_from = now;
  key.registration_envelope = json::Value::object();
  key.registration_envelope.set("peer_added_by_operator", *json::parse("true"));
  key.original_content_hash = std::string(64, '0');
  key.scrub_key_id = key.key_id;
  key.scrub_timestamp = now;
  auto raw = decode_key_record_ed25519(key);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (auto ok = check_derived_id(key_id, *raw); !ok) return ok;
  if (auto ok = check_claimed_roles(key); !ok) return ok;
  key.vazariv_row_hash = codec::key_record_row_hash(key);

  codec::PeerMetadataRow row;
  row.key_id = key.key_id;
  if (transport_identity) row.transport_identity = std::string(*transport_identity);
  row.inserted_at = now;
  row.updated_at = now;
  row.vazariv_row_hash = codec::peer_metadata_row_hash(row);
  json::Writer envelope;
  envelope.value(key.registration_envelope);
  return insert_peer(key, envelope.take(), row);
}

FedResult<void> FederationDirectory::update_peer_alias(std::string_view key_id, std::optional<std::string_view> alias) {
  if (alias)
    if (auto ok = ids_within_bound({{"alias", *alias}}); !ok) return ok;
  PeerChange c{PeerChange::Field::alias};
  if (alias) c.text = std::string(*alias);
  return update_peer_field(key_id, c);
}

FedResult<void> FederationDirectory::update_peer_notes(std::string_view key_id, std::optional<std::string_view> notes) {
  PeerChange c{PeerChange::Field::notes};
  if (notes) c.text = std::string(*notes);
  return update_peer_field(key_id, c);
}

FedResult<void> FederationDirectory::update_peer_trust(std::string_view key_id, codec::TrustClass trust) {
  PeerChange c{PeerChange::Field::trust};
  c.text = std::string(codec::token(trust));
  c.trust = trust;
  return update_peer_field(key_id, c);
}

// A JSON null is kept as the text "null", never as SQL NULL, so it reads back as a policy.
FedResult<void> FederationDirectory::update_peer_policy(std::string_view key_id, const json::Value& policy) {
  // A policy's cohort scope is indexed as text where the policy is kept (a value that is not a
  // string by its JSON text).
  const json::Value* scope = policy.is_object() ? policy.find("cohort_scope") : nullptr;
  if (scope && !scope->is_null()) {
    const std::string text = scope->is_string() ? scope->as_string() : compact_json(*scope);
    if (auto ok = ids_within_bound({{"cohort_scope", text}}); !ok) return ok;
  }
  PeerChange c{PeerChange::Field::policy};
  c.text = compact_json(policy);
  c.policy = policy;
  return update_peer_field(key_id, c);
}

}  // namespace rodad::federation
