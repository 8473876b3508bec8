#include "traces/ingest.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "codec/canonical_bytes.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "json/canonical.h"
#include "logging/log.h"
#include "traces/features.h"
#include "traces/records.h"
#include "traces/rows.h"
#include "traces/store.h"
#include "traces/verify.h"
#include "verify/hybrid.h"

namespace rodad::traces {

namespace {

constexpr std::string_view kTarget = "rodad_ovizara::ingest";

using errors::IngestError;
namespace ing = errors::ingest;

IngestError store_failure(std::string text) {
  return IngestError(ing::Store{errors::StoreError(errors::store::Backend{std::move(text)})});
}
IngestError verify_failure(errors::SignatureVerifyError e) { return IngestError(ing::Verify{std::move(e)}); }
IngestError schema_failure(errors::SchemaError e) { return IngestError(ing::Schema{std::move(e)}); }

std::string hex_sha256(std::string_view bytes) {
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(bytes)));
}

std::string canonical_data(const json::Value& data) {
  std::string out;
  out.reserve(256);
  json::write_canonical_json(out, data);
  return out;
}

template <class F>
auto on_backend(const store::BackendDispatch& b, F f) {
  return b.kind == store::BackendKind::postgres ? f(*b.postgres) : f(*b.sqlite);
}

// ---------------------------------------------------------------------------------------------
// Verification

// The signer's ML-DSA-65 key is the one the directory holds for it; a trace carrying another,
// or naming another PQC key id, is refused. Only a signer registered without one yet is checked
// against the key the trace carries.
std::expected<std::optional<std::string>, std::string> ml_dsa_key_for(const codec::CompleteTrace& t,
                                                                      const VerifyingKey& key) {
  if (!key.ml_dsa_65_base64) {
    if (t.pubkey_ml_dsa_65)
      log::warn(kTarget, "nuvra-persist: signer has no registered ML-DSA-65 key; verifying with the key the trace carries",
                {{"envelope_signer_id", t.signature_key_id}, {"trace_id", t.trace_id}});
    return t.pubkey_ml_dsa_65;
  }
  if (t.pqc_key_id && *t.pqc_key_id != key.key_id)
    return std::unexpected(fmt::format("pqc_key_id {} is not the signer's registered key", *t.pqc_key_id));
  if (t.pubkey_ml_dsa_65 && *t.pubkey_ml_dsa_65 != *key.ml_dsa_65_base64)
    return std::unexpected("pubkey_ml_dsa_65 is not the signer's registered ML-DSA-65 key");
  if (!t.pubkey_ml_dsa_65) return std::nullopt;  // the pair is incomplete: the verifier names it
  return key.ml_dsa_65_base64;
}

using KeyLookup = std::expected<std::optional<VerifyingKey>, KeyLookupError>;

