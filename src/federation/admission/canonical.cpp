/*
 * Two destructive operations share one path here: each builds its request through authorise, which
 * takes the standing roster from the accord genesis and has the stored proposal and its votes
 * checked against the directory. Only a successful check yields a decision digest, and that digest
 * is what gets written with the old key's tombstone. The role reading closes the loop, since a
 * tombstone ends the role whatever the key's record still says. The dial hints stand apart from
 * this and work purely on the records passed in, without touching the directory.
 */
#include "federation/admission/canonical.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "errors/threshold_error.h"
#include "json/jcs.h"
#include "logging/quote.h"
#include "verify/accord_genesis.h"
#include "verify/accord_live_quorum.h"
#include "verify/vocabularies.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// Used for refusals on the merits; errors from directory reads are passed on unchanged, so a
// caller can tell a refused operation from a failed lookup. The target is copied because the error
// outlives the view.
FederationError refused(std::string_view target, std::string reason) {
  return fe::CanonicalWithdrawalAuthorityInvalid{std::string(target), std::move(reason)};
}

// Text for the refusal message only. A size above 1 means an id already follows the bracket, so
// the separator goes between ids; an empty list gives "[]".
std::string live_set_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ", ";
    out += rodad::quoted(id);
  }
  return out + "]";
}

// The seats the tally counts: the roster's holders, in roster order, that sit in the accord family
// as the directory holds it, with the keys registered for them.
FedResult<std::vector<verify::ThresholdMember>> holder_seats(FederationDirectory& dir,
                                                             std::span<const std::string> roster) {
  auto family = family_seats(dir, verify::ACCORD_FAMILY_KEY_ID);
  if (!family) return std::unexpected(std::move(family.error()));
  std::vector<verify::ThresholdMember> seats;
  for (const auto& id : roster) {
    auto seat = std::find_if(family->begin(), family->end(), [&](const auto& m) { return m.member_id == id; });
    // A holder without a family seat is skipped, not an error, so the result can be shorter than
    // the roster and even empty.
    if (seat != family->end()) seats.push_back(*seat);
  }
  return seats;
}

// Accepts an object with string members "kind" and "destination" (other members are ignored), or
// an array of exactly two strings with the kind first. Nothing is written to `out` unless both
// parts pass, and the key id is left to the caller.
bool string_pair(const json::Value& v, BootstrapHint& out) {
  if (v.is_object()) {
    const json::Value* kind = v.find("kind");
    const json::Value* destination = v.find("destination");
    if (!kind || !destination || !kind->is_string() || !destination->is_string()) return false;
    out.kind = kind->as_string();
    out.destination = destination->as_string();
    return true;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() != 2 || !items[0].is_string() || !items[1].is_string()) return false;
    out.kind = items[0].as_string();
    out.destination = items[1].as_string();
    return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> static_key_list_snapshot() {
  const auto& genesis = verify::accord_genesis();
  if (!genesis) return std::unexpected(genesis.error());
  std::vector<std::string> ids;
  for (const auto& f : genesis->founders) ids.push_back(f.member_id);
  return ids;
}

FedResult<std::string> canonical_withdrawal_commitment(std::string_view operation, std::string_view target_key_id,
                                                       std::optional<std::string_view> successor_key_id) {
  json::Value payload = json::Value::object();
  payload.set("op", json::Value::from_string(std::string(operation)));
  payload.set("target_key_id", json::Value::from_string(std::string(target_key_id)));
  // An absent successor is left out instead of written as null, so a withdrawal's text has just
  // two members.
  if (successor_key_id) payload.set("successor_key_id", json::Value::from_string(std::string(*successor_key_id)));
  // Canonical form sorts the member names, so the order of the set calls above does not affect the
  // hash.
  auto bytes = json::jcs_canonicalize(payload);
  if (!bytes)
    return std::unexpected(fe::Backend{fmt::format("canonicalize canonical-withdrawal payload: {}", bytes.error().cause)});
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(*bytes)));
}

