// Method rows of the federation's organisations, organisation memberships and partner records.
// The entries decode what the caller sent (the signed record, the host's key directory, root
// stewards or steward roster, a feed's bound) and encode the lists; every admission rule and the
// feeds' paging are the directory's.
#include "common/rfc3339_error.h"
#include "engine/key_directory.h"
#include "federation/directory/directory.h"
#include "federation/records/group_member_json.h"
#include "federation/records/organization_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"

// What the host's authority arguments hold, stated alike by every row that takes them.
#define RODAD_THRESHOLD_MEMBERS_SHAPE                                                                     \
  " a JSON array of ThresholdMember objects — required: member_id, ed25519_public_key_base64; optional: " \
  "mldsa65_public_key_base64, role."
// Built by joining adjacent string literals, so every piece has to remain a literal; a constant or
// a function call would not compile here. Each entry begins with a line break, and the member text
// begins with a space, which is why no space follows the first colon.
#define RODAD_AUTHORITY_SHAPE                           \
  "\nkey_directory_json:" RODAD_THRESHOLD_MEMBERS_SHAPE \
  "\nroot_stewards_json: a JSON array of key id texts."

namespace rodad::ffi {

namespace {

using errors::FederationError;
using federation::SignedOrganization;
using federation::SignedOrgMembership;
using federation::SignedPartnerRecord;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// One JSON argument decoded by `decode`, refused as "{label} JSON decode: {reason}".
template <class T, class Decode>
std::expected<T, ValueErrorText> decoded(std::string_view label, const std::string& text, Decode decode) {
  // T cannot be deduced and is named by the caller; the decoder is deduced. The label is what
  // tells arguments apart in the error: a bad key directory reads "key_directory JSON decode: "
  // followed by the reason, and a bad root steward list begins with root_stewards.
  auto value = decode(text);
  if (!value) return std::unexpected(ValueErrorText{fmt::format("{} JSON decode: {}", label, value.error().to_string())});
  return std::move(*value);
}

// Works in two steps, parsing the text and then reading the value as a list of texts. It has the
// same shape as the library decoders, one text in and a Decoded out, so it can be passed to
// decoded like them.
federation::Decoded<std::vector<std::string>> decode_key_ids(std::string_view text) {
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  return federation::read_texts(*v, json::Origin::text);
}

// The host's view of who may speak for organisations, decoded after the record.
struct Authority {
  // Owned by this struct, which must stay alive during the directory call that reads it. These are
  // the keys against which a grant chain is verified, so they have to come from the host's
  // configuration; filling them from the submitted record would let it vouch for itself.
  std::vector<verify::ThresholdMember> key_directory;
  // Key ids only, without key material. A chain of grants has to end at one of these for its
  // holder to speak for an organisation.
  std::vector<std::string> root_stewards;
};

// Shared by the organisation and membership entries, so both read the host's view alike. The key
// directory is decoded first and its error is the one reported if both texts are bad. Nothing
// partial is returned: either both lists decoded or the caller gets the refusal.
std::expected<Authority, ValueErrorText> decode_authority(const std::string& key_directory_json,
                                                          const std::string& root_stewards_json) {
  auto keys = decoded<std::vector<verify::ThresholdMember>>(
      "key_directory", key_directory_json, federation::decode_json_list<verify::ThresholdMember>);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto roots = decoded<std::vector<std::string>>("root_stewards", root_stewards_json, decode_key_ids);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Both lists are moved into the result, so keys and roots are empty shells after this line.
  return Authority{std::move(*keys), std::move(*roots)};
}

// The record is decoded before the authority, and the directory is called only when all three
// texts were readable. A ValueErrorText therefore means that nothing was judged or stored, while a
// FederationError is the directory's verdict.
std::expected<void, FedFailure> put_organization_body(const engine::Handle& h, std::string signed_json,
                                                      std::string key_directory_json, std::string root_stewards_json) {
  auto record = decoded<SignedOrganization>("SignedOrganization", signed_json,
                                            federation::decode_json<SignedOrganization>);
  if (!record) return std::unexpected(std::move(record.error()));
  auto authority = decode_authority(key_directory_json, root_stewards_json);
  if (!authority) return std::unexpected(std::move(authority.error()));
  // Only the inner organization is moved out of the wrapper, since its signature fields are part
  // of that object. As an example of the admission rules, with the host's time at 12:00:00 an
  // asserted_at of 12:05:00 is within the 300 seconds allowed and 12:05:01 is not.
  if (auto put = engine::directory_of(h)->put_organization(std::move(record->organization), authority->key_directory,
                                                           authority->root_stewards);
      !put)
    return std::unexpected(std::move(put.error()));
  return {};
}

// Follows put_organization_body step by step, and the two should change together. The difference
// is the record and the directory operation it goes to.
std::expected<void, FedFailure> put_org_membership_body(const engine::Handle& h, std::string signed_json,
                                                        std::string key_directory_json,
                                                        std::string root_stewards_json) {
  auto record = decoded<SignedOrgMembership>("SignedOrgMembership", signed_json,
                                             federation::decode_json<SignedOrgMembership>);
  if (!record) return std::unexpected(std::move(record.error()));
  auto authority = decode_authority(key_directory_json, root_stewards_json);
  if (!authority) return std::unexpected(std::move(authority.error()));
  // Records are added, not edited: to end a membership, submit a later grant that is inactive or
  // withdrawn. Since only a user's latest grant in the organisation counts, an older active one
  // does not come back into force when the later one expires.
  if (auto put = engine::directory_of(h)->put_org_membership(std::move(record->org_membership),
                                                             authority->key_directory, authority->root_stewards);
      !put)
    return std::unexpected(std::move(put.error()));
  return {};
}

// Partner records rest on several stewards instead of a chain of grants, so this entry takes a
// roster and neither root stewards nor a key directory.
std::expected<void, FedFailure> put_partner_record_body(const engine::Handle& h, std::string signed_json,
                                                        std::string steward_roster_json) {
  auto record = decoded<SignedPartnerRecord>("SignedPartnerRecord", signed_json,
                                             federation::decode_json<SignedPartnerRecord>);
  if (!record) return std::unexpected(std::move(record.error()));
  // The roster uses the same member type and decoder as the key directory but its own label, so
  // the message names the argument that was wrong.
  auto roster = decoded<std::vector<verify::ThresholdMember>>(
      "steward_roster", steward_roster_json, federation::decode_json_list<verify::ThresholdMember>);
  if (!roster) return std::unexpected(std::move(roster.error()));
  // The whole signed record is moved in, unlike in the two entries above, because the steward
  // signatures and the threshold sit beside the partner record and not inside it. With a threshold
  // of 2, two signatures by one steward count once and do not suffice. A stored revision of 4
  // means that the next must be 5 or higher, so sending the same record again is refused.
  if (auto put = engine::directory_of(h)->put_partner_record(std::move(*record), *roster); !put)
    return std::unexpected(std::move(put.error()));
  return {};
}

// The rows as a JSON array, or the directory's refusal.
template <class R>
std::expected<std::string, FedFailure> listed(federation::FedResult<std::vector<R>> rows) {
  // Common end of the lists and feeds. The rows are taken by value so that a failure can be moved
  // out, and R is deduced from the directory call, which lets the one template serve the plain and
  // the signed records.
  if (!rows) return std::unexpected(std::move(rows.error()));
  return federation::encode_json_list(*rows);
}

// Withdrawn records are included, so the presence of a row does not show that the organisation is
// in force; the caller has to look at its fields. An org_id may have more than one record, each
// with its own attestation_id.
std::expected<std::string, FedFailure> list_organizations_for_body(const engine::Handle& h, std::string org_id) {
  return listed(engine::directory_of(h)->list_organizations_for(org_id));
}

// Several rows may belong to one user, since earlier grants stay stored. Only the latest one says
// whether the user is a member, and the rows are ordered by attestation_id, not by time, so the
// last row is not necessarily the latest.
std::expected<std::string, FedFailure> list_org_memberships_for_body(const engine::Handle& h, std::string org_id) {
  return listed(engine::directory_of(h)->list_org_memberships_for(org_id));
}

// Keyed by license and not by organisation. All stored revisions come back in attestation_id
// order, so a caller looking for the current one must compare the revision numbers.
std::expected<std::string, FedFailure> list_partner_records_for_body(const engine::Handle& h, std::string license_id) {
  return listed(engine::directory_of(h)->list_partner_records_for(license_id));
}

// None or "" reads from the first record; any other text must be an RFC 3339 date-time.
std::expected<std::optional<time::Instant>, ValueErrorText> since_bound(const std::optional<std::string>& text) {
  // The empty text counts as no bound, so a host may keep its last position as a string that
  // starts out empty. A text of spaces is not empty and goes to the parser.
  if (!text || text->empty()) return std::optional<time::Instant>{};
  if (auto t = time::parse_rfc3339(*text)) return std::optional<time::Instant>{*t};
  // The message quotes the reason worked out from the original text. A bound that cannot be read
  // is refused and not treated as absent, which would silently replay the whole feed.
  return std::unexpected(ValueErrorText{"since_rfc3339 parse: " + time::rfc3339_error_text(*text)});
}

// A feed page of `R` from `list` (one of the directory's *_since operations).
template <class R>
std::expected<std::string, FedFailure> feed(const engine::Handle& h, const std::optional<std::string>& since_rfc3339,
                                            std::uint32_t limit,
                                            federation::FedResult<std::vector<R>> (federation::FederationDirectory::*list)(
                                                std::optional<time::Instant>, std::uint32_t)) {
  // R is deduced from the member pointer, so callers name only the directory operation. The bound
  // is checked before the directory is fetched, which means an unreadable time costs no query.
  auto since = since_bound(since_rfc3339);
  if (!since) return std::unexpected(std::move(since.error()));
  // The inner parentheses are required, because a call binds tighter than the member-pointer
  // operator. The directory is dereferenced first and then used with .* since the standard smart
  // pointers offer no ->* operator.
  return listed(((*engine::directory_of(h)).*list)(*since, limit));
}

// To read on, pass the last asserted_at received as the next bound. With limit 3 and records at
// 10:00, 10:00, 10:01 and 10:01, the first page ends after the two of 10:00, as the next pair
// would make four; resuming from 10:00 brings both of 10:01. With limit 2 and three records at
// 10:00, all three come at once, so a page may exceed the limit.
std::expected<std::string, FedFailure> list_organizations_since_body(const engine::Handle& h,
                                                                     std::optional<std::string> since_rfc3339,
                                                                     std::uint32_t limit) {
  return feed(h, since_rfc3339, limit, &federation::FederationDirectory::list_organizations_since);
}

// Pages by the same rule, but its position belongs to this feed alone: keep one bound for each
// feed, because a time reached in one says nothing about what was read from another.
std::expected<std::string, FedFailure> list_org_memberships_since_body(const engine::Handle& h,
                                                                       std::optional<std::string> since_rfc3339,
                                                                       std::uint32_t limit) {
  return feed(h, since_rfc3339, limit, &federation::FederationDirectory::list_org_memberships_since);
}

// Gives the records without their signatures, so a receiver cannot check them against a steward
// roster. Use the signed feed when the records are to be admitted elsewhere.
std::expected<std::string, FedFailure> list_partner_records_since_body(const engine::Handle& h,
                                                                       std::optional<std::string> since_rfc3339,
                                                                       std::uint32_t limit) {
  return feed(h, since_rfc3339, limit, &federation::FederationDirectory::list_partner_records_since);
}

// Same order and paging as the previous feed, but each element has the shape of a
// SignedPartnerRecord and can be passed as signed_json to put_partner_record.
std::expected<std::string, FedFailure> list_signed_partner_records_since_body(const engine::Handle& h,
                                                                              std::optional<std::string> since_rfc3339,
                                                                              std::uint32_t limit) {
  return feed(h, since_rfc3339, limit, &federation::FederationDirectory::list_signed_partner_records_since);
}

}  // namespace

// The admission rules are spelled out in the help texts although the directory enforces them, so a
// change of a rule there has to be carried over here. The shape macros are joined to the literals
// beside them, and a missing comma between arguments would likewise merge two strings.
std::vector<PyMethodDef> engine_organization_methods() {
  return {
      RODAD_METHOD(Engine, put_organization, "$self, signed_json, key_directory_json, root_stewards_json",
                   "Admit a signed organisation: signed_json is a JSON object {\"organization\": Organization}, "
                   "key_directory_json a JSON array of ThresholdMember, root_stewards_json a JSON array of key "
                   "ids. The record's typed fields must equal its signed_envelope, whose RFC 8785 form must carry "
                   "the attesting key's hybrid signature under the key the directory holds for it; asserted_at "
                   "may be at most 300 seconds ahead, the envelope may carry no payment-processor identifier, and "
                   "the attesting key must be a root steward or hold a live org_admin grant in the organisation "
                   "whose chain, verified against the key directory, reaches one. The key directory and the root "
                   "stewards must come from the host's own configuration, never from what a peer sent. The same "
                   "record again is a no-op."
                   "\n\nsigned_json: a SignedOrganization object — required: organization. Its organization is an "
                   "Organization object — required: attestation_id, org_id, name, org_type, status, asserted_at, "
                   "attesting_key_id, signed_envelope, ed25519_signature_base64; optional: parent_org_id, partner_id, "
                   "valid_until, mldsa65_signature_base64, withdrawn_at, vazariv_row_hash." RODAD_AUTHORITY_SHAPE,
                   put_organization_body, checked),
      RODAD_METHOD(Engine, put_org_membership, "$self, signed_json, key_directory_json, root_stewards_json",
                   "Admit a signed organisation membership: signed_json is a JSON object {\"org_membership\": "
                   "OrgMembership}, key_directory_json a JSON array of ThresholdMember, root_stewards_json a JSON "
                   "array of key ids. The checks are those of put_organization; only the latest grant of a user "
                   "in an organisation counts, and only while it is active, not withdrawn and not expired. The key "
                   "directory and the root stewards must come from the host's own configuration, never from what "
                   "a peer sent."
                   "\n\nsigned_json: a SignedOrgMembership object — required: org_membership. Its org_membership is an "
                   "OrgMembership object — required: attestation_id, user_id, org_id, role, status, asserted_at, "
                   "attesting_key_id, signed_envelope, ed25519_signature_base64; optional: valid_until, "
                   "mldsa65_signature_base64, withdrawn_at, vazariv_row_hash." RODAD_AUTHORITY_SHAPE,
                   put_org_membership_body, checked),
      RODAD_METHOD(Engine, put_partner_record, "$self, signed_json, steward_roster_json",
                   "Admit a signed partner record: signed_json is a JSON object with partner_record, "
                   "steward_signatures and threshold, steward_roster_json a JSON array of ThresholdMember. The "
                   "record's typed fields must equal its signed_envelope; asserted_at may be at most 300 seconds "
                   "ahead, the envelope may carry no payment-processor identifier, its set arrays must be sorted, "
                   "at least threshold distinct founder stewards of the roster must sign its RFC 8785 form, and "
                   "its revision must exceed every stored revision of its license_id. The roster must come from "
                   "the host's own configuration, never from what a peer sent."
                   "\n\nsigned_json: a SignedPartnerRecord object — required: partner_record (a PartnerRecord — "
                   "required: attestation_id, license_id, partner_id, org_id, license_type, max_autonomy_tier, "
                   "requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
                   "expires_at, asserted_at, signed_envelope; optional: withdrawn_at, vazariv_row_hash), "
                   "steward_signatures (a JSON array of ThresholdSignature: member_id, ed25519_signature_base64, "
                   "mldsa65_signature_base64?), threshold."
                   "\nsteward_roster_json:" RODAD_THRESHOLD_MEMBERS_SHAPE,
                   put_partner_record_body, checked),
      RODAD_METHOD(Engine, list_organizations_for, "$self, org_id",
                   "Every stored organisation record of org_id, withdrawn ones included, by attestation_id, as a "
                   "JSON array.",
                   list_organizations_for_body, checked),
      RODAD_METHOD(Engine, list_org_memberships_for, "$self, org_id",
                   "Every stored membership record of org_id, withdrawn ones included, by attestation_id, as a "
                   "JSON array.",
                   list_org_memberships_for_body, checked),
      RODAD_METHOD(Engine, list_partner_records_for, "$self, license_id",
                   "Every stored partner record of license_id, by attestation_id, as a JSON array.",
                   list_partner_records_for_body, checked),
      RODAD_METHOD(Engine, list_organizations_since, "$self, since_rfc3339, limit",
                   "Organisation records asserted after since_rfc3339 (all for None or \"\"), by asserted_at then "
                   "attestation_id, at most limit of them, as a JSON array. A page never splits the records "
                   "sharing one asserted_at: it ends before a group that would not fit, and a group larger than "
                   "limit comes whole, so resuming from the last asserted_at received skips nothing.",
                   list_organizations_since_body, checked),
      RODAD_METHOD(Engine, list_org_memberships_since, "$self, since_rfc3339, limit",
                   "Membership records asserted after since_rfc3339, paged as list_organizations_since, as a JSON "
                   "array.",
                   list_org_memberships_since_body, checked),
      RODAD_METHOD(Engine, list_partner_records_since, "$self, since_rfc3339, limit",
                   "Partner records asserted after since_rfc3339, paged as list_organizations_since, as a JSON "
                   "array.",
                   list_partner_records_since_body, checked),
      RODAD_METHOD(Engine, list_signed_partner_records_since, "$self, since_rfc3339, limit",
                   "The records of list_partner_records_since, each with its steward signatures and threshold, as "
                   "a JSON array of {partner_record, steward_signatures, threshold}.",
                   list_signed_partner_records_since_body, checked),
  };
}

}  // namespace rodad::ffi
