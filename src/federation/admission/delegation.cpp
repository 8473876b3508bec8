#include "federation/admission/delegation.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "common/time.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/capacity_age.h"
#include "federation/admission/envelope.h"
#include "federation/admission/grammar.h"
#include "federation/admission/signed_fields.h"
#include "json/writer.h"
#include "verify/vocabularies.h"

namespace rodad::federation::admission {

namespace fe = errors::federation;
using codec::Attestation;
using KeySet = std::set<std::string, std::less<>>;

namespace {

constexpr std::string_view kDelegatesTo = "delegates_to";

const json::Value* envelope_member(const json::Value& envelope, std::string_view member) {
  return envelope.is_object() ? envelope.find(member) : nullptr;
}

std::optional<std::string_view> envelope_string(const json::Value& envelope, std::string_view member) {
  const json::Value* v = envelope_member(envelope, member);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// "scope" is the string itself, or an array holding it as one of its strings.
bool carries_scope(const json::Value& envelope, std::string_view scope) {
  const json::Value* v = envelope_member(envelope, "scope");
  if (!v) return false;
  if (v->is_string()) return v->as_string() == scope;
  if (!v->is_array()) return false;
  return std::any_of(v->items().begin(), v->items().end(),
                     [&](const json::Value& e) { return e.is_string() && e.as_string() == scope; });
}

bool sub_delegation_of(const json::Value& envelope) {
  const json::Value* v = envelope_member(envelope, "sub_delegation");
  return v && v->is_bool() && v->as_bool();
}

// An edge naming a community in its envelope serves that community's duty only; one naming none
// hands the duty on wherever its granter holds it.
bool serves_community(const json::Value& envelope, std::optional<std::string_view> community) {
  if (!community) return true;
  const json::Value* v = envelope_member(envelope, "community_id");
  return !v || (v->is_string() && v->as_string() == *community);
}

bool subset_of(const std::set<std::string>& inner, const std::set<std::string>& outer) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// A statement sent under a key id is its signer's under that id, whichever key id the row its first
// copy filed holds (a relay's alias of the signer's keys): a read by the id answers it as sent there.
void as_sent_under(std::vector<Attestation>& rows, std::string_view key_id) {
  for (Attestation& a : rows)
    if (a.attesting_key_id != key_id) a.attesting_key_id = a.scrub_key_id = std::string(key_id);
}

// The statements sent under `key_id`, each answered as sent under it.
FedResult<std::vector<Attestation>> statements_sent_under(FederationDirectory& dir, std::string_view key_id) {
  auto rows = attestations_sent_under(dir, key_id);
  if (rows) as_sent_under(*rows, key_id);
  return rows;
}

}  // namespace

// --- Liveness ------------------------------------------------------------------------------------

bool has_role(std::string_view identity_type, std::string_view role) {
  const auto pieces = verify::split_comma_trimmed(identity_type);
  return std::find(pieces.begin(), pieces.end(), role) != pieces.end();
}

bool is_retraction(const Attestation& a) {
  return a.attestation_type == "withdraws" || a.attestation_type == "recants";
}

bool attestation_lapsed(const Attestation& a, Instant now) {
  if (a.expires_at && *a.expires_at <= now) return true;
  return envelope_lapsed(a.attestation_envelope, now);
}

bool names_its_subject(const Attestation& a) {
  return envelope_states(a.attestation_envelope, "attested_key_id") ||
         envelope_states(a.attestation_envelope, "delegate_key_id");
}

std::optional<std::string_view> reference_without_subject(const Attestation& r) {
  if (!is_retraction(r) || names_its_subject(r)) return std::nullopt;
  return envelope_references_attestation_id(r.attestation_envelope);
}

namespace {
constexpr std::string_view kHoldsBytes = "holds_bytes:sha256:";
}  // namespace

bool is_holder_claim(const Attestation& a) { return a.attestation_type.starts_with(kHoldsBytes); }

bool same_signer(const Attestation& a, const Attestation& b) {
  return a.attesting_key_id == b.attesting_key_id ||
         (!a.signer_key.empty() && a.signer_key == b.signer_key);
}

FedResult<bool> same_key_holder(FederationDirectory& dir, std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto first = dir.lookup_public_key(a);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return false;
  auto second = dir.lookup_public_key(b);
  if (!second) return std::unexpected(std::move(second.error()));
  return *second && signer_of(**first) == signer_of(**second);
}

bool names_a_holders_claim(const Attestation& r) {
  if (!is_retraction(r) || !r.attestation_envelope.is_object()) return false;
  const json::Value* type = r.attestation_envelope.find("references_attestation_type");
  return type && type->is_string() && type->as_string().starts_with(kHoldsBytes);
}

bool retraction_cancels(const Attestation& r, const Attestation& edge) {
  if (!is_retraction(r) || !same_signer(r, edge)) return false;
  if (names_another_of_its_signers_rows(r, edge)) return false;
  // What its signed bytes name is a holder's claim (an eviction's): the signer's statement of
  // another kind under the id, beside which a holder filed its claim, is none it ends.
  if (names_a_holders_claim(r) && !edge.attestation_type.starts_with(kHoldsBytes)) return false;
  // A retraction by reference whose envelope names no subject is its signer's word about the
  // statement it names, whatever subject a sender put beside it: the key its row says it is about
  // may be that of another key's row under the same id, to which it was bound before its signer's
  // own statement arrived.
  if (const auto named = reference_without_subject(r)) return *named == edge.attestation_id;
  const auto referenced = envelope_references_attestation_id(r.attestation_envelope);
  if (r.attested_key_id != edge.attested_key_id) return false;
  if (referenced) return *referenced == edge.attestation_id;
  return r.asserted_at >= edge.asserted_at;
}

namespace {

bool states_its_id(const Attestation& a) { return envelope_states(a.attestation_envelope, "attestation_id"); }

}  // namespace

bool names_another_of_its_signers_rows(const Attestation& r, const Attestation& row) {
  if (!same_signer(r, row) || states_its_id(row)) return false;
  if (!envelope_references_attestation_id(r.attestation_envelope)) return false;
  const json::Value* type = r.attestation_envelope.find("references_attestation_type");
  if (!type || !type->is_string()) return false;
  return type->as_string() != row.attestation_type;
}

namespace {

bool names_by_reference(const Attestation& r, std::string_view attestation_id) {
  const auto referenced = envelope_references_attestation_id(r.attestation_envelope);
  return is_retraction(r) && referenced && *referenced == attestation_id;
}

// `row` is its signer's other statement under the edge's id, one whose bytes sign that id.
bool outranks(const Attestation& row, const Attestation& edge) {
  return same_signer(row, edge) && row.attestation_id == edge.attestation_id &&
         row.original_content_hash != edge.original_content_hash && states_its_id(row);
}

}  // namespace

bool outranked_in(std::span<const Attestation> rows, const Attestation& edge) {
  if (states_its_id(edge)) return false;
  return std::ranges::any_of(rows, [&](const Attestation& row) { return outranks(row, edge); });
}

namespace {

// One seek: the signer's reference to the id reaches its statement that signs the id first.
FedResult<bool> outranked_under_its_id(FederationDirectory& dir, const Attestation& statement) {
  if (states_its_id(statement)) return false;
  auto own = dir.attestation_of_signer(statement.attestation_id, statement.attesting_key_id);
  if (!own) return std::unexpected(std::move(own.error()));
  return *own && outranks(**own, statement);
}

}  // namespace

bool cancels_unless_outranked(const Attestation& r, const Attestation& edge, bool outranked) {
  return retraction_cancels(r, edge) && !(outranked && names_by_reference(r, edge.attestation_id));
}

bool retracted_in(const std::vector<Attestation>& granter_listing, const Attestation& edge) {
  const bool outranked = outranked_in(granter_listing, edge);
  return std::any_of(granter_listing.begin(), granter_listing.end(),
                     [&](const Attestation& r) { return cancels_unless_outranked(r, edge, outranked); });
}

namespace {

// The retraction as naming the statement's row by its id: it names another id the statement was
// sent under, which reaches the statement as the row's own does.
Attestation naming_the_row(Attestation r, const Attestation& statement) {
  r.attestation_envelope.set("references_attestation_id", json::Value::from_string(statement.attestation_id));
  return r;
}

bool names_one_of(const Attestation& r, const std::vector<std::string>& ids) {
  const auto referenced = envelope_references_attestation_id(r.attestation_envelope);
  return is_retraction(r) && referenced && std::ranges::find(ids, *referenced) != ids.end();
}

}  // namespace

FedResult<RetractionsNaming> retractions_naming(FederationDirectory& dir, const Attestation& statement) {
  auto naming = dir.list_retractions_naming_by(statement.attestation_id, statement.attesting_key_id);
  if (!naming) return std::unexpected(std::move(naming.error()));
  RetractionsNaming found{std::move(*naming)};
  found.under_its_own_id = found.retractions.size();
  // The signer's references to the other ids a copy of the statement came under name it too.
  auto sent_as = dir.statement_sent_as(statement);
  if (!sent_as) return std::unexpected(std::move(sent_as.error()));
  for (const std::string& id : *sent_as) {
    auto more = dir.list_retractions_naming_by(id, statement.attesting_key_id);
    if (!more) return std::unexpected(std::move(more.error()));
    for (Attestation& r : *more) found.retractions.push_back(naming_the_row(std::move(r), statement));
  }
  found.sent_as = std::move(*sent_as);
  // The outranking decides something only where a retraction names the id: its seek is read then.
  if (found.retractions.empty()) return found;
  auto outranked = outranked_under_its_id(dir, statement);
  if (!outranked) return std::unexpected(std::move(outranked.error()));
  found.outranked = *outranked;
  return found;
}

FedResult<std::vector<Attestation>> retractions_of_statement(FederationDirectory& dir, const Attestation& statement) {
  auto about = dir.list_retractions_about_by(statement.attested_key_id, statement.attesting_key_id);
  if (!about) return about;
  auto naming = retractions_naming(dir, statement);
  if (!naming) return std::unexpected(std::move(naming.error()));
  for (Attestation& r : *about)
    if (names_one_of(r, naming->sent_as)) r = naming_the_row(std::move(r), statement);
  if (naming->outranked) {
    std::erase_if(*about, [&](const Attestation& r) { return names_by_reference(r, statement.attestation_id); });
    return about;
  }
  for (auto& r : naming->retractions)
    if (r.attested_key_id != statement.attested_key_id) about->push_back(std::move(r));
  return about;
}

FedResult<bool> edge_live(KeyStanding& keys, const Attestation& edge) {
  if (attestation_lapsed(edge, keys.now())) return false;
  for (const std::string_view key : {std::string_view(edge.attesting_key_id), std::string_view(edge.attested_key_id)}) {
    auto gone = keys.out_of_force(key);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) return false;
  }
  return true;
}

// --- Scoped reachability -------------------------------------------------------------------------

std::string_view verdict_token(ReachabilityVerdict v) {
  switch (v) {
    case ReachabilityVerdict::Reachable: return "reachable";
    case ReachabilityVerdict::RetractedAtRoot: return "retracted_at_root";
    case ReachabilityVerdict::MissingScope: return "missing_scope";
    case ReachabilityVerdict::SignerUnreached: return "signer_unreached";
    case ReachabilityVerdict::SubstrateUnavailable: return "substrate_unavailable";
    case ReachabilityVerdict::NoTrustRoots: return "no_trust_roots";
  }
  return "substrate_unavailable";
}

namespace {

// What the walk saw of the edges into a target, for the verdict.
struct WalkFlags {
  bool issuer_has_grants = false;
  bool target_edge_retracted = false;
  bool target_edge_missing_scope = false;
};

// `community`: only the edges serving it count. `reached`: every key a counting edge leads into.
// `into_users`: only an edge into a key whose own signed registration states "user" counts.
struct WalkBounds {
  std::optional<std::string_view> community;
  KeySet* reached = nullptr;
  bool into_users = false;
};

FedResult<bool> scoped_walk(FederationDirectory& dir, std::string_view start, std::string_view scope,
                            std::uint64_t max_depth, const KeySet& targets, bool attenuate, bool withdraws_aware,
                            WalkFlags& flags, const WalkBounds& bounds = {}) {
  const std::uint64_t limit = std::min(max_depth, MAX_DELEGATION_DEPTH);
  if (limit == 0) return false;
  KeyStanding keys(dir, time::now());
  struct Entry {
    std::string key;
    std::uint64_t depth = 0;
    std::optional<std::set<std::string>> scopes;
    bool sub_delegation = false;
  };
  std::deque<Entry> queue{Entry{std::string(start), 0, std::nullopt, false}};
  KeySet visited{std::string(start)};
  while (!queue.empty()) {
    const Entry e = std::move(queue.front());
    queue.pop_front();
    if (e.depth >= limit || (attenuate && e.scopes && !e.sub_delegation)) continue;
    auto listing = statements_sent_under(dir, e.key);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (const Attestation& a : *listing) {
      if (a.attestation_type != kDelegatesTo) continue;
      if (e.depth == 0) flags.issuer_has_grants = true;
      const bool into_target = targets.contains(a.attested_key_id);
      if (attestation_lapsed(a, keys.now())) continue;
      if (!carries_scope(a.attestation_envelope, scope)) {
        if (into_target) flags.target_edge_missing_scope = true;
        continue;
      }
      if (!serves_community(a.attestation_envelope, bounds.community)) continue;
      if (withdraws_aware) {
        // The granter's retractions under any of its key ids, not only the one it granted under.
        auto retractions = retractions_of_statement(dir, a);
        if (!retractions) return std::unexpected(std::move(retractions.error()));
        if (retracted_in(*retractions, a)) {
          if (into_target) flags.target_edge_retracted = true;
          continue;
        }
      }
      auto live = edge_live(keys, a);
      if (!live) return std::unexpected(std::move(live.error()));
      if (!*live) continue;
      std::set<std::string> scopes = envelope_scope_set(a.attestation_envelope);
      if (attenuate && e.scopes && !subset_of(scopes, *e.scopes)) continue;
      if (bounds.into_users) {
        auto user = keys.user_role(a.attested_key_id);
        if (!user) return std::unexpected(std::move(user.error()));
        if (!*user) continue;
        // Only while the grant would be admitted over the user today: one filed before the key's
        // own registration said it is a user, or over a minor since assured adult, is no guardian's.
        if (auto admitted = binding_admission_reasons(dir, a); !admitted) {
          if (!admitted.error().get_if<fe::UserTargetStewardBindingForbidden>())
            return std::unexpected(std::move(admitted.error()));
          continue;
        }
      }
      if (bounds.reached) bounds.reached->insert(a.attested_key_id);
      if (into_target) return true;
      if (visited.contains(a.attested_key_id)) continue;
      if (e.depth + 1 < limit) {
        visited.insert(a.attested_key_id);
        queue.push_back(Entry{a.attested_key_id, e.depth + 1, std::move(scopes), sub_delegation_of(a.attestation_envelope)});
      }
    }
  }
  return false;
}

}  // namespace

FedResult<bool> reachable_under_scope_step(FederationDirectory& dir, std::string_view start_key_id,
                                           std::string_view scope, std::uint64_t max_depth, const KeySet& targets,
                                           bool attenuate, bool withdraws_aware) {
  WalkFlags flags;
  return scoped_walk(dir, start_key_id, scope, max_depth, targets, attenuate, withdraws_aware, flags);
}

FedResult<bool> reachable_under_duty(FederationDirectory& dir, std::string_view start_key_id, std::string_view duty,
                                     std::string_view community_id, std::uint64_t max_depth, const KeySet& targets,
                                     KeySet* reached) {
  WalkFlags flags;
  return scoped_walk(dir, start_key_id, duty, max_depth, targets, true, true, flags, WalkBounds{community_id, reached});
}

FedResult<bool> reachable_under_consent_revocation(FederationDirectory& dir, std::string_view start_key_id,
                                                   std::uint64_t max_depth, const KeySet& targets, KeySet* reached) {
  // A retracted consent-revocation delegation carries no authority either. A grant is its granter's
  // act alone: over a user key it was admitted only as a guardian's or a proxy's, on more than the
  // granter's word; over any other key nothing bounded it, so it gives no power over that key's
  // statements, or any key could take them back by granting itself the power.
  WalkFlags flags;
  return scoped_walk(dir, start_key_id, "consent_revocation", max_depth, targets, false, true, flags,
                     WalkBounds{.reached = reached, .into_users = true});
}

FedResult<bool> reachable_under_scope(FederationDirectory& dir, std::string_view issuer, std::string_view target,
                                      std::string_view scope, std::uint64_t max_depth) {
  return reachable_under_scope_step(dir, issuer, scope, max_depth, KeySet{std::string(target)}, true, true);
}

ReachabilityVerdict reachable_under_scope_with_reasons(FederationDirectory& dir, std::string_view issuer,
                                                       std::string_view target, std::string_view scope,
                                                       std::uint64_t max_depth) {
  if (std::min(max_depth, MAX_DELEGATION_DEPTH) == 0) return ReachabilityVerdict::SignerUnreached;
  WalkFlags flags;
  auto found = scoped_walk(dir, issuer, scope, max_depth, KeySet{std::string(target)}, true, true, flags);
  if (!found) return ReachabilityVerdict::SubstrateUnavailable;
  if (*found) return ReachabilityVerdict::Reachable;
  if (flags.target_edge_retracted) return ReachabilityVerdict::RetractedAtRoot;
  if (flags.target_edge_missing_scope) return ReachabilityVerdict::MissingScope;
  if (flags.issuer_has_grants) return ReachabilityVerdict::SignerUnreached;
  return ReachabilityVerdict::NoTrustRoots;
}

// --- Delegation graph ----------------------------------------------------------------------------

namespace {

std::string edge_scope(const json::Value& envelope) {
  if (!envelope.is_object()) return "";
  if (const json::Value* s = envelope.find("scope")) {
    if (s->is_string()) return s->as_string();
    if (s->is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& e : s->items()) {
        if (!e.is_string()) continue;
        if (any) joined += ',';
        joined += e.as_string();
        any = true;
      }
      if (any) return joined;
    }
  }
  return std::string(envelope_string(envelope, "dimension").value_or(""));
}

std::vector<std::string> evidence_refs_of(const json::Value& envelope) {
  std::vector<std::string> refs;
  const json::Value* v = envelope_member(envelope, "evidence_refs");
  if (!v || !v->is_array()) return refs;
  for (const auto& e : v->items())
    if (e.is_string()) refs.push_back(e.as_string());
  return refs;
}

std::string graph_time(Instant t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::grouped); }

}  // namespace

