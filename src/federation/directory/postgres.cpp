// The key family's statements on PostgreSQL: federation keys, canonical-role withdrawals,
// shared-instance leases and the agent signing-key registry, with the store's factory.
#include "codec/statement_lock.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// The key reads that splice in KEY_COLUMNS are all decoded by key_record_from_pg, so the column
// list and that decoder must change together. Being formatted, these statements are std::string
// and go out through c_str(); the fixed ones are plain constexpr literals.
const std::string kLookup = fmt::format("SELECT {} FROM reruzuver.federation_keys WHERE key_id = $1", KEY_COLUMNS);
// Several keys may share one identity, and with no ORDER BY their order is whatever the server
// gives; a caller must not lean on it.
const std::string kByIdentity =
    fmt::format("SELECT {} FROM reruzuver.federation_keys WHERE identity_ref = $1", KEY_COLUMNS);
const std::string kByType =
    fmt::format("SELECT {} FROM reruzuver.federation_keys WHERE identity_type = $1 ORDER BY key_id", KEY_COLUMNS);
const std::string kByEd25519 = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 ORDER BY key_id", KEY_COLUMNS);
// A row whose scrub key is its own key id signed itself. LIMIT 2 bounds the read whatever number
// of rows hold the key, and still tells none, exactly one and more than one apart.
const std::string kSelfSignedByEd25519 = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND scrub_key_id = key_id ORDER BY "
    "key_id LIMIT 2",
    KEY_COLUMNS);
// Served by the index of (Ed25519 key, scrub key in the "C" collation, key id), which alone holds
// the scrub key in that collation: no plan walks the index of scrub keys alone, past other keys'
// rows. One seek a scrub key, past its rows.
const std::string kByEd25519ScrubbedBy = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND scrub_key_id COLLATE \"C\" = $2 "
    "ORDER BY key_id LIMIT $3",
    KEY_COLUMNS);
// The next page of the statement above. The cursor is $4, after the limit in $3, so both forms
// share their first three parameters and the caller only appends one. The comparison is strict:
// after a page that ended at "k7", the next starts at the first id above "k7", with no row
// repeated.
const std::string kByEd25519ScrubbedByAfter = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND scrub_key_id COLLATE \"C\" = $2 "
    "AND key_id > $4 ORDER BY key_id LIMIT $3",
    KEY_COLUMNS);
// Served by the index of the rows whose scrub key's row holds their key, whose condition this
// repeats word for word.
const std::string kScrubbedByItsKey = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND scrub_key_holds_its_key ORDER BY "
    "key_id LIMIT $2",
    KEY_COLUMNS);
// Here the limit is $2 and the cursor $3, one place earlier than in the scrub key's pair, since no
// scrub key is bound.
const std::string kScrubbedByItsKeyAfter = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND scrub_key_holds_its_key AND key_id "
    "> $3 ORDER BY key_id LIMIT $2",
    KEY_COLUMNS);
const std::string kAccordConferralCandidates = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE accord_conferral_candidate ORDER BY key_id", KEY_COLUMNS);
// Served by the index of the marked rows, whose condition this repeats word for word.
const std::string kHolderSignedByEd25519 = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND holder_signed_candidate ORDER BY "
    "key_id",
    KEY_COLUMNS);
// Served by the indexes of each row's window ends (migrations 176 and 186, and 199 where the
// ML-DSA-65 key is asked too, by its digest), whose conditions the seeks repeat word for word; rows
// whose ends tie are told apart by key id, so no answer follows the order they were filed in.
// A row in its window is sought through the indexes of the rows' binary spans (migration 199),
// whose expressions the seeks repeat: one seek a level, in the order of the start below the level's
// node's midpoint and of the end from it on, the first row found answering, whatever the planner
// makes of the rows' statistics. The spans are of microseconds, the column's own precision, so no
// seek steps over a row; they are counted from the earliest instant a timestamptz holds
// (210866803200 seconds before 1970), so that none is negative. Level 0, a window of no length, is
// never in force and not asked. A row in no span (its start infinite or past any year a span
// counts) is sought by its end, as level -1: of those, only one from an earliest start is ever in
// its window. A row with an infinite end is in force at no instant (no instant the engine reads
// names it), and is never the row in its window that hides the others: the ended and the not yet
// begun rows' seeks may still answer it, for the reason it gives. The seeks live in a function of
// the schema (migration 291) that keeps one plan for every call: prepared here, the server came
// to plan them again on each call once a stranger's rows holding one key shaped its statistics.
const std::string kWindowsByKeys =
    fmt::format("SELECT {} FROM reruzuver.federation_key_rows_bounding($1, $2, $3)", KEY_COLUMNS);
// The rows a mark is taken off, as arrays of their key ids and row hashes.
#define MARKED_ROWS(mark)                                                                                         \
  "UPDATE reruzuver.federation_keys k SET " mark " = false FROM unnest($1::text[], $2::text[]) AS u(key_id, "     \
  "row_hash) WHERE k.key_id = u.key_id AND k.vazariv_row_hash = u.row_hash AND k." mark
// unnest pairs the two arrays by position, so a mark comes off only where the row still has the
// hash that the caller read. A row rewritten since then keeps its mark. If one array is longer,
// unnest fills the other with NULL, which equals nothing, so the surplus entries touch no row.
constexpr const char* kClearHolderSigned = MARKED_ROWS("holder_signed_candidate");
constexpr const char* kClearAccordConferral = MARKED_ROWS("accord_conferral_candidate");
#undef MARKED_ROWS
// The server picks the first id by the column's own ordering, the one the ORDER BY key_id reads
// follow, which a comparison in C++ need not agree with. Ids without a key row are passed over,
// and an empty array matches nothing.
constexpr const char* kFirstInKeyOrder =
    "SELECT key_id FROM reruzuver.federation_keys WHERE key_id = ANY($1::text[]) ORDER BY key_id LIMIT 1";
// KEY_COLUMNS fills $1 to $20 and the two marks are $21 and $22, so a new key column shifts the
// marks and needs its place in insert_key_row as well. A taken key_id gives zero affected rows
// instead of an error, which would abort the transaction that insert_key_row goes on using.
const std::string kInsert = fmt::format(
    "INSERT INTO reruzuver.federation_keys ({}, holder_signed_candidate, accord_conferral_candidate) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22) ON CONFLICT (key_id) "
    "DO NOTHING",
    KEY_COLUMNS);
constexpr const char* kStoredHash = "SELECT vazariv_row_hash FROM reruzuver.federation_keys WHERE key_id = $1";
// Registrations of one public key and one signed envelope queue on this lock, so the second sees
// the first's row.
constexpr const char* kRegistrationLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_keys:' || $1 || ':' || encode($2, 'hex'), 0))";
// Finds the same Ed25519 key with the same signed content under some other key id. The row's own
// id is left out, since kStoredHash answers for that one.
constexpr const char* kRegisteredElsewhere =
    "SELECT 1 FROM reruzuver.federation_keys WHERE pubkey_ed25519_base64 = $1 AND original_content_hash = $2 AND "
    "key_id <> $3 LIMIT 1";
