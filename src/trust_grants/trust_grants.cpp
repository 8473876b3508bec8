// The emitter, the reads and the proofs, written once for both back-ends over the statements of
// sqlite.cpp and postgres.cpp and the audit chain's own operations.
#include "trust_grants/trust_grants.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "audit/entry.h"
#include "codec/timestamp.h"
#include "codec/writers.h"
#include "common/time.h"
#include "errors/lost_commit.h"
#include "verify/merkle.h"
#include "crypto/encoding.h"
#include "codec/record_json.h"
#include "json/canonical.h"
#include "json/writer.h"
#include "logging/log.h"

namespace rodad::trust_grants {
namespace {

namespace a = errors::audit;
using Kind = EmitError::Kind;

template <auto Sqlite, auto Pg, class... A>
auto on(const store::BackendDispatch& b, const A&... args) {
  return b.kind == store::BackendKind::postgres ? Pg(b, args...) : Sqlite(b, args...);
}
#define RODAD_ON(name) on<detail::sqlite_##name, detail::pg_##name>

std::unexpected<EmitError> emit_error(Kind kind, std::string text) {
  return std::unexpected(EmitError{kind, std::nullopt, std::move(text)});
}
std::unexpected<EmitError> emit_error(AuditError e) {
  return std::unexpected(EmitError{Kind::audit, std::move(e), {}});
}

// A grant names directory keys on both sides; one that is not there could never be projected.
// Returns the Ed25519 key the row holds.
std::expected<std::string, EmitError> require_registered(const store::BackendDispatch& backend,
                                                         const std::string& key_id, std::string_view role) {
  auto held = RODAD_ON(directory_ed25519)(backend, key_id);
  if (!held) return emit_error(std::move(held.error()));
  if (!*held)
    return emit_error(Kind::invalid_argument,
                      fmt::format("{} {} is not a key of the federation directory", role, key_id));
  return std::move(**held);
}

constexpr json::Field<TrustGrantFilter> FILTER_FIELDS[] = {
    {"grantee_key", false, json::field<&TrustGrantFilter::grantee_key, json::optional_of<federation::read_text>>},
    {"granter_key", false, json::field<&TrustGrantFilter::granter_key, json::optional_of<federation::read_text>>},
    {"purpose", false,
     json::field<&TrustGrantFilter::purpose, json::optional_of<federation::decode<codec::TrustPurpose>>>},
    {"scope_prefix", false, json::field<&TrustGrantFilter::scope_prefix, json::optional_of<federation::read_text>>},
    {"include_revoked", false, json::field<&TrustGrantFilter::include_revoked, json::read_bool>},
    {"include_expired", false, json::field<&TrustGrantFilter::include_expired, json::read_bool>},
};

// Rebuilt through `set`, so every object holds its keys in byte order.
json::Value sorted(const json::Value& v) {
  if (v.is_object()) {
    json::Value o = json::Value::object();
    for (const auto& [k, x] : v.members()) o.set(k, sorted(x));
    return o;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& x : v.items()) out.push_back(sorted(x));
    return out;
  }
  return v;
}

json::Value hash_value(const audit::Hash32& h) {
  json::Value out = json::Value::array();
  for (auto b : h) out.push_back(json::Value::from_uint(b));
  return out;
}

// A grant row as the chain says it: the row answers for the newest entry of its tenant's chain
// that grants its grantee, purpose and scope and whose signature verifies under its granter's key,
// so a row rewritten in the store (revived, pointed at an older entry, given another scope or an
// end) answers what that entry says, and a row no such entry stands behind (one an entry nobody
// signed backs) answers nothing. Its revocation is the one its entry implies: an expiry
// not later than the time the row was projected, which is no earlier than the entry's own time.
std::expected<std::optional<TrustGrantRow>, AuditError> as_the_chain_says(const store::BackendDispatch& backend,
                                                                         const audit::TreeHeadSigner& signer,
                                                                         const TrustGrantRow& row,
                                                                         codec::AuditEntry* answered_from = nullptr) {
  // What the row grants is what the entry it names says, where that entry is proven: a row whose
  // grantee, purpose or scope was rewritten is still found as the grant it projects.
  TrustGrantRow granted = row;
  auto named = audit::proven_entry_at(backend, row.tenant_id, row.chain_event_id);
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named && (*named)->subject_kind == "trust_grant")
    if (auto said = federation::decode<federation::TrustGrantPayload>((*named)->payload, json::Origin::tree)) {
      granted.grantee_key = said->grantee_key;
      granted.purpose = said->purpose;
      granted.scope = said->scope;
    }
  auto entry = audit::newest_grant_entry(backend, signer, row.tenant_id, granted.grantee_key, row.granter_key,
                                         codec::token(granted.purpose), granted.scope, row.chain_event_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto disagrees = [&](std::string_view what) {
    log::warn("rodad_ovizara::trust_grants", "trust grant row disagrees with the audit chain; answered as the chain says",
              {{"grant_id", crypto::uuid_to_string(row.grant_id)}, {"tenant_id", row.tenant_id},
               {"chain_event_id", std::to_string(row.chain_event_id)}, {"found", std::string(what)}});
  };
  if (!*entry) {
    disagrees("no entry of the chain grants it");
    return std::nullopt;
  }
  auto payload = federation::decode<federation::TrustGrantPayload>((*entry)->payload, json::Origin::tree);
  if (!payload) return std::unexpected(a::Backend{fmt::format("payload deserialize: {}", payload.error().to_string())});
  TrustGrantRow out = granted;
  out.chain_event_id = (*entry)->sequence_number;
  out.chain_event_hash = (*entry)->entry_hash;
  out.granted_at = (*entry)->recorded_at;
  // The row keeps whole microseconds, as every stored time.
  if (payload->expires_at) out.expires_at = codec::truncate_to_micros(*payload->expires_at);
  else out.expires_at.reset();
  const auto& exp = out.expires_at;
  const bool row_revocation_holds = row.revoked_at && exp && *exp <= *row.revoked_at &&
                                    *row.revoked_at >= out.granted_at && row.revoked_by == row.granter_key;
  if (row_revocation_holds) {
    out.revoked_at = row.revoked_at;
    out.revoked_by = row.revoked_by;
  } else if (exp && *exp <= out.granted_at) {
    out.revoked_at = out.granted_at;
    out.revoked_by = row.granter_key;
  } else {
    out.revoked_at.reset();
    out.revoked_by.reset();
  }
  if (std::tie(out.grantee_key, out.purpose, out.scope, out.chain_event_id, out.chain_event_hash, out.granted_at,
               out.expires_at, out.revoked_at, out.revoked_by) !=
      std::tie(row.grantee_key, row.purpose, row.scope, row.chain_event_id, row.chain_event_hash, row.granted_at,
               row.expires_at, row.revoked_at, row.revoked_by))
    disagrees(fmt::format("entry {}", out.chain_event_id));
  if (answered_from) *answered_from = std::move(**entry);
  return out;
}

// The rows as the chain says them, less those the chain does not stand behind and those that the
// filters (`include_revoked`, `include_expired`) leave out once answered so.
std::expected<std::vector<TrustGrantRow>, AuditError> held_to_chain(const store::BackendDispatch& backend,
                                                                    const audit::TreeHeadSigner& signer,
                                                                    std::vector<TrustGrantRow> rows,
                                                                    bool include_revoked, bool include_expired,
                                                                    Instant now) {
  std::vector<TrustGrantRow> out;
  for (auto& row : rows) {
    auto held = as_the_chain_says(backend, signer, row);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) continue;
    if (!include_revoked && (*held)->revoked_at) continue;
    if (!include_expired && (*held)->expires_at && *(*held)->expires_at <= now) continue;
    out.push_back(std::move(**held));
  }
  return out;
}

}  // namespace