FedResult<DelegationGraph> delegates_to_graph_walk(FederationDirectory& dir, std::string_view from_key,
                                                   std::uint64_t max_depth) {
  if (from_key.empty()) return std::unexpected(fe::InvalidArgument{"from_key must be non-empty"});
  DelegationGraph graph{std::string(from_key), std::min(max_depth, MAX_DELEGATION_DEPTH), {}};
  std::deque<std::pair<std::string, std::uint64_t>> queue{{std::string(from_key), 0}};
  KeySet visited{std::string(from_key)};
  while (!queue.empty()) {
    auto [key, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth >= graph.max_depth) continue;
    auto listing = statements_sent_under(dir, key);
    if (!listing) return std::unexpected(std::move(listing.error()));
    for (const Attestation& a : *listing) {
      if (a.attestation_type != kDelegatesTo) continue;
      DelegationEdge edge{a.attesting_key_id, a.attested_key_id, edge_scope(a.attestation_envelope), a.asserted_at,
                          evidence_refs_of(a.attestation_envelope), std::nullopt, depth + 1};
      // The granter's retractions under any of its key ids; the newest that cancels the edge.
      auto retractions = retractions_of_statement(dir, a);
      if (!retractions) return std::unexpected(std::move(retractions.error()));
      std::optional<Attestation> newest;
      for (const Attestation& x : *retractions)
        if (cancels_unless_outranked(x, a, false) && (!newest || x.asserted_at > newest->asserted_at)) newest = x;
      if (newest) edge.withdrawn_by = WithdrawalEntry{newest->attesting_key_id, newest->attestation_type, newest->asserted_at};
      graph.edges.push_back(std::move(edge));
      if (visited.contains(a.attested_key_id)) continue;
      if (depth + 1 < graph.max_depth) {
        visited.insert(a.attested_key_id);
        queue.emplace_back(a.attested_key_id, depth + 1);
      }
    }
  }
  std::stable_sort(graph.edges.begin(), graph.edges.end(), [](const DelegationEdge& x, const DelegationEdge& y) {
    return std::tie(x.depth, x.from_key, x.to_key) < std::tie(y.depth, y.from_key, y.to_key);
  });
  return graph;
}

