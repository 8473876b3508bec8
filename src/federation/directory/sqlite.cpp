// The key family's statements on SQLite: federation keys, canonical-role withdrawals, shared-instance
// leases and the agent signing-key registry, with the store's factory.
#include "codec/statement_lock.h"
#include "federation/directory/sqlite_store.h"
#include "store/signer_identity.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

// The statement texts are made once, during static initialisation. Those that select KEY_COLUMNS
// are decoded by key_record_from_sqlite, so the column list and that decoder have to change
// together.
const std::string kLookup = fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1", KEY_COLUMNS);
// Asks for no order, so several rows with one identity_ref come in whatever order the plan yields.
const std::string kByIdentity = fmt::format("SELECT {} FROM federation_keys WHERE identity_ref = ?1", KEY_COLUMNS);
const std::string kByType =
    fmt::format("SELECT {} FROM federation_keys WHERE identity_type = ?1 ORDER BY key_id", KEY_COLUMNS);
const std::string kByEd25519 =
    fmt::format("SELECT {} FROM federation_keys WHERE pubkey_ed25519_base64 = ?1 ORDER BY key_id", KEY_COLUMNS);
// A row whose scrub key is its own key id is self-signed. LIMIT 2 lets a caller tell none, one and
// more than one apart without reading every row that holds the key.
const std::string kSelfSignedByEd25519 = fmt::format(
    "SELECT {} FROM federation_keys WHERE pubkey_ed25519_base64 = ?1 AND scrub_key_id = key_id ORDER BY key_id LIMIT 2",
    KEY_COLUMNS);
// Through the index of (Ed25519 key, scrub key, key id), named so that no plan walks the index of
// scrub keys alone, past other keys' rows: one seek a scrub key, past its rows.
#define BY_SCRUB_KEY "federation_keys INDEXED BY federation_keys_by_ed25519_and_scrub_key"
// INDEXED BY makes SQLite refuse to prepare the statement if the index is gone or cannot serve it,
// so a schema change shows up as an error and not as a slow scan. The limit is ?3 and the resume
// point below is ?4, so that both forms share their first three parameters.
const std::string kByEd25519ScrubbedBy = fmt::format(
    "SELECT {} FROM " BY_SCRUB_KEY " WHERE pubkey_ed25519_base64 = ?1 AND scrub_key_id = ?2 ORDER BY key_id LIMIT ?3",
    KEY_COLUMNS);
// Resumes strictly after a key id instead of counting an offset. With rows a, b, c and a limit of
// 2, the first page is a, b, and asking after b gives c, whatever was inserted before b meanwhile.
const std::string kByEd25519ScrubbedByAfter = fmt::format(
    "SELECT {} FROM " BY_SCRUB_KEY " WHERE pubkey_ed25519_base64 = ?1 AND scrub_key_id = ?2 AND key_id > ?4 ORDER BY "
    "key_id LIMIT ?3",
    KEY_COLUMNS);
#undef BY_SCRUB_KEY
// Through the index of the rows whose scrub key's row holds their key, whose condition this
// repeats word for word.
#define SCRUBBED_BY_ITS_KEY \
  "federation_keys INDEXED BY federation_keys_scrubbed_by_its_key WHERE pubkey_ed25519_base64 = ?1 AND " \
  "scrub_key_holds_its_key = 1 "
// The numbering differs from the pair above: the limit is ?2 here and the resume point is ?3, as
// there is no scrub key to bind.
const std::string kScrubbedByItsKey =
    fmt::format("SELECT {} FROM " SCRUBBED_BY_ITS_KEY "ORDER BY key_id LIMIT ?2", KEY_COLUMNS);
const std::string kScrubbedByItsKeyAfter =
    fmt::format("SELECT {} FROM " SCRUBBED_BY_ITS_KEY "AND key_id > ?3 ORDER BY key_id LIMIT ?2", KEY_COLUMNS);
#undef SCRUBBED_BY_ITS_KEY
// The index holds just the marked rows, and SQLite will use such a partial index when the WHERE
// clause implies its condition; hence the plain comparison with 1.
const std::string kAccordConferralCandidates = fmt::format(
    "SELECT {} FROM federation_keys INDEXED BY federation_keys_accord_conferral_candidates WHERE "
    "accord_conferral_candidate = 1 ORDER BY key_id",
    KEY_COLUMNS);
// Through the index of the marked rows, whose condition this repeats word for word.
const std::string kHolderSignedByEd25519 = fmt::format(
    "SELECT {} FROM federation_keys INDEXED BY federation_keys_holder_signed_by_ed25519 WHERE pubkey_ed25519_base64 = "
    "?1 AND holder_signed_candidate = 1 ORDER BY key_id",
    KEY_COLUMNS);
// Through the table of the rows' windows (migration 205, which keeps each row's ends beside it as
// integer microseconds, whatever text form its time was written in) and its indexes, whose
// conditions and order these repeat: rows whose ends tie told apart by key id (each entry's last
// column), so no answer follows the order they were filed in. A row in its window is sought through
// the indexes of the rows' binary spans of microseconds, as on PostgreSQL: one seek a level, in the
// order of the start below its node's midpoint and of the end from it on, the first row found
// answering, where a seek in the order of either end would step over every row whose other end
// falls short. Microseconds are the instants' own precision, so no seek steps over a row; level 0,
// a window of no length, is never in force and not asked. A key signed with both halves is sought
// by the digest of both (?3), the signer text every comparison of signers reads.
#define WINDOW_ROW(index) \
  "SELECT {0} FROM federation_keys WHERE key_id = (SELECT key_id FROM federation_key_windows INDEXED BY " \
  "federation_key_windows_" index "_by_{1} WHERE {2} AND "
// One seek at one level. Shifting the instant right by the level gives the number of the span it
// lies in: at level 3, instant 13 lies in node 1, which covers 8 to 15. The test that the end is
// not NULL repeats the index's condition.
#define COVERING_ROW(index, end)                                                                                 \
  "SELECT key_id FROM federation_key_windows INDEXED BY federation_key_windows_covering_" index "_by_{1} WHERE " \
  "{2} AND " end " IS NOT NULL AND window_level = level_asked AND window_node = (instant_us >> level_asked) AND "
// Gives at most three rows: one in force at ?2, the one that ended last at or before it, and the
// one that starts next after it. The bit below the node picks the half. For 13 at level 3, (13 >>
// 2) & 1 is 1, the upper half, so windows are tried by latest end; for 9 it is 0, so by earliest
// start. Level 64 is asked first and goes by start. Each part is wrapped in SELECT * FROM because
// SQLite allows ORDER BY and LIMIT in a UNION ALL just at its end.
#define WINDOWS_SQL                                                                                                 \
  "WITH RECURSIVE levels(level_asked) AS (SELECT 64 UNION ALL SELECT CASE level_asked WHEN 64 THEN 1 ELSE "       \
  "level_asked + 1 END FROM levels WHERE level_asked <> 63), at_us(instant_us) AS (SELECT ?2) "                    \
  "SELECT * FROM (SELECT {0} FROM federation_keys WHERE key_id = (SELECT id FROM (SELECT CASE WHEN level_asked "   \
  "BETWEEN 1 AND 63 AND (instant_us >> (level_asked - 1)) & 1 = 1 THEN (" COVERING_ROW("ends", "valid_until_us")  \
  "valid_until_us > instant_us AND valid_from_us <= instant_us ORDER BY valid_until_us DESC LIMIT 1) ELSE ("     \
  COVERING_ROW("starts", "valid_from_us") "valid_from_us <= instant_us AND (valid_until_us IS NULL OR "          \
  "valid_until_us > instant_us) ORDER BY valid_from_us LIMIT 1) END AS id FROM levels, at_us) WHERE id IS NOT "  \
  "NULL LIMIT 1)) UNION ALL SELECT * FROM (" WINDOW_ROW("ends") "valid_until_us IS NOT NULL AND valid_until_us "  \
  "<= ?2 ORDER BY valid_until_us DESC, key_id DESC LIMIT 1)) UNION ALL SELECT * FROM (" WINDOW_ROW("starts")     \
  "valid_from_us IS NOT NULL AND valid_from_us > ?2 ORDER BY valid_from_us, key_id LIMIT 1))"