std::string EmitError::message() const {
  switch (kind) {
    case Kind::audit: return fmt::format("audit: {}", audit ? audit->message() : std::string());
    case Kind::signing: return fmt::format("signing: {}", text);
    case Kind::invalid_argument: return fmt::format("invalid argument: {}", text);
    case Kind::sth_missing:
    case Kind::projection_missing: return text;
  }
  return text;
}

std::string ProofError::message() const { return not_found ? *not_found : (audit ? audit->message() : std::string()); }

namespace {

// A grant or a revocation (a grant that ends now), its failures after the commit named by
// `method`, the call that made it.
std::expected<TrustGrantReceipt, EmitError> emit_grant(const store::BackendDispatch& backend,
                                                       const audit::TreeHeadSigner& tree_signer,
                                                       const Granter& granter, const GrantRequest& r,
                                                       std::string_view method) {
  if (r.tenant_id.empty()) return emit_error(Kind::invalid_argument, "tenant_id must be non-empty");
  if (r.grantee_key.empty()) return emit_error(Kind::invalid_argument, "grantee_key must be non-empty");
  if (r.scope.empty()) return emit_error(Kind::invalid_argument, "scope must be non-empty");
  if (r.grantee_key == granter.public_key_b64 || r.grantee_key == granter.key_id)
    return emit_error(Kind::invalid_argument, "self-grant rejected (granter == grantee)");
  // The receipt carries the tree head over the grant's entry: an engine that cannot sign one is
  // refused before anything is written, rather than after its entry is stored.
  if (!tree_signer)
    return emit_error(Kind::sth_missing,
                      fmt::format("post-emit STH missing for tenant {} — Merkle hook may be disabled", r.tenant_id));
  auto refusal = audit::tree_head_refusal(backend, tree_signer);
  if (!refusal) return emit_error(std::move(refusal.error()));
  if (*refusal) return emit_error(Kind::signing, fmt::format("tree head refused: {}", **refusal));
  // A grant is projected only under the key its granter's row holds: where the row under the engine's
  // key id holds another key, whoever signed that row, the entry would be stored and its head signed
  // with no grant to answer for it, so nothing is written.
  auto granter_row = require_registered(backend, granter.key_id, "granter");
  if (!granter_row) return std::unexpected(granter_row.error());
  if (*granter_row != granter.public_key_b64)
    return emit_error(Kind::signing,
                      fmt::format("tree head refused: the directory holds Ed25519 key {} for this engine's key id {}; "
                                  "the engine was given {}",
                                  *granter_row, granter.key_id, granter.public_key_b64));
  if (auto ok = require_registered(backend, r.grantee_key, "grantee"); !ok) return std::unexpected(ok.error());
  // The grant's reads meet its newest entries first, and one that does not prove is their break:
  // the engine appends over none of them, whether or not a read of this process met it yet. Where
  // the newest proves, that one entry is all this reads.
  if (auto met = audit::newest_grant_entry(backend, tree_signer, r.tenant_id, r.grantee_key, granter.key_id,
                                           codec::token(r.purpose), r.scope, 1);
      !met)
    return emit_error(std::move(met.error()));

  auto position = audit::next_chain_position(backend, r.tenant_id);
  if (!position) return emit_error(std::move(position.error()));

  const federation::TrustGrantPayload payload{r.grantee_key, r.purpose, r.scope, r.expires_at, r.rationale};
  codec::AuditEntry e;
  e.entry_id = crypto::uuid_to_string(crypto::uuid_v4());
  e.tenant_id = r.tenant_id;
  e.actor_id = granter.public_key_b64;
  e.action_type = "trust_granted";
  e.subject_kind = "trust_grant";
  e.subject_id = r.grantee_key;
  e.payload = federation::trust_grant_payload_to_value(payload);
  e.recorded_at = codec::truncate_to_micros(time::now());
  std::int64_t event = 0;
  crypto::Bytes event_hash;
  // Numbers, hashes and signs the entry at a position; the same entry moves behind the tail when
  // another writer appended since the position was read.
  const auto place = [&](codec::AuditEntry& x, std::int64_t seq,
                         const crypto::Bytes& prev) -> std::expected<void, std::string> {
    x.sequence_number = seq;
    x.prev_hash = prev;
    x.entry_hash.clear();
    x.signature.clear();
    const audit::Hash32 hash = audit::compute_entry_hash(x);
    x.entry_hash.assign(hash.begin(), hash.end());
    auto sig = granter.sign_ed25519(crypto::as_bytes(audit::canonical_for_signing(x)));
    if (!sig) return std::unexpected(std::move(sig.error()));
    x.signature = crypto::base64_encode(*sig);
    event = x.sequence_number;
    event_hash = x.entry_hash;
    return {};
  };
  if (auto placed = place(e, position->next_sequence_number,
                          crypto::Bytes(position->prev_hash.begin(), position->prev_hash.end()));
      !placed)
    return emit_error(Kind::signing, placed.error());
  const audit::Reposition behind_tail = [&](codec::AuditEntry& x, std::int64_t seq,
                                            const crypto::Bytes& prev) -> std::expected<void, AuditError> {
    if (auto placed = place(x, seq, prev); !placed)
      return std::unexpected(a::Signature{fmt::format("re-signing at sequence {}: {}", seq, placed.error())});
    return {};
  };
  // The receipt names the head this append signed over the grant's entry, not whichever head the
  // store holds by the time it is read.
  codec::SignedTreeHead signed_head;  // its log id stays empty where the append signed none
  if (auto done = audit::record_entry(backend, tree_signer, std::move(e), granter.key_id, behind_tail, &signed_head);
      !done)
    return emit_error(std::move(done.error()));

  // The entry and its grant row are committed: a failure of the read-backs leaves the grant
  // stored, and says so.
  const auto after_commit = [method](AuditError e) -> AuditError {
    if (const auto* m = e.get_if<a::Merkle>()) return a::Merkle{errors::after_commit_text(method, m->detail)};
    if (const auto* b = e.get_if<a::Backend>()) return a::Backend{errors::after_commit_text(method, b->detail)};
    if (const auto* u = e.get_if<a::Unreached>()) return a::Backend{errors::after_commit_text(method, u->detail)};
    return e;
  };
  const auto stored_but = [method](Kind kind, std::string text) {
    return emit_error(kind, errors::after_commit_text(method, text));
  };
  if (signed_head.log_id.empty())
    return stored_but(Kind::sth_missing,
                      fmt::format("post-emit STH missing for tenant {} — Merkle hook may be disabled", r.tenant_id));
  auto grant_id = RODAD_ON(grant_id_by_chain_event)(backend, r.tenant_id, event);
  if (!grant_id) return emit_error(after_commit(std::move(grant_id.error())));
  if (!*grant_id)
    return stored_but(Kind::projection_missing,
                      fmt::format("post-emit projection missing for chain_event_id {}", event));
  TrustGrantReceipt receipt;
  receipt.grant_id = **grant_id;
  receipt.chain_event_id = event;
  receipt.chain_event_hash = event_hash;
  receipt.tenant_id = r.tenant_id;
  receipt.tree_size_at_emit = signed_head.tree_size;
  receipt.sth = std::move(signed_head);
  return receipt;
}

}  // namespace

