// Identity occurrences on PostgreSQL: the two upserts, the listings and the live lookup, with the
// rows' decoders.
#include "codec/write_errors.h"
#include "federation/directory/postgres_store.h"
#include "federation/records/occurrence_json.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// Stores and reads the bindings between an identity key and an occurrence key, one row per pair.
// Reads send a prepared SELECT and hand each row to one of two decoders; the signed decoder adds
// three columns and leaves the rest to the plain one. Both upserts start from the same nine
// parameters, so the SQL column order and the parameter order have to change together. A signed
// upsert locks its occurrence key, reads that key's bindings, asks the gate and only then writes,
// all in one transaction. A local upsert is a single statement that also clears the signed
// columns.
constexpr std::string_view kColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "vazariv_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, transport_binding";

// Only the identity is filtered here: expired and revoked bindings are listed too, as are local
// ones without a signature. kColumns is constexpr and so is ready before this string is built at
// start-up.
const std::string kList = fmt::format(
    "SELECT {} FROM reruzuver.federation_identity_occurrences WHERE identity_key_id = $1 ORDER BY occurrence_key_id "
    "ASC",
    kColumns);
// The three IS NOT NULL tests match the signed decoder, which reads those columns as required
// values. A local row, whose signed columns are NULL, would otherwise reach it and could not be
// decoded.
const std::string kListSigned = fmt::format(
    "SELECT {}, attesting_key_id, signed_envelope, signature FROM reruzuver.federation_identity_occurrences WHERE "
    "identity_key_id = $1 AND attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY occurrence_key_id ASC",
    kColumns);
// $3, where the key's own registration names its identity, leaves out every binding to another one.
const std::string kLookup = fmt::format(
    "SELECT {} FROM reruzuver.federation_identity_occurrences o WHERE o.occurrence_key_id = $1 AND ($3::text IS NULL "
    "OR o.identity_key_id = $3::text) AND (o.valid_until IS "
    "NULL OR o.valid_until > $2) AND NOT EXISTS (SELECT 1 FROM reruzuver.federation_identity_occurrence_revocations r "
    "WHERE r.identity_key_id = o.identity_key_id AND r.occurrence_key_id = o.occurrence_key_id AND r.effective_at <= "
    "$2) ORDER BY (o.attesting_key_id IS NOT NULL AND o.signed_envelope IS NOT NULL AND o.signature IS NOT NULL) DESC, "
    "o.asserted_at DESC, o.identity_key_id ASC LIMIT 1",
    kColumns);
// Unlike kLookup, this does not test valid_until, so a signed binding past its end is still
// returned. A revocation removes just the identity and occurrence pair it names: if A and B both
// signed for key K and A's binding is revoked, B's is still found.
const std::string kSignedToOthers = fmt::format(
    "SELECT {}, attesting_key_id, signed_envelope, signature FROM reruzuver.federation_identity_occurrences o WHERE "
    "o.occurrence_key_id = $1 AND o.identity_key_id <> $2 AND o.attesting_key_id IS NOT NULL AND o.signed_envelope IS "
    "NOT NULL AND o.signature IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
    "reruzuver.federation_identity_occurrence_revocations r WHERE r.identity_key_id = o.identity_key_id AND "
    "r.occurrence_key_id = o.occurrence_key_id AND r.effective_at <= $3) ORDER BY o.identity_key_id ASC",
    kColumns);
// Every binding of one occurrence key, the rows its signed put's check judges.
const std::string kOfOccurrence = fmt::format(
    "SELECT {} FROM reruzuver.federation_identity_occurrences WHERE occurrence_key_id = $1 ORDER BY identity_key_id "
    "ASC",
    kColumns);