// The second argument completes the index names and the third is the condition on the signer, so
// both have to name the same columns as the indexes they lead to.
const std::string kWindowsByEd25519 = fmt::format(WINDOWS_SQL, KEY_COLUMNS, "ed25519", "pubkey_ed25519_base64 = ?1");
// This form does not mention ?1. SQLite numbers parameters up to the highest one used, here 3, so
// the caller may bind 1 in both forms.
const std::string kWindowsByKeys = fmt::format(WINDOWS_SQL, KEY_COLUMNS, "keys", "keys_digest = ?3");
#undef WINDOWS_SQL
#undef COVERING_ROW
#undef WINDOW_ROW
// The rows a mark is taken off, as json arrays of their key ids and row hashes.
#define MARKED_ROWS(mark)                                                                                           \
  "UPDATE federation_keys SET " mark " = 0 FROM (SELECT k.value AS key_id, h.value AS row_hash FROM json_each(?1) k " \
  "JOIN json_each(?2) h ON h.key = k.key) AS u WHERE federation_keys.key_id = u.key_id AND "                       \
  "federation_keys.vazariv_row_hash = u.row_hash AND federation_keys." mark " = 1"
// json_each gives each array element its index as key, and joining on it pairs the first id with
// the first hash and so on. A row rewritten since it was read has another hash and keeps its mark;
// one already cleared is not touched again.
constexpr const char* kClearHolderSigned = MARKED_ROWS("holder_signed_candidate");
constexpr const char* kClearAccordConferral = MARKED_ROWS("accord_conferral_candidate");
#undef MARKED_ROWS
// Lets the database choose by the collation of its own key_id column, so the answer agrees with
// the ORDER BY key_id of the listings above. Ids with no key row drop out.
constexpr const char* kFirstInKeyOrder =
    "SELECT key_id FROM federation_keys WHERE key_id IN (SELECT value FROM json_each(?1)) ORDER BY key_id LIMIT 1";
// The two marks come after KEY_COLUMNS, which therefore has to name exactly 20 columns for the 22
// values. The binds in insert_key_row follow the order of that list, not names.
const std::string kInsert = fmt::format(
    "INSERT INTO federation_keys ({}, holder_signed_candidate, accord_conferral_candidate) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)",
    KEY_COLUMNS);
// Looks by key id alone; the hash that comes back decides whether an existing row is the same
// record or another one.
constexpr const char* kStoredHash = "SELECT vazariv_row_hash FROM federation_keys WHERE key_id = ?1";
// Through the index of the rows by key and signed bytes (migration 198): one seek, whatever other rows
// hold the key.
constexpr const char* kRegisteredElsewhere =
    "SELECT 1 FROM federation_keys INDEXED BY federation_keys_by_registered_bytes WHERE original_content_hash = ?2 AND "
    "pubkey_ed25519_base64 = ?1 AND key_id <> ?3 LIMIT 1";
// The SET list shared by the three rewrites below. It leaves out ?18, the Ed25519 key, which the
// conditions compare instead, so a rewrite cannot change the key a row holds. consent_role is not
// in the list either and keeps its stored value.
constexpr const char* kRewriteSet =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?2, algorithm = ?3, identity_type = ?4, identity_ref = ?5, "
    "valid_from = ?6, valid_until = ?7, registration_envelope = ?8, original_content_hash = ?9, "
    "scrub_signature_classical = ?10, scrub_signature_pqc = ?11, scrub_key_id = ?12, scrub_timestamp = ?13, "
    "pqc_completed_at = ?14, vazariv_row_hash = ?15, roles = ?16, attestation_evidence = ?17, additional_scrubs = ?19, "
    "holder_signed_candidate = ?20, accord_conferral_candidate = ?21 ";
// Matches while the stored row is still signed by itself. The WHERE clause sees the old
// scrub_key_id although the SET list writes a new one, so once another key's scrub has been
// adopted, a second adoption changes no row.
const std::string kAdopt =
    std::string(kRewriteSet) + "WHERE key_id = ?1 AND scrub_key_id = key_id AND pubkey_ed25519_base64 = ?18";
// The opposite case: the stored row is already scrubbed by another key. The hash in ?22 has to be
// that of the row the caller read; if someone rewrote it in between, nothing matches and the count
// is 0.
const std::string kSupersede = std::string(kRewriteSet) +
                               "WHERE key_id = ?1 AND pubkey_ed25519_base64 = ?18 AND scrub_key_id != key_id AND "
                               "vazariv_row_hash = ?22";
// Accepts either kind of scrub key, so the prior hash alone guards against overwriting a row that
// has changed since it was read.
const std::string kCopy = std::string(kRewriteSet) + "WHERE key_id = ?1 AND pubkey_ed25519_base64 = ?18 AND vazariv_row_hash = ?22";
constexpr const char* kConsent = "UPDATE federation_keys SET consent_role = ?2 WHERE key_id = ?1";
// The NULL test makes completion a single step: the first call fills the columns, and a later one
// finds the time set and changes no row, so a stored signature is not replaced here.
constexpr const char* kAttachPqc =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = ?3, "
    "vazariv_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL";
// A NULL in ?2 switches the scrub key condition off, which lets one statement serve both the full
// and the narrowed listing. The four columns are decoded by position in select_pending_keys.
constexpr const char* kPending =
    "SELECT key_id, registration_envelope, scrub_signature_classical, scrub_key_id FROM federation_keys WHERE "
    "pqc_completed_at IS NULL AND (?2 IS NULL OR scrub_key_id = ?2) ORDER BY valid_from ASC LIMIT ?1";
// Casts a wide net: the pattern matches the word anywhere in identity_type, and SQLite's LIKE
// ignores ASCII case. A type such as not_canonical_any_more would match as well, so the rows are
// candidates for the caller to judge.
const std::string kCanonical = fmt::format(
    "SELECT {} FROM federation_keys WHERE identity_type LIKE '%canonical%' ORDER BY key_id", KEY_COLUMNS);
// An existing key id leaves the table as it is and is not an error; the caller tells the cases
// apart by the number of changed rows.
constexpr const char* kAccordInsert =
    "INSERT INTO accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, added_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING";
constexpr const char* kAccordRead = "SELECT public_key_base64 FROM accord_public_keys WHERE key_id = ?1";
// Has to stand before the statements that use it, since objects of one source file are initialised
// from top to bottom.
const std::string& kAttestationColumns = attestation_columns();
// Rows of other tiers are left out of this listing and of the other attestation listings here, so
// an empty answer does not mean that the store holds no attestation about the key.
const std::string kAttestationsFor = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND tier = 'federation' ORDER BY asserted_at DESC",
    kAttestationColumns);
const std::string kAttestationsBy = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'federation' ORDER BY asserted_at "
    "DESC",
    kAttestationColumns);
// From the copies under the key id, by the statement each names (its signer and signed bytes).
const std::string kAttestationsCopiedUnder = fmt::format(
    "SELECT {} FROM federation_attestations WHERE (signer_key, original_content_hash) IN (SELECT signer_key, "
    "original_content_hash FROM federation_statement_key_ids WHERE key_id = ?1) AND attesting_key_id <> ?1 AND tier = "
    "'federation' ORDER BY asserted_at DESC",
    kAttestationColumns);
// Goes from one attestation to the copies of the same statement, matched by signer and signed
// bytes. The id the row is filed under now is left out, and so are ids that have no key row.
constexpr const char* kStatementCopiedUnder =
    "SELECT h.key_id FROM federation_statement_key_ids h JOIN federation_attestations r ON r.signer_key = h.signer_key "
    "AND r.original_content_hash = h.original_content_hash WHERE r.attestation_id = ?1 AND h.key_id <> "
    "r.attesting_key_id AND h.key_id IN (SELECT key_id FROM federation_keys) ORDER BY h.key_id";
// Served by the index of the copies by (subject, key id).
constexpr const char* kCopyKeyIdsAbout =
    "SELECT DISTINCT h.key_id FROM federation_statement_key_ids h WHERE h.attested_key_id = ?1 AND h.key_id IN "
    "(SELECT key_id FROM federation_keys) ORDER BY h.key_id";