std::expected<TrustGrantReceipt, EmitError> grant_trust(const store::BackendDispatch& backend,
                                                        const audit::TreeHeadSigner& tree_signer,
                                                        const Granter& granter, const GrantRequest& r) {
  return emit_grant(backend, tree_signer, granter, r, "grant_trust");
}

std::expected<TrustGrantReceipt, EmitError> revoke_trust_grant(const store::BackendDispatch& backend,
                                                               const audit::TreeHeadSigner& tree_signer,
                                                               const Granter& granter, std::string tenant_id,
                                                               std::string grantee_key, TrustPurpose purpose,
                                                               std::string scope, Instant now) {
  return emit_grant(backend, tree_signer, granter,
                    GrantRequest{std::move(tenant_id), std::move(grantee_key), purpose, std::move(scope), now,
                                 "revocation"},
                    "revoke_trust_grant");
}

std::expected<std::optional<TrustGrantRow>, AuditError> get_trust_grant(const store::BackendDispatch& backend,
                                                                      const audit::TreeHeadSigner& tree_signer,
                                                                      const crypto::Uuid& grant_id) {
  auto row = RODAD_ON(fetch)(backend, grant_id);
  if (!row || !*row) return row;
  return as_the_chain_says(backend, tree_signer, **row);
}

std::expected<std::vector<TrustGrantRow>, AuditError> lookup_trust_grant(const store::BackendDispatch& backend,
                                                                       const audit::TreeHeadSigner& tree_signer,
                                                                       const std::string& grantee_key,
                                                                       TrustPurpose purpose, const std::string& scope) {
  const Instant now = codec::truncate_to_micros(time::now());
  // Every row of the grantee, purpose and scope (or "*") is read, ended or not: the chain, not the
  // row's columns, decides which of them answer. Rows of other scopes are not read, so a lookup
  // costs what its own scope holds.
  auto rows = RODAD_ON(lookup)(backend, grantee_key, purpose, scope);
  if (!rows) return rows;
  auto held = held_to_chain(backend, tree_signer, std::move(*rows), false, false, now);
  if (!held) return held;
  // A row whose grantee, purpose or scope was rewritten is answered as its entry grants, which may
  // be another key's, purpose's or scope's trust: it answers no lookup of what it does not grant.
  std::erase_if(*held, [&](const TrustGrantRow& r) {
    return r.grantee_key != grantee_key || r.purpose != purpose || (r.scope != scope && r.scope != "*");
  });
  return held;
}

