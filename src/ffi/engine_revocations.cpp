// Method rows of key revocations: the write (and its deregistration alias), the listings, and the
// late ML-DSA-65 halves of revocation and attestation rows. The entries decode what the caller
// sent; admission and storage are the directory's, the cold path and the listing the engine's.
#include <fmt/format.h>

#include "common/time.h"
#include "engine/key_directory.h"
#include "engine/revocations.h"
#include "federation/records/page_json.h"
#include "federation/records/revocation_json.h"
#include "ffi/error_map.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "scope/scope.h"

// Shared by the write and its deregistration alias, which differ only in name.
#define RODAD_PUT_REVOCATION_PROSE                                                                         \
  "Store a signed key revocation ({\"revocation\": Revocation}) after the trust, region and "              \
  "anti-rollback gates, the RFC 8785 content hash and the hybrid signature of its scrub key, which must "  \
  "be the revoked key itself, an accord holder or the key's owner. A revocation dated more than 300 s "    \
  "ahead is refused. Only the engine's own revocations may arrive with their Ed25519 half alone; with a "  \
  "local ML-DSA-65 key the engine completes them in the background. A key whose row holds no ML-DSA-65 "   \
  "key revokes itself on its Ed25519 half, stored without an ML-DSA-65 half. Its revocation_envelope, the " \
  "signed JSON object, names the key it revokes as revoked_key_id (or revoked, as first signed); it may "    \
  "state revocation_id, revoking_key_id, reason, revoked_at, effective_at, observed_region and "            \
  "scrub_timestamp, each equal to the row's where stated; its kind, where stated, is key_revocation; and "  \
  "it carries none of key_id, attestation_type, attested_key_id, delegate_key_id and "                     \
  "references_attestation_id, the marks of other statements."                                              \
  "\n\nsigned_revocation_json: a SignedRevocation object — required: revocation. Its revocation is a "     \
  "Revocation object — required: revocation_id, revoked_key_id, revoking_key_id, revoked_at, "             \
  "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "    \
  "scrub_timestamp, vazariv_row_hash; optional: reason, scrub_signature_pqc, pqc_completed_at, "           \
  "observed_region."

