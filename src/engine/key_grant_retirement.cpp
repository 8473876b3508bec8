/*
 * Turns each grant that an author still has in force into a superseding proposal and tallies the
 * outcome. The run lists the author's rows, decodes them all, sets aside those already settled,
 * then signs and stores one supersession for each of the rest. A failure on one grant does not
 * stop the loop. The signer is not compared with the author id during the run, so it has to come
 * from retirement_signer, called beforehand with the same id.
 */
#include "engine/key_grant_retirement.h"

#include <fmt/format.h>

#include <set>

#include "crypto/encoding.h"
#include "crypto/uuid.h"
#include "engine/admission_gate.h"
#include "engine/key_directory.h"
#include "errors/lost_commit.h"
#include "json/writer.h"
#include "logging/log.h"
#include "node_governance/payload_checks.h"
#include "node_governance/store.h"

namespace rodad::engine {
namespace {

namespace nv = errors::nuvranode;
namespace ng = node_governance;
using records::KeyGrantPayload;

std::string_view log_target(const Handle& h) {
  return h.backend.kind == store::BackendKind::postgres ? "rodad_ovizara::nuvranode::postgres"
                                                        : "rodad_ovizara::nuvranode::sqlite";
}

// The row pointer refers into the vector the listing returned, so that vector must outlive the
// grants and keep its elements in place. The error text is set only when the payload is absent.
struct Grant {
  const ng::AuthoredGrantRow* row;
  std::optional<KeyGrantPayload> payload;  // none: does not decode
  std::string error;
};

// A supersession carries no key and names, last in its chain, another grant of the same author;
// that grant is retired already.
std::set<std::string> settled_ids(const std::vector<Grant>& grants) {
  // All ids are gathered before any chain is read, because a supersession may be listed before the
  // grant it names.
  std::set<std::string> ids;
  for (const auto& g : grants) ids.insert(g.row->contribution_id);
  std::set<std::string> settled;
  for (const auto& g : grants) {
    // The empty-chain test must come before back(), which is undefined on an empty chain.
    if (!g.payload || !g.payload->wrapped_dek_base64.empty() || g.payload->rotation_chain.empty()) continue;
    const std::string& retired = g.payload->rotation_chain.back();
    // With S carrying no key and the chain [A, G], only G is looked up: if G is listed, S and G
    // are both settled, while A is not settled by this entry. If G is not listed, S stays
    // unsettled and is handled like any other grant.
    if (!ids.contains(retired) || retired == g.row->contribution_id) continue;
    settled.insert(g.row->contribution_id);
    settled.insert(retired);
  }
  return settled;
}

// False when a supersession of the grant was stored meanwhile (by a retirement running at the
// same time); the store keeps one supersession per grant.
ng::NodeResult<bool> supersede(const Handle& h, const ng::AuthoredGrantRow& row, KeyGrantPayload grant,
                               const std::string& actor_key_id, const keyring::HardwareSigner& signer,
                               codec::Instant now) {
  // The payload is the caller's decoded copy, so the fields not touched here carry over unchanged.
  // The chain [A] of grant G becomes [A, G]; the id must go last, since settled_ids reads the
  // retired grant from the back.
  grant.wrapped_dek_base64.clear();
  grant.key_validity_window = {now, now + std::chrono::seconds(1)};
  grant.rotation_chain.push_back(row.contribution_id);
  json::Writer w;
  federation::encode(w, grant);
  auto payload = federation::parse_record_text(w.str());
  if (!payload) return std::unexpected(nv::Internal{"supersession serialize: " + payload.error().to_string()});
  ng::ContributionEnvelope e;
  e.contribution_id = crypto::uuid_to_string(crypto::uuid_v4());
  e.contribution_type = ng::ContributionType::proposal;
  e.author_id = actor_key_id;
  e.subject = records::Cell{row.domain, row.language, std::string(ng::KEY_GRANT)};
  e.payload = std::move(*payload);
  e.submitted_at = now;
  // The signature text stays empty while the canonical bytes are computed, because it can only be
  // made from them. Once they are taken, nothing but that text is filled in.
  e.signature = records::NodeHybridSignature{"", std::nullopt, now};
  auto bytes = ng::contribution_canonical_bytes(e);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto signature = signer.sign(crypto::as_bytes(*bytes));
  if (!signature) return std::unexpected(nv::Backend{"supersession sign: " + signature.error().to_string()});
  e.signature.ed25519 = crypto::base64_encode(*signature);
  // Held in a local so that the raw pointer passed on stays valid until the store call returns.
  const auto gate = admission_gate(h);
  return ng::put_key_grant_supersession(h.backend, e, gate.get(), *directory_of(h), row.contribution_id);
}

}  // namespace

std::string retire_key_grants_report_json(const RetireKeyGrantsReport& r) {
  return fmt::format(R"({{"grants_seen":{},"supersedes_emitted":{},"supersedes_failed":{}}})", r.grants_seen,
                     r.supersedes_emitted, r.supersedes_failed);
}

ng::NodeResult<std::shared_ptr<keyring::HardwareSigner>> retirement_signer(const Handle& h,
                                                                           const std::string& actor_key_id) {
  // Keys are compared as base64 text, so an id in another encoding of the same key does not match.
  // The local identity is tried first.
  if (h.local_signer && crypto::base64_encode(h.local_signer->public_key()) == actor_key_id)
    return local_signer_adapter(h.local_signer);
  if (h.signer && h.signer->algorithm() == keyring::ClassicalAlgorithm::Ed25519) {
    // A signer that cannot report its key is passed over, and the call then ends as not authorized
    // rather than with the signer's error.
    auto key = h.signer->public_key();
    if (key && crypto::base64_encode(*key) == actor_key_id) return h.signer;
  }
  return std::unexpected(nv::NotAuthorized{fmt::format(
      "no engine key has the public key {}; a supersession must verify under the key of the grants' author",
      actor_key_id)});
}

ng::NodeResult<RetireKeyGrantsReport> retire_key_grants(const Handle& h, const std::string& actor_key_id,
                                                        const keyring::HardwareSigner& signer, codec::Instant now) {
  auto rows = ng::key_grants_by_author(h.backend, actor_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Grant> grants;
  grants.reserve(rows->size());
  for (const auto& row : *rows) {
    auto payload = federation::decode_json<KeyGrantPayload>(row.payload);
    if (payload) grants.push_back({&row, std::move(*payload), {}});
    else grants.push_back({&row, std::nullopt, payload.error().to_string()});
  }
  // Must run before the loop, which moves the payloads out of the grants.
  const std::set<std::string> settled = settled_ids(grants);
  const std::string_view target = log_target(h);
  RetireKeyGrantsReport report;
  std::optional<std::string> lost;
  for (auto& g : grants) {
    const std::string& id = g.row->contribution_id;
    if (settled.contains(id)) continue;
    if (!g.payload) {
      ++report.grants_seen;
      ++report.supersedes_failed;
      log::warn(target, "nuvra-persist v3.6.0 retire_key_grants: prior payload decode failed",
                {{"error", g.error}, {"actor", actor_key_id}, {"contribution_id", id}});
      continue;
    }
    auto done = supersede(h, *g.row, std::move(*g.payload), actor_key_id, signer, now);
    // A grant another call retired meanwhile counts as the settled grants above do: not at all.
    if (done && !*done) continue;
    // Seen always equals emitted plus failed. Of five rows, a settled pair, one undecodable, one
    // superseded here and one retired by another call meanwhile give seen 2, emitted 1, failed 1.
    ++report.grants_seen;
    if (done) {
      ++report.supersedes_emitted;
      continue;
    }
    ++report.supersedes_failed;
    const std::string error = done.error().message();
    log::warn(target, "nuvra-persist v3.6.0 retire_key_grants: supersession emission failed",
              {{"error", error}, {"actor", actor_key_id}, {"contribution_id", id}});
    errors::keep_first_lost_commit(lost, "retire_key_grants supersession of " + id, error);
  }
  // Checked only after every grant was tried. The counts are dropped then, but supersessions
  // already stored remain, and a repeated call finds them through settled_ids.
  if (lost) return std::unexpected(nv::Backend{std::move(*lost)});
  return report;
}

}  // namespace rodad::engine
