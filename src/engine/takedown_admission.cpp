#include "engine/takedown_admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "engine/blob_eviction.h"
#include "engine/key_directory.h"
#include "errors/lost_commit.h"
#include "federation/admission/envelope.h"
#include "federation/blobs/holders.h"
#include "logging/log.h"
#include "node_governance/takedowns.h"
#include "verify_core/fedcode.h"

namespace rodad::engine {
namespace {

namespace nv = errors::nuvranode;
namespace ng = node_governance;
using detection::LegalBasis;

constexpr std::string_view kTarget = "rodad_ovizara::nuvranode::takedown_handler";

constexpr std::string_view LOG_NAMES[] = {"Dmca512",        "DsaArticle16",      "TvecTerrorist",       "NcmecCsam",
                                          "GifctCip",       "CommunityStandards", "PerceptualHashCsam", "OsaIllegalContent",
                                          "AvmsdAgeInappropriate", "CourtOrder"};

struct Decision {
  bool age_gate = false;
  bool evict_now = false;
  std::optional<std::chrono::seconds> window;
};

Decision decide(LegalBasis basis, const detection::MultimediaConfig* config) {
  using enum LegalBasis;
  Decision d;
  std::optional<std::chrono::seconds> default_window;
  switch (basis) {
    case dmca_512: default_window = std::chrono::seconds(864000); break;
    case dsa_article_16:
    case osa_illegal_content: default_window = std::chrono::seconds(1209600); break;
    case community_standards: default_window = std::chrono::seconds(2592000); break;
    default: break;
  }
  if (config) {
    d.age_gate = config->age_gate_legal_bases.contains(basis);
    d.evict_now = !d.age_gate && config->immediate_legal_bases.contains(basis);
    if (default_window) d.window = std::chrono::seconds(std::int64_t{config->counter_notice_window_days} * 86400);
  } else {
    d.age_gate = basis == avmsd_age_inappropriate;
    d.evict_now = basis == tvec_terrorist || basis == ncmec_csam || basis == gifct_cip ||
                  basis == perceptual_hash_csam || basis == court_order;
    d.window = default_window;
  }
  return d;
}

// The ids under which this engine's local identity signs: its configured key id and its derived
// federation key id.
bool names_local_identity(const Handle& h, std::string_view key_id) {
  if (!h.local_signer) return false;
  return key_id == h.local_signer->key_id() ||
         key_id == verify_core::derive_key_id(h.local_signer->key_id(), h.local_signer->public_key());
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The notice is acted on only when the write path admitted and stored it.
ng::NodeResult<void> require_stored_notice(const Handle& h, const ng::TakedownNoticePayload& notice,
                                           const std::string& content_hex) {
  auto stored = ng::list_takedowns_for(h.backend, content_hex);
  if (!stored) return std::unexpected(std::move(stored.error()));
  ng::TakedownNoticePayload wanted = notice;
  wanted.content_sha256 = content_hex;
  for (const auto& e : *stored) {
    auto payload = ng::takedown_notice_payload(ng::TAKEDOWN_NOTICE, e.payload);
    if (payload && *payload && **payload == wanted) return {};
  }
  return std::unexpected(nv::NotFound{fmt::format(
      "takedown notice for content {} is not a stored takedown_notice contribution with this payload", content_hex)});
}

// The holder's newest claim on exactly this blob: its tag and its full hash in evidence_refs.
const codec::Attestation* claim_on(const std::vector<codec::Attestation>& listed, const std::string& tag,
                                   const std::string& content_hex) {
  for (const auto& a : listed)
    if (a.attestation_type == tag && blobs::evidence_refs_hold(a.attestation_envelope, content_hex)) return &a;
  return nullptr;
}

// Only this blob goes, and not when it is stream content.
blobs::BlobResult<void> evict_blob(const Handle& h, const blobs::Hash32& address) {
  auto storage = blobs::blob_storage(h.backend);
  auto kept = storage->stream_content({address});
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (kept->contains(address)) return {};
  auto deleted = storage->delete_blob(address);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// Whether this engine already withdrew a claim on exactly this blob: a takedown sent again finds
// no holder left to act on, since its withdrawal names none, though its eviction may not have been
// done.
ng::NodeResult<bool> withdrawn_by_engine(const Handle& h, federation::FederationDirectory& directory,
                                         const std::string& tag, const std::string& content_hex) {
  auto listed = directory.list_attestations_by(own_holder_key_id(h));
  if (!listed)
    return std::unexpected(nv::Backend{"list_attestations_by for the engine in takedown: " + listed.error().message()});
  for (const auto& w : *listed) {
    if (w.attestation_type != "withdraws") continue;
    const json::Value* type = w.attestation_envelope.find("references_attestation_type");
    const auto target = federation::admission::envelope_references_attestation_id(w.attestation_envelope);
    if (!target || !type || !type->is_string() || type->as_string() != tag) continue;
    auto claim = directory.get_attestation(*target);
    if (!claim)
      return std::unexpected(nv::Backend{"get_attestation for the engine in takedown: " + claim.error().message()});
    if (*claim && (*claim)->attestation_type == tag &&
        blobs::evidence_refs_hold((*claim)->attestation_envelope, content_hex))
      return true;
  }
  return false;
}

}  // namespace

std::string takedown_report_json(const TakedownReport& r) {
  std::string due = "null";
  if (r.scheduled_eviction_at)
    due = "\"" + time::format_rfc3339(*r.scheduled_eviction_at, time::Suffix::plus_zero, time::Fraction::grouped) + "\"";
  return fmt::format(
      R"({{"age_gate_applied":{},"holders_evict_failed":{},"holders_evicted":{},"holders_seen":{},)"
      R"("scheduled_eviction_at":{},"withdraws_emitted":{},"withdraws_failed":{}}})",
      r.age_gate_applied, r.holders_evict_failed, r.holders_evicted, r.holders_seen, due, r.withdraws_emitted,
      r.withdraws_failed);
}

ng::NodeResult<TakedownReport> process_takedown_admission(const Handle& h, const ng::TakedownNoticePayload& notice,
                                                          const std::string& signer_key_id,
                                                          std::shared_ptr<const detection::MultimediaConfig> config,
                                                          codec::Instant now) {
  auto address = ng::decode_content_sha256(notice.content_sha256);
  if (!address) return std::unexpected(std::move(address.error()));
  if (!names_local_identity(h, signer_key_id))
    return std::unexpected(nv::NotAuthorized{fmt::format(
        "takedown withdraws are signed by this engine's local identity; signer_key_id {} does not name it",
        signer_key_id)});
  const std::string content_hex = lower(notice.content_sha256);
  if (auto stored = require_stored_notice(h, notice, content_hex); !stored) return std::unexpected(std::move(stored.error()));

  auto holders = blobs::blob_storage(h.backend)->list_holders(*address, now, own_holder(h));
  if (!holders) return std::unexpected(nv::Backend{"list_holders for takedown: " + holders.error().message()});
  TakedownReport report;
  report.holders_seen = holders->size();
  const Decision decision = decide(notice.legal_basis, config.get());
  report.age_gate_applied = decision.age_gate;
  const std::string tag = blobs::holds_bytes_tag(*address);
  const std::string_view basis = LOG_NAMES[static_cast<std::size_t>(notice.legal_basis)];
  auto directory = directory_of(h);
  // A holder's step whose commit may have gone through is answered as that lost commit once the
  // other holders' steps ran: a withdrawn claim names no holder to a call sent again, so a step
  // left undone now would stay undone.
  std::optional<std::string> lost;
  // One blob is evicted, however many holders claim it: once its eviction succeeded every later
  // holder is evicted by it, and only a failed one is tried again for the next holder.
  bool evicted_once = false;
  for (const auto& holder : *holders) {
    auto listed = directory->list_attestations_by(holder);
    if (!listed)
      return std::unexpected(nv::Backend{
          fmt::format("list_attestations_by for holder {} in takedown: {}", holder, listed.error().message())});
    const codec::Attestation* claim = claim_on(*listed, tag, content_hex);
    if (!claim) continue;
    if (auto emitted = emit_holds_bytes_withdraws(h, *claim, now)) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      const std::string error = emitted.error().message();
      errors::keep_first_lost_commit(lost, "takedown withdraws of holder " + holder, error);
      log::warn(kTarget, "nuvra-persist v3.6.0 takedown: withdraws emission failed",
                {{"error", error}, {"holder", holder}, {"basis", basis}});
    }
    if (!decision.evict_now) continue;
    if (evicted_once) {
      ++report.holders_evicted;
    } else if (auto evicted = evict_blob(h, *address)) {
      evicted_once = true;
      ++report.holders_evicted;
    } else {
      ++report.holders_evict_failed;
      const std::string error = evicted.error().message();
      errors::keep_first_lost_commit(lost, "takedown eviction of holder " + holder, error);
      log::warn(kTarget, "nuvra-persist v3.6.0 takedown: evict_actor failed",
                {{"error", error}, {"holder", holder}, {"basis", basis}});
    }
  }
  // Nothing evicted or tried here, yet a holder's claim on the blob withdrawn by an earlier call:
  // that call's eviction is finished now.
  if (decision.evict_now && report.holders_evicted == 0 && report.holders_evict_failed == 0) {
    auto withdrawn = withdrawn_by_engine(h, *directory, tag, content_hex);
    if (!withdrawn) return std::unexpected(std::move(withdrawn.error()));
    if (*withdrawn) {
      if (auto evicted = evict_blob(h, *address); !evicted) {
        ++report.holders_evict_failed;
        const std::string error = evicted.error().message();
        errors::keep_first_lost_commit(lost, "takedown eviction", error);
        log::warn(kTarget, "nuvra-persist v3.6.0 takedown: evict_actor failed", {{"error", error}, {"basis", basis}});
      }
    }
  }
  if (lost) return std::unexpected(nv::Backend{std::move(*lost)});
  if (decision.window) report.scheduled_eviction_at = now + *decision.window;
  return report;
}

}  // namespace rodad::engine