// Shared head of the three rewrites; rewrite() binds $1 to $21 in this order. $18, the Ed25519
// key, is missing from the SET list because the WHERE clauses compare it: a rewrite never changes
// that key. consent_role is not set either, so it outlives each rewrite. The trailing space
// separates the list from the WHERE that is appended.
constexpr const char* kRewriteSet =
    "UPDATE reruzuver.federation_keys SET pubkey_ml_dsa_65_base64 = $2, algorithm = $3, identity_type = $4, "
    "identity_ref = $5, valid_from = $6, valid_until = $7, registration_envelope = $8, original_content_hash = $9, "
    "scrub_signature_classical = $10, scrub_signature_pqc = $11, scrub_key_id = $12, scrub_timestamp = $13, "
    "pqc_completed_at = $14, vazariv_row_hash = $15, roles = $16, attestation_evidence = $17, additional_scrubs = $19, "
    "holder_signed_candidate = $20, accord_conferral_candidate = $21 ";
// Matches only a row that is still self-signed and holds the same Ed25519 key. Once a rewrite has
// put another key in scrub_key_id, a second adoption finds no row and reports zero. It uses no
// $22, so it must be run without a prior hash: PostgreSQL refuses a parameter that the statement
// does not name.
const std::string kAdopt =
    std::string(kRewriteSet) + "WHERE key_id = $1 AND scrub_key_id = key_id AND pubkey_ed25519_base64 = $18";
// The reverse of kAdopt: the row must already be scrubbed by another key. $22 is the hash the
// caller read, so if another writer changed the row in the meantime, the update hits nothing
// instead of overwriting that change.
const std::string kSupersede = std::string(kRewriteSet) +
                               "WHERE key_id = $1 AND pubkey_ed25519_base64 = $18 AND scrub_key_id <> key_id AND "
                               "vazariv_row_hash = $22";
// Asks for the same Ed25519 key and an unchanged hash but not who scrubbed the row, so it reaches
// self-signed rows and those scrubbed by another key alike.
const std::string kCopy = std::string(kRewriteSet) + "WHERE key_id = $1 AND pubkey_ed25519_base64 = $18 AND vazariv_row_hash = $22";
// Leaves vazariv_row_hash as it is, so a kSupersede or kCopy prepared from an earlier read still
// matches after the consent role has changed.
constexpr const char* kConsent = "UPDATE reruzuver.federation_keys SET consent_role = $2 WHERE key_id = $1";
// The test on pqc_completed_at lets this succeed once per row; a later or concurrent second call
// updates nothing. The ML-DSA-65 key is always written, so a null $1 empties the column: the
// caller passes the key the row is to end up with.
constexpr const char* kAttachPqc =
    "UPDATE reruzuver.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, pqc_completed_at = "
    "$3, vazariv_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL";
// Oldest valid_from first, so a small limit works through the backlog from its start. A NULL $2
// lifts the condition on the scrub key; the casts give the parameter a type where IS NULL alone
// would not. select_pending_keys reads the four columns by position, so their order here matters.
constexpr const char* kPending =
    "SELECT key_id, registration_envelope::text AS registration_envelope, scrub_signature_classical, scrub_key_id "
    "FROM "
    "reruzuver.federation_keys WHERE pqc_completed_at IS NULL AND ($2::text IS NULL OR scrub_key_id = $2::text) "
    "ORDER BY valid_from ASC LIMIT $1";
// LIKE takes any identity type that contains the word, a compound one such as "x-canonical-y" too,
// so the rows are candidates whose type still has to be examined. The "C" collation makes the
// order by bytes, the same on every database.
const std::string kCanonical = fmt::format(
    "SELECT {} FROM reruzuver.federation_keys WHERE identity_type LIKE '%canonical%' ORDER BY key_id COLLATE \"C\"",
    KEY_COLUMNS);
constexpr const char* kAccordInsert =
    "INSERT INTO reruzuver.accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
    "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING";
constexpr const char* kAccordRead = "SELECT public_key_base64 FROM reruzuver.accord_public_keys WHERE key_id = $1";
constexpr std::string_view kAttestationSelect = ATTESTATION_SELECT;
// Only rows of the federation tier are listed, as in the other attestation lists here. They come
// newest first by asserted_at; rows with equal times have no fixed order.
const std::string kAttestationsFor = fmt::format(
    "{} WHERE attested_key_id = $1 AND tier = 'federation' ORDER BY asserted_at DESC", ATTESTATION_SELECT);
const std::string kAttestationsBy = fmt::format(
    "{} WHERE attesting_key_id = $1 AND tier = 'federation' ORDER BY asserted_at DESC", ATTESTATION_SELECT);
// From the copies under the key id, by the statement each names (its signer and signed bytes).
const std::string kAttestationsCopiedUnder = fmt::format(
    "{} WHERE (signer_key, original_content_hash) IN (SELECT signer_key, original_content_hash FROM "
    "reruzuver.federation_statement_key_ids WHERE key_id = $1::text) AND attesting_key_id <> $1::text AND tier = "
    "'federation' ORDER BY asserted_at DESC",
    ATTESTATION_SELECT);
// Starts from one attestation and finds the ids its statement was also copied under, matching on
// signer and signed bytes. The id the row is filed under is left out, and so is an id that has no
// row in federation_keys.
constexpr const char* kStatementCopiedUnder =
    "SELECT h.key_id FROM reruzuver.federation_statement_key_ids h JOIN reruzuver.federation_attestations r ON "
    "r.signer_key = h.signer_key AND r.original_content_hash = h.original_content_hash WHERE r.attestation_id = "
    "$1::uuid AND h.key_id <> r.attesting_key_id AND h.key_id IN (SELECT key_id FROM reruzuver.federation_keys) ORDER "
    "BY h.key_id";
// Served by the index of the copies by (subject, key id).
constexpr const char* kCopyKeyIdsAbout =
    "SELECT DISTINCT h.key_id COLLATE \"C\" AS key_id FROM reruzuver.federation_statement_key_ids h WHERE "
    "h.attested_key_id = $1::text AND EXISTS (SELECT 1 FROM reruzuver.federation_keys k WHERE k.key_id = h.key_id) "
    "ORDER BY 1";
// The copy is found through the attestation's signer and content hash, because the copies table is
// keyed by the statement and not by attestation id. If the attestation is gone, the inner select
// is empty and nothing is deleted.
constexpr const char* kTakeStatementCopy =
    "DELETE FROM reruzuver.federation_statement_key_ids WHERE key_id = $2::text AND (signer_key, "
    "original_content_hash) IN (SELECT signer_key, original_content_hash FROM reruzuver.federation_attestations WHERE "
    "attestation_id = $1::uuid)";
// The copy under the id the row moves to is the row now: one statement, so both or neither.
constexpr const char* kMoveStatement =
    "WITH moved AS (UPDATE reruzuver.federation_attestations SET attesting_key_id = $2::text, scrub_key_id = "
    "$2::text, attested_key_id = $3::text, vazariv_row_hash = $4::text WHERE attestation_id = $1::uuid RETURNING "
    "signer_key, original_content_hash) DELETE FROM reruzuver.federation_statement_key_ids h USING moved WHERE "
    "h.key_id = $2::text AND h.signer_key = moved.signer_key AND h.original_content_hash = "
    "moved.original_content_hash";