// One occurrence key's signed bindings queue on this lock, so the second reads the first's row.
constexpr const char* kOccurrenceLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_identity_occurrences:occurrence:' || $1::text, 0))";
// A later binding replaces an earlier one; the stored binding again with a sooner end (the
// weakening the shared write made of a copy) ends it sooner.
constexpr const char* kUpsertSigned =
    "INSERT INTO reruzuver.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, vazariv_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "attesting_key_id, signed_envelope, signature, transport_binding) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12, $13) ON CONFLICT (identity_key_id, occurrence_key_id) DO UPDATE SET device_class = "
    "EXCLUDED.device_class, hardware_attestation = EXCLUDED.hardware_attestation, asserted_at = EXCLUDED.asserted_at, "
    "valid_until = EXCLUDED.valid_until, vazariv_row_hash = EXCLUDED.vazariv_row_hash, pubkey_x25519_base64 = "
    "EXCLUDED.pubkey_x25519_base64, pubkey_ml_kem_768_base64 = EXCLUDED.pubkey_ml_kem_768_base64, attesting_key_id = "
    "EXCLUDED.attesting_key_id, signed_envelope = EXCLUDED.signed_envelope, signature = EXCLUDED.signature, "
    "transport_binding = EXCLUDED.transport_binding WHERE EXCLUDED.asserted_at > "
    "reruzuver.federation_identity_occurrences.asserted_at OR (EXCLUDED.asserted_at = "
    "reruzuver.federation_identity_occurrences.asserted_at AND EXCLUDED.signature::text = "
    "reruzuver.federation_identity_occurrences.signature::text AND EXCLUDED.valid_until IS NOT NULL AND "
    "(reruzuver.federation_identity_occurrences.valid_until IS NULL OR EXCLUDED.valid_until < "
    "reruzuver.federation_identity_occurrences.valid_until))";
// The signed columns go with the content they were signed over.
constexpr const char* kUpsertLocal =
    "INSERT INTO reruzuver.federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, vazariv_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (identity_key_id, "
    "occurrence_key_id) DO UPDATE SET device_class = EXCLUDED.device_class, hardware_attestation = "
    "EXCLUDED.hardware_attestation, asserted_at = EXCLUDED.asserted_at, valid_until = EXCLUDED.valid_until, "
    "vazariv_row_hash = EXCLUDED.vazariv_row_hash, pubkey_x25519_base64 = EXCLUDED.pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64 = EXCLUDED.pubkey_ml_kem_768_base64, transport_binding = EXCLUDED.transport_binding, "
    "attesting_key_id = NULL, signed_envelope = NULL, signature = NULL";

template <class T>
using Text = RowText<T>;

// Reads the columns by name, so their order in the SELECT does not matter, but each name used here
// has to be in kColumns. The error is text naming what failed. The signed decoder calls this for
// its inner record, so a new column is decoded in one place.
Text<codec::IdentityOccurrence> pg_row_to_identity_occurrence(const PgRow& row) {
  codec::IdentityOccurrence o;
  DIRECTORY_ROW_TRY(identity, pg_text<std::string>(row, "identity_key_id"));
  o.identity_key_id = std::move(identity);
  DIRECTORY_ROW_TRY(occurrence, pg_text<std::string>(row, "occurrence_key_id"));
  o.occurrence_key_id = std::move(occurrence);
  DIRECTORY_ROW_TRY(device, pg_text<std::string>(row, "device_class"));
  o.device_class = std::move(device);
  DIRECTORY_ROW_TRY(hardware, pg_text<std::optional<std::string>>(row, "hardware_attestation"));
  o.hardware_attestation = std::move(hardware);
  DIRECTORY_ROW_TRY(asserted, pg_text<Instant>(row, "asserted_at"));
  o.asserted_at = asserted;
  DIRECTORY_ROW_TRY(until, pg_text<std::optional<Instant>>(row, "valid_until"));
  o.valid_until = until;
  DIRECTORY_ROW_TRY(hash, pg_text<std::string>(row, "vazariv_row_hash"));
  o.vazariv_row_hash = std::move(hash);
  DIRECTORY_ROW_TRY(x, pg_text<std::optional<std::string>>(row, "pubkey_x25519_base64"));
  DIRECTORY_ROW_TRY(ml, pg_text<std::optional<std::string>>(row, "pubkey_ml_kem_768_base64"));
  // The two encryption keys are set as a pair or not at all: a row holding just one of them yields
  // a record without encryption_pubkeys. occurrence_params keeps the same rule when writing.
  if (x && ml) o.encryption_pubkeys = codec::EncryptionPubkeys{std::move(*x), std::move(*ml)};
  DIRECTORY_ROW_TRY(binding, pg_text<std::optional<json::Value>>(row, "transport_binding"));
  // SQL NULL leaves transport_binding unset, while a stored value that does not decode fails the
  // whole row, so a damaged binding is never passed off as an absent one.
  if (binding) {
    auto b = decode<codec::OccurrenceTransportBinding>(*binding, Origin::tree);
    if (!b) return std::unexpected(fmt::format("transport_binding decode: {}", b.error().to_string()));
    o.transport_binding = std::move(*b);
  }
  return o;
}