// Finds the signer and the signed bytes through the attestation's own row, so that row has to
// exist when this runs; without it nothing is deleted.
constexpr const char* kTakeStatementCopy =
    "DELETE FROM federation_statement_key_ids WHERE key_id = ?2 AND (signer_key, original_content_hash) IN (SELECT "
    "signer_key, original_content_hash FROM federation_attestations WHERE attestation_id = ?1)";
// Writes ?2 to both the attesting and the scrub key id, so the two agree after a move. The new row
// hash has to be worked out by the caller for the row as it will then stand.
constexpr const char* kMoveStatement =
    "UPDATE federation_attestations SET attesting_key_id = ?2, scrub_key_id = ?2, attested_key_id = ?3, "
    "vazariv_row_hash = ?4 WHERE attestation_id = ?1";
// Served by the index of (signer, type, id named): the type's prefix is one range of it.
const std::string kAttestationsOfSigner = fmt::format(
    "SELECT {} FROM federation_attestations WHERE signer_key = ?1 AND attestation_type >= ?2 AND attestation_type < ?3 "
    "AND tier = 'federation' ORDER BY asserted_at DESC",
    kAttestationColumns);
// Served by the index of (attested key, type, asserted_at).
const std::string kAttestationsForType = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND attestation_type = ?2 AND tier = "
    "'federation' ORDER BY asserted_at DESC",
    kAttestationColumns);
const std::string kAttestationsForTypePrefix = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND attestation_type >= ?2 AND "
    "attestation_type < ?3 AND tier = 'federation' ORDER BY asserted_at DESC",
    kAttestationColumns);
// Served by the index of retractions by (attested key, attesting key, asserted_at), whose condition
// on the type this repeats word for word.
const std::string kRetractionsAboutBy = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND signer_key = " SIGNER_OF(
        "federation_keys", "?2") " AND attestation_type IN ('withdraws', 'recants') AND tier = 'federation' ORDER BY "
    "asserted_at DESC",
    kAttestationColumns);
// Served by the index of (type, attesting key, id named), whose expression this repeats word for
// word; an envelope that is no JSON names nothing. No order is asked, which would draw the planner
// to the index of the attesting key alone.
const std::string kRetractionsNamingBy = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attestation_type IN ('withdraws', 'recants') AND signer_key = "
    SIGNER_OF("federation_keys", "?2") " AND (CASE WHEN json_valid(attestation_envelope) THEN CASE WHEN json_type(attestation_envelope, "
    "'$.references_attestation_id') = 'text' THEN json_extract(attestation_envelope, "
    "'$.references_attestation_id') END END) = ?1 AND tier = 'federation'",
    kAttestationColumns);
// Served by the index of delegations by (attested key, tier, granter), whose condition on the
// type these repeat word for word: the granters are found one seek each, skipping over each
// granter's rows, and one granter's rows are one range of it. The owner bindings have an index of
// their own, whose condition the owner forms repeat word for word too. SQLite's JSON reads the
// first of a repeated member where the engine reads the last, so an envelope that repeats a
// purpose member is in that index whatever its values (JSON null among them), and the engine
// judges it by the last.
#define OWNER_BINDING_ROW                                                                                            \
  "CASE WHEN json_valid(attestation_envelope) THEN "                                                                 \
  "json_extract(attestation_envelope, '$.dimension') = 'ownership:responsible_party:node:v1' OR "                     \
  "json_extract(attestation_envelope, '$.delegation_purpose') IN ('owner_binding', 'responsible_for') OR "            \
  "json_type(json_remove(attestation_envelope, '$.dimension'), '$.dimension') IS NOT NULL OR "                        \
  "json_type(json_remove(attestation_envelope, '$.delegation_purpose'), '$.delegation_purpose') IS NOT NULL "         \
  "ELSE 0 END"
// Steps from granter to granter: g starts with the smallest id after ?2, and each step takes the
// smallest id after the one before, one index seek at a time. With granters a, b, c and a limit of
// 2 it gives a, b; asked again after b it finds c and then NULL. That NULL ends the recursion and
// is filtered out. It counts towards ?3, but comes last, so no granter is lost to it.
#define DELEGATION_GRANTERS_ABOUT(kind)                                                                              \
  "WITH RECURSIVE g(k) AS (SELECT (SELECT min(attesting_key_id) FROM federation_attestations WHERE "                 \
  "attested_key_id = ?1 AND tier = 'federation' AND attestation_type = 'delegates_to'" kind " AND attesting_key_id " \
  "> ?2) UNION ALL SELECT (SELECT min(attesting_key_id) FROM federation_attestations WHERE attested_key_id = ?1 AND " \
  "tier = 'federation' AND attestation_type = 'delegates_to'" kind " AND attesting_key_id > g.k) FROM g WHERE g.k "  \
  "IS NOT NULL LIMIT ?3) SELECT k FROM g WHERE k IS NOT NULL"
// The empty argument adds no condition, so delegations of every purpose count. The two forms below
// splice in the condition of their own index.
constexpr const char* kDelegationGrantersAbout = DELEGATION_GRANTERS_ABOUT("");
constexpr const char* kOwnerBindingGrantersAbout = DELEGATION_GRANTERS_ABOUT(" AND (" OWNER_BINDING_ROW ")");
// The condition of the index of delegations from keys whose rows name the role "user".
constexpr const char* kUserGrantersAbout = DELEGATION_GRANTERS_ABOUT(" AND granter_named_user = 1");
const std::string kDelegationsAboutBy = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND tier = 'federation' AND attesting_key_id "
    "= ?2 AND attestation_type = 'delegates_to' ORDER BY asserted_at DESC",
    kAttestationColumns);
// The same granter's delegations narrowed to owner bindings, with the same condition text as the
// granter listing, so that both agree on which rows qualify.
const std::string kOwnerBindingsAboutBy = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND tier = 'federation' AND attesting_key_id "
    "= ?2 AND attestation_type = 'delegates_to' AND (" OWNER_BINDING_ROW ") ORDER BY asserted_at DESC",
    kAttestationColumns);
#undef DELEGATION_GRANTERS_ABOUT
#undef OWNER_BINDING_ROW
// A pure existence test: the tier is not asked about, and LIMIT 1 stops at the first row found.
constexpr const char* kFiledUnder = "SELECT attesting_key_id FROM federation_attestations WHERE attesting_key_id = ?1 LIMIT 1";

// Reads just the two columns that a repeated withdrawal has to agree with.
constexpr const char* kWithdrawalProbe =
    "SELECT superseded_by, authority_decision_digest FROM canonical_role_withdrawal WHERE key_id = ?1";
constexpr const char* kWithdrawalInsert =
    "INSERT INTO canonical_role_withdrawal (key_id, withdrawn_at, authority_decision_digest, superseded_by, "
    "vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5)";
const std::string kWithdrawalLookup =
    fmt::format("SELECT {} FROM canonical_role_withdrawal WHERE key_id = ?1", WITHDRAWAL_COLUMNS);
const std::string kWithdrawalList =
    fmt::format("SELECT {} FROM canonical_role_withdrawal ORDER BY key_id", WITHDRAWAL_COLUMNS);

// Takes a free name with version 1, or takes over a lease whose last heartbeat is older than ?5
// and raises its version. A live lease fails the WHERE clause and zero rows change, even if the
// asker is its owner. The heartbeat is compared as text, so both times have to be written in one
// form whose text order is the order in time.
constexpr const char* kLeaseAcquire =
    "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version) VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(instance_name) DO UPDATE SET owner_pid = "
    "excluded.owner_pid, owner_hostname = excluded.owner_hostname, acquired_at = excluded.acquired_at, "
    "last_heartbeat_at = excluded.last_heartbeat_at, lease_version = shared_instance_leases.lease_version + 1 WHERE "
    "shared_instance_leases.last_heartbeat_at < ?5";
// Version and pid both have to match. If a lease of version 4 went stale and was taken over as 5,
// the old holder's heartbeat still carries 4 and changes nothing.
constexpr const char* kLeaseHeartbeat =
    "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE instance_name = ?2 AND lease_version = ?3 AND "
    "owner_pid = ?4";
