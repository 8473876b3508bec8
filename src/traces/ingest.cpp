#include "traces/ingest.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "codec/canonical_bytes.h"
#include "common/time.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "errors/lost_commit.h"
#include "json/canonical.h"
#include "logging/log.h"
#include "traces/features.h"
#include "traces/records.h"
#include "traces/rows.h"
#include "traces/store.h"
#include "traces/verify.h"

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
               {"trace_id", t.trace_id},
               {"looked_up_id_bytes_hex", crypto::hex_encode(crypto::as_bytes(t.signature_key_id))},
               {"looked_up_id_byte_len", std::to_string(t.signature_key_id.size())},
               {"wire_body_sha256", body_sha256},
               {"accord_public_keys_size", sample ? std::string_view(count) : "absent"},
               {"accord_public_keys_sample", sample ? std::string_view(ids) : "absent"}});
    return std::unexpected(verify_failure(errors::SignatureVerifyError(errors::verify::UnknownKey{t.signature_key_id})));
  }
  const VerifyingKey& k = **key;
  if (!k.ml_dsa_65_base64 && t.pubkey_ml_dsa_65)
    log::warn(kTarget, "nuvra-persist: signer has no registered ML-DSA-65 key; verifying with the key the trace carries",
              {{"envelope_signer_id", t.signature_key_id}, {"trace_id", t.trace_id}});
  auto gate = verify_complete_trace_hybrid(t, k);
  if (gate) return {};
  if (gate.error().verdict.get_if<errors::verify::HybridRequired>()) {
    log::warn(kTarget,
              "nuvra-persist: verify_hybrid_required — Full-mode classical-only trace REJECTED at admission (#225 "
              "trace-tier hard cut)",
              {{"envelope_signer_id", t.signature_key_id}, {"wire_body_sha256", body_sha256}, {"trace_id", t.trace_id}});
  } else {
    const auto d = codec::trace_canonical_digest(t);
    log::warn(kTarget, "nuvra-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected the trace",
              {{"envelope_signer_id", t.signature_key_id}, {"trace_id", t.trace_id}, {"wire_body_sha256", body_sha256},
               {"hybrid_error", gate.error().hybrid_code},
               {"canonical_9field_sha256", d.nine_member_sha256}, {"canonical_2field_sha256", d.two_member_sha256},
               {"canonical_9field_bytes_len", std::to_string(d.nine_member_bytes.size())},
               {"canonical_2field_bytes_len", std::to_string(d.two_member_bytes.size())},
               {"signature_b64_prefix", t.signature.substr(0, 16)}});
  }
  return std::unexpected(verify_failure(std::move(gate.error().verdict)));
}

// A trace under an id another signer's stored trace holds (or an earlier trace of the batch) is
// refused as a forged signature is, with the batch, rather than counted as conflicts: those would
// read as a resend of the caller's own stored trace. The refusal names the trace id.
constexpr std::string_view kHeldBy = " is held by another signer";

