/*
 * Decides whether a claimed public key can be traced to a pinned founder, and renders the result
 * as JSON. `root_binding` drives the rest: it compares the claim with the directory, has
 * `walk_provenance` collect the links, checks the terminus, passes the links to
 * `verify_chain_links` and finally asks for each key's standing. The walk alone proves nothing
 * cryptographically; it only follows ids. Whichever check fails first supplies the rejection, so
 * reordering them changes the reason callers see.
 */
#include "federation/rooting/rooting.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/delegation.h"
#include "federation/admission/key_standing.h"
#include "json/canonical.h"
#include "json/jcs.h"
#include "json/writer.h"
#include "verify/accord_genesis.h"
#include "verify/hybrid.h"

namespace rodad::federation::rooting {

namespace {

using Reason = RootingRejection::Reason;

// Leaves `max_depth` at 0, which suits the reasons described by text fields; the over-depth
// rejection is built directly in the walk because it carries a number.
RootingRejection reject(Reason reason, std::vector<std::pair<std::string_view, std::string>> fields) {
  return RootingRejection{reason, std::move(fields), 0};
}

}  // namespace

// These strings are output: they become `reason` in the verdict JSON and the suffix of `kind()`.
// The switch has no default, and the return after it covers only a value outside the enumerators.
std::string_view RootingRejection::token() const {
  switch (reason) {
    case Reason::unknown_key_id: return "unknown_key_id";
    case Reason::pubkey_mismatch: return "pubkey_mismatch";
    case Reason::broken_provenance_link: return "broken_provenance_link";
    case Reason::unsigned_provenance_link: return "unsigned_provenance_link";
    case Reason::not_rooted_at_steward: return "not_rooted_at_steward";
    case Reason::terminus_not_in_anchor: return "terminus_not_in_anchor";
    case Reason::cycle_detected: return "cycle_detected";
    case Reason::over_depth: return "over_depth";
    case Reason::directory_error: return "directory_error";
  }
  return "directory_error";
}

namespace {

std::string_view out_of_force_detail(const admission::OutOfForce& out) {
  switch (out.why) {
    case admission::OutOfForce::Why::revoked: return "key_revoked";
    case admission::OutOfForce::Why::expired: return "key_expired";
    case admission::OutOfForce::Why::not_yet_valid: return "key_not_yet_valid";
    // In force at no instant: as a window that has closed.
    case admission::OutOfForce::Why::window_unread: return "key_expired";
  }
  return "key_revoked";
}

}  // namespace

std::string RootingRejection::kind() const { return fmt::format("rooting_{}", token()); }

// Reads `identity_type` as a comma-separated list and matches whole pieces exactly, without
// trimming or case folding. For "agent,steward" the first comma is at 5, giving "agent"; the scan
// resumes at 6, finds no further comma and matches "steward". "agent, steward" fails because of
// the space, and an empty string yields one empty piece and false.
bool has_steward_role(std::string_view identity_type) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = identity_type.find(',', start);
    const std::string_view piece = identity_type.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (piece == "steward" || piece == "accord_holder") return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// `is_self_signed` is just the comparison of the two ids; no signature is checked until
// `verify_chain_links`. The initialiser is positional, so it must follow the field order of
// `ProvenanceLink`.
ProvenanceLink provenance_link_from_row(const KeyRecord& r) {
  return ProvenanceLink{r.key_id,          r.pubkey_ed25519_base64,    r.pubkey_ml_dsa_65_base64, r.identity_type,
                        r.identity_ref,    r.original_content_hash,    r.registration_envelope,   r.scrub_signature_classical,
                        r.scrub_signature_pqc, r.scrub_key_id,         r.scrub_timestamp,         r.scrub_key_id == r.key_id};
}

ChainResult walk_provenance(FederationDirectory& dir, std::string_view key_id) {
  ProvenanceChain out{std::string(key_id), {}, false};
  std::set<std::string, std::less<>> visited;
  std::string current(key_id);
  while (true) {
    // Tested before the lookup, which caps a walk at 64 directory reads. A chain whose 64th row is
    // self-signed still succeeds; if that row names another signer, the next pass stops here.
    if (out.chain.size() >= MAX_PROVENANCE_DEPTH) return RootingRejection{Reason::over_depth, {}, MAX_PROVENANCE_DEPTH};
    // With A signed by B and B signed by A, the third pass finds A already visited. A self-signed
    // row never gets this far, as the walk returns on it first.
    if (!visited.insert(current).second) return reject(Reason::cycle_detected, {{"key_id", current}});
    auto row = dir.lookup_public_key(current);
    if (!row) return reject(Reason::directory_error, {{"detail", row.error().message()}});
    // A missing row means different things by position: on the first pass the requested key is
    // unknown, later the last collected link names a signer the directory lacks.
    if (!*row) {
      if (out.chain.empty()) return reject(Reason::unknown_key_id, {{"key_id", current}});
      return reject(Reason::broken_provenance_link,
                    {{"key_id", out.chain.back().key_id}, {"missing_parent_key_id", current}});
    }
    out.chain.push_back(provenance_link_from_row(**row));
    const ProvenanceLink& link = out.chain.back();
    if (link.is_self_signed) {
      // A self-signed row without a steward role still ends the walk successfully, with the flag
      // false; rejecting it is left to the caller.
      out.terminates_at_steward_bootstrap = has_steward_role(link.identity_type);
      return out;
    }
    current = link.scrub_key_id;
  }
}

// Needs the signers to be in the same vector, in no particular order, since they are found by id.
// An empty vector passes, and nothing here requires a steward or a pinned key.
std::optional<RootingRejection> verify_chain_links(const std::vector<ProvenanceLink>& chain) {
  std::map<std::string_view, const ProvenanceLink*> by_key;
  // The map borrows its keys and pointers from `chain`, which must stay unchanged meanwhile. If an
  // id occurs twice, `emplace` keeps the first. A self-signed link finds itself and is verified
  // under its own key.
  for (const auto& l : chain) by_key.emplace(l.key_id, &l);
  for (const auto& link : chain) {
    const auto signer = by_key.find(link.scrub_key_id);
    if (signer == by_key.end())
      return reject(Reason::broken_provenance_link, {{"key_id", link.key_id}, {"missing_parent_key_id", link.scrub_key_id}});
    const auto unsigned_link = [&](std::string detail) {
      return reject(Reason::unsigned_provenance_link,
                    {{"key_id", link.key_id}, {"signed_by_key_id", link.scrub_key_id}, {"detail", std::move(detail)}});
    };
    // Canonical form makes the bytes independent of member order and whitespace. The same bytes
    // feed both the hash comparison and the signature check, so the signature covers the envelope
    // itself, not the hex digest.
    auto canonical = json::jcs_canonicalize(link.registration_envelope);
    if (!canonical)
      return unsigned_link(fmt::format(
          "registration_envelope canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
          canonical.error().cause));
    const std::string digest = crypto::hex_encode(crypto::sha256(crypto::as_bytes(*canonical)));
    if (digest != link.original_content_hash)
      return unsigned_link(fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}",
                                       digest, link.original_content_hash));
    // The signatures come from the link but the public keys from its signer. An absent
    // post-quantum half stays `nullopt`, leaving the policy passed below to decide whether the
    // classical half suffices.
    std::optional<std::string_view> pqc_sig, pqc_key;
    if (link.scrub_signature_pqc) pqc_sig = *link.scrub_signature_pqc;
    if (signer->second->pubkey_ml_dsa_65_base64) pqc_key = *signer->second->pubkey_ml_dsa_65_base64;
    auto verified = verify::verify_hybrid_encoded(crypto::as_bytes(*canonical), link.scrub_signature_classical, pqc_sig,
                                                  signer->second->pubkey_ed25519_base64, pqc_key,
                                                  verify::Ed25519FallbackPolicy{}, std::nullopt);
    if (!verified) return unsigned_link(std::string(verified.error().code()));
  }
  return std::nullopt;
}