constexpr const char* kLeaseRelease =
    "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND owner_pid = ?3";
// Does not look at the heartbeat, so a stale lease is returned like a live one.
const std::string kLeaseRead =
    fmt::format("SELECT {} FROM shared_instance_leases WHERE instance_name = ?1", LEASE_COLUMNS);

}  // namespace

// Finds at most one row; an unknown key id gives an empty optional, not an error.
FedResult<std::optional<KeyRecord>> SqliteDirectory::lookup_public_key(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<KeyRecord>(
        conn, kLookup, "lookup federation_keys", [&](SqliteStmt& s) { s.bind(1, key_id); }, key_record_from_sqlite);
  });
}

// Several keys may share one identity, and they come back unsorted. A caller that needs a stable
// order has to sort them.
FedResult<std::vector<KeyRecord>> SqliteDirectory::lookup_keys_for_identity(std::string_view identity_ref) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, kByIdentity, "lookup_keys_for_identity", [&](SqliteStmt& s) { s.bind(1, identity_ref); },
        key_record_from_sqlite);
  });
}

FedResult<std::vector<KeyRecord>> SqliteDirectory::list_keys_by_identity_type(std::string_view identity_type) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, kByType, "list_keys_by_identity_type", [&](SqliteStmt& s) { s.bind(1, identity_type); },
        key_record_from_sqlite);
  });
}

// Gives every row that holds this public key, whichever key scrubbed it, in key id order. The
// narrower listings below exist for callers that must not depend on how many rows others have
// filed.
FedResult<std::vector<KeyRecord>> SqliteDirectory::list_keys_by_ed25519(std::string_view pubkey_ed25519_base64) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, kByEd25519, "list_keys_by_ed25519", [&](SqliteStmt& s) { s.bind(1, pubkey_ed25519_base64); },
        key_record_from_sqlite);
  });
}

// Gives two rows at most: a size of 2 means that the key has more than one self-signed row, not
// that it has exactly two.
FedResult<std::vector<KeyRecord>> SqliteDirectory::self_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, kSelfSignedByEd25519, "self_signed_keys_by_ed25519",
        [&](SqliteStmt& s) { s.bind(1, pubkey_ed25519_base64); }, key_record_from_sqlite);
  });
}

// One page of a listing in key id order. For the next page the caller passes the last key id it
// received as after; a page shorter than the limit is the last one.
FedResult<std::vector<KeyRecord>> SqliteDirectory::keys_by_ed25519_scrubbed_by_its_key(
    std::string_view pubkey_ed25519_base64, std::optional<std::string_view> after, std::size_t limit) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, after ? kScrubbedByItsKeyAfter : kScrubbedByItsKey, "keys_by_ed25519_scrubbed_by_its_key",
        [&](SqliteStmt& s) {
          s.bind(1, pubkey_ed25519_base64);
          // SQLite treats a negative LIMIT as no limit, and a very large size_t would turn
          // negative in the cast. Capping it first keeps a huge limit merely huge; 0 gives an
          // empty page.
          s.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
          if (after) s.bind(3, after->empty() ? std::string_view("") : *after);  // a view of nothing would bind NULL
        },
        key_record_from_sqlite);
  });
}

// Pages like the method above, but over the rows of one scrub key, with parameters in the order of
// its own pair of statements.
FedResult<std::vector<KeyRecord>> SqliteDirectory::keys_by_ed25519_scrubbed_by(std::string_view pubkey_ed25519_base64,
                                                                               std::string_view scrub_key_id,
                                                                               std::optional<std::string_view> after,
                                                                               std::size_t limit) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, after ? kByEd25519ScrubbedByAfter : kByEd25519ScrubbedBy, "keys_by_ed25519_scrubbed_by",
        [&](SqliteStmt& s) {
          s.bind(1, pubkey_ed25519_base64);
          s.bind(2, scrub_key_id);
          s.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
          // An empty resume point has to reach SQL as an empty text: comparing key_id with NULL is
          // not true for any row, so the page would come back empty.
          if (after) s.bind(4, after->empty() ? std::string_view("") : *after);
        },
        key_record_from_sqlite);
  });
}

// Returns rows that carry the mark. The mark is stored with the row by insert_key_row or rewrite
// and taken off by clear_key_marks, so it says what the writer decided then.
FedResult<std::vector<KeyRecord>> SqliteDirectory::holder_signed_keys_by_ed25519(std::string_view pubkey_ed25519_base64) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, kHolderSignedByEd25519, "holder_signed_keys_by_ed25519",
        [&](SqliteStmt& s) { s.bind(1, pubkey_ed25519_base64); }, key_record_from_sqlite);
  });
}

// Returns up to three rows around the instant: one in force, the last ended and the next to start.
// Nothing in the answer says which is which, so the caller has to compare the validity times. With
// a second key half given, rows are matched by the digest of both halves, not by the Ed25519 key
// alone.
FedResult<std::vector<KeyRecord>> SqliteDirectory::windows_by_ed25519(
    std::string_view pubkey_ed25519_base64, std::optional<std::string_view> pubkey_ml_dsa_65_base64, Instant at) {
  // The instant as the rows' ends are kept (migration 205): microseconds from 4714-11-24 BC, the
  // earliest instant the engine holds; one past any year an end is read in stays below the mark of
  // an end later than any instant.
  constexpr __int128 kOriginNanos = static_cast<__int128>(210866803200) * 1'000'000'000;
  // Needs 128 bits, because the origin alone is about 2.1e20 nanoseconds and a signed 64-bit
  // integer ends near 9.2e18. The sum is positive for any 64-bit count, so the division rounds
  // down to the microsecond. For 1970-01-01 the result is 210866803200000000.
  const __int128 us = (static_cast<__int128>(at.time_since_epoch().count()) + kOriginNanos) / 1000;
  // The lower bound keeps the value non-negative, which the shifts in the statement need in order
  // to name a node.
  const auto instant_us = static_cast<std::int64_t>(std::clamp<__int128>(us, 0, INT64_MAX - 1));
  // Made outside the lambda so that the string behind the view bound below lives until the query
  // has run.
  const std::string digest =
      pubkey_ml_dsa_65_base64 ? store::signer_identity(pubkey_ed25519_base64, *pubkey_ml_dsa_65_base64) : "";
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all_compiled<KeyRecord>(
        conn, pubkey_ml_dsa_65_base64 ? kWindowsByKeys : kWindowsByEd25519, "windows_by_ed25519",
        [&](SqliteStmt& s) {
          s.bind(1, pubkey_ed25519_base64);
          s.bind(2, instant_us);
          if (pubkey_ml_dsa_65_base64) s.bind(3, std::string_view(digest));
        },
        key_record_from_sqlite);
  });
}

// Marked rows of all keys, in key id order. Being listed means that the mark is still set;
// clear_key_marks is how a row leaves the list without being rewritten.
FedResult<std::vector<KeyRecord>> SqliteDirectory::accord_conferral_candidates() {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(
        conn, kAccordConferralCandidates, "accord_conferral_candidates", [](SqliteStmt&) {}, key_record_from_sqlite);
  });
}

// Gives the id that comes first by the database's ordering among those that have a key row. It is
// empty if the span is empty or if none of the ids is stored.
FedResult<std::optional<std::string>> SqliteDirectory::first_in_key_order(std::span<const std::string> key_ids) {
  // The ids travel as one JSON array in one parameter, so the statement text stays the same for
  // any number of them.
  const std::string ids = string_array_json(std::vector<std::string>(key_ids.begin(), key_ids.end()));
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<std::string>(
        conn, kFirstInKeyOrder, "first_in_key_order", [&](SqliteStmt& s) { s.bind(1, ids); },
        [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
  });
}