std::expected<void, IngestError> verify_trace_for_ingest(const IngestContext& ctx, const codec::CompleteTrace& t,
                                                         const KeyLookup& key, std::string_view body_sha256) {
  if (!key) return std::unexpected(store_failure(key.error().text));
  if (!*key) {
    // What the directory does hold, to tell a missing registration from a mistyped id; a failure
    // here only leaves the two fields out.
    auto sample = on_backend(ctx.backend, [](auto& db) { return sample_public_keys(db); });
    const std::string count = sample ? std::to_string(sample->count) : "";
    std::string ids;
    if (sample)
      for (const auto& id : sample->first_ids) ids += (ids.empty() ? "" : ",") + id;
    log::warn(kTarget, "nuvra-persist: verify_unknown_key — lookup miss",
              {{"envelope_signer_id", t.signature_key_id},
               {"looked_up_id_bytes_hex", crypto::hex_encode(crypto::as_bytes(t.signature_key_id))},
               {"looked_up_id_byte_len", std::to_string(t.signature_key_id.size())},
               {"wire_body_sha256", body_sha256},
               {"accord_public_keys_size", sample ? std::string_view(count) : "absent"},
               {"accord_public_keys_sample", sample ? std::string_view(ids) : "absent"}});
    return std::unexpected(verify_failure(errors::SignatureVerifyError(errors::verify::UnknownKey{t.signature_key_id})));
  }
  const VerifyingKey& k = **key;
  auto refuse = [&](std::string_view token, std::string message) {
    const auto d = codec::trace_canonical_digest(t);
    log::warn(kTarget, "nuvra-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected the trace",
              {{"envelope_signer_id", t.signature_key_id}, {"wire_body_sha256", body_sha256}, {"hybrid_error", token},
               {"canonical_9field_sha256", d.nine_member_sha256}, {"canonical_2field_sha256", d.two_member_sha256},
               {"canonical_9field_bytes_len", std::to_string(d.nine_member_bytes.size())},
               {"canonical_2field_bytes_len", std::to_string(d.two_member_bytes.size())},
               {"signature_b64_prefix", t.signature.substr(0, 16)}});
    return std::unexpected(verify_failure(errors::SignatureVerifyError(errors::verify::HybridFailed{std::move(message)})));
  };
  auto bytes = ingest_canonical_bytes(t);
  if (!bytes) return refuse("verify_hybrid_crypto", "crypto: canonicalize: " + bytes.error().message());
  auto ml_key = ml_dsa_key_for(t, k);
  if (!ml_key) return refuse("verify_hybrid_crypto", "crypto: " + ml_key.error());
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto outcome = verify::verify_hybrid_encoded(crypto::as_bytes(*bytes), t.signature, view(t.signature_ml_dsa_65),
                                               k.ed25519_base64, view(*ml_key), verify::StrictPolicy{}, std::nullopt);
  if (outcome) return {};
  if (outcome.error().get_if<errors::verify_hybrid::PendingRejected>()) {
    log::warn(kTarget,
              "nuvra-persist: verify_hybrid_required — Full-mode classical-only trace REJECTED at admission (#225 "
              "trace-tier hard cut)",
              {{"envelope_signer_id", t.signature_key_id}, {"wire_body_sha256", body_sha256}, {"trace_id", t.trace_id}});
    return std::unexpected(verify_failure(errors::SignatureVerifyError(errors::verify::HybridRequired{})));
  }
  return refuse(outcome.error().code(), outcome.error().message());
}

// ---------------------------------------------------------------------------------------------
// Writer admission

struct WriterAdmission {
  std::string identity_key_id;
  std::set<std::string> families;
  std::set<std::string> communities;
};

std::expected<std::string, IngestError> resolve_identity(const IngestContext& ctx) {
  auto found = ctx.directory.lookup_identity_for_occurrence(ctx.signing_key_id);
  if (!found) return std::unexpected(store_failure("resolve_identity_for_occurrence: " + found.error().message()));
  return *found ? (*found)->identity_key_id : ctx.signing_key_id;
}

std::expected<WriterAdmission, IngestError> build_writer_admission(const IngestContext& ctx) {
  auto identity = resolve_identity(ctx);
  if (!identity) return std::unexpected(identity.error());
  WriterAdmission a{*identity, {}, {}};
  auto families = ctx.directory.list_families_for_member_active(a.identity_key_id);
  if (!families) return std::unexpected(store_failure("admission_family_key_ids: " + families.error().message()));
  for (const auto& f : *families) a.families.insert(f.family_key_id);
  auto communities = ctx.directory.list_communities_for_member_active(a.identity_key_id);
  if (!communities)
    return std::unexpected(store_failure("admission_community_key_ids: " + communities.error().message()));
  for (const auto& c : *communities) a.communities.insert(c.community_key_id);
  return a;
}

std::expected<void, IngestError> admit_row(const IngestContext& ctx, TraceEventRow& row,
                                           std::optional<WriterAdmission>& cache) {
  if (row.cohort_scope == "self") {
    auto identity = resolve_identity(ctx);
    if (!identity) return std::unexpected(identity.error());
    row.cohort_target_id = std::move(*identity);
    return {};
  }
  const bool family = row.cohort_scope == "family";
  if (!family && row.cohort_scope != "community") return {};
  if (!cache) {
    auto built = build_writer_admission(ctx);
    if (!built) return std::unexpected(built.error());
    cache = std::move(*built);
  }
  const auto& groups = family ? cache->families : cache->communities;
  if (row.cohort_target_id && groups.contains(*row.cohort_target_id)) return {};
  const errors::ScopeRefusal reason = family ? errors::ScopeRefusal(errors::scope::NoFamilyMembership{})
                                             : errors::ScopeRefusal(errors::scope::NoCommunityMembership{});
  log::warn(kTarget, "nuvra-persist: write-path cohort_scope refused (AV-45)",
            {{"metric", "vazariv_refused_write_scope_total"}, {"write_path", "trace_ingest"}, {"scope", row.cohort_scope},
             {"reason", reason.token()}, {"target", row.cohort_target_id.value_or("")}});
  return std::unexpected(IngestError(ing::Scope{reason}));
}