// Needs a row from kListSigned or kSignedToOthers, since the other selects do not fetch the
// signer, envelope and signature. The signature is decoded into its type, while the envelope stays
// a JSON value.
Text<codec::SignedIdentityOccurrence> pg_row_to_signed_identity_occurrence(const PgRow& row) {
  codec::SignedIdentityOccurrence s;
  DIRECTORY_ROW_TRY(signer, pg_text<std::string>(row, "attesting_key_id"));
  s.attesting_key_id = std::move(signer);
  DIRECTORY_ROW_TRY(env, pg_text<json::Value>(row, "signed_envelope"));
  s.signed_envelope = std::move(env);
  DIRECTORY_ROW_TRY(sig_value, pg_text<json::Value>(row, "signature"));
  auto sig = decode<codec::TransportBindingSignature>(sig_value, Origin::tree);
  if (!sig) return std::unexpected(fmt::format("signature decode: {}", sig.error().to_string()));
  s.signature = std::move(*sig);
  DIRECTORY_ROW_TRY(o, pg_row_to_identity_occurrence(row));
  s.identity_occurrence = std::move(o);
  return s;
}

// Fills $1 to $9 in the column order both upserts share. The callers append the rest: the signed
// one adds signer, envelope, signature and transport binding as $10 to $13, the local one just the
// transport binding as $10.
PgParams occurrence_params(const codec::IdentityOccurrence& o) {
  PgParams p;
  p.text(o.identity_key_id).text(o.occurrence_key_id).text(o.device_class);
  opt_text(p, o.hardware_attestation);
  time_param(p, o.asserted_at);
  opt_time(p, o.valid_until).text(o.vazariv_row_hash);
  if (o.encryption_pubkeys) {
    p.text(o.encryption_pubkeys->x25519_base64).text(o.encryption_pubkeys->ml_kem_768_base64);
  } else {
    // Both places have to be filled even without keys. If they were skipped, the local upsert's
    // transport binding would land on $8, the X25519 column, and two parameters would be missing.
    p.null().null();
  }
  return p;
}

}  // namespace

FedResult<std::vector<codec::IdentityOccurrence>> PostgresDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) {
  return all<codec::IdentityOccurrence>(kList.c_str(), PgParams().text(identity_key_id),
                                        "list_identity_occurrences_for", pg_row_to_identity_occurrence);
}

FedResult<std::vector<codec::SignedIdentityOccurrence>> PostgresDirectory::list_signed_identity_occurrences_for(
    std::string_view identity_key_id) {
  return all<codec::SignedIdentityOccurrence>(kListSigned.c_str(), PgParams().text(identity_key_id),
                                              "list_signed_identity_occurrences_for",
                                              pg_row_to_signed_identity_occurrence);
}

// Picks at most one live binding. An end equal to now is already over, and a revocation effective
// exactly now already counts. Among several, signed comes before unsigned, then the latest
// asserted_at, then the lowest identity key: a signed binding from 09:00 wins over a local one
// from 11:00. Without `named`, $3 is NULL and any identity may match.
FedResult<std::optional<codec::IdentityOccurrence>> PostgresDirectory::live_binding_of(
    std::string_view occurrence_key_id, const std::optional<std::string>& named) {
  PgParams p;
  p.text(occurrence_key_id);
  // One reading of this process's clock serves as $2 for both the expiry and the revocation test,
  // so the two are judged at the same instant. The time goes in before `named`, because parameters
  // are numbered by the order in which they are added.
  time_param(p, time::now());
  opt_text(p, named);
  return one<codec::IdentityOccurrence>(kLookup.c_str(), p, "lookup_identity_for_occurrence",
                                        pg_row_to_identity_occurrence);
}