// The two spans run in parallel: row_hashes[i] is the hash of the row of key_ids[i] as the caller
// last read it. If one span is longer, its surplus entries find no partner in the join and are
// ignored.
FedResult<void> SqliteDirectory::clear_key_marks(KeyMark mark, std::span<const std::string> key_ids,
                                                 std::span<const std::string> row_hashes) {
  const std::string ids = string_array_json(std::vector<std::string>(key_ids.begin(), key_ids.end()));
  const std::string hashes = string_array_json(std::vector<std::string>(row_hashes.begin(), row_hashes.end()));
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    // The column name cannot be a bound parameter, which is why there is one statement for each
    // mark.
    const char* sql = mark == KeyMark::holder_signed_candidate ? kClearHolderSigned : kClearAccordConferral;
    auto r = execute(conn, sql, "clear_key_marks", [&](SqliteStmt& s) {
      s.bind(1, ids);
      s.bind(2, hashes);
    });
    // The number of cleared rows is dropped, so success may also mean that a row had changed and
    // kept its mark.
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Statements about the key, newest first by asserted_at.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_attestations_for(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kAttestationsFor, "list_attestations_for", [&](SqliteStmt& s) { s.bind(1, key_id); },
        attestation_from_sqlite);
  });
}

// Statements filed under the key id as their attester. Those that reached the store under another
// id of the signer are found by list_attestations_copied_under.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_attestations_by(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kAttestationsBy, "list_attestations_by", [&](SqliteStmt& s) { s.bind(1, key_id); },
        attestation_from_sqlite);
  });
}

// Finds statements filed under another key id of which a copy came in under this one. The rows
// returned carry the id they are filed under, so attesting_key_id differs from key_id in each of
// them.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_attestations_copied_under(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kAttestationsCopiedUnder, "list_attestations_copied_under", [&](SqliteStmt& s) { s.bind(1, key_id); },
        attestation_from_sqlite);
  });
}

// Tells under which key ids copies of statements about the subject exist; each id is given once,
// and ids without a key row are left out.
FedResult<std::vector<std::string>> SqliteDirectory::list_copy_key_ids_about(std::string_view attested_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<std::string>(
        conn, kCopyKeyIdsAbout, "list_copy_key_ids_about", [&](SqliteStmt& s) { s.bind(1, attested_key_id); },
        [](const SqliteRow& r) { return sqlite_text(r.text(0)); });
  });
}

// Uses no more of the row than its attestation_id; signer and signed bytes are taken from the
// stored row, so a stale copy in the caller's hands does no harm.
FedResult<std::vector<std::string>> SqliteDirectory::statement_copied_under(const codec::Attestation& row) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<std::string>(
        conn, kStatementCopiedUnder, "statement_copied_under", [&](SqliteStmt& s) { s.bind(1, row.attestation_id); },
        [](const SqliteRow& r) { return sqlite_text(r.text(0)); });
  });
}

// Forgets that the statement was copied under key_id. The deleted count is dropped, so a copy that
// does not exist is no error and the call can be repeated.
FedResult<void> SqliteDirectory::take_statement_copy(const codec::Attestation& row, std::string_view key_id) {
  auto taken = backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kTakeStatementCopy, "take_statement_copy", [&](SqliteStmt& s) {
      s.bind(1, row.attestation_id);
      s.bind(2, key_id);
    });
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

// Files a statement under another key id. Two tables change, so both statements run inside one
// immediate block: a failure of the second is returned from the block as its result and not left
// as a finished move.
FedResult<void> SqliteDirectory::move_statement(const codec::Attestation& row, const MovedStatement& moved) {
  constexpr std::string_view prefix = "move_statement";
  auto done = backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      // The attestation id stays the same, and the delete after it relies on that to find the
      // signer and signed bytes of the moved row.
      auto changed = execute(conn, kMoveStatement, prefix, [&](SqliteStmt& s) {
        s.bind(1, row.attestation_id);
        s.bind(2, moved.key_id);
        s.bind(3, moved.attested_key_id);
        s.bind(4, moved.vazariv_row_hash);
      });
      if (!changed) return std::unexpected(std::move(changed.error()));
      // The copy under the id it moves to is the row now.
      auto taken = execute(conn, kTakeStatementCopy, prefix, [&](SqliteStmt& s) {
        s.bind(1, row.attestation_id);
        s.bind(2, moved.key_id);
      });
      if (!taken) return std::unexpected(std::move(taken.error()));
      return {};
    });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Searches by public key, not by key id, so it finds what the signer filed under any of its ids.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_attestations_of_signer(
    std::string_view pubkey_ed25519_base64, std::string_view type_prefix) {
  // Turns the prefix into a half-open range, which an index can serve as one stretch: for types
  // that begin with ab, a range such as from ab up to but not including ac. An empty prefix has no
  // such bounds and is refused before the store is touched.
  const auto bounds = type_prefix_bounds(type_prefix);
  if (!bounds) return std::unexpected(fe::InvalidArgument{"list_attestations_of_signer: an empty type prefix names no kind"});
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kAttestationsOfSigner, "list_attestations_of_signer",
        [&](SqliteStmt& s) {
          s.bind(1, pubkey_ed25519_base64);
          s.bind(2, std::string_view(bounds->first));
          s.bind(3, std::string_view(bounds->second));
        },
        attestation_from_sqlite);
  });
}

// One method for the exact type and for the prefix.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_attestations_for_type(std::string_view key_id,
                                                                                       std::string_view type,
                                                                                       TypeMatch match) {
  // Also serves as the switch below: it is set for a prefix match and stays empty for an exact
  // one, so statement and binds cannot disagree.
  std::optional<std::pair<std::string, std::string>> bounds;
  // The bounds are computed inside the condition, after the test for a prefix. An exact match
  // skips this, so there an empty type is searched for as it is.
  if (match == TypeMatch::prefix && !(bounds = type_prefix_bounds(type)))
    return std::unexpected(fe::InvalidArgument{"list_attestations_for_type: an empty type prefix names no kind"});
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, bounds ? kAttestationsForTypePrefix : kAttestationsForType, "list_attestations_for_type",
        [&](SqliteStmt& s) {
          s.bind(1, key_id);
          s.bind(2, bounds ? std::string_view(bounds->first) : type);
          if (bounds) s.bind(3, std::string_view(bounds->second));
        },
        attestation_from_sqlite);
  });
}

// Gives distinct granter ids in ascending order, to be read page by page with the last id as the
// next after. The cost grows with the number of granters returned, not with the number of
// delegations each of them has filed.
FedResult<std::vector<std::string>> SqliteDirectory::list_delegation_granters_about(std::string_view attested_key_id,
                                                                                  DelegationKind kind,
                                                                                  std::string_view after,
                                                                                  std::size_t limit) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<std::string>(
        conn,
        kind == DelegationKind::owner_bindings ? kOwnerBindingGrantersAbout
        : kind == DelegationKind::from_users   ? kUserGrantersAbout
                                               : kDelegationGrantersAbout,
        "list_delegation_granters_about",
        [&](SqliteStmt& s) {
          s.bind(1, attested_key_id);
          s.bind(2, after.empty() ? std::string_view("") : after);  // a view of nothing would bind NULL
          s.bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        },
        [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
  });
}

// Reads one granter's delegations, usually one found by list_delegation_granters_about.
// DelegationKind::from_users shares the plain statement, because the granter is already fixed here
// and that kind says something about the granter, not about the row.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_delegations_about_by(std::string_view attested_key_id,
                                                                                      std::string_view attesting_key_id,
                                                                                      DelegationKind kind) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kind == DelegationKind::owner_bindings ? kOwnerBindingsAboutBy : kDelegationsAboutBy,
        "list_delegations_about_by",
        [&](SqliteStmt& s) {
          s.bind(1, attested_key_id);
          s.bind(2, attesting_key_id);
        },
        attestation_from_sqlite);
  });
}

// The statement turns attesting_key_id into its signer and compares signers, so a retraction filed
// under another key id of the same signer is found too.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_retractions_about_by(std::string_view attested_key_id,
                                                                                      std::string_view attesting_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kRetractionsAboutBy, "list_retractions_about_by",
        [&](SqliteStmt& s) {
          s.bind(1, attested_key_id);
          s.bind(2, attesting_key_id);
        },
        attestation_from_sqlite);
  });
}