std::string write_delegation_graph_json(const DelegationGraph& graph) {
  json::Writer w;
  w.begin_object().key("root_key").string(graph.root_key).key("max_depth").unsigned_integer(graph.max_depth);
  w.key("edges").begin_array();
  for (const auto& e : graph.edges) {
    w.begin_object().key("from_key").string(e.from_key).key("to_key").string(e.to_key);
    w.key("scope").string(e.scope).key("granted_at").string(graph_time(e.granted_at));
    w.key("evidence_refs").begin_array();
    for (const auto& r : e.evidence_refs) w.string(r);
    w.end_array();
    if (e.withdrawn_by)
      w.key("withdrawn_by")
          .begin_object()
          .key("key_id")
          .string(e.withdrawn_by->key_id)
          .key("withdrawn_at")
          .string(graph_time(e.withdrawn_by->withdrawn_at))
          .key("kind")
          .string(e.withdrawn_by->kind)
          .end_object();
    w.key("depth").unsigned_integer(e.depth).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

// --- Users and stewards --------------------------------------------------------------------------

namespace {

// Which ends of a delegation count: every one (what a steward grant confers), or only those its
// signer signed (a node's ownership, a place nobody else may take: an end a relay put beside the
// signature may take a grant's power away, never a node from its owner nor hand it to another key).
enum class Ends : std::uint8_t { any, signed_only };

bool lapsed(const Attestation& a, Instant now, Ends ends) {
  if (ends == Ends::any || envelope_states(a.attestation_envelope, "expires_at")) return attestation_lapsed(a, now);
  return envelope_lapsed(a.attestation_envelope, now);
}

// Whether `r` withdraws `edge` by what its signer signed. A retraction that names no statement
// withdraws what came before it, and where either of the two signs no time, "before" is the word of
// whoever delivered them: a relay holding back an old retraction until its signer had bound again
// would end the new binding with it. Such a retraction then counts only where every end counts. (A
// bare withdrawal signs its time; one stored before that rule, with none, keeps the reading it had.)
bool cancels_by_signed_order(const Attestation& r, const Attestation& edge) {
  if (!retraction_cancels(r, edge)) return false;
  if (envelope_references_attestation_id(r.attestation_envelope)) return true;
  const bool signed_time = envelope_states(r.attestation_envelope, "asserted_at");
  if (r.attestation_type == "withdraws" && !signed_time) return true;
  return signed_time && envelope_states(edge.attestation_envelope, "asserted_at");
}

// The retractions that can end `edge`: its granter's, about the same key. Read by their signer, so
// the granter's other statements, and other keys' statements about the key, retractions among
// them, cost nothing here.
FedResult<std::vector<Attestation>> retractions_of_grant(FederationDirectory& dir, const Attestation& edge) {
  return retractions_of_statement(dir, edge);
}

// A live delegation from a user key to `key_id` (whose own standing the caller has checked).
FedResult<bool> steward_edge(FederationDirectory& dir, KeyStanding& keys, const Attestation& a, Ends ends = Ends::any) {
  if (a.attestation_type != kDelegatesTo || lapsed(a, keys.now(), ends)) return false;
  auto user = ends == Ends::signed_only ? keys.user_place(a.attesting_key_id) : keys.user_role(a.attesting_key_id);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return false;
  auto issued = retractions_of_grant(dir, a);
  if (!issued) return std::unexpected(std::move(issued.error()));
  if (ends == Ends::any) return !retracted_in(*issued, a);
  return std::none_of(issued->begin(), issued->end(),
                      [&](const Attestation& r) { return cancels_by_signed_order(r, a); });
}

using DelegationKind = FederationDirectory::DelegationKind;

// The grants about `key_id` of `kind` sent under key ids other than their rows' (a relay's copy
// filed first under its alias of the granter's keys), by each such id and answered as sent under
// it: a read of a granter's grants about the key finds them as it finds the rows filed under the
// granter's id. One seek by the key where no copy came under another id.
using CopiedGrants = std::map<std::string, std::vector<Attestation>, std::less<>>;
FedResult<CopiedGrants> grants_copied_about(FederationDirectory& dir, std::string_view key_id, DelegationKind kind) {
  CopiedGrants out;
  auto ids = dir.list_copy_key_ids_about(key_id);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const std::string& id : *ids) {
    auto copied = dir.list_attestations_copied_under(id);
    if (!copied) return std::unexpected(std::move(copied.error()));
    std::erase_if(*copied, [&](const Attestation& a) {
      return a.attestation_type != kDelegatesTo || a.attested_key_id != key_id ||
             (kind == DelegationKind::owner_bindings && !is_owner_binding(a.attestation_envelope));
    });
    if (copied->empty()) continue;
    as_sent_under(*copied, id);
    out.emplace(id, std::move(*copied));
  }
  return out;
}

// The granter's grants about the key: the rows filed under its id, then those copied under it.
FedResult<std::vector<Attestation>> grants_about_by(FederationDirectory& dir, std::string_view key_id,
                                                    std::string_view granter, DelegationKind kind,
                                                    const CopiedGrants& copied) {
  auto rows = dir.list_delegations_about_by(key_id, granter, kind);
  if (!rows) return rows;
  if (const auto c = copied.find(granter); c != copied.end()) rows->insert(rows->end(), c->second.begin(), c->second.end());
  return rows;
}

// How many granters a walk reads at once: a walk that stops at the first live grant reads no
// further than the few granters before it.
constexpr std::size_t kGrantersAtOnce = 8;

// The delegations about `key_id` whose granter could hold a power over it, granter by granter
// until `visit` answers true (then true): a key holding the role "user" that its holder has not
// put out of force (every live edge, an owner's binding or a steward grant, needs at least that of
// its granter). Only the granters whose rows name that role are listed (`kind` owner_bindings:
// those that filed an owner binding about the key), so that delegations filed by keys without
// that power, however many, cost nothing; `only` reads that one granter's alone.
FedResult<bool> each_delegation_from_users(FederationDirectory& dir, KeyStanding& keys, std::string_view key_id,
                                           DelegationKind kind,
                                           const std::function<FedResult<bool>(const Attestation&)>& visit,
                                           std::optional<std::string_view> only = std::nullopt) {
  auto copied = grants_copied_about(dir, key_id, kind);
  if (!copied) return std::unexpected(std::move(copied.error()));
  KeySet read;
  const auto granted_by = [&](std::string_view granter) -> FedResult<bool> {
    read.emplace(granter);
    auto place = keys.user_place(granter);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!*place) return false;
    auto rows = grants_about_by(dir, key_id, granter, kind, *copied);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Attestation& a : *rows) {
      auto done = visit(a);
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return true;
    }
    return false;
  };
  if (only) return granted_by(*only);
  std::string after;
  while (true) {
    auto granters = dir.list_delegation_granters_about(key_id, kind, after, kGrantersAtOnce);
    if (!granters) return std::unexpected(std::move(granters.error()));
    for (const std::string& granter : *granters) {
      auto done = granted_by(granter);
      if (!done || *done) return done;
    }
    if (granters->size() < kGrantersAtOnce) break;
    after = granters->back();
  }
  // The key ids no row about the key was filed under, only a copy sent.
  for (const auto& [granter, rows] : *copied) {
    if (read.contains(granter)) continue;
    auto done = granted_by(granter);
    if (!done || *done) return done;
  }
  return false;
}