// Finds signed claims on this occurrence key by identities other than the given one. The time, $3,
// is compared with revocations only.
FedResult<std::vector<codec::SignedIdentityOccurrence>> PostgresDirectory::signed_bindings_to_others(
    std::string_view occurrence_key_id, std::string_view identity_key_id) {
  PgParams p;
  p.text(occurrence_key_id).text(identity_key_id);
  time_param(p, time::now());
  return all<codec::SignedIdentityOccurrence>(kSignedToOthers.c_str(), p, "signed_bindings_to_others",
                                              pg_row_to_signed_identity_occurrence);
}

// Returns the same unfiltered rows that upsert_signed_occurrence shows its gate, but takes no
// lock, so the set may have changed by the time a caller acts on it.
FedResult<std::vector<codec::IdentityOccurrence>> PostgresDirectory::bindings_of_occurrence(
    std::string_view occurrence_key_id) {
  return all<codec::IdentityOccurrence>(kOfOccurrence.c_str(), PgParams().text(occurrence_key_id),
                                        "bindings_of_occurrence", pg_row_to_identity_occurrence);
}

FedResult<void> PostgresDirectory::upsert_signed_occurrence(const OccurrenceRow& row, const OccurrenceGate& gate) {
  constexpr std::string_view prefix = "insert identity_occurrence";
  PgParams p = occurrence_params(row.occurrence);
  p.text(row.attesting_key_id).text(row.signed_envelope_json, kJson).text(row.signature_json, kJson);
  json_param(p, row.transport_binding_json);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<void> {
    const PgParams key = PgParams().text(gate.key_id);
    // The lock comes before the read and lasts until the transaction ends. Taken after the read,
    // it would let two writers both see no binding, both pass the check and both store one. The
    // lock number is a hash, so two keys that happen to share it merely wait for each other.
    if (auto locked = store::pg_execute(conn, kOccurrenceLock, key); !locked)
      return std::unexpected(backend(prefix, locked.error().text()));
    auto found = store::pg_execute(conn, kOfOccurrence.c_str(), key);
    if (!found) return std::unexpected(backend(prefix, found.error().text()));
    // One stored row that does not decode stops the put, since the gate would otherwise judge an
    // incomplete set.
    auto bindings = decode_rows<codec::IdentityOccurrence>(found->get(), prefix, pg_row_to_identity_occurrence);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    // A refusal is handed back unchanged and the upsert is not run.
    if (auto ok = gate.check(*bindings); !ok) return ok;
    // Success does not mean the row changed. With a binding stored at 10:00 without an end, a put
    // asserted at 09:00 updates nothing and still returns no error; the same 10:00 signature
    // ending at 12:00 does shorten it, and a later copy ending at 13:00 is ignored. A local row at
    // an equal asserted_at also stays, as its NULL signature matches nothing.
    auto r = store::pg_execute(conn, kUpsertSigned, p);
    if (!r) return std::unexpected(codec::fed_pg_insert_error(pg_failure_of(r.error()), "identity_occurrence"));
    return {};
  };
  return pg_transaction(conn, prefix, body, [](const FedResult<void>&) { return true; });
}

// Replaces the stored pair whatever its asserted_at, as kUpsertLocal has no condition on its
// update. The signer, envelope and signature in `row` are not sent, and those already stored are
// set to NULL.
FedResult<void> PostgresDirectory::upsert_local_occurrence(const OccurrenceRow& row) {
  PgParams p = occurrence_params(row.occurrence);
  json_param(p, row.transport_binding_json);
  auto r = write(kUpsertLocal, p, "put_identity_occurrence_local");
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace postgres_store
}  // namespace rodad::federation