RootingVerdict root_binding(FederationDirectory& dir, std::string_view key_id,
                            std::string_view claimed_pubkey_ed25519_base64) {
  auto row = dir.lookup_public_key(key_id);
  if (!row) return reject(Reason::directory_error, {{"detail", row.error().message()}});
  if (!*row) return reject(Reason::unknown_key_id, {{"key_id", std::string(key_id)}});
  const auto mismatch = [&](const std::string& directory_key) {
    return reject(Reason::pubkey_mismatch, {{"key_id", std::string(key_id)},
                                            {"claimed_pubkey_ed25519_base64", std::string(claimed_pubkey_ed25519_base64)},
                                            {"directory_pubkey_ed25519_base64", directory_key}});
  };
  // Compares the base64 text, not decoded bytes, so the same key encoded differently counts as a
  // mismatch.
  if ((*row)->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64) return mismatch((*row)->pubkey_ed25519_base64);
  auto walked = walk_provenance(dir, key_id);
  if (auto* r = std::get_if<RootingRejection>(&walked)) return std::move(*r);
  ProvenanceChain chain = std::move(std::get<ProvenanceChain>(walked));
  // The key verified below is the chain's own first link: a row rewritten between the two reads
  // must still match the claim.
  if (chain.chain.front().pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64)
    return mismatch(chain.chain.front().pubkey_ed25519_base64);
  const ProvenanceLink& terminus = chain.chain.back();
  // Comes before the anchor test, so a terminus failing both is reported as
  // `not_rooted_at_steward`.
  if (!chain.terminates_at_steward_bootstrap)
    return reject(Reason::not_rooted_at_steward, {{"key_id", terminus.key_id}, {"identity_type", terminus.identity_type}});
  // The anchor is a founder's own row: its key self-registered under another id, by whoever holds
  // the founder's secret, stays in force after the founder's revocation.
  const bool anchored = admission::is_pinned_founder(terminus.key_id, terminus.pubkey_ed25519_base64);
  if (!anchored)
    return reject(Reason::terminus_not_in_anchor,
                  {{"key_id", terminus.key_id}, {"terminus_pubkey_ed25519_base64", terminus.pubkey_ed25519_base64}});
  // Signatures are verified only after the terminus is accepted, so a chain ending at the wrong
  // key is refused without that cost.
  if (auto bad = verify_chain_links(chain.chain)) return std::move(*bad);
  // A key out of force vouches for nothing: neither the binding itself nor any key on its way up.
  const codec::Instant now = time::now();
  // One `now` serves the whole chain, so all links are judged at the same instant. Standing is
  // asked of the directory again, and the terminus is included.
  for (const auto& link : chain.chain) {
    auto out = admission::key_standing(dir, link.key_id, now);
    if (!out) return reject(Reason::directory_error, {{"detail", out.error().message()}});
    // Shares its reason with a failed signature; only `detail`, such as "key_expired", tells the
    // two apart.
    if (out->refusal)
      return reject(Reason::unsigned_provenance_link, {{"key_id", link.key_id},
                                                       {"signed_by_key_id", link.scrub_key_id},
                                                       {"detail", std::string(out_of_force_detail(*out->refusal))}});
  }
  return chain;
}