// Whether `a` is a live owner binding (an owner answers for its node as long as it owns it, by the
// ends it signed: owner_of reads the same).
FedResult<bool> live_owner_binding(FederationDirectory& dir, KeyStanding& keys, const Attestation& a) {
  if (a.attestation_type != kDelegatesTo || !is_owner_binding(a.attestation_envelope)) return false;
  return steward_edge(dir, keys, a, Ends::signed_only);
}

enum class StewardMode : std::uint8_t {
  any,    // stop at the first steward
  all,    // every steward
  chain,  // stop at the key itself or its identity; else every granter
};

struct StewardFacts {
  bool self = false;
  std::optional<std::string> identity;
  std::vector<std::string> granters;  // granter by granter, repeats kept
  bool empty() const { return !self && !identity && granters.empty(); }
};

// `only`: the one granter whose grants are read (whether it stewards the key), none for every one.
FedResult<StewardFacts> steward_walk(FederationDirectory& dir, std::string_view key_id, StewardMode mode,
                                     std::optional<std::string_view> only = std::nullopt) {
  StewardFacts facts;
  KeyStanding keys(dir, time::now());
  auto age = resolve_age_band(dir, key_id, keys.now());
  if (!age) return std::unexpected(std::move(age.error()));
  // A key out of force (revoked, or outside its validity) speaks for nobody and nobody answers
  // for it any more.
  auto gone = keys.out_of_force(key_id);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return facts;
  const bool stop_on_anchor = mode != StewardMode::all;
  // A minor does not answer for itself: only a delegation can steward it.
  if (*age != AgeVerdict::Minor) {
    auto self = keys.user_role(key_id);
    if (!self) return std::unexpected(std::move(self.error()));
    facts.self = *self;
    if (facts.self && stop_on_anchor) return facts;
    auto occurrence = dir.lookup_identity_for_occurrence(key_id);
    if (!occurrence) return std::unexpected(std::move(occurrence.error()));
    if (*occurrence) {
      auto identity = keys.user_role((*occurrence)->identity_key_id);
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (*identity) {
        facts.identity = (*occurrence)->identity_key_id;
        if (stop_on_anchor) return facts;
      }
    }
  }
  // The first steward found answers: a node's owner is looked for first, through its owner
  // bindings alone, so that an owned node's answer costs what its owner's bindings cost, whatever
  // delegations other keys filed about it.
  if (mode == StewardMode::any) {
    auto owned = each_delegation_from_users(dir, keys, key_id, DelegationKind::owner_bindings,
                                            [&](const Attestation& a) -> FedResult<bool> {
                                              auto live = live_owner_binding(dir, keys, a);
                                              if (live && *live) facts.granters.push_back(a.attesting_key_id);
                                              return live;
                                            });
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (*owned) return facts;
  }
  auto walked = each_delegation_from_users(
      dir, keys, key_id, DelegationKind::from_users, [&](const Attestation& a) -> FedResult<bool> {
        // An owner answers for its node as long as it owns it (owner_of reads the same ends).
        auto live =
            steward_edge(dir, keys, a, is_owner_binding(a.attestation_envelope) ? Ends::signed_only : Ends::any);
        if (!live) return std::unexpected(std::move(live.error()));
        if (!*live) return false;
        facts.granters.push_back(a.attesting_key_id);
        return mode == StewardMode::any;
      },
      only);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return facts;
}