// One seek of the index led by the signer; the prefix is compared byte by byte whatever the
// database's collation.
const std::string kAttestationsOfSigner = fmt::format(
    "{} WHERE signer_key = $1 AND attestation_type COLLATE \"C\" >= $2 AND attestation_type COLLATE \"C\" < $3 AND "
    "tier = 'federation' ORDER BY asserted_at DESC",
    ATTESTATION_SELECT);
// Served by the index of (attested key, type in the "C" collation, asserted_at): the collation of
// the comparisons is the index's, and orders the prefix bounds byte by byte whatever the database's.
const std::string kAttestationsForType = fmt::format(
    "{} WHERE attested_key_id = $1 AND attestation_type COLLATE \"C\" = $2 AND tier = 'federation' ORDER BY "
    "asserted_at DESC",
    ATTESTATION_SELECT);
// The half-open range stands for "starts with $2". With the bounds "ab" and "ac", the types "ab"
// and "abz" fall inside while "ac" falls outside. A range can be sought in an index whatever
// characters the prefix holds, with no wildcard to escape.
const std::string kAttestationsForTypePrefix = fmt::format(
    "{} WHERE attested_key_id = $1 AND attestation_type COLLATE \"C\" >= $2 AND attestation_type COLLATE \"C\" < $3 "
    "AND tier = 'federation' ORDER BY asserted_at DESC",
    ATTESTATION_SELECT);
// A signer's retractions about a key, through the function that reads them by the index of
// (attested key, signer, asserted_at) alone.
const std::string kRetractionsAboutBy = fmt::format(
    "{}reruzuver.federation_retractions_about_by_signer($1, " SIGNER_OF("reruzuver.federation_keys", "$2::text")
    ") AS federation_attestations ORDER BY asserted_at DESC",
    ATTESTATION_SELECT.substr(0, ATTESTATION_SELECT.size() - std::string_view("reruzuver.federation_attestations").size()));
// Served by the index of (type, attesting key, id named), whose expression this repeats word for word.
const std::string kRetractionsNamingBy = fmt::format(
    "{} WHERE attestation_type IN ('withdraws', 'recants') AND signer_key = " SIGNER_OF(
        "reruzuver.federation_keys", "$2::text") " AND "
    "(attestation_envelope->>'references_attestation_id') = $1 AND tier = 'federation'",
    ATTESTATION_SELECT);
// Served by the index of delegations by (attested key, tier, granter in the "C" collation), whose
// condition on the type these repeat word for word: the granters are found one seek each,
// skipping over each granter's rows, and one granter's rows are one range of it. The owner
// bindings have an index of their own, whose condition the owner forms repeat word for word too
// (a repeated member reads as its last, as the engine reads it).
#define OWNER_BINDING_ROW                                                                                            \
  "((attestation_envelope->>'dimension') = 'ownership:responsible_party:node:v1' OR "                                \
  "(attestation_envelope->>'delegation_purpose') IN ('owner_binding', 'responsible_for'))"
// With granters a, a, b, b and $2 below a, the first arm seeks a, the next step seeks the first
// above a and gets b, and the one after finds none. As a scalar subquery it then yields NULL, not
// an absent row; the NULL stops the recursion and the outer WHERE drops it. The LIMIT outside also
// ends the recursion early, as PostgreSQL computes only the rows that are fetched. $2 itself is
// excluded.
#define DELEGATION_GRANTERS_ABOUT(kind)                                                                              \
  "WITH RECURSIVE g(k) AS ((SELECT attesting_key_id COLLATE \"C\" FROM reruzuver.federation_attestations WHERE "     \
  "attested_key_id = $1 AND tier = 'federation' AND attestation_type = 'delegates_to'" kind " AND attesting_key_id " \
  "COLLATE \"C\" > $2 ORDER BY attesting_key_id COLLATE \"C\" LIMIT 1) UNION ALL SELECT (SELECT attesting_key_id "  \
  "COLLATE \"C\" FROM reruzuver.federation_attestations WHERE attested_key_id = $1 AND tier = 'federation' AND "     \
  "attestation_type = 'delegates_to'" kind " AND attesting_key_id COLLATE \"C\" > g.k ORDER BY attesting_key_id "    \
  "COLLATE \"C\" LIMIT 1) FROM g WHERE g.k IS NOT NULL) SELECT k FROM g WHERE k IS NOT NULL LIMIT $3"
// The argument is pasted into both arms between string literals, so it must itself be a literal,
// either empty or starting with " AND ". Both arms need the same condition, or the walk would
// start among one set of rows and go on in another.
constexpr const char* kDelegationGrantersAbout = DELEGATION_GRANTERS_ABOUT("");
constexpr const char* kOwnerBindingGrantersAbout = DELEGATION_GRANTERS_ABOUT(" AND " OWNER_BINDING_ROW);
// The condition of the index of delegations from keys whose rows name the role "user".
constexpr const char* kUserGrantersAbout = DELEGATION_GRANTERS_ABOUT(" AND granter_named_user");
// The rows behind one granter that the walk above returned. The "C" collation on the granter must
// stay, since it is what lets the same index serve this read.
const std::string kDelegationsAboutBy = fmt::format(
    "{} WHERE attested_key_id = $1 AND tier = 'federation' AND attesting_key_id COLLATE \"C\" = $2 AND "
    "attestation_type = 'delegates_to' ORDER BY asserted_at DESC",
    ATTESTATION_SELECT);
const std::string kOwnerBindingsAboutBy = fmt::format(
    "{} WHERE attested_key_id = $1 AND tier = 'federation' AND attesting_key_id COLLATE \"C\" = $2 AND "
    "attestation_type = 'delegates_to' AND " OWNER_BINDING_ROW " ORDER BY asserted_at DESC",
    ATTESTATION_SELECT);
#undef DELEGATION_GRANTERS_ABOUT
#undef OWNER_BINDING_ROW
// An existence test that stops at the first row. Unlike the lists, it does not ask for the tier,
// so a row of any tier filed under the id counts.
constexpr const char* kFiledUnder = "SELECT 1 FROM reruzuver.federation_attestations WHERE attesting_key_id = $1 LIMIT 1";

// A key has one withdrawal at most. A second insert changes nothing and gives zero affected rows,
// which is what sends record_canonical_withdrawal on to the probe.
constexpr const char* kWithdrawalInsert =
    "INSERT INTO reruzuver.canonical_role_withdrawal (key_id, withdrawn_at, authority_decision_digest, superseded_by, "
    "vazariv_row_hash) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (key_id) DO NOTHING";
// The caller reads these two columns by position, superseded_by as 0 and the digest as 1.
constexpr const char* kWithdrawalProbe =
    "SELECT superseded_by, authority_decision_digest FROM reruzuver.canonical_role_withdrawal WHERE key_id = $1";
const std::string kWithdrawalLookup =
    fmt::format("SELECT {} FROM reruzuver.canonical_role_withdrawal WHERE key_id = $1", WITHDRAWAL_COLUMNS);
const std::string kWithdrawalList =
    fmt::format("SELECT {} FROM reruzuver.canonical_role_withdrawal ORDER BY key_id COLLATE \"C\"", WITHDRAWAL_COLUMNS);