IngestError held_trace_id_refusal(const BatchEnvelope& batch, std::string_view trace_id, std::string_view body_sha256) {
  std::string_view signer;
  for (const auto& event : batch.events)
    if (event.trace.trace_id == trace_id) {
      signer = event.trace.signature_key_id;
      break;
    }
  log::warn(kTarget, "nuvra-persist: verify_hybrid_failed — the trace id is held by another signer",
            {{"envelope_signer_id", signer}, {"trace_id", trace_id}, {"wire_body_sha256", body_sha256}});
  return verify_failure(errors::SignatureVerifyError(
      errors::verify::HybridFailed{fmt::format("trace id {}{}", trace_id, kHeldBy)}));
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

// The writer's identity and groups, read once per batch and only when one of its rows needs them,
// before the store's transaction opens: a failed read refuses the first row that needs it.
struct Admission {
  std::optional<std::expected<std::string, IngestError>> identity;      // for "self" rows
  std::optional<std::expected<WriterAdmission, IngestError>> groups;    // for "family" and "community" rows
};

Admission read_admission(const IngestContext& ctx, const BatchEnvelope& batch) {
  Admission a;
  for (const auto& event : batch.events) {
    const auto& scope = event.trace.cohort_scope;
    if (event.trace.components.empty()) continue;  // a trace without steps has no row to admit
    if (scope == "self" && !a.identity) a.identity = resolve_identity(ctx);
    if ((scope == "family" || scope == "community") && !a.groups) a.groups = build_writer_admission(ctx);
  }
  return a;
}

std::expected<void, IngestError> admit_row(TraceEventRow& row, const Admission& admission) {
  if (row.cohort_scope == "self") {
    if (!*admission.identity) return std::unexpected(admission.identity->error());
    row.cohort_target_id = **admission.identity;
    return {};
  }
  const bool family = row.cohort_scope == "family";
  if (!family && row.cohort_scope != "community") return {};
  if (!*admission.groups) return std::unexpected(admission.groups->error());
  const auto& groups = family ? (*admission.groups)->families : (*admission.groups)->communities;
  if (row.cohort_target_id && groups.contains(*row.cohort_target_id)) return {};
  const errors::ScopeRefusal reason = family ? errors::ScopeRefusal(errors::scope::NoFamilyMembership{})
                                             : errors::ScopeRefusal(errors::scope::NoCommunityMembership{});
  log::warn(kTarget, "nuvra-persist: write-path cohort_scope refused (AV-45)",
            {{"metric", "vazariv_refused_write_scope_total"}, {"write_path", "trace_ingest"}, {"scope", row.cohort_scope},
             {"reason", reason.token()}, {"target", row.cohort_target_id.value_or("")}});
  return std::unexpected(IngestError(ing::Scope{reason}));
}

// What one trace becomes on the workers: its verdict, each step's content and hash, the writer's
// signature of each step, and its rows.
struct TraceWork {
  std::optional<IngestError> verify_refusal;
  std::vector<std::string> contents, content_hashes;
  std::vector<bool> scrubbed;
  std::optional<IngestError> sign_failure;
  std::optional<std::expected<TraceRows, errors::SchemaError>> rows;
};

// A legacy trace's signature covers its steps' data with the empty values (null, "", [] and {})
// left out, so anyone relaying it can add or take away such values unseen. The steps are kept in
// the form the signature covers: a copy padded on its way is then the very statement its agent
// signed, never a conflicting one stored in its place.
void keep_the_signed_form(codec::CompleteTrace& trace) {
  if (trace.trace_schema_version.text() != codec::TraceSchemaVersion::V2_7_LEGACY) return;
  for (auto& component : trace.components) codec::strip_empty_values(component.data);
}

void hash_steps(const codec::CompleteTrace& trace, TraceWork& w) {
  w.contents.resize(trace.components.size());
  w.content_hashes.resize(trace.components.size());
  for (std::size_t j = 0; j < trace.components.size(); ++j) {
    w.contents[j] = canonical_data(trace.components[j].data);
    w.content_hashes[j] = "sha256:" + hex_sha256(w.contents[j]);
  }
}

// Signs each step as stored (rewritten first when the scrubber saw the batch) and flattens the
// trace into its rows.
void sign_and_flatten(const IngestContext& ctx, const codec::CompleteTrace& trace, TraceWork& w, bool scrubber_sees,
                      codec::Instant scrub_instant) {
  std::vector<crypto::Bytes> signatures(trace.components.size());
  w.scrubbed.assign(trace.components.size(), false);
  for (std::size_t j = 0; j < trace.components.size(); ++j) {
    if (scrubber_sees) {
      std::string content = canonical_data(trace.components[j].data);
      w.scrubbed[j] = content != w.contents[j];
      w.contents[j] = std::move(content);
    }
    auto signature = ctx.signer.sign(crypto::as_bytes(w.contents[j]));
    if (!signature) {
      w.sign_failure = IngestError(ing::Sign{signature.error().to_string()});
      return;
    }
    signatures[j] = std::move(*signature);
  }
  auto rows = decompose_trace(trace);
  if (rows) {
    std::optional<std::string> features;
    if (ctx.backend.kind == store::BackendKind::postgres) {
      json::Writer writer(512);
      federation::encode(writer, extract_static_features(trace));
      features = writer.take();
    }
    std::size_t step = 0;
    for (auto& row : rows->events) {
      row.extracted_features = features;
      row.original_content_hash = std::move(w.content_hashes[step]);
      row.pii_scrubbed = w.scrubbed[step];
      row.scrub_signature = crypto::base64_encode(signatures[step++]);
      row.scrub_key_id = ctx.signing_key_id;
      row.scrub_timestamp = scrub_instant;
      row.verification_source =
          ctx.mode == VerifyMode::TrustPreVerified ? VerificationSource::edge : VerificationSource::persist;
      row.payload_text = stored_payload_text(row.payload);
      // The store reads the text, so the tree is let go here, on the worker, rather than on the
      // storing thread with the batch's rows; an ACTION_RESULT keeps it for its audit columns.
      if (row.event_type != codec::TraceEventType::ACTION_RESULT) row.payload = json::Value();
    }
  }
  w.contents = {};
  w.rows = std::move(rows);
}

// The distinct values of one text member of the batch's traces, in first-seen order; `index_of[i]`
// is the place of trace i's value among them.
std::vector<std::string_view> distinct_texts(const BatchEnvelope& batch, std::string codec::CompleteTrace::*member,
                                             std::vector<std::size_t>& index_of) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    const std::string_view value = batch.events[i].trace.*member;
    const auto found = std::find(out.begin(), out.end(), value);
    index_of[i] = static_cast<std::size_t>(found - out.begin());
    if (found == out.end()) out.push_back(value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

}  // namespace

std::expected<BatchSummary, IngestError> run_ingest_pipeline(const IngestContext& ctx, std::string_view body) {
  const std::string body_sha256 = hex_sha256(body);
  auto batch = deserialize_batch_envelope(body, ctx.parallel_for);
  if (auto clean = refuse_nul_texts(body); !clean) return std::unexpected(schema_failure(std::move(clean.error())));
  if (!batch) return std::unexpected(schema_failure(std::move(batch.error())));
  BatchSummary summary;
  const std::size_t traces = batch->events.size();
  summary.envelopes_processed = traces;

  // A batch comes from a handful of signers: each one's key is looked up (and its point checked)
  // once, at one instant, rather than once per trace.
  std::vector<std::size_t> signer_of(traces);
  std::vector<KeyLookup> keys;
  bool every_key_found = true;
  if (ctx.mode == VerifyMode::Full) {
    const auto signer_ids = distinct_texts(*batch, &codec::CompleteTrace::signature_key_id, signer_of);
    const codec::Instant now = time::now();
    keys.assign(signer_ids.size(), std::unexpected(KeyLookupError{}));
    ctx.parallel_for(signer_ids.size(),
                     [&](std::size_t k) { keys[k] = lookup_verifying_key(ctx.directory, signer_ids[k], now); });
    for (const auto& key : keys) every_key_found = every_key_found && key && *key;
  }

  std::vector<TraceWork> work(traces);
  auto verify = [&](std::size_t i) {
    if (ctx.mode != VerifyMode::Full) return;
    const auto& trace = batch->events[i].trace;
    if (auto v = verify_trace_for_ingest(ctx, trace, keys[signer_of[i]], body_sha256); !v)
      work[i].verify_refusal = std::move(v.error());
  };
  // Traces verify independently; the first refused one in batch order is the batch's refusal,
  // ahead of any other fault of any trace.
  auto first_verify_refusal = [&]() -> std::optional<IngestError> {
    for (auto& w : work)
      if (w.verify_refusal) return std::move(w.verify_refusal);
    return std::nullopt;
  };

  // Content a scrubber may rewrite is hashed as it arrived, before the batch is handed over; else
  // each trace goes from its verdict to its rows in one piece of work, while the store takes the
  // traces before it.
  const bool scrubber_sees = handed_to_scrubber(ctx.scrubber, *batch);
  if (!every_key_found || scrubber_sees) {
    ctx.parallel_for(traces, [&](std::size_t i) {
      verify(i);
      if (work[i].verify_refusal) return;
      keep_the_signed_form(batch->events[i].trace);
      hash_steps(batch->events[i].trace, work[i]);
    });
    if (auto refusal = first_verify_refusal()) return std::unexpected(std::move(*refusal));
  }
  // A signer the directory did not answer for has refused the batch above: no trace verifies
  // while the store's transaction is open, since the diagnostics of a missing key read the store.
  if (!every_key_found) return std::unexpected(store_failure("verify: a signer's key was not found"));
  if (scrubber_sees) {
    auto scrubbed = scrub_batch(ctx.scrubber, *batch);
    if (!scrubbed) return std::unexpected(IngestError(ing::Scrub{std::move(scrubbed.error())}));
    summary.scrubbed_fields = *scrubbed;
  }
  const codec::Instant scrub_instant = codec::truncate_to_micros(time::now());
  const Admission admission = read_admission(ctx, *batch);

  // A trace's own faults, met as the store takes it: its rows malformed or not admitted.
  auto storable = [&](TraceWork& w) -> std::optional<IngestError> {
    if (!*w.rows) return schema_failure(std::move(w.rows->error()));
    for (auto& row : (*w.rows)->events)
      if (auto admitted = admit_row(row, admission); !admitted) return std::move(admitted.error());
    return std::nullopt;
  };
  // The store takes the traces in batch order while the workers ready the rest. The first trace
  // that cannot be stored (refused, unsigned, malformed, or not admitted) gives the batch up; the
  // refusal reported is then chosen over every trace, as if each step had run on the whole batch.
  std::optional<IngestError> abandoned_for;
  std::size_t taken = 0;
  std::expected<StoredRows, std::string> stored = StoredRows{};
  ctx.parallel_for_overlapped(
      traces,
      [&](std::size_t i) {
        auto& w = work[i];
        auto& trace = batch->events[i].trace;
        if (!scrubber_sees) {
          verify(i);
          if (w.verify_refusal) return;
          keep_the_signed_form(trace);
          hash_steps(trace, w);
        }
        sign_and_flatten(ctx, trace, w, scrubber_sees, scrub_instant);
        // The rows hold copies of the steps' data: the batch's own is let go here, on the worker,
        // rather than on the storing thread once the batch is done.
        for (auto& component : batch->events[i].trace.components) component.data = json::Value();
      },
      [&](const IngestContext::Ready& ready) {
        if (traces == 0) return;
        const NextTraceRows next_rows = [&]() -> std::expected<TraceRows*, Abandoned> {
          if (taken == traces) return nullptr;
          ready(taken);
          auto& w = work[taken];
          if (w.verify_refusal || w.sign_failure) return std::unexpected(Abandoned{});
          if ((abandoned_for = storable(w))) return std::unexpected(Abandoned{});
          return &**work[taken++].rows;
        };
        stored = on_backend(ctx.backend, [&](auto& db) { return insert_trace_rows(db, next_rows); });
      });

  if (auto refusal = first_verify_refusal()) return std::unexpected(std::move(*refusal));
  if (!stored)
    if (const auto held = held_trace_id_of(stored.error()))
      return std::unexpected(held_trace_id_refusal(*batch, *held, body_sha256));
  if (ctx.mode == VerifyMode::Full) summary.signatures_verified = traces;
  if (!scrubber_sees) {
    // Only a warning for a batch above the generic level: such a batch was not handed over.
    if (auto scrubbed = scrub_batch(ctx.scrubber, *batch); scrubbed) summary.scrubbed_fields = *scrubbed;
  }
  for (auto& w : work)
    if (w.sign_failure) return std::unexpected(std::move(*w.sign_failure));
  if (abandoned_for) return std::unexpected(std::move(*abandoned_for));
  // A store that failed before it took every trace: a fault of a trace it never took comes first.
  if (!stored)
    for (std::size_t i = taken; i < traces; ++i)
      if (auto fault = storable(work[i])) return std::unexpected(std::move(*fault));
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
  } else if (const auto* v = e.get_if<ing::Verify>()) {
    // The one verify refusal that says which trace it is: its id was another signer's.
    if (const auto* f = v->inner.get_if<errors::verify::HybridFailed>(); f && f->detail.ends_with(kHeldBy))
      r.detail = f->detail;
  } else if (const auto* s = e.get_if<ing::Scope>()) {
    r.detail = std::string(s->inner.token());
  } else if (const auto* p = e.get_if<ing::PipelineInvariant>()) {
    r.detail = p->detail;
  } else if (e.get_if<ing::Store>() || e.get_if<ing::Sign>()) {
    r.runtime = true;
    // A batch whose commit may have gone through says so beside its token.
    const std::string text = e.message();
    if (const auto lost = errors::lost_commit_of(text)) r.detail = std::string(*lost);
  }
  return r;
}

}  // namespace rodad::traces