std::expected<std::vector<TrustGrantRow>, AuditError> list_trust_grants(const store::BackendDispatch& backend,
                                                                      const audit::TreeHeadSigner& tree_signer,
                                                                      const TrustGrantFilter& filter) {
  const Instant now = codec::truncate_to_micros(time::now());
  // Ended rows are read too: whether a row is revoked or expired is the chain's to say.
  TrustGrantFilter every = filter;
  every.include_revoked = every.include_expired = true;
  auto rows = RODAD_ON(list)(backend, every, now);
  if (!rows) return rows;
  auto held = held_to_chain(backend, tree_signer, std::move(*rows), filter.include_revoked, filter.include_expired, now);
  if (!held) return held;
  // The filters picked rows by their columns; each is held to what the row is answered as.
  std::erase_if(*held, [&](const TrustGrantRow& r) {
    return (filter.grantee_key && r.grantee_key != *filter.grantee_key) || (filter.purpose && r.purpose != *filter.purpose) ||
           (filter.scope_prefix && !r.scope.starts_with(*filter.scope_prefix));
  });
  return held;
}

std::expected<TrustGrantFilter, json::DecodeError> decode_trust_grant_filter(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return json::decode_struct<TrustGrantFilter>(*v, "TrustGrantFilter", FILTER_FIELDS, json::Origin::text);
}