// ---------------------------------------------------------------------------------------------

}  // namespace

std::expected<BatchSummary, IngestError> run_ingest_pipeline(const IngestContext& ctx, std::string_view body) {
  const std::string body_sha256 = hex_sha256(body);
  auto batch = deserialize_batch_envelope(body, ctx.parallel_for);
  if (!batch) return std::unexpected(schema_failure(std::move(batch.error())));
  if (auto clean = refuse_nul_texts(body, *batch); !clean) return std::unexpected(schema_failure(std::move(clean.error())));
  BatchSummary summary;
  summary.envelopes_processed = batch->events.size();

  if (ctx.mode == VerifyMode::Full) {
    // A batch comes from a handful of signers: each one's key is looked up (and its point checked)
    // once, at one instant, rather than once per trace.
    std::vector<std::string_view> signer_ids;
    std::vector<std::size_t> signer_of(batch->events.size());
    for (std::size_t i = 0; i < batch->events.size(); ++i) {
      const std::string_view id = batch->events[i].trace.signature_key_id;
      const auto found = std::find(signer_ids.begin(), signer_ids.end(), id);
      signer_of[i] = static_cast<std::size_t>(found - signer_ids.begin());
      if (found == signer_ids.end()) signer_ids.push_back(id);
    }
    const codec::Instant now = time::now();
    std::vector<KeyLookup> keys(signer_ids.size(), std::unexpected(KeyLookupError{}));
    ctx.parallel_for(signer_ids.size(),
                     [&](std::size_t k) { keys[k] = lookup_verifying_key(ctx.directory, signer_ids[k], now); });
    // Traces verify independently; the first refused one in batch order is the batch's refusal.
    std::vector<std::optional<IngestError>> refusals(batch->events.size());
    ctx.parallel_for(batch->events.size(), [&](std::size_t i) {
      if (auto v = verify_trace_for_ingest(ctx, batch->events[i].trace, keys[signer_of[i]], body_sha256); !v)
        refusals[i] = v.error();
    });
    for (auto& refusal : refusals)
      if (refusal) return std::unexpected(std::move(*refusal));
    summary.signatures_verified = batch->events.size();
  }

  auto all_components = [&] {
    std::vector<const codec::TraceComponent*> out;
    for (const auto& event : batch->events)
      for (const auto& c : event.trace.components) out.push_back(&c);
    return out;
  };
  // Each step's content as it arrived, then as stored after scrubbing, signed by the writer. A
  // batch the scrubber never sees keeps its content, and the canonical text made for the hash.
  std::vector<std::string> content_hashes, contents;
  {
    const auto components = all_components();
    content_hashes.resize(components.size());
    contents.resize(components.size());
    ctx.parallel_for(components.size(), [&](std::size_t i) {
      contents[i] = canonical_data(components[i]->data);
      content_hashes[i] = "sha256:" + hex_sha256(contents[i]);
    });
  }
  const bool scrubber_sees = handed_to_scrubber(ctx.scrubber, *batch);
  auto scrubbed = scrub_batch(ctx.scrubber, *batch);
  if (!scrubbed) return std::unexpected(IngestError(ing::Scrub{std::move(scrubbed.error())}));
  summary.scrubbed_fields = *scrubbed;
  const codec::Instant scrub_instant = codec::truncate_to_micros(time::now());

  struct Signed {
    bool changed = false;
    std::expected<crypto::Bytes, std::string> signature = std::unexpected(std::string());
  };
  std::vector<Signed> signatures;
  {
    const auto components = all_components();
    signatures.resize(components.size());
    ctx.parallel_for(components.size(), [&](std::size_t i) {
      if (scrubber_sees) {
        std::string content = canonical_data(components[i]->data);
        signatures[i].changed = content != contents[i];
        contents[i] = std::move(content);
      }
      const std::string& content = contents[i];
      auto signature = ctx.signer.sign(crypto::as_bytes(content));
      if (signature) signatures[i].signature = std::move(*signature);
      else signatures[i].signature = std::unexpected(signature.error().to_string());
    });
    for (const auto& s : signatures)
      if (!s.signature) return std::unexpected(IngestError(ing::Sign{s.signature.error()}));
  }

  // Each trace flattens into its rows on its own; admission and the order of the rows stay with
  // the batch, trace after trace.
  std::vector<std::optional<std::expected<TraceRows, errors::SchemaError>>> flattened(batch->events.size());
  {
    std::vector<std::size_t> first_component(batch->events.size());
    for (std::size_t i = 0, n = 0; i < batch->events.size(); n += batch->events[i++].trace.components.size())
      first_component[i] = n;
    const bool store_features = ctx.backend.kind == store::BackendKind::postgres;
    ctx.parallel_for(batch->events.size(), [&](std::size_t i) {
      const auto& trace = batch->events[i].trace;
      auto rows = decompose_trace(trace);
      if (rows) {
        std::optional<std::string> features;
        if (store_features) {
          json::Writer w(512);
          federation::encode(w, extract_static_features(trace));
          features = w.take();
        }
        std::size_t component = first_component[i];
        for (auto& row : rows->events) {
          row.extracted_features = features;
          const auto& sig = signatures[component];
          row.original_content_hash = std::move(content_hashes[component++]);
          row.pii_scrubbed = sig.changed;
          row.scrub_signature = crypto::base64_encode(*sig.signature);
          row.scrub_key_id = ctx.signing_key_id;
          row.scrub_timestamp = scrub_instant;
          row.verification_source =
              ctx.mode == VerifyMode::TrustPreVerified ? VerificationSource::edge : VerificationSource::persist;
          row.payload_text = stored_payload_text(row.payload);
        }
      }
      flattened[i] = std::move(rows);
    });
  }

  TraceRows all;
  std::optional<WriterAdmission> admission;
  for (auto& f : flattened) {
    if (!*f) return std::unexpected(schema_failure(std::move(f->error())));
    auto& rows = **f;
    const std::size_t offset = all.events.size();
    for (auto& row : rows.events) {
      if (auto admitted = admit_row(ctx, row, admission); !admitted) return std::unexpected(admitted.error());
      all.events.push_back(std::move(row));
    }
    for (auto& call : rows.llm_calls) {
      call.own_event_row += offset;
      if (call.parent_event_row) *call.parent_event_row += offset;
      all.llm_calls.push_back(std::move(call));
    }
  }

  auto stored = on_backend(ctx.backend,
                           [&](auto& db) { return insert_trace_rows(db, all.events, std::move(all.llm_calls)); });
  if (!stored) return std::unexpected(store_failure(std::move(stored.error())));
  summary.trace_events_inserted = stored->events.inserted;
  summary.trace_events_conflicted = stored->events.conflicted;
  summary.trace_llm_calls_inserted = stored->llm_calls_inserted;

  return summary;
}

