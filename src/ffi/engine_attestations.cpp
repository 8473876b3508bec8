// Method rows of attestations and revocations: the signed federation write of an attestation,
// the local-tier writes and their promotion, emission and the listings. The entries decode what
// the caller sent; admission and storage are the directory's.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "common/time.h"
#include "engine/attestation_emit.h"
#include "engine/attestation_lists.h"
#include "engine/key_directory.h"
#include "federation/records/attestation_input_json.h"
#include "federation/records/attestation_json.h"
#include "ffi/error_map.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

namespace rodad::ffi {
namespace {

using errors::FederationError;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// Every record this write stores arrives with both halves of its signature (a record without
// its ML-DSA-65 half is refused), so there is nothing for the engine to complete afterwards.
std::expected<std::monostate, FedFailure> put_attestation_body(const engine::Handle& h, std::string json_text) {
  // Only the shape of the JSON is settled here. Whether the record may be stored is decided by the
  // directory, so a rule about content belongs there and not in this body.
  auto signed_attestation = federation::decode_json<federation::SignedAttestation>(json_text);
  // A decode failure becomes a ValueErrorText that names the expected type. It returns before the
  // directory is called, so malformed input writes nothing.
  if (!signed_attestation)
    return std::unexpected(ValueErrorText{"SignedAttestation JSON decode: " + signed_attestation.error().to_string()});
  // Only the inner attestation is moved on, and the wrapper object is dropped. A refusal comes
  // back as a FederationError, the other side of FedFailure, and is passed on unchanged.
  if (auto r = engine::directory_of(h)->put_attestation(std::move(signed_attestation->attestation)); !r)
    return std::unexpected(std::move(r.error()));
  // Success carries no value: nothing the directory returns is handed on, so the caller learns
  // only that the write was not refused.
  return std::monostate{};
}

// The key id is plain text with nothing to decode, so FederationError is the only failure and no
// ValueErrorText is needed in the result type.
std::expected<std::string, FederationError> list_attestations_by_body(const engine::Handle& h,
                                                                     std::string attesting_key_id) {
  // The statements sent under the id are its own, whichever id their row was filed under first.
  auto rows = federation::attestations_sent_under(*engine::directory_of(h), attesting_key_id);
  // Checked before the writer is created, so a failed lookup never yields partial JSON.
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  // Everything the lookup found is written in one go. With no limit here, the rows and then their
  // text are both held in memory for the whole result.
  federation::encode_list(w, *rows);
  return w.take();
}

// Both emit methods decode through this function and do so before they look at the signer.
// Malformed input is therefore reported as such even on an engine that could not have signed it.
std::expected<federation::EmitAttestationInput, FedFailure> decode_emit_input(const std::string& input_json) {
  auto input = federation::decode_json<federation::EmitAttestationInput>(input_json);
  if (!input) return std::unexpected(ValueErrorText{"EmitAttestationInput JSON decode: " + input.error().to_string()});
  return std::move(*input);
}

// Builds the refusal text only; the callers make the check, because the two emit methods differ in
// when a signer is required. The method name is a parameter so that the message names the method
// that was called.
ValueErrorText pqc_signer_required(std::string_view method) {
  return {fmt::format("{} requires a PQC-configured local signer (construct the engine with local_pqc_key_id + "
                      "local_pqc_key_path)",
                      method)};
}

// Joins an engine emit function to the result type of these bodies. The function is a template
// argument, so each emit method gets its own instantiation, and its error is widened into
// FedFailure in one place.
template <auto Emit>
std::expected<std::string, FedFailure> run_emit(const engine::Handle& h, federation::EmitAttestationInput input) {
  // The input is given away here, so nothing below may read it again.
  auto id = Emit(h, std::move(input));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(*id);
}

// The stricter of the two emit methods: the input is decoded first, then a local signer with its
// PQC half is demanded, and only then does the engine run. A caller with bad input and no signer
// hears about the input.
std::expected<std::string, FedFailure> emit_attestation_body(const engine::Handle& h, std::string input_json) {
  auto input = decode_emit_input(input_json);
  if (!input) return std::unexpected(std::move(input.error()));
  // The order of the two tests matters: the signer is checked for presence before its pqc_signer
  // is read, so an engine without any local signer never dereferences an empty pointer. Both cases
  // give the same message.
  if (!h.local_signer || !h.local_signer->pqc_signer)
    return std::unexpected(pqc_signer_required("emit_attestation"));
  // From here on the local signer and its PQC half are both known to be present.
  return run_emit<engine::emit_attestation>(h, std::move(*input));
}

// Differs from emit_attestation_body in one case. With no local signer at all the call goes on to
// the engine, with a signer lacking its PQC half it is refused here, and with both halves it goes
// on. Making the two conditions alike would change which error an engine without a signer reports.
std::expected<std::string, FedFailure> emit_attestation_self_body(const engine::Handle& h, std::string input_json) {
  auto input = decode_emit_input(input_json);
  if (!input) return std::unexpected(std::move(input.error()));
  // A local identity without its ML-DSA-65 half is the caller's configuration to mend, refused
  // before any work as a missing PQC signer is.
  if (h.local_signer && !h.local_signer->pqc_signer)
    return std::unexpected(pqc_signer_required("emit_attestation_self"));
  // Reached with a complete local signer or with none, so the engine function must not assume that
  // h.local_signer is set.
  return run_emit<engine::emit_attestation_self>(h, std::move(*input));
}

using ListFailure = std::variant<errors::ReadError, ValueErrorText>;

// The result has two layers: the outer expected says whether decoding worked, the inner optional
// whether there was a cursor. Callers test the first with !cursor and pass *cursor, which may
// still be an empty optional, to the listing.
std::expected<std::optional<verify::AttestationCursor>, ListFailure> decode_cursor(
    const std::optional<std::string>& cursor_json) {
  // This is a success holding an empty optional, not a failure, and it stands for the first page.
  // An empty string is not absent, so it goes on to the decoder below.
  if (!cursor_json) return std::nullopt;
  auto c = federation::decode_json<verify::AttestationCursor>(*cursor_json);
  if (!c) return std::unexpected(ValueErrorText{"AttestationCursor JSON decode: " + c.error().to_string()});
  return std::move(*c);
}

// The scope is resolved before the limit is checked, so its failure wins.
template <class List>
std::expected<std::string, ListFailure> scoped_page(const engine::Handle& h,
                                                    const std::optional<std::string>& caller_occurrence_key_id,
                                                    std::int64_t limit, List list) {
  // Common tail of both listings. The JSON arguments are decoded before this is called, so their
  // errors come ahead of a caller key that cannot be resolved. The key is looked up at the current
  // time and only the resulting scope reaches the listing.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), caller_occurrence_key_id, time::now());
  if (!caller) return std::unexpected(ValueErrorText{caller.error()});
  // The listing is a callable so that each method can bring its own arguments. It runs at most
  // once, and only with a scope that was resolved.
  auto rows = list(*caller);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The limit is passed in separately for this call, while the listing captured its own copy of
  // the name. Both have to be the same value, or the page would be written for a size other than
  // the one that was read.
  return engine::attestation_page_json(*rows, limit);
}

// Decodes the cursor, then leaves the scope, the query and the page text to scoped_page. The
// target key id goes to the engine as given.
std::expected<std::string, ListFailure> list_attestations_for_body(const engine::Handle& h, std::string target_key_id,
                                                                   std::optional<std::string> cursor_json, int64_t limit,
                                                                   std::optional<std::string> caller_occurrence_key_id) {
  auto cursor = decode_cursor(cursor_json);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // The lambda captures this frame by reference. That holds because scoped_page calls it before
  // returning and does not keep it.
  return scoped_page(h, caller_occurrence_key_id, limit, [&](const scope::CallerScope& caller) {
    return engine::list_attestations_for(h, target_key_id, *cursor, limit, caller);
  });
}

// Reports the first problem it meets, in the order filter, cursor, caller key, and then whatever
// the listing itself refuses. With a bad filter and a bad cursor in one call, only the filter is
// named.
std::expected<std::string, ListFailure> list_attestations_body(const engine::Handle& h, std::string filter_json,
                                                               std::optional<std::string> cursor_json, int64_t limit,
                                                               std::optional<std::string> caller_occurrence_key_id) {
  auto filter = federation::decode_json<federation::AttestationFilter>(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"AttestationFilter JSON decode: " + filter.error().to_string()});
  // Uses the same decoder as list_attestations_for, so a cursor has the same form and the same
  // error text in both listings.
  auto cursor = decode_cursor(cursor_json);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // The filter is passed by reference and the cursor as an optional; both were decoded in full
  // above, so the listing works on typed values only.
  return scoped_page(h, caller_occurrence_key_id, limit, [&](const scope::CallerScope& caller) {
    return engine::list_attestations(h, *filter, *cursor, limit, caller);
  });
}

// --- Local tier -----------------------------------------------------------------------------------

using LocalWrite = federation::FedResult<std::string> (federation::FederationDirectory::*)(
    federation::LocalAttestationInput);
using LocalBatch = federation::FedResult<std::vector<std::string>> (federation::FederationDirectory::*)(
    std::vector<federation::LocalAttestationInput>);

// One body for both single local writes. The directory method is a template argument, and whether
// earlier rows are replaced or kept is wholly that method's affair: nothing in this body differs
// between the two.
template <LocalWrite Write>
std::expected<std::string, FedFailure> local_write_body(const engine::Handle& h, std::string input_json) {
  // Decoding comes before the directory is asked for, so malformed input ends the call without a
  // write.
  auto input = federation::decode_json<federation::LocalAttestationInput>(input_json);
  if (!input) return std::unexpected(ValueErrorText{"LocalAttestationInput JSON decode: " + input.error().to_string()});
  // A member pointer needs a raw pointer on its left, hence the get(). The outer parentheses are
  // required because a call binds tighter than ->*. What directory_of returned lives until the end
  // of this full expression, so it covers the write; storing the raw pointer in a variable would
  // lose that.
  auto id = (engine::directory_of(h).get()->*Write)(std::move(*input));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::move(*id);
}

// A malformed element refuses the whole batch before anything is written.
template <LocalBatch Write>
std::expected<std::string, FedFailure> local_batch_body(const engine::Handle& h, std::string inputs_json) {
  // The list decoder gives either every element or one error, so Write is never handed part of an
  // array.
  auto inputs = federation::decode_json_list<federation::LocalAttestationInput>(inputs_json);
  if (!inputs)
    return std::unexpected(ValueErrorText{"Vec<LocalAttestationInput> JSON decode: " + inputs.error().to_string()});
  // After decoding, the batch is not all or nothing. Write gets the whole vector in the order
  // sent, and it alone decides what happens when an item is refused.
  auto ids = (engine::directory_of(h).get()->*Write)(std::move(*inputs));
  // A refusal returns the error and no ids. If the second of three items is refused, the first
  // stays written, yet the caller is not told its id here.
  if (!ids) return std::unexpected(std::move(ids.error()));
  json::Writer w;
  w.begin_array();
  // The ids are written in the order the directory returned them. With none, the loop adds nothing
  // and the text is an empty JSON array.
  for (const auto& id : *ids) w.string(id);
  w.end_array();
  return w.take();
}

// The bool is a result and not a success flag: false is a normal answer, and failures use the
// error side. A caller that treated false as an error would misread a repeated promotion.
std::expected<bool, FederationError> attestation_promote_body(const engine::Handle& h, std::string attestation_id) {
  return engine::attestation_promote(h, attestation_id);
}

}  // namespace