std::string write_trust_grant_row(const TrustGrantRow& row) {
  json::Writer w;
  federation::encode(w, row);
  return std::move(w).take();
}

std::string write_trust_grant_rows(const std::vector<TrustGrantRow>& rows) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : rows) federation::encode(w, r);
  w.end_array();
  return std::move(w).take();
}

std::string write_receipt(const TrustGrantReceipt& receipt) {
  json::Writer w;
  federation::encode(w, receipt);
  return std::move(w).take();
}

namespace {
// A proof over leaves the store was not reached for is the back-end's failure, which may pass when
// sent again; any other is the Merkle log's.
AuditError proof_failure(std::string_view step, const errors::TransparencyError& e) {
  const std::string text = fmt::format("{}: {}", step, e.message());
  if (e.get_if<errors::transparency::Unreached>()) return audit::unreached(text);
  return a::Merkle{text};
}
}  // namespace

std::expected<std::string, ProofError> trust_grant_inclusion_proof(const store::BackendDispatch& backend,
                                                                   const audit::TreeHeadSigner& tree_signer,
                                                                   const crypto::Uuid& grant_id) {
  const auto audit_failure = [](AuditError e) { return std::unexpected(ProofError{std::nullopt, std::move(e)}); };
  const auto not_found = [](std::string text) { return std::unexpected(ProofError{std::move(text), std::nullopt}); };
  // The grant's current entry is the one the chain says, whatever its row was rewritten to name.
  auto row = RODAD_ON(fetch)(backend, grant_id);
  if (!row) return audit_failure(std::move(row.error()));
  codec::AuditEntry current;
  if (*row) {
    auto held = as_the_chain_says(backend, tree_signer, **row, &current);
    if (!held) return audit_failure(std::move(held.error()));
    row = std::move(*held);
  }
  if (!*row) return not_found(fmt::format("grant {}", crypto::uuid_to_string(grant_id)));
  const std::string& tenant = (*row)->tenant_id;
  const std::int64_t event = (*row)->chain_event_id;
  // Held to every leaf it covers below, where the proof reads them all.
  auto head = audit::newest_engine_head(backend, tree_signer, tenant);
  if (!head) return audit_failure(std::move(head.error()));
  if (!*head) return not_found(fmt::format("STH for tenant {}", tenant));
  if (tenant.empty()) return audit_failure(a::InvalidArgument{"tenant_id must be non-empty"});
  auto index = RODAD_ON(leaf_index)(backend, tenant, event);
  if (!index) return audit_failure(std::move(index.error()));
  if (!*index)
    return audit_failure(
        a::NotFound{fmt::format("no merkle_leaves row for tenant={} chain_event_id={}", tenant, event)});
  if (**index < 0) return audit_failure(a::Backend{"leaf_index negative"});
  // The proof is taken in the tree the returned head signed, so the two always agree.
  auto proof = audit::transparency_inclusion_proof(backend, tenant, static_cast<std::uint64_t>(**index),
                                                   (*head)->tree_size);
  if (!proof) return audit_failure(proof_failure("inclusion_proof", proof.error()));
  auto canonical = RODAD_ON(leaf_canonical_bytes)(backend, tenant, event);
  if (!canonical) return audit_failure(std::move(canonical.error()));
  if (!*canonical)
    return not_found(fmt::format("merkle leaf for tenant={} chain_event_id={}", tenant, event));
  // A bundle proves what the head signed: its path must reach the head's root, and its bytes must be
  // those its leaf hashes.
  if (proof->root != (*head)->root_hash)
    return audit_failure(a::Merkle{fmt::format(
        "inclusion_proof: the stored leaves of tenant {} do not give the root of its tree head of size {}", tenant,
        (*head)->tree_size)});
  if (audit::leaf_hash_of(crypto::to_string(**canonical)) != proof->leaf_hash)
    return audit_failure(a::Merkle{fmt::format(
        "inclusion_proof: the stored bytes of leaf {} of tenant {} do not hash to its leaf hash", **index, tenant)});
  // ... and the entry they prove is the grant's current one, not another a leaf was pointed away from.
  if (crypto::to_string(**canonical) != audit::canonical_for_hash(current))
    return audit_failure(a::Merkle{fmt::format(
        "inclusion_proof: leaf {} of tenant {} does not hold entry {}, the grant's current entry", **index, tenant,
        event)});

  json::Writer sth;
  codec::serialize_signed_tree_head(sth, **head);
  auto sth_value = json::parse(std::move(sth).take());
  if (!sth_value) return audit_failure(a::Internal{fmt::format("TrustGrantInclusionProof encode: {}", sth_value.error().to_string())});
  json::Value siblings = json::Value::array();
  for (const auto& step : proof->siblings) {
    json::Value pair = json::Value::array();
    pair.push_back(json::Value::from_bool(step.side == verify::AuditStep::SIBLING_RIGHT));
    pair.push_back(hash_value(step.sibling));
    siblings.push_back(std::move(pair));
  }
  json::Value merkle = json::Value::object();
  merkle.set("entry_index", json::Value::from_uint(proof->entry_index));
  merkle.set("leaf_hash", hash_value(proof->leaf_hash));
  merkle.set("root", hash_value(proof->root));
  merkle.set("siblings", std::move(siblings));
  json::Value bundle = json::Value::object();
  bundle.set("leaf_canonical_bytes", json::Value::from_string(crypto::base64_encode(**canonical)));
  bundle.set("merkle_proof", std::move(merkle));
  bundle.set("sth", sorted(*sth_value));
  return json::canonical_json(bundle);
}

