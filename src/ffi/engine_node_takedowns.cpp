// Method rows of takedown notices and key grants: the takedown admission, the lists by content,
// recipient and stream epoch with their filtered pages, and the retirement of a publisher's
// grants. The entries decode what the caller sent; the reading and paging are the
// node-governance domain's, the admission and the retirement the engine's.
#include "common/rfc3339_error.h"
#include "engine/key_grant_retirement.h"
#include "engine/takedown_admission.h"
#include "ffi/errors_py.h"
#include "ffi/record_shapes.h"
#include "ffi/types.h"
#include "node_governance/takedowns.h"

namespace rodad::ffi {
namespace {

namespace ng = node_governance;
using NodeFailure = std::variant<errors::NodeError, ValueErrorText>;
// Result of the bodies below. The variant keeps two kinds of failure apart: an error handed up by
// the domain or the engine, and a plain text for an argument that was refused here before either
// was called.
template <class T>
using NodeCall = std::expected<T, NodeFailure>;

// Takes the query's result by value, so that the error can be moved out and the call can be passed
// in directly. The unpaged lists below all end here, which gives them one encoding and one way of
// failing.
NodeCall<std::string> listed(ng::NodeResult<ng::Envelopes> items) {
  if (!items) return std::unexpected(std::move(items.error()));
  return ng::contributions_json(*items);
}

// Counterpart of listed for the filtered lists: a page also carries the cursor from which the next
// call continues, so it needs its own encoder.
NodeCall<std::string> paged(ng::NodeResult<ng::ContributionPage> page) {
  if (!page) return std::unexpected(std::move(page.error()));
  return ng::contribution_page_json(*page);
}

// Reads the optional cursor shared by the filtered lists. The outer layer of the result says
// whether the argument was acceptable, the inner one whether a cursor was given at all.
NodeCall<std::optional<records::ListCursor>> cursor_argument(const std::optional<std::string>& cursor_json) {
  // This is a success holding no cursor, which asks for the first page.
  if (!cursor_json) return std::nullopt;
  auto c = records::list_cursor_from_json(*cursor_json);
  if (!c) return std::unexpected(ValueErrorText{"ListCursor JSON decode: " + c.error().to_string()});
  // The optional is built explicitly to make clear that the decoded cursor becomes the inner value
  // of the result.
  return std::optional<records::ListCursor>(std::move(*c));
}

// A filter argument: absent is the empty filter; a text that does not decode is refused under the
// filter's own prefix.
template <class Filter, class Decode>
NodeCall<Filter> filter_argument(const std::optional<std::string>& filter_json, Decode decode, std::string_view prefix) {
  // Filter appears only in the return type, so callers must name it, while Decode is deduced from
  // the function passed. A value-initialised Filter stands for no restriction; an empty string is
  // not absent and is given to the decoder.
  if (!filter_json) return Filter{};
  auto f = decode(*filter_json);
  // The prefix is used exactly as passed, so it has to bring its own colon and space.
  if (!f) return std::unexpected(ValueErrorText{std::string(prefix) + f.error().to_string()});
  return std::move(*f);
}

// Every argument is checked before the engine is called, in the order notice, time, signer. A
// refusal from these checks therefore leaves no withdrawal or eviction behind, and a call with
// several bad arguments reports the first in that order.
NodeCall<std::string> process_takedown_admission_body(const engine::Handle& h, std::string notice_payload_json,
                                                      std::string signer_key_id, std::string now_iso) {
  auto notice = ng::takedown_notice_from_json(notice_payload_json);
  if (!notice) return std::unexpected(ValueErrorText{"TakedownNoticePayload decode: " + notice.error().to_string()});
  // The time comes from the caller and not from a clock read here, so the same inputs can be
  // replayed with the same instant.
  auto now = time::parse_rfc3339(now_iso);
  if (!now)
    return std::unexpected(
        ValueErrorText{"process_takedown_admission now_iso parse: " + time::rfc3339_error_text(now_iso)});
  // The withdrawals have to be signed, so an engine without a local signer is turned away before
  // the admission starts rather than partway through the holders.
  if (!h.local_signer)
    return std::unexpected(ValueErrorText{
        "process_takedown_admission requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier "
        "withdraws (VZ 5.3.2.4.3.1); none is configured on this engine"});
  // Fetched once per call, after the arguments have passed, and then moved into the admission;
  // config must not be used again after the next statement.
  auto config = h.multimedia_config->get();
  // The instant is cut to whole microseconds, not rounded: a time ending in .1234567 becomes
  // .123456. Passing the raw value would let digits beyond the microsecond into the admission.
  auto report = engine::process_takedown_admission(h, *notice, signer_key_id, std::move(config),
                                                   codec::truncate_to_micros(*now));
  if (!report) return std::unexpected(std::move(report.error()));
  return engine::takedown_report_json(*report);
}

// The hash is passed on as the caller wrote it, without a check of length or letter case here, so
// nothing in this body turns a differently written hash into the stored form.
NodeCall<std::string> list_takedowns_for_body(const engine::Handle& h, std::string content_sha256) {
  return listed(ng::list_takedowns_for(h.backend, content_sha256));
}

// Filter and cursor are both decoded before the query runs, the filter first. The window includes
// since and excludes until: with since 10:00 and until 11:00, a notice at exactly 11:00 belongs to
// the next window, so adjoining windows do not return it twice.
NodeCall<std::string> list_takedowns_for_filtered_body(const engine::Handle& h, std::string target_content_sha256,
                                                       std::optional<std::string> filter_json,
                                                       std::optional<std::string> cursor_json, int64_t limit) {
  auto filter =
      filter_argument<ng::TakedownFilter>(filter_json, ng::takedown_filter_from_json, "TakedownFilter JSON decode: ");
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto cursor = cursor_argument(cursor_json);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // The limit stays a signed 64-bit number and goes on unchanged, so zero and negative values
  // reach the paging code as they are. The default of 100 stands in the method row's signature,
  // not in this body.
  return paged(ng::list_takedowns_page(h.backend, target_content_sha256, *filter, *cursor, limit));
}

// The recipient is the only key here, so one call can return grants for many different contents;
// the next body narrows the same question to one content.
NodeCall<std::string> list_key_grants_for_body(const engine::Handle& h, std::string recipient_key_id) {
  return listed(ng::list_key_grants_for(h.backend, recipient_key_id));
}

// Both parameters are strings, and their order, content first and recipient second, must match the
// call below; a swap would compile and look for the wrong pair.
NodeCall<std::string> list_key_grants_for_content_body(const engine::Handle& h, std::string content_sha256,
                                                       std::string recipient_key_id) {
  return listed(ng::list_key_grants_for_content(h.backend, content_sha256, recipient_key_id));
}

// Same sequence as the filtered takedown list, with the recipient as the fixed key. The content
// hash is an optional member of the filter here, so one entry serves both a recipient's whole list
// and the part of it for one content.
NodeCall<std::string> list_key_grants_for_filtered_body(const engine::Handle& h, std::string recipient_key_id,
                                                        std::optional<std::string> filter_json,
                                                        std::optional<std::string> cursor_json, int64_t limit) {
  auto filter =
      filter_argument<ng::KeyGrantFilter>(filter_json, ng::key_grant_filter_from_json, "KeyGrantFilter JSON decode: ");
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto cursor = cursor_argument(cursor_json);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return paged(ng::list_key_grants_page(h.backend, recipient_key_id, *filter, *cursor, limit));
}

// The epoch is an unsigned 64-bit number, so values above the signed maximum can be asked for. The
// list is not paged: it grows with the number of recipients of the epoch.
NodeCall<std::string> list_key_grants_for_stream_epoch_body(const engine::Handle& h, std::string stream_id,
                                                            uint64_t epoch) {
  return listed(ng::list_key_grants_for_stream_epoch(h.backend, stream_id, epoch));
}

// Time, then signer, then retirement: the two steps that can refuse the whole call come before the
// one that writes. Once retirement has begun, single failures are counted in the report as
// supersedes_failed.
NodeCall<std::string> retire_key_grants_body(const engine::Handle& h, std::string actor_key_id, std::string now_iso) {
  auto now = time::parse_rfc3339(now_iso);
  if (!now)
    return std::unexpected(ValueErrorText{"retire_key_grants now_iso parse: " + time::rfc3339_error_text(now_iso)});
  // The signer is resolved from actor_key_id and not taken from the engine's default, because a
  // superseding contribution must be signed with the key that issued the grants.
  auto signer = engine::retirement_signer(h, actor_key_id);
  if (!signer) return std::unexpected(std::move(signer.error()));
  // signer is an expected around a pointer, hence the two stars. The variable has to stay in scope
  // until this call returns, as the function works on the object behind it. One truncated instant
  // is handed over for the whole run.
  auto report = engine::retire_key_grants(h, actor_key_id, **signer, codec::truncate_to_micros(*now));
  if (!report) return std::unexpected(std::move(report.error()));
  return engine::retire_key_grants_report_json(*report);
}

}  // namespace

// The JSON argument shapes are written into the help texts because Python callers see only a
// string parameter. When a decoder gains or loses a member, its text here has to change as well;
// the compiler does not connect the two.
std::vector<PyMethodDef> engine_node_takedown_methods() {
  return {
      RODAD_METHOD(Engine, nuvranode_process_takedown_admission_json, "$self, notice_payload_json, signer_key_id, now_iso",
                   "Act on a stored, admitted takedown notice: withdraw each holder's claim on exactly this content "
                   "(the claim must name the full hash) under this engine's local identity, which signer_key_id must "
                   "name; evict only this blob (stream content stays) when the legal basis calls for it; report the "
                   "end of a counter-notice window without scheduling anything. Returns the TakedownReport JSON."
                   "\n\nnotice_payload_json: a TakedownNoticePayload object — required: content_sha256, "
                   "claimant_key_id, legal_basis, jurisdiction, good_faith_statement, claim_text, asserted_at, "
                   "expires_at; optional: perceptual_hash, content_holder_key_ids, evidence_refs, "
                   "counter_notice_channel.",
                   process_takedown_admission_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_takedowns_for_json, "$self, content_sha256",
                   "The takedown_notice contributions for content_sha256, newest first: a JSON array of "
                   "ContributionEnvelope.",
                   list_takedowns_for_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_takedowns_for_filtered_json,
                   "$self, target_content_sha256, filter_json=None, cursor_json=None, limit=100",
                   "The cursor-paged, filtered superset of nuvranode_list_takedowns_for_json: the claimant as "
                   "secondary key plus a [since, until) window. Returns {\"items\":[...],\"next_cursor\":...}."
                   "\n\nfilter_json: a TakedownFilter object — optional: claimant_key_id, since, until; None for an "
                   "empty filter. Other members are ignored: a misspelt one filters nothing." RODAD_CURSOR_SHAPE,
                   list_takedowns_for_filtered_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_key_grants_for_json, "$self, recipient_key_id",
                   "The key_grant contributions for recipient_key_id, both addressing modes, newest first: a JSON "
                   "array of ContributionEnvelope.",
                   list_key_grants_for_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_key_grants_for_content_json, "$self, content_sha256, recipient_key_id",
                   "The key_grant contributions matching both content_sha256 and recipient_key_id, newest first: a "
                   "JSON array of ContributionEnvelope.",
                   list_key_grants_for_content_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_key_grants_for_filtered_json,
                   "$self, recipient_key_id, filter_json=None, cursor_json=None, limit=100",
                   "The cursor-paged, filtered superset of nuvranode_list_key_grants_for_json: the publisher as "
                   "secondary key, an optional content_sha256 scope and a [since, until) window. Returns "
                   "{\"items\":[...],\"next_cursor\":...}."
                   "\n\nfilter_json: a KeyGrantFilter object — optional: publisher_key_id, content_sha256, since, "
                   "until; None for an empty filter. "
                   "Other members are ignored: a misspelt one filters nothing." RODAD_CURSOR_SHAPE,
                   list_key_grants_for_filtered_body, checked),
      RODAD_METHOD(Engine, nuvranode_list_key_grants_for_stream_epoch_json, "$self, stream_id, epoch",
                   "Every stream/epoch-addressed key_grant contribution for (stream_id, epoch), all recipients, "
                   "newest first: a JSON array of ContributionEnvelope; any depth cap is the consumer's own.",
                   list_key_grants_for_stream_epoch_body, checked),
      RODAD_METHOD(Engine, nuvranode_retire_key_grants_json, "$self, actor_key_id, now_iso",
                   "Emit a superseding contribution against every key_grant contribution issued by actor_key_id that "
                   "no supersession retires yet, signed with the engine key whose base64 Ed25519 public key is "
                   "actor_key_id (Permanent when there is none), its rotation_chain carrying the prior id. Returns "
                   "the RetireKeyGrantsReport JSON: grants_seen, supersedes_emitted, supersedes_failed.",
                   retire_key_grants_body, checked),
  };
}

}  // namespace rodad::ffi