// The four local rows come from two templates. The type of the template parameter keeps them
// apart: a method taking a vector fits only local_batch_body, and one taking a single input only
// local_write_body, so a mix-up does not compile. Names after $self have to follow the order of
// the body's parameters. The two listings differ in their defaults: list_attestations_for may be
// called with the target alone and then uses a limit of 100, while list_attestations gives no
// defaults.
std::vector<PyMethodDef> engine_attestation_methods() {
  return {
      RODAD_METHOD(Engine, put_attestation, "$self, signed_attestation_json",
                   "Store a signed attestation ({\"attestation\": Attestation}) at the federation tier after the "
                   "admission rules and the verification of its content hash and complete hybrid signature by the "
                   "attester's registered keys, whatever its tier field says. A retraction already stored is a "
                   "no-op. An attestation_id is its signer's: the signer's second statement under it is "
                   "ValueError \"federation_conflict\", while another key's row under it refuses nothing (the "
                   "statement is stored, reads under the id it was sent under, and its signer's withdrawals by "
                   "that id reach it). A read by id alone gives the row first stored under the id. The write names no "
                   "target group: a cohort_scope of family or community is ValueError "
                   "\"federation_write_scope_refused\", whatever the envelope's cohort_target_id names."
                   "\n\nsigned_attestation_json: a SignedAttestation object — required: attestation. Its "
                   "attestation is an Attestation object — required: attestation_id, attesting_key_id, "
                   "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
                   "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
                   "vazariv_row_hash; optional: weight, expires_at, scrub_signature_pqc, pqc_completed_at, "
                   "subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at.",
                   put_attestation_body, checked),
      RODAD_METHOD(Engine, list_attestations_by, "$self, attesting_key_id",
                   "A JSON array of every federation-tier attestation the key issued, newest asserted_at first; no "
                   "paging, no read scope.",
                   list_attestations_by_body, checked),
      RODAD_METHOD(Engine, list_attestations_for,
                   "$self, target_key_id, cursor_json=None, limit=100, caller_occurrence_key_id=None",
                   "One page of the attestations about target_key_id that the caller may read, of any tier, newest "
                   "(asserted_at, attestation_id) first: {\"items\": [...], \"next_cursor\": ...}. limit in "
                   "[1, 10000]. caller_occurrence_key_id is trusted as given: the host must pass only an id it has "
                   "authenticated."
                   "\n\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first "
                   "page.",
                   list_attestations_for_body, checked),
      RODAD_METHOD(Engine, list_attestations, "$self, filter_json, cursor_json, limit, caller_occurrence_key_id",
                   "One page of the attestations that match the AttestationFilter (JSON) and that the caller may "
                   "read, of any tier, newest (asserted_at, attestation_id) first: {\"items\": [...], "
                   "\"next_cursor\": ...}. cursor_json None starts at the newest row; limit in [1, 10000]. "
                   "dimension_prefixes compare literally and case-sensitively. caller_occurrence_key_id is trusted "
                   "as given: the host must pass only an id it has authenticated."
                   "\n\nfilter_json: an AttestationFilter object — optional: attesting_key_id, "
                   "attested_key_id, attestation_type, pqc_completed, dimension_prefixes, valid_at, "
                   "confidence_floor, subject_key_id. Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_attestations_body, checked),
      RODAD_METHOD(Engine, attestation_upsert_local, "$self, input_json",
                   "Write one local-tier attestation (LocalAttestationInput JSON, cohort_scope \"self\") with a "
                   "deferred signature, replacing the producer's local rows of the same envelope dimension. "
                   "Returns the new attestation_id."
                   "\n\ninput_json: a LocalAttestationInput object — required: attesting_key_id, "
                   "attestation_type, attestation_envelope; optional: expires_at, scrub_signature_classical, "
                   "scrub_signature_pqc, attested_key_id, weight, subject_key_ids, cohort_scope.",
                   local_write_body<&federation::FederationDirectory::attestation_upsert_local>, checked),
      RODAD_METHOD(Engine, attestation_insert_local, "$self, input_json",
                   "As attestation_upsert_local, leaving earlier rows of the dimension in place."
                   "\n\ninput_json: a LocalAttestationInput object — required: attesting_key_id, "
                   "attestation_type, attestation_envelope; optional: expires_at, scrub_signature_classical, "
                   "scrub_signature_pqc, attested_key_id, weight, subject_key_ids, cohort_scope.",
                   local_write_body<&federation::FederationDirectory::attestation_insert_local>, checked),
      RODAD_METHOD(Engine, attestation_upsert_local_many, "$self, inputs_json",
                   "attestation_upsert_local for each element of a JSON array, in order; returns the new ids as a "
                   "JSON array. The first refusal is raised and ends the batch; the items before it stay written."
                   "\n\ninputs_json: a JSON array of LocalAttestationInput objects — required: "
                   "attesting_key_id, attestation_type, attestation_envelope; optional: expires_at, "
                   "scrub_signature_classical, scrub_signature_pqc, attested_key_id, weight, subject_key_ids, "
                   "cohort_scope.",
                   local_batch_body<&federation::FederationDirectory::attestation_upsert_local_many>, checked),
      RODAD_METHOD(Engine, attestation_insert_local_many, "$self, inputs_json",
                   "attestation_insert_local for each element of a JSON array, as attestation_upsert_local_many."
                   "\n\ninputs_json: a JSON array of LocalAttestationInput objects — required: "
                   "attesting_key_id, attestation_type, attestation_envelope; optional: expires_at, "
                   "scrub_signature_classical, scrub_signature_pqc, attested_key_id, weight, subject_key_ids, "
                   "cohort_scope.",
                   local_batch_body<&federation::FederationDirectory::attestation_insert_local_many>, checked),
      RODAD_METHOD(Engine, attestation_promote, "$self, attestation_id",
                   "Sign a local-tier attestation of one of the engine's own identities with both halves of the "
                   "local identity and move it to the federation tier under that signer's key id, after the "
                   "federation tier's admission rules. True when this call promoted it, False when it already was "
                   "federation-tier.",
                   attestation_promote_body, checked),
      RODAD_METHOD(Engine, emit_attestation, "$self, input_json",
                   "Author and store a federation-tier attestation as the engine: the envelope is signed with both "
                   "halves of the local identity and stored under its derived key id through put_attestation's "
                   "admission rules. Returns the new attestation_id."
                   "\n\ninput_json: an EmitAttestationInput object — required: attestation_type, "
                   "attestation_envelope; optional: attested_key_id, subject_key_ids, cohort_scope, "
                   "expires_at, weight.",
                   emit_attestation_body, checked),
      RODAD_METHOD(Engine, emit_attestation_self, "$self, input_json",
                   "As emit_attestation, on any engine: one without a hybrid local identity fails with RuntimeError "
                   "\"federation_backend\" at the signing step. The row names the key that signs it."
                   "\n\ninput_json: an EmitAttestationInput object — required: attestation_type, "
                   "attestation_envelope; optional: attested_key_id, subject_key_ids, cohort_scope, "
                   "expires_at, weight.",
                   emit_attestation_self_body, checked),
  };
}

}  // namespace rodad::ffi