std::expected<std::string, AuditError> trust_grant_consistency_proof(const store::BackendDispatch& backend,
                                                                     const std::string& tenant_id,
                                                                     std::uint64_t old_size, std::uint64_t new_size) {
  if (tenant_id.empty()) return std::unexpected(a::InvalidArgument{"tenant_id must be non-empty"});
  auto proof = audit::transparency_consistency_proof(backend, tenant_id, old_size, new_size);
  if (!proof) return std::unexpected(proof_failure("consistency_proof", proof.error()));
  return codec::consistency_proof_to_json(*proof);
}

std::string BackfillError::message() const {
  switch (kind) {
    case Kind::emit: return fmt::format("emit: {}", emit ? emit->message() : std::string());
    case Kind::audit: return fmt::format("audit: {}", audit ? audit->message() : std::string());
    case Kind::invalid_argument: return fmt::format("invalid argument: {}", text);
  }
  return text;
}

std::expected<BackfillReport, BackfillError> backfill_v020_trust_rows(const store::BackendDispatch& backend,
                                                                      const audit::TreeHeadSigner& tree_signer,
                                                                      const Granter& granter,
                                                                      const std::string& tenant_id) {
  using BK = BackfillError::Kind;
  const auto audit_failure = [](AuditError e) {
    return std::unexpected(BackfillError{BK::audit, std::nullopt, std::move(e), {}});
  };
  if (tenant_id.empty())
    return std::unexpected(BackfillError{BK::invalid_argument, std::nullopt, std::nullopt, "tenant_id must be non-empty"});
  if (granter.public_key_b64.empty())
    return std::unexpected(BackfillError{BK::invalid_argument, std::nullopt, std::nullopt,
                                         "signer.public_key_b64() returned empty string"});
  // Rows this engine granted name it by its directory id; older ones by its public key.
  std::vector<V020TrustRow> rows;
  for (const std::string* by : {&granter.key_id, &granter.public_key_b64}) {
    auto part = RODAD_ON(v020_rows)(backend, *by);
    if (!part) return audit_failure(std::move(part.error()));
    rows.insert(rows.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const V020TrustRow& x, const V020TrustRow& y) {
    return std::tie(x.trusted_at, x.key_id) < std::tie(y.trusted_at, y.key_id);
  });

  BackfillReport report;
  report.rows_scanned = rows.size();
  for (const auto& row : rows) {
    std::vector<std::string> scopes;
    if (row.trust_relationship == "direct") scopes.push_back("*");
    else if (row.trust_relationship == "registry" && row.trust_domains) scopes = *row.trust_domains;
    for (const auto& scope : scopes) {
      TrustGrantFilter mine;
      mine.grantee_key = row.key_id;
      mine.granter_key = granter.key_id;
      mine.purpose = TrustPurpose::deferral;
      mine.scope_prefix = scope;
      mine.include_revoked = mine.include_expired = true;
      auto found = list_trust_grants(backend, tree_signer, mine);
      if (!found) return audit_failure(std::move(found.error()));
      // Any row of this quad counts, revoked or expired too: carrying old trust over must never
      // bring back a grant that was ended since.
      if (std::any_of(found->begin(), found->end(), [&](const TrustGrantRow& r) { return r.scope == scope; })) {
        ++report.already_present;
        continue;
      }
      auto emitted = grant_trust(backend, tree_signer, granter,
                                 GrantRequest{tenant_id, row.key_id, TrustPurpose::deferral, scope, row.expires_at,
                                              fmt::format("v020-backfill: {}+{}", row.trust_type,
                                                          row.trust_relationship)});
      if (!emitted)
        return std::unexpected(BackfillError{BK::emit, std::move(emitted.error()), std::nullopt, {}});
      ++report.events_emitted;
    }
  }
  return report;
}

std::string write_backfill_report(const BackfillReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("already_present").unsigned_integer(r.already_present);
  w.key("events_emitted").unsigned_integer(r.events_emitted);
  w.key("rows_scanned").unsigned_integer(r.rows_scanned);
  w.end_object();
  return std::move(w).take();
}

}  // namespace rodad::trust_grants