// Finds retractions that name one attestation in their envelope, again by signer. The order is
// left open; a caller that wants the newest has to compare asserted_at itself.
FedResult<std::vector<codec::Attestation>> SqliteDirectory::list_retractions_naming_by(std::string_view attestation_id,
                                                                                      std::string_view attesting_key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Attestation>(
        conn, kRetractionsNamingBy, "list_retractions_naming_by",
        [&](SqliteStmt& s) {
          s.bind(1, attestation_id);
          s.bind(2, attesting_key_id);
        },
        attestation_from_sqlite);
  });
}

// Records a withdrawal once. Repeating it with the same successor and digest succeeds and keeps
// the first withdrawn_at; different content for the same key id is a conflict, and the stored row
// stays as it is.
FedResult<void> SqliteDirectory::record_canonical_withdrawal(std::string_view key_id, std::optional<std::string_view> superseded_by,
                                            std::string_view digest) {
  constexpr std::string_view prefix = "record_canonical_withdrawal";
  // The time is cut to microseconds before the hash is made, so the hash covers the same instant
  // that is bound for storage below.
  codec::CanonicalWithdrawal w{std::string(key_id), codec::truncate_to_micros(time::now()), std::string(digest),
                               superseded_by ? std::optional<std::string>(*superseded_by) : std::nullopt, ""};
  // The hash is computed while its own member is still empty, then filled in.
  w.vazariv_row_hash = codec::canonical_withdrawal_row_hash(w);
  return backend_->with_conn([&](SqliteConn& conn) {
    // The probe and the insert share one immediate block, so that the answer of the probe still
    // holds when the row is written.
    return immediate(conn, prefix, [&]() -> FedResult<void> {
      auto s = SqliteStmt::prepare(conn, kWithdrawalProbe);
      if (!s) return std::unexpected(backend(prefix, s.error()));
      s->bind(1, key_id);
      const int rc = s->step();
      if (rc == SQLITE_ROW) {
        // NULL is kept apart from an empty text: a withdrawal without a successor matches another
        // without one, not one whose successor is empty.
        const std::optional<std::string> by = s->is_null(0) ? std::nullopt : std::optional(s->text(0));
        // The time is left out of the comparison because each call makes a new one; comparing it
        // would turn every repeat into a conflict.
        if (by == w.superseded_by && s->text(1) == w.authority_decision_digest) return {};
        return std::unexpected(
            fe::Conflict{fmt::format("canonical_role_withdrawal for {} already exists with different content", key_id)});
      }
      // Neither a row nor the end of the result means that the step failed. Without this check a
      // failed probe would pass for a missing row and go on to the insert.
      if (rc != SQLITE_DONE) return std::unexpected(backend(prefix, conn.errmsg()));
      auto ins = execute(conn, kWithdrawalInsert, prefix, [&](SqliteStmt& q) {
        q.bind(1, w.key_id);
        q.bind(2, store_time_text(w.withdrawn_at));
        q.bind(3, w.authority_decision_digest);
        q.bind(4, w.superseded_by);
        q.bind(5, w.vazariv_row_hash);
      });
      if (!ins) return std::unexpected(std::move(ins.error()));
      return {};
    });
  });
}

// An empty optional means that the canonical role of this key id has no withdrawal on record.
FedResult<std::optional<codec::CanonicalWithdrawal>> SqliteDirectory::lookup_canonical_withdrawal(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::CanonicalWithdrawal>(
        conn, kWithdrawalLookup, "lookup_canonical_withdrawal", [&](SqliteStmt& s) { s.bind(1, key_id); },
        withdrawal_from_sqlite);
  });
}

FedResult<std::vector<codec::CanonicalWithdrawal>> SqliteDirectory::list_canonical_withdrawals() {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::CanonicalWithdrawal>(
        conn, kWithdrawalList, "list_canonical_withdrawals", [](SqliteStmt&) {}, withdrawal_from_sqlite);
  });
}

// Tries once and does not wait. It gives the lease as stored, with the version the holder has to
// present later, or nothing while another lease on the name is fresh.
FedResult<std::optional<SharedInstanceLease>> SqliteDirectory::try_acquire_shared_instance(
    std::string_view name, std::int32_t pid, std::string_view host,
    std::optional<std::chrono::nanoseconds> stale_after) {
  constexpr std::string_view prefix = "try_acquire_shared_instance";
  const Instant now = time::now();
  // A missing or negative duration falls back to the default. Zero is accepted and puts the cutoff
  // at the present, so a lease whose heartbeat lies before now can be taken over at once.
  const std::chrono::nanoseconds timeout =
      stale_after && *stale_after >= std::chrono::nanoseconds::zero() ? *stale_after : DEFAULT_LEASE_STALE_AFTER;
  // A nanosecond count reaches back at most 292 years, so the cutoff stays representable.
  const Instant cutoff = now - timeout;
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::optional<SharedInstanceLease>> {
    auto changed = execute(conn, kLeaseAcquire, prefix, [&](SqliteStmt& s) {
      s.bind(1, name);
      s.bind(2, std::int64_t{pid});
      s.bind(3, host);
      // acquired_at and the first heartbeat both come from this one value. With a timeout of 30
      // seconds and now at 12:00:00, the cutoff is 11:59:30: a heartbeat of 11:59:29 is stale,
      // while one of exactly 11:59:30 still holds.
      s.bind(4, lease_time_text(now));
      s.bind(5, lease_time_text(cutoff));
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The upsert changed nothing because the name is held by a lease that is not stale; this is an
    // ordinary answer, not an error.
    if (*changed == 0) return std::nullopt;
    // Read back on the same connection, since the statement itself raised the version and the
    // caller cannot know it.
    return read_lease_required(conn, name, prefix);
  });
}

// Extends the lease. An empty result tells the holder that the lease was released or taken over,
// so it must stop acting as the owner and acquire again.
FedResult<std::optional<SharedInstanceLease>> SqliteDirectory::heartbeat_shared_instance(const SharedInstanceLease& lease) {
  constexpr std::string_view prefix = "heartbeat_shared_instance";
  const std::string now = lease_time_text(time::now());
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::optional<SharedInstanceLease>> {
    auto changed = execute(conn, kLeaseHeartbeat, prefix, [&](SqliteStmt& s) {
      s.bind(1, now);
      s.bind(2, lease.instance_name);
      s.bind(3, lease.lease_version);
      // The host name is not compared; name, version and pid identify the holder.
      s.bind(4, std::int64_t{lease.owner_pid});
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::nullopt;
    return read_lease_required(conn, lease.instance_name, prefix);
  });
}

// Reports the lease whether fresh or stale, without changing it; the reader judges its age by
// last_heartbeat_at.
FedResult<std::optional<SharedInstanceLease>> SqliteDirectory::lookup_shared_instance_lease(std::string_view name) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<SharedInstanceLease>(
        conn, kLeaseRead, "lookup_shared_instance_lease", [&](SqliteStmt& s) { s.bind(1, name); }, lease_from_sqlite);
  });
}