IngestRefusal ingest_refusal(const IngestError& e) {
  IngestRefusal r{std::string(e.code()), std::nullopt, false};
  if (const auto* s = e.get_if<ing::Schema>()) {
    const auto& v = s->inner.variant();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          namespace sc = errors::schema;
          if constexpr (std::is_same_v<T, sc::MalformedJson>) {
            std::string text;
            errors::append_json_failure(text, x.failure);
            r.detail = text;
          } else if constexpr (std::is_same_v<T, sc::UnsupportedVersion>) r.detail = x.version;
          else if constexpr (std::is_same_v<T, sc::UnknownTraceLevel>) r.detail = x.level;
          else if constexpr (std::is_same_v<T, sc::MissingField>) r.detail = x.field;
          else if constexpr (std::is_same_v<T, sc::FieldTypeMismatch>)
            r.detail = fmt::format("{}:expected={},got={}", x.field, x.expected, x.actual);
          else if constexpr (std::is_same_v<T, sc::NegativeAttemptIndex>) r.detail = std::to_string(x.attempt_index);
          else if constexpr (std::is_same_v<T, sc::DataTooDeep>) r.detail = std::to_string(x.max_depth);
          else r.detail = fmt::format("got={},max={}", x.attempt_index, x.max);
        },
        v);
  } else if (const auto* s = e.get_if<ing::Scope>()) {
    r.detail = std::string(s->inner.token());
  } else if (const auto* p = e.get_if<ing::PipelineInvariant>()) {
    r.detail = p->detail;
  } else if (e.get_if<ing::Store>() || e.get_if<ing::Sign>()) {
    r.runtime = true;
  }
  return r;
}

}  // namespace rodad::traces