FedResult<std::string> verify_canonical_withdrawal_authority(FederationDirectory& dir, const CanonicalTallyRequest& r) {
  auto stored = dir.get_accord_proposal(r.proposal_digest);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The outer result is a failed read, the inner one a digest the directory does not hold; only
  // the latter is a refusal.
  if (!*stored)
    return std::unexpected(refused(r.target_key_id,
                                   fmt::format("no stored accord proposal for digest {} — the quorum evidence does not "
                                               "exist in persist's own state",
                                               r.proposal_digest)));
  const codec::AccordProposal& proposal = (*stored)->proposal;
  if (proposal.family_key_id != verify::ACCORD_FAMILY_KEY_ID)
    return std::unexpected(refused(r.target_key_id, fmt::format("proposal family_key_id {} is not the DIRIZIVA_RUVURU "
                                                                "family {}",
                                                                proposal.family_key_id, verify::ACCORD_FAMILY_KEY_ID)));
  auto expected = canonical_withdrawal_commitment(r.operation, r.target_key_id, r.successor_key_id);
  if (!expected) return std::unexpected(std::move(expected.error()));
  // Ties the votes to one exact operation: a proposal passed to withdraw key A hashes differently
  // from one for key B, or from one that supersedes A, so its votes cannot be spent there.
  if (proposal.payload_sha256 != *expected)
    return std::unexpected(refused(
        r.target_key_id,
        fmt::format("proposal payload_sha256 ({}) does not commit to the canonical `{}` payload for target {} (expected "
                    "{}) — the quorum did not authorize THIS operation",
                    proposal.payload_sha256, r.operation, r.target_key_id, *expected)));

  auto seats = holder_seats(dir, r.roster);
  if (!seats) return std::unexpected(std::move(seats.error()));
  // Computed from the stored proposal, not copied from the request; the same value selects the
  // participations and is returned as the decision.
  const std::string digest = accord_proposal_digest_of(proposal);
  auto tally = count_stored_participations(dir, proposal, digest, *seats);
  if (!tally) return std::unexpected(std::move(tally.error()));

  // The whole standing roster sets the quorum: holders missing from the directory cannot vote,
  // but they do not make the majority smaller.
  const std::uint64_t n = r.roster.size();
  const std::uint64_t m = verify::strict_majority_threshold(n);
  if (m > n)
    return std::unexpected(refused(
        r.target_key_id,
        fmt::format("accord roster quorum policy invalid ({} holders): {}", n,
                    errors::ThresholdError(errors::threshold::ThresholdExceedsMembers{m, n}).debug_form())));
  // With a roster of 5 the threshold is 3. If only 3 of those holders are seated, all 3 must vote
  // yes; 2 yes votes are refused although they are a majority of the seated.
  if (tally->yes < m)
    return std::unexpected(refused(
        r.target_key_id, fmt::format("insufficient accord quorum: {} YES vote(s) among the live set {}, but a canonical "
                                     "withdraw/supersede requires a strict majority of the accord family (>= {} of {})",
                                     tally->yes, live_set_text(tally->live_set), m, n)));
  return digest;
}

namespace {

FedResult<std::string> authorise(FederationDirectory& dir, std::string_view operation, std::string_view target,
                                 std::optional<std::string_view> successor, std::string_view proposal_digest) {
  auto roster = static_key_list_snapshot();
  if (!roster)
    return std::unexpected(refused(
        target, fmt::format("the deployment has no accord genesis, so there is no standing accord-holder roster: {}",
                            roster.error())));
  // The fields are filled by position and several share a type, so a swapped pair would still
  // compile. The request only borrows the local roster, which lives until the call returns an
  // owned string.
  return verify_canonical_withdrawal_authority(dir, {proposal_digest, operation, target, successor, *roster});
}

}  // namespace

FedResult<void> withdraw_canonical_role(FederationDirectory& dir, std::string_view key_id,
                                        std::string_view proposal_digest) {
  auto decision = authorise(dir, WITHDRAW_CANONICAL, key_id, std::nullopt, proposal_digest);
  if (!decision) return std::unexpected(std::move(decision.error()));
  return dir.record_canonical_withdrawal(key_id, std::nullopt, *decision);
}

FedResult<void> supersede_canonical(FederationDirectory& dir, std::string_view old_key_id, KeyRecord successor,
                                    std::string_view proposal_digest) {
  // Copied first because the record is moved into the directory below, while the tombstone still
  // needs the id.
  const std::string successor_id = successor.key_id;
  auto decision = authorise(dir, SUPERSEDE_CANONICAL, old_key_id, successor_id, proposal_digest);
  if (!decision) return std::unexpected(std::move(decision.error()));
  // Registration comes before the tombstone: if the successor is turned away, the old key keeps
  // its role.
  if (auto put = dir.put_public_key(std::move(successor)); !put) return put;
  return dir.record_canonical_withdrawal(old_key_id, successor_id, *decision);
}

FedResult<bool> is_canonical(FederationDirectory& dir, std::string_view key_id) {
  auto record = dir.lookup_public_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return false;
  const auto roles = verify::split_comma_trimmed((*record)->identity_type);
  // Compares whole entries of the comma-separated list, so a longer name that merely contains the
  // word does not match. A key without a record is likewise false, not an error.
  if (std::find(roles.begin(), roles.end(), "canonical") == roles.end()) return false;
  auto tombstone = dir.lookup_canonical_withdrawal(key_id);
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  return !tombstone->has_value();
}

std::vector<BootstrapHint> canonical_bootstrap_hints(std::span<const KeyRecord> servers) {
  std::vector<BootstrapHint> out;
  for (const auto& server : servers) {
    if (!server.registration_envelope.is_object()) continue;
    const json::Value* hints = server.registration_envelope.find("transport_hints");
    if (!hints || !hints->is_array()) continue;
    // Hints are gathered per server and appended only once the whole list has parsed: if the third
    // of three entries is malformed, the two good ones are dropped too, and the next server is
    // still read.
    std::vector<BootstrapHint> own;
    bool well_formed = true;
    for (const auto& item : hints->items()) {
      BootstrapHint h;
      if (!string_pair(item, h)) {
        well_formed = false;
        break;
      }
      // The id comes from the server's record, never from the hint entry.
      h.key_id = server.key_id;
      own.push_back(std::move(h));
    }
    if (well_formed) out.insert(out.end(), own.begin(), own.end());
  }
  return out;
}

}  // namespace rodad::federation