// Deletes the lease if it is still the caller's. After a takeover the version differs, so a late
// release cannot remove the new holder's lease; that case and a second release both end as
// success.
FedResult<void> SqliteDirectory::release_shared_instance_lease(const SharedInstanceLease& lease) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<void> {
    auto r = execute(conn, kLeaseRelease, "release_shared_instance_lease", [&](SqliteStmt& s) {
      s.bind(1, lease.instance_name);
      s.bind(2, lease.lease_version);
      s.bind(3, std::int64_t{lease.owner_pid});
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Answers whether any attestation, of any tier, names the key id as its attester. Copies recorded
// under the id do not count.
FedResult<bool> SqliteDirectory::attestations_filed_under(std::string_view key_id) {
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<bool> {
    auto r = query_one<std::optional<std::string>>(
        conn, kFiledUnder, "attestations filed under the key id", [&](SqliteStmt& s) { s.bind(1, key_id); },
        decode_text0);
    if (!r) return std::unexpected(std::move(r.error()));
    // The outer optional says whether a row was found, and that is the answer; the text inside it
    // is not looked at.
    return r->has_value();
  });
}

// Builds one statement from the filters that are set, joined by AND, and reads it newest
// valid_from first. The next page starts strictly after the cursor, which the caller fills from
// the last record of this one.
std::expected<std::vector<KeyRecord>, errors::ReadError> SqliteDirectory::list_keys_page(
    const FederationKeyFilter& filter, const std::optional<FederationKeyCursor>& cursor,
    std::int64_t limit) {
  namespace rd = errors::read;
  std::vector<std::string> conditions;
  std::vector<std::string> texts;
  // Stores a value and returns its parameter number, which is the size of the list after the push,
  // so the first is 1. With agent_id_hash and algorithm set they become ?1 and ?2, and the limit
  // becomes ?3. Values reach SQL as binds and not as part of the text.
  auto param = [&](std::string value) {
    texts.push_back(std::move(value));
    return texts.size();
  };
  if (filter.agent_id_hash)
    conditions.push_back(fmt::format("(identity_type = 'agent' AND identity_ref = ?{})", param(*filter.agent_id_hash)));
  if (filter.algorithm) conditions.push_back(fmt::format("algorithm = ?{}", param(*filter.algorithm)));
  // Any revocation row of the key counts as revoked, with no look at when it takes effect.
  if (filter.revoked)
    conditions.push_back(fmt::format(
        "{} (SELECT 1 FROM federation_revocations r WHERE r.revoked_key_id = federation_keys.key_id)",
        *filter.revoked ? "EXISTS" : "NOT EXISTS"));
  if (filter.pqc_completed)
    conditions.push_back(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  // The scope is read from the policy of the peer's metadata. A key without such a row, or whose
  // row has removed_at set, does not match any scope.
  if (filter.cohort_scope)
    conditions.push_back(fmt::format(
        "EXISTS (SELECT 1 FROM federation_peer_metadata pm WHERE pm.key_id = federation_keys.key_id AND "
        "pm.removed_at IS NULL AND json_extract(pm.policy_blob, '$.cohort_scope') = ?{})",
        param(*filter.cohort_scope)));
  if (cursor) {
    // Refused before any query, because a cursor of another version may mean its members
    // differently.
    if (cursor->version != "v1")
      return std::unexpected(
          rd::InvalidCursor{fmt::format("FederationKeyCursor version {} unsupported; v1 only", cursor->version)});
    // The time is written in the store's text form because the column is compared as text. The two
    // calls stand on their own lines, since the order in which function arguments are evaluated is
    // not fixed.
    const auto a = param(store_time_text(cursor->last_valid_from));
    const auto b = param(cursor->last_key_id);
    // A row value compares its first part and then, on a tie, the second, just as the ORDER BY
    // sorts. After a cursor of time T2 and key k5 come k4 at T2 and any key at an earlier time, so
    // rows with equal times are neither repeated nor skipped.
    conditions.push_back(fmt::format("(valid_from, key_id) < (?{}, ?{})", a, b));
  }
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;
  // The limit takes the number after the last text. It is passed on as it came, and SQLite reads a
  // negative one as no limit, so its range is for the caller to keep.
  const std::string sql = fmt::format("SELECT {} FROM federation_keys {} ORDER BY valid_from DESC, key_id DESC LIMIT ?{}",
                                      KEY_COLUMNS, where, texts.size() + 1);
  return backend_->with_conn([&](SqliteConn& conn) -> std::expected<std::vector<KeyRecord>, errors::ReadError> {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(rd::Backend{fmt::format("list_federation_keys prepare: {}", s.error())});
    // Binds in the order in which param numbered the values; the list must not be reordered
    // between the two.
    for (size_t i = 0; i < texts.size(); ++i) s->bind(static_cast<int>(i + 1), texts[i]);
    s->bind(static_cast<int>(texts.size() + 1), limit);
    std::vector<KeyRecord> out;
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      // A row that does not decode fails the whole page, so a caller does not mistake a page with
      // a gap for a complete one.
      auto r = key_record_from_sqlite(SqliteRow(s->get()));
      if (!r) return std::unexpected(rd::Backend{fmt::format("list_federation_keys row: {}", r.error())});
      out.push_back(std::move(*r));
    }
    // The loop also ends on an error; just SQLITE_DONE means that the rows were read to the end.
    if (rc != SQLITE_DONE) return std::unexpected(rd::Backend{fmt::format("list_federation_keys query: {}", conn.errmsg())});
    return out;
  });
}

// Returns rows whose identity_type merely contains the word; whether a key really holds the
// canonical role is left to the caller.
FedResult<std::vector<KeyRecord>> SqliteDirectory::canonical_candidates() {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<KeyRecord>(conn, kCanonical, "list_canonical_servers", [](SqliteStmt&) {}, key_record_from_sqlite);
  });
}

// Adds the key if its id is free and otherwise reports what is stored under it, so the caller can
// compare. It does not overwrite. Errors are plain text with the operation's name in front.
std::expected<FederationDirectory::AccordKeyInsert, std::string> SqliteDirectory::insert_accord_public_key(
    std::string_view key_id, std::string_view public_key_b64, std::string_view algorithm,
    const std::optional<std::string>& description, const std::optional<Instant>& expires_at,
    const std::optional<std::string>& added_by) {
  return backend_->with_conn([&](SqliteConn& conn) -> std::expected<AccordKeyInsert, std::string> {
    auto fail = [&](std::string_view text) {
      return std::unexpected(fmt::format("register_accord_public_key: {}", text));
    };
    auto ins = SqliteStmt::prepare(conn, kAccordInsert);
    if (!ins) return fail(ins.error());
    ins->bind(1, key_id);
    ins->bind(2, public_key_b64);
    ins->bind(3, algorithm);
    ins->bind(4, description);
    ins->bind(5, opt_time_text(expires_at));
    ins->bind(6, added_by);
    if (ins->step() != SQLITE_DONE) return fail(conn.errmsg());
    // Read straight after the step, before another statement on the connection can change the
    // count. One changed row means that the insert took place, and no stored key is reported.
    if (conn.changes() == 1) return AccordKeyInsert{true, std::nullopt};
    auto read = query_one<std::optional<std::string>>(
        conn, kAccordRead, "register_accord_public_key", [&](SqliteStmt& q) { q.bind(1, key_id); }, decode_text0);
    // Counts on query_one failing with fe::Backend and no other alternative; std::get would throw
    // for a different one.
    if (!read) return std::unexpected(std::string(std::get<fe::Backend>(read.error().variant()).detail));
    // The read has two layers: no row, and a row whose column is NULL. Both are flattened into an
    // absent stored key.
    return AccordKeyInsert{false, read->value_or(std::nullopt)};
  });
}