// Takes a free name at version 1, or takes over one whose last heartbeat is strictly older than
// $5. With a now of 12:00:30 and a timeout of 30 seconds, a heartbeat at 12:00:00 still holds the
// lease and one at 11:59:59 loses it. The version goes up with each takeover, and when the holder
// is live RETURNING gives no row. Being one statement, it lets only one of two rivals win.
constexpr const char* kLeaseAcquire =
    "INSERT INTO reruzuver.shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
    "last_heartbeat_at, lease_version) VALUES ($1, $2, $3, $4, $4, 1) ON CONFLICT (instance_name) DO UPDATE SET "
    "owner_pid = EXCLUDED.owner_pid, owner_hostname = EXCLUDED.owner_hostname, acquired_at = EXCLUDED.acquired_at, "
    "last_heartbeat_at = EXCLUDED.last_heartbeat_at, lease_version = reruzuver.shared_instance_leases.lease_version + "
    "1 WHERE reruzuver.shared_instance_leases.last_heartbeat_at < $5 RETURNING instance_name, owner_pid, "
    "owner_hostname, acquired_at, last_heartbeat_at, lease_version";
// Name, version and pid must all match. If a lease at version 4 was taken over and is now 5, the
// former holder's heartbeat finds no row and so cannot extend its successor's lease.
constexpr const char* kLeaseHeartbeat =
    "UPDATE reruzuver.shared_instance_leases SET last_heartbeat_at = $1 WHERE instance_name = $2 AND lease_version = "
    "$3 AND owner_pid = $4 RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version";
// Holds to the same three values as the heartbeat, so a process that lost its lease cannot delete
// the new holder's row.
constexpr const char* kLeaseRelease =
    "DELETE FROM reruzuver.shared_instance_leases WHERE instance_name = $1 AND lease_version = $2 AND owner_pid = $3";
const std::string kLeaseRead =
    fmt::format("SELECT {} FROM reruzuver.shared_instance_leases WHERE instance_name = $1", LEASE_COLUMNS);

}  // namespace