namespace {

// Emits one complete object into the given writer, so it can stand alone or follow a key already
// written.
void write_chain(json::Writer& w, const ProvenanceChain& c) {
  w.begin_object().key("key_id").string(c.key_id).key("chain").begin_array();
  for (const auto& l : c.chain) {
    w.begin_object().key("key_id").string(l.key_id).key("pubkey_ed25519_base64").string(l.pubkey_ed25519_base64);
    if (l.pubkey_ml_dsa_65_base64) w.key("pubkey_ml_dsa_65_base64").string(*l.pubkey_ml_dsa_65_base64);
    w.key("identity_type").string(l.identity_type).key("identity_ref").string(l.identity_ref);
    w.key("original_content_hash").string(l.original_content_hash);
    // The envelope is already JSON text here and is spliced in raw; `string` would turn it into a
    // quoted string.
    w.key("registration_envelope").raw(json::canonical_json(l.registration_envelope));
    w.key("scrub_signature_classical").string(l.scrub_signature_classical);
    if (l.scrub_signature_pqc) w.key("scrub_signature_pqc").string(*l.scrub_signature_pqc);
    w.key("scrub_key_id").string(l.scrub_key_id);
    w.key("scrub_timestamp").string(time::format_rfc3339(l.scrub_timestamp, time::Suffix::plus_zero, time::Fraction::grouped));
    w.key("is_self_signed").boolean(l.is_self_signed).end_object();
  }
  w.end_array().key("terminates_at_steward_bootstrap").boolean(c.terminates_at_steward_bootstrap).end_object();
}

}  // namespace

std::string write_provenance_chain_json(const ProvenanceChain& chain) {
  json::Writer w;
  write_chain(w, chain);
  return w.take();
}

std::string write_rooting_verdict_json(const RootingVerdict& verdict) {
  json::Writer w;
  // The chain object nests under a key of the same name, so the links sit at `chain.chain` in a
  // confirmed verdict.
  if (const auto* chain = std::get_if<ProvenanceChain>(&verdict)) {
    w.begin_object().key("verdict").string("confirmed").key("chain");
    write_chain(w, *chain);
    w.end_object();
    return w.take();
  }
  const auto& r = std::get<RootingRejection>(verdict);
  w.begin_object().key("verdict").string("rejected").key("reason").string(r.token());
  // The limit is written as a number, while entries of `fields` are written as strings beside
  // `reason`, for example {"verdict":"rejected","reason":"unknown_key_id","key_id":"k1"}.
  if (r.reason == Reason::over_depth) w.key("max_depth").unsigned_integer(r.max_depth);
  for (const auto& [name, value] : r.fields) w.key(name).string(value);
  w.end_object();
  return w.take();
}

}  // namespace rodad::federation::rooting