// Inserts a new key row or says why not: the id exists with the same hash, it exists with another,
// or the same signed bytes for the same Ed25519 key are already registered under another key id.
// These outcomes are results; the error side is for a failing store.
FedResult<FederationDirectory::InsertResult> SqliteDirectory::insert_key_row(const KeyRecord& r, const std::string& envelope,
                                       const std::optional<std::string>& evidence, const crypto::Bytes& content_hash,
                                       const std::string& scrubs, const KeyMarks& marks) {
  return backend_->with_conn([&](SqliteConn& conn) {
    // All checks and the insert run in one immediate block, so that no other writer can take the
    // id or file the same registration in between.
    return immediate(conn, "conflict check", [&]() -> FedResult<InsertResult> {
      auto stored = query_one<std::optional<std::string>>(
          conn, kStoredHash, "conflict check", [&](SqliteStmt& s) { s.bind(1, r.key_id); }, decode_text0);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // The outer optional tells whether the key id has a row. A NULL hash inside it compares
      // unequal to any text and so counts as different.
      if (*stored)
        return **stored == r.vazariv_row_hash ? InsertResult::exists_same : InsertResult::exists_different;
      // Asked after the check of the id itself, so sending the same record again is reported as
      // existing and not as a replay. The decoder ignores the row and returns 1, since being found
      // is all that matters.
      auto elsewhere = query_one<std::int64_t>(
          conn, kRegisteredElsewhere, "conflict check",
          [&](SqliteStmt& s) {
            s.bind(1, r.pubkey_ed25519_base64);
            s.bind_blob(2, content_hash);
            s.bind(3, r.key_id);
          },
          [](const SqliteRow&) -> std::expected<std::int64_t, std::string> { return 1; });
      if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
      if (*elsewhere) return InsertResult::replays_registration;
      auto ins = execute(conn, kInsert, "insert federation_keys", [&](SqliteStmt& s) {
        s.bind(1, r.key_id);
        s.bind(2, r.pubkey_ed25519_base64);
        s.bind(3, r.pubkey_ml_dsa_65_base64);
        s.bind(4, r.algorithm);
        s.bind(5, r.identity_type);
        s.bind(6, r.identity_ref);
        s.bind(7, store_time_text(r.valid_from));
        s.bind(8, opt_time_text(r.valid_until));
        s.bind(9, envelope);
        s.bind_blob(10, content_hash);
        s.bind(11, r.scrub_signature_classical);
        s.bind(12, r.scrub_signature_pqc);
        s.bind(13, r.scrub_key_id);
        s.bind(14, store_time_text(r.scrub_timestamp));
        s.bind(15, opt_time_text(r.pqc_completed_at));
        s.bind(16, r.vazariv_row_hash);
        s.bind(17, roles_text(r.roles));
        s.bind(18, evidence);
        // A record without a consent role is stored with the word unregistered, so the column
        // holds a value for each row inserted here.
        s.bind(19, r.consent_role.value_or("unregistered"));
        s.bind(20, scrubs);
        // The marks come from the caller and are stored as 0 or 1, the form the conditions of the
        // listings compare with.
        s.bind(21, std::int64_t{marks.holder_signed_candidate});
        s.bind(22, std::int64_t{marks.accord_conferral_candidate});
      });
      if (!ins) return std::unexpected(std::move(ins.error()));
      return InsertResult::inserted;
    });
  });
}

// Replaces a self-signed row with one that carries another key's scrub. The result is the number
// of rows changed: 1 for success, 0 if the row is missing, holds another Ed25519 key or is no
// longer self-signed.
FedResult<std::int64_t> SqliteDirectory::update_key_adopt(const KeyRecord& r, const KeyRewrite& cols) {
  return rewrite(kAdopt, r, cols, std::nullopt, fmt::format("adopt_scrub_upgrade {}", r.key_id));
}

// Replaces a row scrubbed by another key. prior is the row hash the caller based its decision on;
// 0 rows changed means that the row is no longer that one and has to be read again.
FedResult<std::int64_t> SqliteDirectory::update_key_supersede(const KeyRecord& r, const KeyRewrite& cols,
                                             const std::string& prior) {
  return rewrite(kSupersede, r, cols, prior, fmt::format("supersede_canonical_record {}", r.key_id));
}

// Rewrites the row whatever its scrub key is, as long as its hash is still prior and it holds the
// same Ed25519 key.
FedResult<std::int64_t> SqliteDirectory::update_key_copy(const KeyRecord& r, const KeyRewrite& cols,
                                                    const std::string& prior) {
  return rewrite(kCopy, r, cols, prior, fmt::format("put_public_key {}", r.key_id));
}

// Changes the role alone. The row hash is not recomputed here, and an unknown key id shows as 0
// rows changed.
FedResult<std::int64_t> SqliteDirectory::update_consent_role(std::string_view key_id, std::string_view token) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kConsent, "set_consent_role", [&](SqliteStmt& s) {
      s.bind(1, key_id);
      s.bind(2, token);
    });
  });
}

// Completes a pending row with its post-quantum half. The caller supplies the row hash for the
// finished row; a result of 0 means that the key id is unknown or was completed before.
FedResult<std::int64_t> SqliteDirectory::update_key_pqc(std::string_view key_id, const std::optional<std::string>& pubkey,
                                                        std::string_view sig, Instant at, const std::string& row_hash) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, kAttachPqc, "attach_key_pqc_signature", [&](SqliteStmt& s) {
      s.bind(1, pubkey);
      s.bind(2, sig);
      s.bind(3, store_time_text(at));
      s.bind(4, row_hash);
      s.bind(5, key_id);
    });
  });
}

// Lists keys that still lack their post-quantum signature, oldest valid_from first, so the longest
// waiting come up first when the limit cuts the list.
FedResult<std::vector<FederationDirectory::PendingText>> SqliteDirectory::select_pending_keys(
    std::int64_t limit, std::optional<std::string_view> scrubbed_by) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<PendingText>(
        conn, kPending, "list_hybrid_pending_keys",
        [&](SqliteStmt& s) {
          s.bind(1, limit);
          // An absent scrubbed_by has to arrive as NULL, which is what turns the filter off in the
          // statement.
          s.bind(2, scrubbed_by);
        },
        [](const SqliteRow& row) -> std::expected<PendingText, std::string> {
          auto a = row.text(0);
          auto b = row.text(1);
          auto c = row.text(2);
          auto d = row.text(3);
          // Checked in column order after all four reads, so the message is that of the leftmost
          // column that failed.
          if (!a) return std::unexpected(a.error().message());
          if (!b) return std::unexpected(b.error().message());
          if (!c) return std::unexpected(c.error().message());
          if (!d) return std::unexpected(d.error().message());
          // The tier is left out and stays unset: it belongs to attestation listings, and this
          // query does not select it.
          return PendingText{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
        });
  });
}

// The shared body of the three rewrites. They differ in their WHERE clause, in whether a prior
// hash is bound and in the prefix of their errors, so a column added to kRewriteSet needs its bind
// here once.
FedResult<std::int64_t> SqliteDirectory::rewrite(const std::string& sql, const KeyRecord& r, const KeyRewrite& cols,
                                const std::optional<std::string>& prior, const std::string& prefix) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return execute(conn, sql, prefix, [&](SqliteStmt& s) {
      s.bind(1, r.key_id);
      s.bind(2, r.pubkey_ml_dsa_65_base64);
      s.bind(3, r.algorithm);
      s.bind(4, r.identity_type);
      s.bind(5, r.identity_ref);
      s.bind(6, store_time_text(r.valid_from));
      s.bind(7, opt_time_text(r.valid_until));
      s.bind(8, cols.envelope_json);
      s.bind_blob(9, cols.content_hash);
      s.bind(10, r.scrub_signature_classical);
      s.bind(11, r.scrub_signature_pqc);
      s.bind(12, r.scrub_key_id);
      s.bind(13, store_time_text(r.scrub_timestamp));
      s.bind(14, opt_time_text(r.pqc_completed_at));
      s.bind(15, r.vazariv_row_hash);
      s.bind(16, roles_text(cols.roles));
      s.bind(17, cols.evidence_json);
      // Used by the WHERE clauses and not written, so a record with a different Ed25519 key
      // changes no row.
      s.bind(18, r.pubkey_ed25519_base64);
      s.bind(19, cols.additional_scrubs_json);
      s.bind(20, std::int64_t{cols.marks.holder_signed_candidate});
      s.bind(21, std::int64_t{cols.marks.accord_conferral_candidate});
      // kAdopt ends at ?21. Binding a 22nd parameter there would be out of range for SQLite, so it
      // is bound just for the two statements that compare the prior hash.
      if (prior) s.bind(22, *prior);
    });
  });
}

// Reads back a lease that the calling method has just written on this same connection.
FedResult<std::optional<SharedInstanceLease>> SqliteDirectory::read_lease_required(SqliteConn& conn, std::string_view name,
                                                                 std::string_view prefix) {
  auto lease = query_one<SharedInstanceLease>(
      conn, kLeaseRead, prefix, [&](SqliteStmt& s) { s.bind(1, name); }, lease_from_sqlite);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // A missing row is an error here, unlike in lookup_shared_instance_lease, because the statement
  // before it reported a changed row.
  if (!*lease) return std::unexpected(backend(prefix, "Query returned no rows"));
  return lease;
}

}  // namespace sqlite_store

// The directory takes a share in the backend, so the store stays open for as long as the directory
// is in use.
std::shared_ptr<FederationDirectory> sqlite_directory(std::shared_ptr<store::SqliteBackend> backend) {
  return std::make_shared<sqlite_store::SqliteDirectory>(std::move(backend));
}

}  // namespace rodad::federation