// At most one row can match, since ON CONFLICT (key_id) in kInsert requires key_id to be unique.
// An unknown id is an empty optional, not an error.
FedResult<std::optional<KeyRecord>> PostgresDirectory::lookup_public_key(std::string_view key_id) {
  return one<KeyRecord>(kLookup.c_str(), PgParams().text(key_id), "lookup federation_keys", key_record_from_pg);
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::lookup_keys_for_identity(std::string_view identity_ref) {
  return all<KeyRecord>(kByIdentity.c_str(), PgParams().text(identity_ref), "lookup_keys_for_identity",
                        key_record_from_pg);
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::list_keys_by_identity_type(std::string_view identity_type) {
  return all<KeyRecord>(kByType.c_str(), PgParams().text(identity_type), "list_keys_by_identity_type",
                        key_record_from_pg);
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::list_keys_by_ed25519(std::string_view pubkey_ed25519_base64) {
  return all<KeyRecord>(kByEd25519.c_str(), PgParams().text(pubkey_ed25519_base64), "list_keys_by_ed25519",
                        key_record_from_pg);
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::self_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) {
  return all<KeyRecord>(kSelfSignedByEd25519.c_str(), PgParams().text(pubkey_ed25519_base64),
                        "self_signed_keys_by_ed25519", key_record_from_pg);
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::keys_by_ed25519_scrubbed_by_its_key(
    std::string_view pubkey_ed25519_base64, std::optional<std::string_view> after, std::size_t limit) {
  PgParams p;
  // A std::size_t above INT64_MAX would turn negative in the cast, and PostgreSQL refuses a
  // negative LIMIT. Capped first, a caller's "no limit" of SIZE_MAX becomes the largest limit that
  // can be sent.
  p.text(pubkey_ed25519_base64).integer(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  if (after) p.text(*after);
  // The choice of statement and the extra parameter hang on the same test and must stay in step,
  // since a statement bound with one parameter too many or too few is refused.
  return all<KeyRecord>((after ? kScrubbedByItsKeyAfter : kScrubbedByItsKey).c_str(), p,
                        "keys_by_ed25519_scrubbed_by_its_key", key_record_from_pg);
}

// To page, the caller passes the last key id it received as `after`; without it the read starts at
// the first row. The cursor is bound last because it is $4, behind the limit.
FedResult<std::vector<KeyRecord>> PostgresDirectory::keys_by_ed25519_scrubbed_by(std::string_view pubkey_ed25519_base64,
                                                                                 std::string_view scrub_key_id,
                                                                                 std::optional<std::string_view> after,
                                                                                 std::size_t limit) {
  PgParams p;
  p.text(pubkey_ed25519_base64).text(scrub_key_id).integer(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  if (after) p.text(*after);
  return all<KeyRecord>((after ? kByEd25519ScrubbedByAfter : kByEd25519ScrubbedBy).c_str(), p,
                        "keys_by_ed25519_scrubbed_by", key_record_from_pg);
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::holder_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) {
  return all<KeyRecord>(kHolderSignedByEd25519.c_str(), PgParams().text(pubkey_ed25519_base64),
                        "holder_signed_keys_by_ed25519", key_record_from_pg);
}


FedResult<std::vector<KeyRecord>> PostgresDirectory::accord_conferral_candidates() {
  return all<KeyRecord>(kAccordConferralCandidates.c_str(), PgParams(), "accord_conferral_candidates",
                        key_record_from_pg);
}

FedResult<std::optional<std::string>> PostgresDirectory::first_in_key_order(std::span<const std::string> key_ids) {
  return one<std::string>(kFirstInKeyOrder,
                          PgParams().text_array(std::vector<std::string>(key_ids.begin(), key_ids.end())),
                          "first_in_key_order", [](const PgRow& row) { return pg_text<std::string>(row, "key_id"); });
}

// The two spans run in parallel: row_hashes[i] is the hash read with key_ids[i]. Rows that changed
// meanwhile are skipped without an error, so success means the statement ran and not that each
// mark is gone.
FedResult<void> PostgresDirectory::clear_key_marks(KeyMark mark, std::span<const std::string> key_ids,
                                                   std::span<const std::string> row_hashes) {
  PgParams p;
  p.text_array(std::vector<std::string>(key_ids.begin(), key_ids.end()))
      .text_array(std::vector<std::string>(row_hashes.begin(), row_hashes.end()));
  // Any mark other than holder_signed_candidate falls to the accord statement, so a new KeyMark
  // value needs a case of its own here.
  auto r = write(mark == KeyMark::holder_signed_candidate ? kClearHolderSigned : kClearAccordConferral, p,
                 "clear_key_marks");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_attestations_for(std::string_view key_id) {
  return all<codec::Attestation>(kAttestationsFor.c_str(), PgParams().text(key_id), "list_attestations_for",
                                 attestation_from_pg);
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_attestations_by(std::string_view key_id) {
  return all<codec::Attestation>(kAttestationsBy.c_str(), PgParams().text(key_id), "list_attestations_by",
                                 attestation_from_pg);
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_attestations_copied_under(std::string_view key_id) {
  return all<codec::Attestation>(kAttestationsCopiedUnder.c_str(), PgParams().text(key_id),
                                 "list_attestations_copied_under", attestation_from_pg);
}

FedResult<std::vector<std::string>> PostgresDirectory::list_copy_key_ids_about(std::string_view attested_key_id) {
  return all<std::string>(kCopyKeyIdsAbout, PgParams().text(attested_key_id), "list_copy_key_ids_about",
                          [](const PgRow& r) -> RowText<std::string> { return pg_text<std::string>(r, "key_id"); });
}

// Only row.attestation_id is used; signer and content hash come from the stored row, so changes
// made to the caller's copy have no effect on the answer.
FedResult<std::vector<std::string>> PostgresDirectory::statement_copied_under(const codec::Attestation& row) {
  return all<std::string>(kStatementCopiedUnder, PgParams().text(row.attestation_id), "statement_copied_under",
                          [](const PgRow& r) -> RowText<std::string> { return pg_text<std::string>(r, "key_id"); });
}

// A copy that is not there is no error, so the call can be repeated.
FedResult<void> PostgresDirectory::take_statement_copy(const codec::Attestation& row, std::string_view key_id) {
  auto taken = write(kTakeStatementCopy, PgParams().text(row.attestation_id).text(key_id), "take_statement_copy");
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

// The new row hash comes ready in `moved`: it has to be computed over the new key ids before the
// call, since the statement stores it along with them and nothing here recomputes it.
FedResult<void> PostgresDirectory::move_statement(const codec::Attestation& row, const MovedStatement& moved) {
  auto done = write(kMoveStatement,
                    PgParams().text(row.attestation_id).text(moved.key_id).text(moved.attested_key_id).text(
                        moved.vazariv_row_hash),
                    "move_statement");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_attestations_of_signer(
    std::string_view pubkey_ed25519_base64, std::string_view type_prefix) {
  // An empty prefix has no bounds and would otherwise mean each type there is, so it is refused
  // before a client is taken from the pool.
  const auto bounds = type_prefix_bounds(type_prefix);
  if (!bounds) return std::unexpected(fe::InvalidArgument{"list_attestations_of_signer: an empty type prefix names no kind"});
  return all<codec::Attestation>(kAttestationsOfSigner.c_str(),
                                 PgParams().text(pubkey_ed25519_base64).text(bounds->first).text(bounds->second),
                                 "list_attestations_of_signer", attestation_from_pg);
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_attestations_for_type(std::string_view key_id,
                                                                                         std::string_view type,
                                                                                         TypeMatch match) {
  // Exact matching returns before the bounds are worked out, so the check for an empty prefix
  // applies to prefix matching alone.
  if (match == TypeMatch::exact)
    return all<codec::Attestation>(kAttestationsForType.c_str(), PgParams().text(key_id).text(type),
                                   "list_attestations_for_type", attestation_from_pg);
  const auto bounds = type_prefix_bounds(type);
  if (!bounds) return std::unexpected(fe::InvalidArgument{"list_attestations_for_type: an empty type prefix names no kind"});
  return all<codec::Attestation>(kAttestationsForTypePrefix.c_str(),
                                 PgParams().text(key_id).text(bounds->first).text(bounds->second),
                                 "list_attestations_for_type", attestation_from_pg);
}

// Returns each granter once, in byte order, beginning strictly after `after`. To go on, pass the
// last granter received; a page shorter than the limit is the last one. list_delegations_about_by
// then reads one granter's rows.
FedResult<std::vector<std::string>> PostgresDirectory::list_delegation_granters_about(std::string_view attested_key_id,
                                                                                    DelegationKind kind,
                                                                                    std::string_view after,
                                                                                    std::size_t limit) {
  return all<std::string>(kind == DelegationKind::owner_bindings ? kOwnerBindingGrantersAbout
                          : kind == DelegationKind::from_users   ? kUserGrantersAbout
                                                                 : kDelegationGrantersAbout,
                          PgParams().text(attested_key_id).text(after).integer(
                              static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))),
                          "list_delegation_granters_about",
                          [](const PgRow& row) { return pg_text<std::string>(row, "k"); });
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_delegations_about_by(std::string_view attested_key_id,
                                                                                        std::string_view attesting_key_id,
                                                                                        DelegationKind kind) {
  // Only the owner bindings have a narrower statement. The other kinds, from_users included, read
  // all the delegates_to rows from this granter about this key.
  return all<codec::Attestation>((kind == DelegationKind::owner_bindings ? kOwnerBindingsAboutBy : kDelegationsAboutBy).c_str(),
                                 PgParams().text(attested_key_id).text(attesting_key_id),
                                 "list_delegations_about_by", attestation_from_pg);
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_retractions_about_by(std::string_view attested_key_id,
                                                                                        std::string_view attesting_key_id) {
  return all<codec::Attestation>(kRetractionsAboutBy.c_str(), PgParams().text(attested_key_id).text(attesting_key_id),
                                 "list_retractions_about_by", attestation_from_pg);
}

FedResult<std::vector<codec::Attestation>> PostgresDirectory::list_retractions_naming_by(
    std::string_view attestation_id, std::string_view attesting_key_id) {
  return all<codec::Attestation>(kRetractionsNamingBy.c_str(), PgParams().text(attestation_id).text(attesting_key_id),
                                 "list_retractions_naming_by", attestation_from_pg);
}

// Recording the same withdrawal twice succeeds both times. The insert is tried first and the
// stored row is read only when it did nothing, so two callers at once cannot both pass a check and
// then write.
FedResult<void> PostgresDirectory::record_canonical_withdrawal(std::string_view key_id, std::optional<std::string_view> superseded_by,
                                            std::string_view digest) {
  constexpr std::string_view prefix = "record_canonical_withdrawal";
  // The time is cut to microseconds, the precision of a timestamptz, before it is hashed.
  // Otherwise the hash would cover digits that the column drops and could not be matched against
  // the row when read back. The hash field starts empty and is filled once the other fields are
  // set.
  codec::CanonicalWithdrawal w{std::string(key_id), codec::truncate_to_micros(time::now()), std::string(digest),
                               superseded_by ? std::optional<std::string>(*superseded_by) : std::nullopt, ""};
  w.vazariv_row_hash = codec::canonical_withdrawal_row_hash(w);
  PgParams p;
  p.text(w.key_id);
  time_param(p, w.withdrawn_at).text(w.authority_decision_digest);
  opt_text(p, w.superseded_by).text(w.vazariv_row_hash);
  auto inserted = write(kWithdrawalInsert, p, prefix);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (store::pg_affected_rows(inserted->get()) == 1) return {};
  // The insert lost to a row already there: the same withdrawal is a no-op, another one a conflict.
  auto probe = run(kWithdrawalProbe, PgParams().text(key_id), prefix);
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (PQntuples(probe->get()) == 1) {
    auto by = codec::pg_value<std::optional<std::string>>(PgRow{probe->get(), 0}, 0);
    auto dg = codec::pg_value<std::string>(PgRow{probe->get(), 0}, 1);
    // withdrawn_at is left out of the comparison because each call takes a new time. A repeat a
    // second later with the same successor and digest is still the same withdrawal. Two absent
    // successors compare equal, while an absent and a present one do not.
    if (by && dg && *by == w.superseded_by && *dg == w.authority_decision_digest) return {};
  }
  return std::unexpected(
      fe::Conflict{fmt::format("canonical_role_withdrawal for {} already exists with different content", key_id)});
}

FedResult<std::optional<codec::CanonicalWithdrawal>> PostgresDirectory::lookup_canonical_withdrawal(std::string_view key_id) {
  return one<codec::CanonicalWithdrawal>(kWithdrawalLookup.c_str(), PgParams().text(key_id),
                                         "lookup_canonical_withdrawal", withdrawal_from_pg);
}

FedResult<std::vector<codec::CanonicalWithdrawal>> PostgresDirectory::list_canonical_withdrawals() {
  return all<codec::CanonicalWithdrawal>(kWithdrawalList.c_str(), PgParams(), "list_canonical_withdrawals",
                                         withdrawal_from_pg);
}

// A lease in the result means that this process holds it, newly taken or taken over. An empty
// optional means that another holder's heartbeat is recent enough. The caller keeps the returned
// lease, as heartbeat and release need its version.
FedResult<std::optional<SharedInstanceLease>> PostgresDirectory::try_acquire_shared_instance(
    std::string_view name, std::int32_t pid, std::string_view host,
    std::optional<std::chrono::nanoseconds> stale_after) {
  const Instant now = codec::truncate_to_micros(time::now());
  // A missing or negative timeout falls back to the default; a negative one would put the cutoff
  // in the future and make live leases look stale. Zero is accepted and makes any heartbeat before
  // this instant stale.
  const std::chrono::nanoseconds timeout =
      stale_after && *stale_after >= std::chrono::nanoseconds::zero() ? *stale_after : DEFAULT_LEASE_STALE_AFTER;
  PgParams p;
  p.text(name).integer(pid, pg_type::int4).text(host);
  time_param(p, now);
  // The cutoff is taken from the same `now` that is written as the heartbeat, so a lease is judged
  // by the clock of the process asking and not by the server's. Hosts that share a lease need
  // clocks that agree to well within the timeout.
  time_param(p, now - timeout);
  return one<SharedInstanceLease>(kLeaseAcquire, p, "try_acquire_shared_instance", lease_from_pg);
}

// An empty optional means that the lease is no longer this holder's, taken over or released, and
// work done under it has to stop. A failed statement is an error instead and says nothing about
// who holds the lease.
FedResult<std::optional<SharedInstanceLease>> PostgresDirectory::heartbeat_shared_instance(const SharedInstanceLease& lease) {
  PgParams p;
  time_param(p, codec::truncate_to_micros(time::now()));
  p.text(lease.instance_name).integer(lease.lease_version, pg_type::int8).integer(lease.owner_pid, pg_type::int4);
  return one<SharedInstanceLease>(kLeaseHeartbeat, p, "heartbeat_shared_instance", lease_from_pg);
}

FedResult<std::optional<SharedInstanceLease>> PostgresDirectory::lookup_shared_instance_lease(std::string_view name) {
  return one<SharedInstanceLease>(kLeaseRead.c_str(), PgParams().text(name), "lookup_shared_instance_lease",
                                  lease_from_pg);
}

// A lease already released or taken over matches no row and still counts as success, so a release
// can be repeated at shutdown.
FedResult<void> PostgresDirectory::release_shared_instance_lease(const SharedInstanceLease& lease) {
  PgParams p;
  p.text(lease.instance_name).integer(lease.lease_version, pg_type::int8).integer(lease.owner_pid, pg_type::int4);
  auto r = write(kLeaseRelease, p, "release_shared_instance_lease");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

FedResult<bool> PostgresDirectory::attestations_filed_under(std::string_view key_id) {
  auto r = run(kFiledUnder, PgParams().text(key_id), "attestations filed under the key id");
  if (!r) return std::unexpected(std::move(r.error()));
  return PQntuples(r->get()) > 0;
}

// Builds the WHERE clause from the filters that are set, joined by AND; an unset filter adds
// neither text nor parameter. Each value is bound first and then named by p.size(), its own place.
// With an algorithm and a cursor, the algorithm is $1, the cursor $2 and $3, and the limit $4.
// Values travel only as parameters, never in the SQL text.
std::expected<std::vector<KeyRecord>, errors::ReadError> PostgresDirectory::list_keys_page(
    const FederationKeyFilter& filter, const std::optional<FederationKeyCursor>& cursor,
    std::int64_t limit) {
  namespace rd = errors::read;
  // One attempt: a listing reports an unreachable pool at once.
  auto client = backend_->pool().get();
  if (!client) return std::unexpected(rd::Backend{fmt::format("pool: {}", client.error())});
  std::vector<std::string> conditions;
  PgParams p;
  if (filter.agent_id_hash) {
    p.text(*filter.agent_id_hash);
    conditions.push_back(fmt::format("(identity_type = 'agent' AND identity_ref = ${})", p.size()));
  }
  if (filter.algorithm) {
    p.text(*filter.algorithm);
    conditions.push_back(fmt::format("algorithm = ${}", p.size()));
  }
  // Three states: unset lists revoked and unrevoked keys together, true wants at least one
  // revocation naming the key, and false wants none.
  if (filter.revoked)
    conditions.push_back(fmt::format("{} (SELECT 1 FROM reruzuver.federation_revocations r WHERE r.revoked_key_id = "
                                     "reruzuver.federation_keys.key_id)",
                                     *filter.revoked ? "EXISTS" : "NOT EXISTS"));
  if (filter.pqc_completed)
    conditions.push_back(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  // Looks through the peer record, so a key without one never matches, nor does one whose peer was
  // removed. The ->> operator gives text, so a scope stored as the number 5 is compared as "5".
  if (filter.cohort_scope) {
    p.text(*filter.cohort_scope);
    conditions.push_back(fmt::format(
        "EXISTS (SELECT 1 FROM reruzuver.federation_peer_metadata pm WHERE pm.key_id = "
        "reruzuver.federation_keys.key_id AND pm.removed_at IS NULL AND pm.policy_blob->>'cohort_scope' = ${})",
        p.size()));
  }
  if (cursor) {
    // A cursor of another version is refused instead of being read as v1, since its fields might
    // mean another position and the listing would skip or repeat rows without notice.
    if (cursor->version != "v1")
      return std::unexpected(rd::InvalidCursor{
          fmt::format("FederationKeyCursor version {} unsupported; v0.5.5 ships v1", cursor->version)});
    time_param(p, cursor->last_valid_from);
    p.text(cursor->last_key_id);
    // A row comparison in the same order as the ORDER BY. After a page that ended at (10:00,
    // "k5"), the next takes (10:00, "k4") and (09:59, "k9") but neither "k5" again nor (10:00,
    // "k6"). The key id breaks ties, so keys with one valid_from are not lost between pages.
    conditions.push_back(fmt::format("(valid_from, key_id) < (${}, ${})", p.size() - 1, p.size()));
  }
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;
  // Bound last, because the LIMIT below is written as $ plus p.size(); a parameter added after
  // this line would take its place.
  p.integer(limit, pg_type::int8);
  // Byte order for key_id, the same collation for the order and the cursor comparison.
  const std::string sql = fmt::format(
      "SELECT {} FROM reruzuver.federation_keys {} ORDER BY valid_from DESC, key_id DESC LIMIT ${}", KEY_COLUMNS,
      where, p.size());
  auto result = store::pg_execute(**client, sql.c_str(), p);
  if (!result) return std::unexpected(rd::Backend{fmt::format("list_federation_keys: {}", result.error().text())});
  std::vector<KeyRecord> out;
  for (int i = 0; i < PQntuples(result->get()); ++i) {
    auto r = key_record_from_pg(PgRow{result->get(), i});
    // One row that cannot be decoded fails the whole page, so the caller is never handed a list
    // with a silent gap.
    if (!r) return std::unexpected(rd::Backend{fmt::format("decode KeyRecord: {}", r.error())});
    out.push_back(std::move(*r));
  }
  return out;
}

FedResult<std::vector<KeyRecord>> PostgresDirectory::canonical_candidates() {
  return all<KeyRecord>(kCanonical.c_str(), PgParams(), "list_canonical_servers", key_record_from_pg);
}

// Three outcomes besides an error: {true, none} when the row was written, {false, key} when the id
// was taken, with the stored key for the caller to compare, and {false, none} when the row that
// blocked the insert was gone before it could be read.
std::expected<FederationDirectory::AccordKeyInsert, std::string> PostgresDirectory::insert_accord_public_key(
    std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
    const std::optional<std::string>& description, const std::optional<Instant>& expires_at,
    const std::optional<std::string>& added_by) {
  // Both statements on one client: the read sees what made the insert do nothing.
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(client.error());
  PgParams p;
  p.text(key_id).text(public_key_b64).text(algorithm);
  opt_text(p, description);
  opt_time(p, expires_at);
  opt_text(p, added_by);
  auto ins = store::pg_execute(**client, kAccordInsert, p);
  if (!ins) {
    // When the connection fails before the server has answered, the insert may or may not have
    // been stored. That case gets a text of its own, so it is not mistaken for a refusal that
    // surely left nothing behind.
    if (store::pg_commit_unanswered(ins.error(), (*client)->get()))
      return std::unexpected(store::lost_commit_text("register insert", ins.error().text()));
    return std::unexpected(fmt::format("register insert: {}", ins.error().text()));
  }
  if (store::pg_affected_rows(ins->get()) == 1) return AccordKeyInsert{true, std::nullopt};
  auto read = store::pg_execute(**client, kAccordRead, PgParams().text(key_id));
  if (!read) return std::unexpected(fmt::format("register read: {}", read.error().text()));
  if (PQntuples(read->get()) == 0) return AccordKeyInsert{false, std::nullopt};
  auto key = codec::pg_value<std::string>(PgRow{read->get(), 0}, 0);
  if (!key) return std::unexpected(fmt::format("register read col: {}", key.error()));
  return AccordKeyInsert{false, std::move(*key)};
}

// Writes a new key row and otherwise tells why not: the id exists with the same hash, it exists
// with another hash, or the same key and signed content are filed under another id. All of it runs
// in one transaction on one client, as the advisory lock lasts only as long as its transaction.
FedResult<FederationDirectory::InsertResult> PostgresDirectory::insert_key_row(const KeyRecord& r, const std::string& envelope,
                                       const std::optional<std::string>& evidence, const crypto::Bytes& content_hash,
                                       const std::string& scrubs, const KeyMarks& marks) {
  PgParams p;
  // The calls from here to the marks follow kInsert's $1 to $22 in order; a value moved or left
  // out shifts all that follow it.
  p.text(r.key_id).text(r.pubkey_ed25519_base64);
  opt_text(p, r.pubkey_ml_dsa_65_base64).text(r.algorithm).text(r.identity_type).text(r.identity_ref);
  time_param(p, r.valid_from);
  opt_time(p, r.valid_until);
  p.text(envelope, kJson);
  bytes_param(p, content_hash).text(r.scrub_signature_classical);
  opt_text(p, r.scrub_signature_pqc).text(r.scrub_key_id);
  time_param(p, r.scrub_timestamp);
  opt_time(p, r.pqc_completed_at).text(r.vazariv_row_hash);
  roles_param(p, r.roles);
  // A record with no consent role is stored as "unregistered", so the column always gets a text
  // and never NULL from here.
  json_param(p, evidence).text(r.consent_role.value_or("unregistered")).text(scrubs);
  p.boolean(marks.holder_signed_candidate).boolean(marks.accord_conferral_candidate);
  PgParams signed_key;
  signed_key.text(r.pubkey_ed25519_base64);
  bytes_param(signed_key, content_hash);
  // The lock takes the Ed25519 key and content hash as $1 and $2, and the search for another id
  // takes the same two with the key id as $3; hence a copy with one more parameter.
  PgParams elsewhere = signed_key;
  elsewhere.text(r.key_id);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  const auto step = [&](const char* sql, const PgParams& params, std::string_view prefix) -> FedResult<store::PgResult> {
    auto done = store::pg_execute(conn, sql, params);
    if (!done) return std::unexpected(backend(prefix, done.error().text()));
    return std::move(*done);
  };
  auto body = [&]() -> FedResult<InsertResult> {
    // The lock must come before the first read. Taken later, two registrations of one signed
    // envelope under different ids could both find nothing filed and both insert, as the unique
    // key_id does not stop that pair.
    if (auto locked = step(kRegistrationLock, signed_key, "conflict check"); !locked)
      return std::unexpected(std::move(locked.error()));
    // An insert that did nothing found a row; should that row be gone by the time its hash is
    // read (deleted in between), try once more rather than report a write that never happened.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The row's own id is looked up before the search for another id, so a repeat of a stored
      // registration is told as exists_same or exists_different even if the content is also filed
      // elsewhere.
      auto stored = step(kStoredHash, PgParams().text(r.key_id), "conflict check");
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (PQntuples(stored->get()) == 1) {
        auto hash = codec::pg_value<std::string>(PgRow{stored->get(), 0}, 0);
        if (!hash) return std::unexpected(backend("conflict check", hash.error()));
        return *hash == r.vazariv_row_hash ? InsertResult::exists_same : InsertResult::exists_different;
      }
      auto other = step(kRegisteredElsewhere, elsewhere, "conflict check");
      if (!other) return std::unexpected(std::move(other.error()));
      if (PQntuples(other->get()) > 0) return InsertResult::replays_registration;
      auto ins = step(kInsert.c_str(), p, "insert federation_keys");
      if (!ins) return std::unexpected(std::move(ins.error()));
      // Zero rows here means that a writer with another key or envelope, and so another lock,
      // filed the same id after the hash was read. The second round then reads that row's hash and
      // compares it.
      if (store::pg_affected_rows(ins->get()) == 1) return InsertResult::inserted;
    }
    return std::unexpected(backend("insert federation_keys", fmt::format("no row stored for {}", r.key_id)));
  };
  // The last argument is true for `inserted` alone, the one outcome that wrote a row. It
  // dereferences the result without a test, so it must be asked only about a result that holds a
  // value.
  return pg_transaction(conn, "insert federation_keys", body,
                        [](const FedResult<InsertResult>& r) { return *r == InsertResult::inserted; });
}

// The count is one when the row was adopted and zero when it is missing, no longer self-signed or
// holds another Ed25519 key; the caller has to tell these apart by reading the row. No prior hash
// is passed, since kAdopt has no place for it.
FedResult<std::int64_t> PostgresDirectory::update_key_adopt(const KeyRecord& r, const KeyRewrite& cols) {
  return rewrite(kAdopt.c_str(), r, cols, std::nullopt, fmt::format("adopt_scrub_upgrade {}", r.key_id));
}

// `prior` is the row hash the caller based its decision on. Zero affected rows means that the
// stored row no longer fits that decision, so it has to be read again before another try.
FedResult<std::int64_t> PostgresDirectory::update_key_supersede(const KeyRecord& r, const KeyRewrite& cols,
                                             const std::string& prior) {
  return rewrite(kSupersede.c_str(), r, cols, prior, fmt::format("supersede_canonical_record {}", r.key_id));
}

FedResult<std::int64_t> PostgresDirectory::update_key_copy(const KeyRecord& r, const KeyRewrite& cols,
                                                    const std::string& prior) {
  return rewrite(kCopy.c_str(), r, cols, prior, fmt::format("put_public_key {}", r.key_id));
}

// An unknown key id is not an error here but a count of zero, which the caller must check.
FedResult<std::int64_t> PostgresDirectory::update_consent_role(std::string_view key_id, std::string_view token) {
  auto r = write(kConsent, PgParams().text(key_id).text(token), fmt::format("set_consent_role {}", key_id));
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

// The key id is bound last, as $5, unlike the other key updates, where it is $1. A count of zero
// means that the key does not exist or already has its post-quantum signature.
FedResult<std::int64_t> PostgresDirectory::update_key_pqc(std::string_view key_id, const std::optional<std::string>& pubkey,
                                                          std::string_view sig, Instant at, const std::string& row_hash) {
  PgParams p;
  opt_text(p, pubkey).text(sig);
  time_param(p, at).text(row_hash).text(key_id);
  auto r = write(kAttachPqc, p, "attach_key_pqc_signature");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
}

FedResult<std::vector<FederationDirectory::PendingText>> PostgresDirectory::select_pending_keys(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  PgParams p;
  p.integer(limit, pg_type::int8);
  // Always bound, as NULL when no signer is asked for, so that one statement serves both cases and
  // $2 is never missing.
  opt_text(p, scrubbed_by);
  return all<PendingText>(kPending, p, "list_hybrid_pending_keys",
                          [](const PgRow& row) -> std::expected<PendingText, std::string> {
                            auto a = codec::pg_value<std::string>(row, 0);
                            auto b = codec::pg_value<std::string>(row, 1);
                            auto c = codec::pg_value<std::string>(row, 2);
                            auto d = codec::pg_value<std::string>(row, 3);
                            // All four columns must decode; the error reported is that of the
                            // first one that failed, in the statement's column order.
                            if (!a || !b || !c || !d)
                              return std::unexpected(!a ? a.error() : !b ? b.error() : !c ? c.error() : d.error());
                            return PendingText{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
                          });
}

namespace {

// One statement on a client of its own; `commits` when it is a write that commits by itself.
std::expected<store::PgResult, FederationError> one_statement(store::PostgresPool& pool, const char* sql,
                                                              const PgParams& params, std::string_view prefix,
                                                              bool commits) {
  auto client = store::postgres_pool_get(pool);
  if (!client) return std::unexpected(fe::Backend{client.error()});
  auto result = store::pg_execute(**client, sql, params);
  // For a write, a lost connection leaves it open whether the statement took effect, so
  // commit_backend is also given the client to judge by. A read changes nothing, and its error
  // text is enough.
  if (!result)
    return std::unexpected(commits ? commit_backend(prefix, result.error(), **client)
                                   : backend(prefix, result.error().text()));
  // The result outlives the client, which goes back at the end of this function: a libpq result is
  // a separate object and stays readable without its connection.
  return std::move(*result);
}

}  // namespace

FedResult<std::vector<KeyRecord>> PostgresDirectory::windows_by_ed25519(
    std::string_view pubkey_ed25519_base64, std::optional<std::string_view> pubkey_ml_dsa_65_base64, Instant at) {
  PgParams p;
  p.text(pubkey_ed25519_base64);
  time_param(p, at);
  // The function always takes three arguments, so a missing ML-DSA-65 key is sent as a typed NULL
  // in $3 and not left out.
  if (pubkey_ml_dsa_65_base64)
    p.text(*pubkey_ml_dsa_65_base64);
  else
    p.null(pg_type::text);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  // Goes around run() because the statement is prepared, while one_statement executes its text
  // directly.
  auto result = store::pg_execute_prepared(
      **client, kWindowsByKeys.c_str(), p);
  if (!result) return std::unexpected(backend("windows_by_ed25519", result.error().text()));
  return decode_rows<KeyRecord>(result->get(), "windows_by_ed25519", key_record_from_pg);
}

// For statements that change nothing. One sent through here that writes would have a lost answer
// reported as a plain failure, though it may have taken effect.
std::expected<store::PgResult, FederationError> PostgresDirectory::run(const char* sql, const PgParams& params,
                                                    std::string_view prefix) {
  return one_statement(backend_->pool(), sql, params, prefix, false);
}

// Each call takes its own client and commits by itself, so two writes in a row are not atomic. A
// change that must be whole goes into one statement, like kMoveStatement, or into a transaction,
// like insert_key_row.
std::expected<store::PgResult, FederationError> PostgresDirectory::write(const char* sql, const PgParams& params,
                                                                         std::string_view prefix) {
  return one_statement(backend_->pool(), sql, params, prefix, true);
}

// The one place that binds the parameters for adopt, supersede and copy, in the order kRewriteSet
// numbers them. Returns the number of rows changed, zero or one since key_id is unique; what zero
// means depends on the WHERE of the statement passed in.
FedResult<std::int64_t> PostgresDirectory::rewrite(const char* sql, const KeyRecord& r, const KeyRewrite& cols,
                                const std::optional<std::string>& prior, const std::string& prefix) {
  PgParams p;
  p.text(r.key_id);
  opt_text(p, r.pubkey_ml_dsa_65_base64).text(r.algorithm).text(r.identity_type).text(r.identity_ref);
  time_param(p, r.valid_from);
  opt_time(p, r.valid_until);
  p.text(cols.envelope_json, kJson);
  bytes_param(p, cols.content_hash).text(r.scrub_signature_classical);
  opt_text(p, r.scrub_signature_pqc).text(r.scrub_key_id);
  time_param(p, r.scrub_timestamp);
  opt_time(p, r.pqc_completed_at).text(r.vazariv_row_hash);
  roles_param(p, cols.roles);
  // The Ed25519 key sits here as $18, between the evidence and the additional scrubs, only because
  // the WHERE clauses expect it at that number; it is compared and not written.
  json_param(p, cols.evidence_json).text(r.pubkey_ed25519_base64).text(cols.additional_scrubs_json);
  p.boolean(cols.marks.holder_signed_candidate).boolean(cols.marks.accord_conferral_candidate);
  // $22 exists only in the statements that compare the prior hash, so it is bound only when one is
  // given. It has to stay last, so that kAdopt can do without it.
  if (prior) p.text(*prior);
  auto res = write(sql, p, prefix);
  if (!res) return std::unexpected(std::move(res.error()));
  return static_cast<std::int64_t>(store::pg_affected_rows(res->get()));
}

}  // namespace postgres_store

// Callers get the store through the FederationDirectory interface alone. The directory shares
// ownership of the backend, so the pool it draws its clients from lives at least as long as it
// does.
std::shared_ptr<FederationDirectory> postgres_directory(std::shared_ptr<store::PostgresBackend> backend) {
  return std::make_shared<postgres_store::PostgresDirectory>(std::move(backend));
}

}  // namespace rodad::federation