std::vector<std::string> steward_set(const StewardFacts& facts, std::string_view key_id) {
  std::set<std::string> set(facts.granters.begin(), facts.granters.end());
  if (facts.self) set.insert(std::string(key_id));
  if (facts.identity) set.insert(*facts.identity);
  return {set.begin(), set.end()};
}

}  // namespace

FedResult<bool> resolve_key_user_role(FederationDirectory& dir, std::string_view key_id) {
  auto facts = steward_walk(dir, key_id, StewardMode::any);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return !facts->empty();
}

FedResult<bool> is_steward_bound(FederationDirectory& dir, std::string_view key_id) {
  return resolve_key_user_role(dir, key_id);
}

FedResult<std::vector<std::string>> steward_bindings_of(FederationDirectory& dir, std::string_view key_id) {
  auto facts = steward_walk(dir, key_id, StewardMode::all);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return steward_set(*facts, key_id);
}

FedResult<std::vector<std::string>> nodes_stewarded_by(FederationDirectory& dir, std::string_view user_key_id) {
  std::set<std::string> candidates{std::string(user_key_id)};
  auto issued = statements_sent_under(dir, user_key_id);
  if (!issued) return std::unexpected(std::move(issued.error()));
  for (const auto& a : *issued)
    if (a.attestation_type == kDelegatesTo) candidates.insert(a.attested_key_id);
  auto occurrences = dir.list_identity_occurrences_for(user_key_id);
  if (!occurrences) return std::unexpected(std::move(occurrences.error()));
  for (const auto& o : *occurrences) candidates.insert(o.occurrence_key_id);
  // Whether the user is among a candidate's stewards is read from the user's own grants about it:
  // what other keys granted the candidate costs nothing.
  std::vector<std::string> stewarded;
  for (const auto& n : candidates) {
    auto facts = steward_walk(dir, n, StewardMode::all, user_key_id);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (std::ranges::binary_search(steward_set(*facts, n), user_key_id)) stewarded.push_back(n);
  }
  return stewarded;
}