namespace rodad::ffi {
namespace {

using errors::FederationError;
using FedFailure = std::variant<FederationError, ValueErrorText>;
using ListFailure = std::variant<errors::ReadError, ValueErrorText>;

// Two kinds of failure leave this body: ValueErrorText for a text that does not decode, and
// FederationError for a revocation the engine refuses. Both put_revocation and
// deregister_federation_key run it, so a change here alters both methods.
std::expected<std::monostate, FedFailure> put_revocation_body(const engine::Handle& h, std::string json_text) {
  // The outer object is only a wrapper; its revocation member is all that is used from here on.
  auto signed_revocation = federation::decode_json<federation::SignedRevocation>(json_text);
  if (!signed_revocation)
    return std::unexpected(ValueErrorText{"SignedRevocation JSON decode: " + signed_revocation.error().to_string()});
  // Goes through the engine rather than straight to the directory, unlike the attach bodies below,
  // because the engine may still have to add its own ML-DSA-65 half after the row is stored. The
  // revocation is moved out, so signed_revocation must not be read afterwards.
  if (auto r = engine::put_revocation(h, std::move(signed_revocation->revocation)); !r)
    return std::unexpected(std::move(r.error()));
  // Success carries no data; the monostate only fills the value side of the expected.
  return std::monostate{};
}

// Reads every row of the key at once, with neither limit nor cursor, and applies no caller scope.
// The rows are written in the order the directory returns them.
std::expected<std::string, FederationError> revocations_for_body(const engine::Handle& h, std::string revoked_key_id) {
  auto rows = engine::directory_of(h)->revocations_for(revoked_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return federation::write_revocations_json(*rows);
}

// The arguments are checked in a fixed order: filter, cursor, caller, then the listing itself. The
// first failure ends the call, so a request with both a bad filter and a bad cursor reports only
// the filter.
std::expected<std::string, ListFailure> list_revocations_body(const engine::Handle& h, std::string filter_json,
                                                              std::optional<std::string> cursor_json, int64_t limit,
                                                              std::optional<std::string> caller_occurrence_key_id) {
  // All filter members are optional, so an empty object {} narrows nothing. The text itself is
  // still required.
  auto filter = federation::decode_json<federation::RevocationFilter>(filter_json);
  if (!filter) return std::unexpected(ValueErrorText{"RevocationFilter JSON decode: " + filter.error().to_string()});
  // Left empty, it asks for the first page.
  std::optional<federation::RevocationCursor> cursor;
  // Only Python's None skips this step. Any text, even the JSON word null, is decoded as a cursor,
  // so callers should stop paging instead of sending back a next_cursor that is null.
  if (cursor_json) {
    auto c = federation::decode_json<federation::RevocationCursor>(*cursor_json);
    if (!c) return std::unexpected(ValueErrorText{"RevocationCursor JSON decode: " + c.error().to_string()});
    cursor = std::move(*c);
  }
  // The caller is resolved, and a failure refuses the call, although revocations carry no scope
  // that would narrow the rows.
  auto caller = scope::resolve_caller_scope(*engine::directory_of(h), caller_occurrence_key_id, time::now());
  // The resolved value is not used after this check, so removing the lookup would leave the rows
  // as they are but let calls with an unresolvable caller through.
  if (!caller) return std::unexpected(ValueErrorText{caller.error()});
  // The same limit goes to the listing and to the page writer below. They must agree, because the
  // writer judges the page by that number.
  auto rows = engine::list_revocations(h, *filter, cursor, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // revoked_at is passed as the time part of the order (revoked_at, revocation_id) that the pages
  // follow. If the listing were sorted by another time, this member pointer would have to change
  // with it, or the next page would start at the wrong place.
  return federation::page_json<federation::RevocationCursor>(*rows, limit, &codec::Revocation::revoked_at);
}

// Both arguments are plain texts, so nothing is decoded here and a FederationError is the only
// failure. The signature travels on as the base64 the caller sent; checking its length and
// validity is left to the directory.
std::expected<std::monostate, FederationError> attach_revocation_pqc_signature_body(const engine::Handle& h,
                                                                                    std::string revocation_id,
                                                                                    std::string scrub_signature_pqc) {
  if (auto r = engine::directory_of(h)->attach_revocation_pqc_signature(revocation_id, scrub_signature_pqc); !r)
    return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// The attestation counterpart of the body above, with the same arguments and the same failure
// type. It is a separate function because the directory keeps separate entry points for the two
// kinds of row, and an id of one kind must not be looked up among the other.
std::expected<std::monostate, FederationError> attach_attestation_pqc_signature_body(const engine::Handle& h,
                                                                                     std::string attestation_id,
                                                                                     std::string scrub_signature_pqc) {
  if (auto r = engine::directory_of(h)->attach_attestation_pqc_signature(attestation_id, scrub_signature_pqc); !r)
    return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

}  // namespace

// Two rows name put_revocation_body: the alias has its own opening sentence and then the shared
// prose, so an edit of the macro changes the help of both. The signature of list_revocations gives
// no defaults, so a first page is requested with an explicit None for cursor_json.
std::vector<PyMethodDef> engine_revocation_methods() {
  return {
      RODAD_METHOD(Engine, put_revocation, "$self, signed_revocation_json", RODAD_PUT_REVOCATION_PROSE,
                   put_revocation_body, checked),
      RODAD_METHOD(Engine, deregister_federation_key, "$self, signed_revocation_json",
                   "Deregister a federation key: the key's revocation, stored as put_revocation stores it. "
                   RODAD_PUT_REVOCATION_PROSE,
                   put_revocation_body, checked),
      RODAD_METHOD(Engine, list_revocations, "$self, filter_json, cursor_json, limit, caller_occurrence_key_id",
                   "One page of revocations, newest (revoked_at, revocation_id) first: {\"items\": [...], "
                   "\"next_cursor\": ...}. filter_json narrows by revoked_key_id, revoking_key_id and "
                   "pqc_completed; limit in [1, 10000]. Every caller sees the same rows."
                   "\n\nfilter_json: a RevocationFilter object — optional: revoked_key_id, revoking_key_id, "
                   "pqc_completed. Other members are ignored: a misspelt one filters nothing."
                   "\ncursor_json: the json.dumps text of the previous page's next_cursor "
                   "(an object in the parsed page), or None for the first page.",
                   list_revocations_body, checked),
      RODAD_METHOD(Engine, revocations_for, "$self, revoked_key_id",
                   "A JSON array of every revocation of the key, latest effective_at first; no paging.",
                   revocations_for_body, checked),
      RODAD_METHOD(Engine, attach_attestation_pqc_signature, "$self, attestation_id, scrub_signature_pqc",
                   "Complete a hybrid-pending attestation with its ML-DSA-65 half: base64 of 3309 bytes that verify "
                   "under the ML-DSA-65 key registered for the row's scrub key over the RFC 8785 envelope followed "
                   "by the row's Ed25519 signature. The row is the one first stored under attestation_id. A "
                   "row that holds a half already is ValueError \"federation_conflict\".",
                   attach_attestation_pqc_signature_body, checked),
      RODAD_METHOD(Engine, attach_revocation_pqc_signature, "$self, revocation_id, scrub_signature_pqc",
                   "As attach_attestation_pqc_signature, for a revocation row.", attach_revocation_pqc_signature_body,
                   checked),
  };
}

}  // namespace rodad::ffi
