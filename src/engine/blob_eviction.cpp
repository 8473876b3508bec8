#include "engine/blob_eviction.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "codec/timestamp.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/uuid.h"
#include "engine/attestation_emit.h"
#include "engine/key_directory.h"
#include "engine/signing.h"
#include "errors/lost_commit.h"
#include "federation/admission/envelope.h"
#include "federation/admission/key_standing.h"
#include "json/jcs.h"
#include "logging/log.h"
#include "storage_budget/installed.h"
#include "store/signer_identity.h"
#include "traces/reads.h"
#include "verify_core/fedcode.h"

namespace rodad::engine {
namespace {

namespace be = errors::blob;
constexpr std::string_view kEngineTarget = "rodad_ovizara::engine";
constexpr std::string_view kSignerRequired =
    " — cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 + ML-DSA-65) signer (VZ "
    "5.3.2.4.3.1)";

std::string_view store_target(const Handle& h) {
  return h.backend.kind == store::BackendKind::postgres ? "rodad_ovizara::store::postgres"
                                                        : "rodad_ovizara::store::sqlite";
}

std::string prefix16(const blobs::Hash32& address) { return blobs::hex(address).substr(0, 16); }

bool is_holds_bytes_claim(const codec::Attestation& a) {
  return a.attestation_type.size() > blobs::HOLDS_BYTES_PREFIX.size() - 1 &&
         a.attestation_type.starts_with(blobs::HOLDS_BYTES_PREFIX);
}

// The claim of each holds_bytes tag that the engine asserted last; on equal times the one listed
// first.
std::map<std::string, codec::Attestation> own_claim_index(std::vector<codec::Attestation> listed) {
  std::map<std::string, codec::Attestation> index;
  for (auto& a : listed) {
    if (!is_holds_bytes_claim(a)) continue;
    auto [it, inserted] = index.try_emplace(a.attestation_type, a);
    if (!inserted && a.asserted_at > it->second.asserted_at) it->second = std::move(a);
  }
  return index;
}

// The engine's own claims: filed under its key id and signed by its key. A stranger's row at that
// key id (an alias is free text) makes a claim filed under it no claim of the engine's to retract;
// an engine with no key of its own files none.
BlobResult<std::vector<codec::Attestation>> own_claims_listed(const Handle& h) {
  const blobs::OwnHolder own = own_holder(h);
  std::vector<codec::Attestation> mine;
  if (!own.signer_key) return mine;
  auto listed = directory_of(h)->list_attestations_of_signer(*own.signer_key, blobs::HOLDS_BYTES_PREFIX);
  if (!listed)
    return std::unexpected(be::Backend{"sweeper: list_attestations_of_signer failed: " + listed.error().message()});
  for (auto& a : *listed)
    if (a.attesting_key_id == own.key_id) mine.push_back(std::move(a));
  return mine;
}

// A failed retraction of an own claim. `retry`: the engine could sign it and its store failed before
// the commit, so nothing is stored and a later pass can make it.
struct SweepWithdrawFailure {
  errors::BlobError error;
  bool retry = false;
};

// The sweep's retraction of one own claim, through the engine's ordinary emission.
std::expected<void, SweepWithdrawFailure> emit_sweep_withdraws(const Handle& h, const codec::Attestation& claim,
                                                               const std::string& tag) {
  if (!h.local_signer)
    return std::unexpected(SweepWithdrawFailure{be::Backend{
        "withdraws emit: Engine has no LocalSigner — a conformant federation-tier withdraws requires a hybrid "
        "(Ed25519 + ML-DSA-65) signer (VZ 5.3.2.4.3.1)"}});
  federation::EmitAttestationInput input;
  input.attestation_type = "withdraws";
  input.attestation_envelope = federation::admission::attestation_reference(claim.attestation_id, tag);
  // A retraction by reference names the subject of the statement it withdraws.
  input.attested_key_id = claim.attested_key_id;
  if (auto id = emit_attestation(h, std::move(input)); !id) {
    std::string message = id.error().message();
    const bool retry = h.local_signer->pqc_signer && id.error().get_if<errors::federation::Backend>() &&
                       !errors::names_lost_commit(message);
    return std::unexpected(SweepWithdrawFailure{be::Backend{"withdraws emit_attestation: " + std::move(message)}, retry});
  }
  return {};
}

// Whom an eviction acts for. A key id whose row its key's holder stands behind (its self-signed
// row, or one its owner or the roster anchored) names the signer: its claims under every key id
// holding its key go, as its statements are known by their signature. A row filed on another key's
// word alone reaches only what was filed under it and signed by the key it holds, and only while
// that key's holder stands behind no other row: such rows are then the key's standing (an
// operator's agent, whose only row its operator vouched for). Where its holder stands behind
// another row, whatever was filed under this one is that holder's statement, which no operator's
// eviction of the row ends; else whoever vouched for a row holding a victim's key could have the
// operator take the victim's claims and bytes.
struct Actor {
  std::string key_id;
  std::optional<std::string> signer;    // the signer acted for, as its rows record it, if any
  std::optional<std::string> filed_by;  // the one signer of the claims filed under the id, if any
  bool stands_for_no_one = false;       // a row on another key's word: nothing is evicted
};

// The signer a key row names, as its statements' rows record it: a row holding an ML-DSA-65 key is
// known by both its keys.
std::string signer_of_row(const codec::KeyRecord& row) {
  return store::signer_identity(row.pubkey_ed25519_base64, row.pubkey_ml_dsa_65_base64);
}

BlobResult<Actor> actor_of(const Handle& h, std::string_view key_id) {
  Actor actor{std::string(key_id), std::nullopt};
  auto dir = directory_of(h);
  auto row = dir->lookup_public_key(key_id);
  if (!row) return std::unexpected(be::Backend{"evict_actor: lookup_public_key failed: " + row.error().message()});
  if (!*row) return actor;
  auto signer = federation::admission::registration_signer(*dir, **row);
  if (!signer) return std::unexpected(be::Backend{"evict_actor: registration_signer failed: " + signer.error().message()});
  if (*signer == federation::admission::RegistrationSigner::holder) {
    actor.signer = signer_of_row(**row);
    return actor;
  }
  auto own = federation::admission::holders_own_id(*dir, **row);
  if (!own) return std::unexpected(be::Backend{"evict_actor: holders_own_id failed: " + own.error().message()});
  if (!*own) {
    actor.filed_by = signer_of_row(**row);
    return actor;
  }
  actor.stands_for_no_one = true;
  log::warn(store_target(h),
            "nuvra-persist v3.5.0 evict_actor: the key id holds its key on another key's word alone; nothing is "
            "evicted, as every claim filed under it is signed by that key's holder, whose statements an eviction "
            "of this row does not end",
            {{"actor", key_id}, {"vouched_by", (*row)->scrub_key_id}, {"holders_row", **own}});
  return actor;
}

// The actor's claims, one read: by its signer where it names one, else those filed under its id
// (of those, where the id's row is the key's standing, the ones its key signed).
BlobResult<std::vector<codec::Attestation>> claims_of(const Handle& h, const Actor& actor) {
  auto dir = directory_of(h);
  auto listed = actor.signer ? dir->list_attestations_of_signer(*actor.signer, blobs::HOLDS_BYTES_PREFIX)
                             : dir->list_attestations_by(actor.key_id);
  if (!listed)
    return std::unexpected(be::Backend{"evict_actor: list_attestations_by failed: " + listed.error().message()});
  // A statement is its signer's whichever key id each copy named: those a copy under the id holds,
  // filed under another, are the id's claims too.
  if (!actor.signer) {
    auto copied = dir->list_attestations_copied_under(actor.key_id);
    if (!copied)
      return std::unexpected(
          be::Backend{"evict_actor: list_attestations_copied_under failed: " + copied.error().message()});
    std::ranges::move(*copied, std::back_inserter(*listed));
  }
  if (actor.filed_by)
    std::erase_if(*listed, [&](const codec::Attestation& a) { return a.signer_key != *actor.filed_by; });
  return std::move(*listed);
}

// The actor's claims are what goes; the bytes stay while any other holder, the engine's own claim
// included, still claims them, or evicting one holder would take the blob from every other. A
// holder listed under another key id is the actor only where the actor is a signer and that id
// holds its key.
BlobResult<bool> held_by_others(const Handle& h, blobs::BlobStorage& storage, const blobs::Hash32& address,
                                const Actor& actor) {
  auto holders = storage.list_local_holders(address, own_holder(h));
  if (!holders) return std::unexpected(std::move(holders.error()));
  for (const auto& key : *holders) {
    if (key == actor.key_id) continue;
    if (!actor.signer) return true;
    auto row = directory_of(h)->lookup_public_key(key);
    if (!row) return std::unexpected(be::Backend{"evict_actor: lookup_public_key failed: " + row.error().message()});
    if (!*row || signer_of_row(**row) != *actor.signer) return true;
  }
  return false;
}

// A failure that ends a pass once one of its writes was stored (a withdrawal, a deletion, or a
// withdrawal whose commit went unanswered): the writes stay, and the answer says so.
errors::BlobError after_writes(bool wrote, std::string_view step, errors::BlobError e) {
  if (!wrote || !e.get_if<be::Backend>()) return e;
  return be::Backend{errors::after_commit_text(step, e.message())};
}

// Where a copy of the claim was sent under another key id still registered besides the actor's,
// the eviction takes the actor's copy alone, as an erasure of the id does: the claim, and the bytes
// it holds, stay while that id holds them (a stranger's eviction of its alias ends no copy the
// holder's own id holds), and go once the last id it was sent under is evicted. A row filed under
// the actor's id goes on under the least of the others. True where the claim so stays.
BlobResult<bool> took_the_actors_copy_alone(const Handle& h, const codec::Attestation& claim, const Actor& actor) {
  if (actor.signer) return false;
  auto dir = directory_of(h);
  auto others = dir->statement_copied_under(claim);
  if (!others)
    return std::unexpected(be::Backend{"evict_actor: statement_copied_under failed: " + others.error().message()});
  std::erase(*others, actor.key_id);
  if (claim.attesting_key_id != actor.key_id) {
    if (auto taken = dir->take_statement_copy(claim, actor.key_id); !taken)
      return std::unexpected(be::Backend{"evict_actor: take_statement_copy failed: " + taken.error().message()});
    return true;
  }
  if (others->empty()) return false;
  const auto held = traces::held_statement(claim, claim.attestation_id, others->front());
  if (auto moved = dir->move_statement(claim, {held.key_id, held.attested_key_id, held.vazariv_row_hash}); !moved)
    return std::unexpected(be::Backend{"evict_actor: move_statement failed: " + moved.error().message()});
  log::warn(store_target(h),
            "nuvra-persist v3.5.0 evict_actor: a claim its signer sent under another key id too stays; evict that "
            "id as well to take it",
            {{"actor", actor.key_id}, {"attestation_id", claim.attestation_id}, {"held_under_key_id", held.key_id}});
  return true;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::string own_holder_key_id(const Handle& h) {
  if (h.local_signer) return verify_core::derive_key_id(h.local_signer->key_id(), h.local_signer->public_key());
  if (auto derived = local_derived_key_id(*h.signer)) return std::move(*derived);
  return std::string(h.signer->key_alias());
}

blobs::OwnHolder own_holder(const Handle& h) {
  blobs::OwnHolder own{own_holder_key_id(h), std::nullopt};
  if (h.local_signer) {
    // The engine's claims are signed with both its keys where it holds both, and its rows name it so.
    const std::string ed25519 = crypto::base64_encode(h.local_signer->public_key());
    std::optional<std::string> pqc;
    if (h.local_signer->pqc_signer) {
      if (auto key = h.local_signer->pqc_signer->public_key()) pqc = crypto::base64_encode(*key);
    }
    // Until its row is given its ML-DSA-65 key (registered while it ran with its Ed25519 key
    // alone, not yet completed), the rows it signed are recorded as that key alone, and only that
    // key's holder made them. A row holding another ML-DSA-65 key is never taken for the engine's.
    if (pqc) {
      auto row = directory_of(h)->lookup_public_key(own.key_id);
      if (row && *row && (*row)->pubkey_ed25519_base64 == ed25519 && !(*row)->pubkey_ml_dsa_65_base64) pqc.reset();
    }
    own.signer_key = store::signer_identity(ed25519, pqc);
  } else if (local_derived_key_id(*h.signer)) {
    if (auto key = h.signer->public_key()) own.signer_key = crypto::base64_encode(*key);
  }
  return own;
}

BlobResult<void> emit_holds_bytes_withdraws(const Handle& h, const codec::Attestation& claim, codec::Instant now) {
  const json::Value envelope =
      federation::admission::attestation_reference(claim.attestation_id, claim.attestation_type);
  auto canonical = json::jcs_canonicalize(envelope);
  if (!canonical)
    return std::unexpected(be::Backend{"withdraws canonicalize: jcs (rfc 8785): " + canonical.error().cause});
  auto signature = sign_hybrid_if_configured(h, crypto::as_bytes(*canonical));
  if (!signature) return std::unexpected(be::Backend{"withdraws hybrid-sign: " + signature.error() + std::string(kSignerRequired)});
  federation::EmitAttestationInput input;
  input.attestation_type = "withdraws";
  input.attestation_envelope = envelope;
  input.attested_key_id = claim.attested_key_id;
  auto stored = store_signed_attestation(h, crypto::uuid_to_string(crypto::uuid_v4()), std::move(input),
                                         own_holder_key_id(h), *canonical,
                                         signature->classical.signature, signature->pqc.signature,
                                         codec::truncate_to_micros(now));
  if (!stored) return std::unexpected(be::Backend{"withdraws put_attestation: " + stored.error().message()});
  return {};
}

std::string evict_actor_report_json(const EvictActorReport& r) {
  return fmt::format(R"({{"blobs_evicted":{},"withdraws_emitted":{},"withdraws_failed":{}}})", r.blobs_evicted,
                     r.withdraws_emitted, r.withdraws_failed);
}

BlobResult<EvictActorReport> evict_actor(const Handle& h, std::string_view attesting_key_id, codec::Instant now) {
  auto actor = actor_of(h, attesting_key_id);
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (actor->stands_for_no_one) return EvictActorReport{};
  auto listed = claims_of(h, *actor);
  if (!listed) return std::unexpected(std::move(listed.error()));
  struct Target {
    const codec::Attestation* claim;
    blobs::Hash32 address;
  };
  std::vector<Target> targets;
  std::vector<blobs::Hash32> addresses;
  for (const auto& a : *listed) {
    if (a.tier != "federation" || !a.attestation_type.starts_with(blobs::HOLDS_BYTES_PREFIX)) continue;
    if (auto address = blobs::first_evidence_ref(a.attestation_envelope)) {
      targets.push_back({&a, *address});
      addresses.push_back(*address);
    }
  }
  EvictActorReport report;
  if (targets.empty()) return report;
  auto storage = blobs::blob_storage(h.backend);
  // A stream's chunks and manifests stay, and so does the claim that announces them.
  auto kept = storage->stream_content(addresses);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::optional<std::string> lost;
  bool wrote = false;
  for (const auto& t : targets) {
    if (kept->contains(t.address)) continue;
    auto alone = took_the_actors_copy_alone(h, *t.claim, *actor);
    if (!alone) return std::unexpected(after_writes(wrote, "evict_actor", std::move(alone.error())));
    if (*alone) {
      wrote = true;
      continue;
    }
    auto emitted = emit_holds_bytes_withdraws(h, *t.claim, now);
    wrote = wrote || emitted || errors::names_lost_commit(emitted.error().message());
    auto others = held_by_others(h, *storage, t.address, *actor);
    if (!others) return std::unexpected(after_writes(wrote, "evict_actor", std::move(others.error())));
    if (!*others) {
      auto deleted = storage->delete_blob(t.address);
      if (!deleted) return std::unexpected(after_writes(wrote, "evict_actor", std::move(deleted.error())));
      if (*deleted) ++report.blobs_evicted;
      wrote = wrote || *deleted;
    }
    if (emitted) {
      ++report.withdraws_emitted;
      continue;
    }
    ++report.withdraws_failed;
    const std::string error = emitted.error().message(), prefix = prefix16(t.address);
    log::warn(store_target(h), "nuvra-persist v3.5.0 evict_actor: withdraws emission failed",
              {{"error", error}, {"actor", attesting_key_id}, {"sha256_prefix", prefix}});
    errors::keep_first_lost_commit(lost, "evict_actor withdraws " + prefix, error);
  }
  if (lost) return std::unexpected(be::Backend{std::move(*lost)});
  return report;
}

BlobResult<EvictionSweepReport> eviction_sweep_pass(const Handle& h, const services::ReplicationConfig& config) {
  EvictionSweepReport report;
  if (!config.bounded()) return report;
  auto storage = blobs::blob_storage(h.backend);
  auto before = storage->federation_blob_bytes();
  if (!before) return std::unexpected(std::move(before.error()));
  report.bytes_before = report.bytes_after = *before;
  const uint64_t watermark = blobs::eviction_watermark(config.storage_budget_bytes, config.steady_state_utilization);
  if (*before <= watermark) return report;
  const uint64_t to_free = *before - watermark;
  const codec::Instant now = time::now();
  const double half_life_days =
      config.recency_half_life_days > 0 ? config.recency_half_life_days : std::numeric_limits<double>::denorm_min();

  auto candidates = storage->sweep_candidates(half_life_days * 86400.0, blobs::SWEEP_CANDIDATE_LIMIT);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto listed = own_claims_listed(h);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto own_claims = own_claim_index(std::move(*listed));

  auto budgets = storage_budget::list_installed_storage_budgets(h.backend);
  if (!budgets)
    return std::unexpected(be::Backend{"sweeper: list_installed_storage_budgets failed: " + budgets.error().message()});
  std::set<std::string> pinned;
  uint64_t pin_reserve = 0;
  for (const auto& b : *budgets) {
    pinned.insert(b.pinned_class.begin(), b.pinned_class.end());
    for (const auto& scope : b.scopes) pin_reserve = saturating_add(pin_reserve, scope.pin_reserve_bytes);
  }
  uint64_t pinned_bytes = 0;
  if (!pinned.empty()) {
    auto total = storage->pinned_blob_bytes(std::vector<std::string>(pinned.begin(), pinned.end()));
    if (!total) return std::unexpected(std::move(total.error()));
    pinned_bytes = *total;
  }
  blobs::sort_for_eviction(*candidates, pinned, now, half_life_days);

  uint64_t freed = 0;
  std::optional<std::string> lost;
  bool wrote = false;
  for (const auto& c : *candidates) {
    if (freed >= to_free) break;
    const bool is_pinned = blobs::is_pinned(c, pinned);
    if (is_pinned && (pinned_bytes > c.size_bytes ? pinned_bytes - c.size_bytes : 0) < pin_reserve) continue;
    const std::string tag = blobs::holds_bytes_tag(c.sha256);
    std::optional<std::expected<void, SweepWithdrawFailure>> emitted;
    if (auto claim = own_claims.find(tag); claim != own_claims.end()) emitted = emit_sweep_withdraws(h, claim->second, tag);
    const std::string prefix = prefix16(c.sha256);
    const auto failed = [&](const std::string& error) {
      ++report.withdraws_failed;
      log::warn(kEngineTarget, "nuvra-persist v3.4.0 sweeper: withdraws emission failed",
                {{"error", error}, {"sha256_prefix", prefix}});
    };
    // A claim that stays unwithdrawn keeps its bytes: deleted now, the blob would leave the pass
    // with nothing to come back to, and the claim listed for good.
    if (emitted && !*emitted && (*emitted).error().retry) {
      failed((*emitted).error().error.message());
      continue;
    }
    if (emitted) wrote = wrote || *emitted || errors::names_lost_commit((*emitted).error().error.message());
    auto deleted = storage->delete_blob(c.sha256);
    if (!deleted) return std::unexpected(after_writes(wrote, "sweeper", std::move(deleted.error())));
    if (*deleted) {
      wrote = true;
      ++report.rows_evicted;
      freed = saturating_add(freed, c.size_bytes);
      if (is_pinned) pinned_bytes = pinned_bytes > c.size_bytes ? pinned_bytes - c.size_bytes : 0;
    }
    if (!emitted) continue;
    if (*emitted) {
      ++report.withdraws_emitted;
      continue;
    }
    const std::string error = (*emitted).error().error.message();
    failed(error);
    errors::keep_first_lost_commit(lost, "sweeper withdraws " + prefix, error);
  }
  if (lost) return std::unexpected(be::Backend{std::move(*lost)});
  auto after = storage->federation_blob_bytes();
  if (!after) return std::unexpected(after_writes(wrote, "sweeper", std::move(after.error())));
  report.bytes_after = *after;
  return report;
}

std::optional<CellView> cell_view() {
  auto& slot = engine_singleton();
  std::shared_ptr<services::DiskPressureMonitor> monitor;
  std::optional<CellView> view;
  {
    std::lock_guard g(slot.mutex);
    if (!slot.cell) return std::nullopt;
    view.emplace(CellView{handle_from_cell(*slot.cell), slot.cell->replication.read(), {}});
    std::lock_guard m(slot.cell->disk_monitor_mutex);
    monitor = slot.cell->disk_monitor;
  }
  // The published value only: no poll, and nothing held while it is read.
  if (monitor) view->pressure = monitor->current();
  return view;
}

std::optional<services::BackgroundTask> spawn_eviction_sweeper(const EngineCell& cell,
                                                               std::shared_ptr<const services::ReplicationConfig> config) {
  if (!config->bounded()) return std::nullopt;
  Handle h = handle_from_cell(cell);
  h.runtime.reset();  // the loop runs on the runtime; it must not keep it alive itself
  const auto interval = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(config->sweep_interval));
  // The loop steps at once; the first pass waits one interval.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto step = [h, config, started] {
    if (!started->exchange(true)) return;
    BlobResult<EvictionSweepReport> report = EvictionSweepReport{};
    // A native failure on a worker would end the process; it ends this cycle only.
    try {
      report = eviction_sweep_pass(h, *config);
    } catch (const std::exception& e) {
      report = std::unexpected(be::Backend{std::string("sweeper pass failed: ") + e.what()});
    } catch (...) {
      report = std::unexpected(be::Backend{"sweeper pass failed: (opaque panic payload)"});
    }
    if (!report && h.is_closed()) return;  // the close let the store go under the pass
    if (!report) {
      const std::string error = report.error().message();
      log::warn(kEngineTarget, "nuvra-persist v3.4.0 sweeper cycle failed", {{"error", error}});
      return;
    }
    const auto& r = *report;
    if (r.rows_evicted == 0 && r.withdraws_emitted == 0 && r.bytes_before == r.bytes_after) return;
    const std::string rows = std::to_string(r.rows_evicted),
                      freed = std::to_string(r.bytes_before > r.bytes_after ? r.bytes_before - r.bytes_after : 0),
                      emitted = std::to_string(r.withdraws_emitted), failed = std::to_string(r.withdraws_failed);
    log::info(kEngineTarget, "nuvra-persist v3.4.0 sweeper cycle",
              {{"rows_evicted", rows}, {"bytes_freed", freed}, {"withdraws_emitted", emitted},
               {"withdraws_failed", failed}});
  };
  return services::spawn_periodic(cell.runtime, interval, std::move(step), [] {
    log::info(kEngineTarget, "nuvra-persist v3.4.0 sweeper: shutdown signal received");
  });
}

BlobResult<std::string> serve_blob_to_peer(const Handle& h, const blobs::Hash32& address,
                                           const services::DiskPressureSnapshot& pressure) {
  auto storage = blobs::blob_storage(h.backend);
  if (pressure.refuses_proxy_serves) {
    // No family-holder check is installed in this engine, so only its own claim opens the gate:
    // one signed by its key, not whatever a stranger filed under a row at its key id.
    auto mine = storage->held_by_own_claim(address, own_holder(h));
    if (!mine) return std::unexpected(std::move(mine.error()));
    if (!*mine)
      return std::unexpected(be::DiskPressureProxyRefused{std::string(services::tier_name(pressure.tier)), "serve"});
  }
  auto body = storage->get_blob(address);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return std::unexpected(be::NotHeld{blobs::hex(address)});
  return blobs::blob_body_to_json(**body);
}

}  // namespace rodad::engine