FedResult<std::vector<std::string>> steward_binding_chain(FederationDirectory& dir, std::string_view key_id) {
  auto facts = steward_walk(dir, key_id, StewardMode::chain);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (facts->self) return std::vector<std::string>{std::string(key_id)};
  if (facts->identity) return std::vector<std::string>{*facts->identity, std::string(key_id)};
  if (facts->granters.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{*std::min_element(facts->granters.begin(), facts->granters.end()),
                                  std::string(key_id)};
}

// --- Owners --------------------------------------------------------------------------------------

bool is_owner_binding(const json::Value& envelope) {
  if (envelope_string(envelope, "dimension") == "ownership:responsible_party:node:v1") return true;
  const auto purpose = envelope_string(envelope, "delegation_purpose");
  return purpose == "owner_binding" || purpose == "responsible_for";
}

namespace {

// The keys that are never owned, whatever else their registration says.
constexpr std::array<std::string_view, 4> kNeverOwned{"user", "agent", "accord_holder", "canonical"};

// Why the key is no node an owner binding counts over; none when it is one. Only the key's own
// signed registration makes it a node: a type the row carries unstated, or a row another key
// vouched for, is the sender's word. A founder's seat and the roles that are never owned rule it
// out even where the registration also says "node".
FedResult<std::optional<std::string_view>> not_an_ownable_node(FederationDirectory& dir, std::string_view key_id) {
  using Why = std::optional<std::string_view>;
  auto row = dir.lookup_public_key(key_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Why("it is not registered");
  const KeyRecord& key = **row;
  if (is_pinned_founder(key)) return Why("it is a founder");
  auto signer = registration_signer(dir, key);
  if (!signer) return std::unexpected(std::move(signer.error()));
  // The roles that are never owned count as the holder signed them too: roles a relay put beside a
  // node's registration would keep its honest owner from binding it.
  const std::string_view type = stated_identity_type(key, *signer);
  const bool roles_signed = registration_states(key, "roles", *signer);
  for (const auto role : kNeverOwned)
    if (has_role(type, role) || (roles_signed && std::ranges::find(key.roles, role) != key.roles.end()))
      return Why("its row carries a role that is never owned");
  if (!has_role(type, "node")) return Why("its own signed registration does not state that it is a node");
  return Why();
}

}  // namespace

// The owners are read with the ends their signers signed: an end a relay put beside a binding or
// beside its owner's registration takes no node from its owner, since it could not hand the node
// to anyone else either (the single-owner gate reads the same owners). Nobody would own the node,
// and nobody could.
FedResult<std::set<std::string>> live_owner_keys(FederationDirectory& dir, std::string_view node_key_id) {
  std::set<std::string> owners;
  // One signer is one owner, under the key id its first binding counted was filed under.
  std::set<std::string, std::less<>> signers;
  auto node = not_an_ownable_node(dir, node_key_id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node) return owners;
  KeyStanding keys(dir, time::now());
  auto gone = keys.revoked(node_key_id);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return owners;
  auto walked = each_delegation_from_users(dir, keys, node_key_id, DelegationKind::owner_bindings,
                                           [&](const Attestation& a) -> FedResult<bool> {
                                             auto live = live_owner_binding(dir, keys, a);
                                             if (!live) return std::unexpected(std::move(live.error()));
                                             const std::string& signer =
                                                 a.signer_key.empty() ? a.attesting_key_id : a.signer_key;
                                             if (*live && signers.insert(signer).second)
                                               owners.insert(a.attesting_key_id);
                                             return false;
                                           });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return owners;
}

// --- Admission rules -----------------------------------------------------------------------------

FedResult<void> admit_delegation_attestation(FederationDirectory& dir, const Attestation& a) {
  if (a.attestation_type != kDelegatesTo || !is_owner_binding(a.attestation_envelope)) return {};
  // A binding that could never count is refused, so that nobody stores a claim over a key that is
  // no node, or in the name of a key that is no user.
  const auto refuse = [&](std::string_view who, std::string_view why) {
    return std::unexpected(fe::InvalidArgument{fmt::format("owner binding {}: {} {} is refused: {}", a.attestation_id,
                                                           who, who == "node" ? a.attested_key_id : a.attesting_key_id,
                                                           why)});
  };
  auto node = not_an_ownable_node(dir, a.attested_key_id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (*node) return refuse("node", **node);
  KeyStanding keys(dir, time::now());
  auto user = keys.user_role(a.attesting_key_id);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user)
    return refuse("granter", "only a user key in force whose own signed registration states \"user\" owns a node");
  // A binding holds the node against another granter until an end its owner signed passes, its
  // owner withdraws it or its owner's key is put out of force by its holder (a revocation, an end
  // its own registration signs): a sooner end that only a relay wrote, beside the binding or the
  // owner's registration, frees the node for nobody and keeps its owner its owner (owner_of).
  auto owners = live_owner_keys(dir, a.attested_key_id);
  if (!owners) return std::unexpected(std::move(owners.error()));
  for (const auto& owner : *owners) {
    if (owner == a.attesting_key_id) continue;
    // The signer's own binding under another of its key ids is its own.
    auto same = same_key_holder(dir, owner, a.attesting_key_id);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return std::unexpected(fe::NodeAlreadyOwned{a.attested_key_id, owner, a.attesting_key_id});
  }
  return {};
}

namespace {

constexpr std::array<std::string_view, 5> kProtectedDomains{"voting", "contact", "marriage", "relational",
                                                            "reproduction"};
constexpr auto kReviewCadence = std::chrono::seconds(7'776'000);

FederationError binding_refused(const Attestation& a, errors::StaticText reason) {
  return fe::UserTargetStewardBindingForbidden{a.attested_key_id, reason};
}

// The granter must be a registered user key whose age another key assured as adult.
FedResult<bool> adult_user_granter(FederationDirectory& dir, const Attestation& a, Instant now) {
  auto granter = dir.lookup_public_key(a.attesting_key_id);
  if (!granter) return std::unexpected(std::move(granter.error()));
  if (!*granter) return false;
  auto type = signed_identity_type(dir, **granter);
  if (!type) return std::unexpected(std::move(type.error()));
  if (!has_role(*type, "user")) return false;
  auto age = resolve_age_band(dir, a.attesting_key_id, now);
  if (!age) return std::unexpected(std::move(age.error()));
  return *age == AgeVerdict::Adult;
}

}  // namespace

FedResult<void> binding_admission_reasons(FederationDirectory& dir, const Attestation& a) {
  if (a.attestation_type != kDelegatesTo) return {};
  auto target = dir.lookup_public_key(a.attested_key_id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return {};
  // The protections of a user follow the key's own signed word that it is one, as every power of
  // a user does; the row's column alone is whoever filed it.
  auto target_type = signed_identity_type(dir, **target);
  if (!target_type) return std::unexpected(std::move(target_type.error()));
  if (!has_role(*target_type, "user")) return {};
  const Instant now = time::now();
  auto age = resolve_age_band(dir, a.attested_key_id, now);
  if (!age) return std::unexpected(std::move(age.error()));
  if (*age == AgeVerdict::Unverified) return std::unexpected(binding_refused(a, "target_age_unverified"));
  if (*age == AgeVerdict::Minor) {
    auto granter = dir.lookup_public_key(a.attesting_key_id);
    if (!granter) return std::unexpected(std::move(granter.error()));
    if (!*granter) return std::unexpected(binding_refused(a, "granter_unresolved"));
    auto adult = adult_user_granter(dir, a, now);
    if (!adult) return std::unexpected(std::move(adult.error()));
    if (!*adult) return std::unexpected(binding_refused(a, "granter_not_adult_user"));
    return {};
  }
  // An adult target: only a bounded proxy over domains others attested it cannot decide.
  auto about = statements_with_their_retractions(dir, a.attested_key_id, CAPACITY_TYPES);
  if (!about) return std::unexpected(std::move(about.error()));
  std::set<std::string> incapacitated, assurers, excluded, pending;
  for (const auto& x : *about) {
    const std::string_view type = x.attestation_type;
    if (!type.starts_with("capacity_assurance:") || !counts_about_its_subject(*about, x, now)) continue;
    if (const auto c = parse_capacity_assurance(type); c && c->status == "incapacitated") {
      incapacitated.insert(c->qualifier);
      assurers.insert(x.attesting_key_id);
    }
    for (auto [prefix, set] : {std::pair<std::string_view, std::set<std::string>*>{"capacity_assurance:reversible_excluded:", &excluded},
                               {"capacity_assurance:reversible_pending:", &pending}})
      if (type.starts_with(prefix) && type.size() > prefix.size()) set->insert(std::string(type.substr(prefix.size())));
  }
  if (incapacitated.empty()) return std::unexpected(binding_refused(a, "target_is_self_sovereign"));
  auto adult = adult_user_granter(dir, a, now);
  if (!adult) return std::unexpected(std::move(adult.error()));
  if (!*adult) return std::unexpected(binding_refused(a, "granter_not_adult_user"));
  const auto scopes = envelope_scope_set(a.attestation_envelope);
  if (scopes.empty()) return std::unexpected(binding_refused(a, "scope_missing"));
  const json::Value& env = a.attestation_envelope;
  const bool emergency = envelope_string(env, "binding_tier") == "T1_emergency_necessity" &&
                         envelope_string(env, "binding_legitimacy_source") == "emergency_necessity_expedited";
  for (const auto& scope : scopes) {
    if (std::find(kProtectedDomains.begin(), kProtectedDomains.end(), scope) != kProtectedDomains.end())
      return std::unexpected(binding_refused(a, "scope_touches_protected_domain"));
    if (!incapacitated.contains(scope)) return std::unexpected(binding_refused(a, "scope_exceeds_attested_domains"));
    if (!excluded.contains(scope) && !(emergency && pending.contains(scope)))
      return std::unexpected(binding_refused(a, "capacity_reversible_not_excluded"));
  }
  const auto petitioner = envelope_string(env, "petitioner_key_id");
  if (assurers.contains(a.attesting_key_id) || (petitioner && assurers.contains(std::string(*petitioner))))
    return std::unexpected(binding_refused(a, "attester_conflicted"));
  const auto source = envelope_string(env, "binding_legitimacy_source");
  if (!source || !verify::is_cadence_bound_legitimacy_source(*source))
    return std::unexpected(binding_refused(a, "missing_legitimacy_source"));
  const auto until = envelope_string(env, "valid_until");
  if (!until) return std::unexpected(binding_refused(a, "missing_valid_until"));
  const auto until_at = time::parse_rfc3339(*until);
  if (!until_at) return std::unexpected(binding_refused(a, "valid_until_unparseable"));
  if (*until_at > time::now() + kReviewCadence)
    return std::unexpected(binding_refused(a, "valid_until_exceeds_review_cadence"));
  return {};
}

namespace {

// The keys the issuer's canonical bindings ("scores" of the dimension
// "identity:canonical_binding:<key id>") bind that are the issuer's own key under another id: a
// row holding the issuer's Ed25519 key whose holder signed it. A binding names whatever its signer
// writes, so one naming any other key is the signer's word about someone else and binds nothing.
FedResult<KeySet> canonical_bindings_of_own_keys(FederationDirectory& dir, std::string_view issuer) {
  KeySet bound;
  auto issued = statements_sent_under(dir, issuer);
  if (!issued) return std::unexpected(std::move(issued.error()));
  constexpr std::string_view kBinding = "identity:canonical_binding:";
  std::optional<KeyRecord> issuer_row;
  for (const auto& b : *issued) {
    // Only a binding whose signed bytes state its type binds: one a relay filed as "scores" over
    // bytes that state none is no binding its signer made.
    if (b.attestation_type != "scores" || !states_its_type(b)) continue;
    const auto dimension = envelope_string(b.attestation_envelope, "dimension");
    if (!dimension || dimension->size() <= kBinding.size() || !dimension->starts_with(kBinding)) continue;
    const std::string_view key_id = dimension->substr(kBinding.size());
    if (bound.contains(key_id)) continue;
    if (!issuer_row) {
      auto row = dir.lookup_public_key(issuer);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return bound;
      issuer_row = std::move(**row);
    }
    auto row = dir.lookup_public_key(key_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || signer_of(**row) != signer_of(*issuer_row)) continue;
    auto signer = registration_signer(dir, **row);
    if (!signer) return std::unexpected(std::move(signer.error()));
    if (*signer == RegistrationSigner::holder) bound.emplace(key_id);
  }
  return bound;
}

}  // namespace


FedResult<KeySet> consent_revocation_holders(FederationDirectory& dir, const KeySet& targets) {
  KeyStanding keys(dir, time::now());
  KeySet holders;
  KeySet visited(targets.begin(), targets.end());
  std::deque<std::pair<std::string, std::uint64_t>> queue;
  for (const auto& t : targets) queue.emplace_back(t, 0);
  while (!queue.empty()) {
    auto [key, depth] = std::move(queue.front());
    queue.pop_front();
    // Only an edge into a user key counts, as in the walk this mirrors.
    auto user = keys.user_role(key);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!*user) continue;
    auto granters = dir.list_delegation_granters_about(key);
    if (!granters) return std::unexpected(std::move(granters.error()));
    auto copied = grants_copied_about(dir, key, DelegationKind::any);
    if (!copied) return std::unexpected(std::move(copied.error()));
    const KeySet filed(granters->begin(), granters->end());
    for (const auto& [granter, rows] : *copied)
      if (!filed.contains(granter)) granters->push_back(granter);
    for (const std::string& granter : *granters) {
      if (visited.contains(granter)) continue;
      auto edges = grants_about_by(dir, key, granter, DelegationKind::any, *copied);
      if (!edges) return std::unexpected(std::move(edges.error()));
      bool holds = false;
      for (const Attestation& edge : *edges) {
        if (!carries_scope(edge.attestation_envelope, "consent_revocation") || attestation_lapsed(edge, keys.now()))
          continue;
        auto retractions = retractions_of_statement(dir, edge);
        if (!retractions) return std::unexpected(std::move(retractions.error()));
        if (retracted_in(*retractions, edge)) continue;
        auto live = edge_live(keys, edge);
        if (!live) return std::unexpected(std::move(live.error()));
        if (!*live) continue;
        if (auto admitted = binding_admission_reasons(dir, edge); !admitted) {
          if (!admitted.error().get_if<fe::UserTargetStewardBindingForbidden>())
            return std::unexpected(std::move(admitted.error()));
          continue;
        }
        holds = true;
        break;
      }
      if (!holds) continue;
      visited.insert(granter);
      holders.insert(granter);
      if (depth + 1 < MAX_DELEGATION_DEPTH) queue.emplace_back(granter, depth + 1);
    }
  }
  return holders;
}

namespace {

// The rule (1 to 4) that lets `issuer` withdraw `target`; none when no rule does.
FedResult<std::optional<std::uint8_t>> withdrawal_rule(FederationDirectory& dir, std::string_view issuer,
                                                       const Attestation& target) {
  using Rule = std::optional<std::uint8_t>;
  if (issuer == target.attesting_key_id) return Rule(1);
  // The issuer is known by its key: under another of its key ids it is still the target's signer.
  auto issuer_key = dir.lookup_public_key(issuer);
  if (!issuer_key) return std::unexpected(std::move(issuer_key.error()));
  if (*issuer_key && signer_of(**issuer_key) == signer_of(target)) return Rule(1);
  // Only the subjects the target's signed bytes name hold a power over it: a list beside the
  // signature is whoever filed the row's word, and would let a relay name itself.
  const auto subjects = stated_subject_key_ids(target);
  if (!subjects.empty()) {
    if (std::ranges::find(subjects, issuer) != subjects.end()) return Rule(2);
    for (const auto& subject : subjects) {
      auto same = same_key_holder(dir, issuer, subject);
      if (!same) return std::unexpected(std::move(same.error()));
      if (*same) return Rule(2);
    }
    auto bound = canonical_bindings_of_own_keys(dir, issuer);
    if (!bound) return std::unexpected(std::move(bound.error()));
    for (const auto& subject : subjects)
      if (bound->contains(subject)) return Rule(2);
    auto by_subject = reachable_under_consent_revocation(dir, issuer, MAX_DELEGATION_DEPTH,
                                                         KeySet(subjects.begin(), subjects.end()));
    if (!by_subject) return std::unexpected(std::move(by_subject.error()));
    if (*by_subject) return Rule(3);
  }
  KeySet targets(subjects.begin(), subjects.end());
  targets.insert(target.attesting_key_id);
  auto by_producer = reachable_under_consent_revocation(dir, issuer, MAX_DELEGATION_DEPTH, targets);
  if (!by_producer) return std::unexpected(std::move(by_producer.error()));
  if (*by_producer) return Rule(4);
  return Rule();
}

// A holder's claim, which any node may withdraw (eviction does), is reached through the key the
// withdrawal is about: naming another key there gains a sender nothing the id alone would not.
FedResult<std::optional<Attestation>> held_claim_under(FederationDirectory& dir, std::string_view id,
                                                       const Attestation& retraction) {
  if (retraction.attested_key_id == retraction.attesting_key_id) return std::optional<Attestation>();
  auto claim = dir.attestation_of_signer(id, retraction.attested_key_id);
  if (!claim || !*claim || (*claim)->attestation_type.starts_with(kHoldsBytes)) return claim;
  return std::optional<Attestation>();
}

}  // namespace

FedResult<std::optional<Attestation>> referenced_statement(FederationDirectory& dir, const Attestation& retraction) {
  const auto id = envelope_references_attestation_id(retraction.attestation_envelope);
  if (!id) return std::optional<Attestation>();
  // An eviction names the claim of the key it is about: a holder that files its claim under the
  // id of the signer's own statement takes its claim out of the eviction's reach no more than
  // another key's row under the id does. Read by the id and that key, one seek.
  if (names_a_holders_claim(retraction) && retraction.attested_key_id != retraction.attesting_key_id) {
    auto about = dir.attestations_about_under(*id, retraction.attested_key_id);
    if (!about) return std::unexpected(std::move(about.error()));
    for (Attestation& row : *about)
      if (row.attesting_key_id == retraction.attested_key_id && row.attestation_type.starts_with(kHoldsBytes))
        return std::optional<Attestation>(std::move(row));
  }
  auto own = dir.attestation_of_signer(*id, retraction.attesting_key_id);
  if (!own) return own;
  if (*own) {
    // The signer's row of another type, its bytes stating no id, may stand beside its statement of
    // the type the reference names, neither id signed (a relay filed one under the other's id):
    // the reference names that one.
    if (!names_another_of_its_signers_rows(retraction, **own)) return own;
    const std::string& type = retraction.attestation_envelope.find("references_attestation_type")->as_string();
    auto named = dir.attestation_of_signer_of_type(*id, retraction.attesting_key_id, type);
    if (!named || *named) return named;
    return own;
  }
  auto first = dir.get_attestation(*id);
  if (!first || !*first) return first;
  if ((*first)->attestation_type.starts_with(kHoldsBytes)) {
    // Another holder's claim stored first under the id takes no claim of the key the withdrawal is
    // about out of its reach (an eviction's), nor is it that claim.
    if ((*first)->attesting_key_id == retraction.attested_key_id) return first;
    auto claim = held_claim_under(dir, *id, retraction);
    if (!claim || *claim) return claim;
    return first;
  }
  auto rule = withdrawal_rule(dir, retraction.attesting_key_id, **first);
  if (!rule) return std::unexpected(std::move(rule.error()));
  // The row stored first under the id, a stranger's perhaps, neither takes a statement of a key the
  // signer may act for out of its reach nor stands in for it, though it names the signer as its
  // subject: that key's own statement under the id comes first.
  KeySet reached;
  if (auto walked = reachable_under_consent_revocation(dir, retraction.attesting_key_id, MAX_DELEGATION_DEPTH, {},
                                                       &reached);
      !walked)
    return std::unexpected(std::move(walked.error()));
  for (const std::string& key : reached) {
    auto theirs = dir.attestation_of_signer(*id, key);
    if (!theirs || *theirs) return theirs;
  }
  // Then one of a third key that names such a key as its subject (a minor's guardian withdrawing a
  // statement naming the minor), about the key the withdrawal was sent beside, then about the minor
  // itself, the one that signs the id before any that does not: a seek by the id and the key the
  // row is about, one row back, so no number of rows others filed under the id, about that key or
  // anyone else, moves the withdrawal or costs it more than those seeks.
  for (const std::string& key : reached) {
    if (retraction.attested_key_id != key) {
      auto beside = dir.attestation_naming_under(*id, retraction.attested_key_id, key);
      if (!beside || *beside) return beside;
    }
    auto about = dir.attestation_naming_under(*id, key, key);
    if (!about || *about) return about;
  }
  // Nor does it take out of the signer's reach a statement about the key the withdrawal is about
  // that names the signer as its subject, stored beside it under the id: one seek by the id and
  // that key, one row back. The key is the sender's word, but only the row's signed bytes naming
  // the signer give it a power, judged as ever once the row is found. The first row naming the
  // signer about another key is none the withdrawal was sent beside, so it does not stand in.
  const auto naming_beside = [&] {
    return dir.attestation_naming_under(*id, retraction.attested_key_id, retraction.attesting_key_id);
  };
  if (*rule && (*first)->attested_key_id != retraction.attested_key_id) {
    auto naming = naming_beside();
    if (!naming || *naming) return naming;
  }
  if (*rule) return first;
  auto claim = held_claim_under(dir, *id, retraction);
  if (!claim || *claim) return claim;
  auto naming = naming_beside();
  if (!naming || *naming) return naming;
  return first;
}

FedResult<std::optional<std::uint8_t>> admit_canonical_binding_attestation(FederationDirectory& dir,
                                                                           const Attestation& w) {
  using Rule = std::optional<std::uint8_t>;
  if (w.attestation_type != "withdraws" || !w.attestation_envelope.is_object() ||
      w.attestation_envelope.members().empty())
    return Rule();
  const auto referenced = envelope_references_attestation_id(w.attestation_envelope);
  if (!referenced) return Rule();
  auto stored = referenced_statement(dir, w);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return Rule();
  const Attestation& target = **stored;
  if (target.attestation_type.starts_with(kHoldsBytes)) return Rule();
  auto rule = withdrawal_rule(dir, w.attesting_key_id, target);
  if (!rule) return std::unexpected(std::move(rule.error()));
  if (*rule) return rule;
  return std::unexpected(fe::WithdrawsNotAdmitted{w.attesting_key_id, target.attestation_id});
}

}  // namespace rodad::federation::admission
