// Organisations, memberships and partner records on PostgreSQL: the inserts, the per-key listings
// and the feeds' selects, with the rows' decoders.
#include "federation/directory/postgres_store.h"
#include "verify/threshold.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

// Appends organisations, memberships and partner records, each row once per attestation_id, and
// reads them back by key or as a feed ordered by time. An insert answers with nothing when the row
// is new, or with the stored row's hash when the id was taken, which lets a caller tell a repeat
// from a conflict. Organisations and memberships go through insert_once on a connection of their
// own. Partner records take a lock per licence and compare revisions first, in one transaction
// with the insert. The selects fetch whole rows and the decoders pick columns by name.
constexpr const char* kInsertOrganization =
    "INSERT INTO reruzuver.federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, partner_id, "
    "status, asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
    "mldsa65_signature_base64, withdrawn_at, vazariv_row_hash) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,"
    "$15) ON CONFLICT (attestation_id) DO NOTHING";
// DO NOTHING turns a taken attestation_id into zero affected rows instead of an error, and
// insert_once_on relies on that count. It covers that one conflict; a breach of another constraint
// still comes back as an error.
constexpr const char* kInsertMembership =
    "INSERT INTO reruzuver.federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
    "vazariv_row_hash) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) ON CONFLICT (attestation_id) DO NOTHING";
// The nineteen places are filled by position in insert_partner_record, so a new column needs its
// parameter at the same place there. The signatures and their threshold come last and are read
// back only by the signed decoder.
constexpr const char* kInsertPartner =
    "INSERT INTO reruzuver.federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
    "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
    "expires_at, asserted_at, signed_envelope, withdrawn_at, vazariv_row_hash, steward_signatures, threshold) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19) ON CONFLICT (attestation_id) DO NOTHING";

// `since` is exclusive and `at` is exact; a NULL switches either test off. Both exist because rows
// may share an instant: with rows at 10:01, 10:02 and 10:02 and a limit of 2, the page ends inside
// 10:02, and going on from since = 10:02 would pass over the third row. A read with `at` = 10:02
// returns both. The attestation_id in the order keeps pages stable among equal times.
std::string feed_sql(std::string_view table) {
  return fmt::format(
      "SELECT * FROM reruzuver.{} WHERE ($1::timestamptz IS NULL OR asserted_at > $1) AND ($2::timestamptz IS NULL OR "
      "asserted_at = $2) ORDER BY asserted_at ASC, attestation_id ASC LIMIT $3",
      table);
}
// Table and column names cannot be bound as parameters, so they are formatted into the text; the
// callers here pass literals, and the key's value itself is bound as $1.
std::string by_key_sql(std::string_view table, std::string_view key) {
  return fmt::format("SELECT * FROM reruzuver.{} WHERE {} = $1 ORDER BY attestation_id ASC", table, key);
}

// The three listings filter on the key alone, so withdrawn and expired records are included, as is
// each stored revision of a licence.
const std::string kOrganizationsFor = by_key_sql("federation_organizations", "org_id");
const std::string kMembershipsFor = by_key_sql("federation_org_memberships", "org_id");
const std::string kPartnersFor = by_key_sql("federation_partner_records", "license_id");
const std::string kOrganizationFeed = feed_sql("federation_organizations");
const std::string kMembershipFeed = feed_sql("federation_org_memberships");
const std::string kPartnerFeed = feed_sql("federation_partner_records");
// Writers of one licence queue on this transaction lock, whether or not a revision is stored yet;
// the licence's readers and other licences' writers do not wait for it.
constexpr const char* kLockLicence =
    "SELECT pg_advisory_xact_lock(hashtextextended('federation_partner_records:' || $1, 0))";
// An aggregate without GROUP BY gives exactly one row even when the licence has no records; the
// value is then NULL. That is why insert_partner_record may read row 0 without counting rows and
// takes the value as optional. The cast fixes the result type to the 64-bit integer that is read
// there.
constexpr const char* kPartnerTopRevision =
    "SELECT max(revision)::int8 FROM reruzuver.federation_partner_records WHERE license_id = $1";

template <class T>
using Text = RowText<T>;

// The columns organisations and memberships share, into the record's fields of the same names.
template <class R>
Text<R> signed_record_columns(const PgRow& row, R r) {
  // The first std::pair fixes the element type for the braced entries after it, so each field
  // listed has to be a std::string. The pointers lead into `r`, this function's own copy, and stay
  // valid until it is returned.
  for (auto [column, field] : {std::pair{"attestation_id", &r.attestation_id}, {"org_id", &r.org_id},
                               {"status", &r.status}, {"attesting_key_id", &r.attesting_key_id},
                               {"ed25519_signature_base64", &r.ed25519_signature_base64},
                               {"vazariv_row_hash", &r.vazariv_row_hash}}) {
    DIRECTORY_ROW_TRY(v, pg_text<std::string>(row, column));
    *field = std::move(v);
  }
  DIRECTORY_ROW_TRY(asserted, pg_text<Instant>(row, "asserted_at"));
  r.asserted_at = asserted;
  DIRECTORY_ROW_TRY(until, pg_text<std::optional<Instant>>(row, "valid_until"));
  r.valid_until = until;
  DIRECTORY_ROW_TRY(env, pg_text<json::Value>(row, "signed_envelope"));
  r.signed_envelope = std::move(env);
  // The ML-DSA-65 signature may be missing, while the Ed25519 one is read above as a required
  // column.
  DIRECTORY_ROW_TRY(ml, pg_text<std::optional<std::string>>(row, "mldsa65_signature_base64"));
  r.mldsa65_signature_base64 = std::move(ml);
  DIRECTORY_ROW_TRY(withdrawn, pg_text<std::optional<Instant>>(row, "withdrawn_at"));
  r.withdrawn_at = withdrawn;
  return r;
}

// Decodes the columns only organisations have, then moves the half-filled record into
// signed_record_columns for the rest. A column added to both tables belongs there, not here.
Text<codec::Organization> pg_row_to_organization(const PgRow& row) {
  codec::Organization r;
  DIRECTORY_ROW_TRY(name, pg_text<std::string>(row, "name"));
  r.name = std::move(name);
  DIRECTORY_ROW_TRY(type, pg_text<std::string>(row, "org_type"));
  r.org_type = std::move(type);
  DIRECTORY_ROW_TRY(parent, pg_text<std::optional<std::string>>(row, "parent_org_id"));
  r.parent_org_id = std::move(parent);
  DIRECTORY_ROW_TRY(partner, pg_text<std::optional<std::string>>(row, "partner_id"));
  r.partner_id = std::move(partner);
  return signed_record_columns(row, std::move(r));
}

// Follows the same two steps as organisations, with the user and role as its own columns.
Text<codec::OrgMembership> pg_row_to_org_membership(const PgRow& row) {
  codec::OrgMembership r;
  DIRECTORY_ROW_TRY(user, pg_text<std::string>(row, "user_id"));
  r.user_id = std::move(user);
  DIRECTORY_ROW_TRY(role, pg_text<std::string>(row, "role"));
  r.role = std::move(role);
  return signed_record_columns(row, std::move(r));
}

// Does not use signed_record_columns, because partner rows have no attesting key or single
// signature columns; their signatures are a JSON set beside the record. Here expires_at is
// required, where the other two kinds have an optional valid_until.
Text<codec::PartnerRecord> pg_row_to_partner_record(const PgRow& row) {
  codec::PartnerRecord r;
  for (auto [column, field] : {std::pair{"attestation_id", &r.attestation_id}, {"license_id", &r.license_id},
                               {"partner_id", &r.partner_id}, {"org_id", &r.org_id}, {"license_type", &r.license_type},
                               {"max_autonomy_tier", &r.max_autonomy_tier}, {"status", &r.status},
                               {"vazariv_row_hash", &r.vazariv_row_hash}}) {
    DIRECTORY_ROW_TRY(v, pg_text<std::string>(row, column));
    *field = std::move(v);
  }
  DIRECTORY_ROW_TRY(supervisor, pg_text<bool>(row, "requires_supervisor"));
  r.requires_supervisor = supervisor;
  // PostgreSQL has no unsigned integers, so the 32-bit limits travel as int8: a limit of
  // 4294967295 would not fit a signed int4. The insert binds them with the same type.
  DIRECTORY_ROW_TRY(deployments, pg_text<std::int64_t>(row, "deployment_limit"));
  r.deployment_limit = static_cast<std::uint32_t>(deployments);
  DIRECTORY_ROW_TRY(grace, pg_text<std::int64_t>(row, "offline_grace_hours"));
  r.offline_grace_hours = static_cast<std::uint32_t>(grace);
  DIRECTORY_ROW_TRY(revision, pg_text<std::int64_t>(row, "revision"));
  r.revision = static_cast<std::uint64_t>(revision);
  DIRECTORY_ROW_TRY(issued, pg_text<Instant>(row, "issued_at"));
  r.issued_at = issued;
  DIRECTORY_ROW_TRY(expires, pg_text<Instant>(row, "expires_at"));
  r.expires_at = expires;
  DIRECTORY_ROW_TRY(asserted, pg_text<Instant>(row, "asserted_at"));
  r.asserted_at = asserted;
  DIRECTORY_ROW_TRY(env, pg_text<json::Value>(row, "signed_envelope"));
  r.signed_envelope = std::move(env);
  DIRECTORY_ROW_TRY(withdrawn, pg_text<std::optional<Instant>>(row, "withdrawn_at"));
  r.withdrawn_at = withdrawn;
  return r;
}

// Adds the steward signatures and threshold to the plain record, and so needs a row that carries
// both columns. Signatures that do not decode fail the row, so a record is not returned as if it
// had none.
Text<SignedPartnerRecord> pg_row_to_signed_partner_record(const PgRow& row) {
  SignedPartnerRecord s;
  DIRECTORY_ROW_TRY(sigs_value, pg_text<json::Value>(row, "steward_signatures"));
  DIRECTORY_ROW_TRY(threshold, pg_text<std::int32_t>(row, "threshold"));
  auto sigs = verify::decode_threshold_signatures(sigs_value, Origin::tree);
  if (!sigs) return std::unexpected(fmt::format("deserialize steward signatures: {}", sigs.error().to_string()));
  s.steward_signatures = std::move(*sigs);
  // The threshold is an int4 column, unlike the other numbers, and the insert binds it as int4 to
  // match.
  s.threshold = static_cast<std::uint64_t>(static_cast<std::int64_t>(threshold));
  DIRECTORY_ROW_TRY(record, pg_row_to_partner_record(row));
  s.partner_record = std::move(record);
  return s;
}

// Fills $1 to $3 of feed_sql. When `at` is set the limit is sent as NULL, which PostgreSQL takes
// as no limit: the rows of one instant have to come back whole, since a cut among equal times
// could not be resumed by `since`. An unset `since` or `at` is still sent, as a NULL, to keep the
// numbering.
PgParams feed_params(const FeedWindow& w) {
  PgParams p;
  opt_time(p, w.since);
  opt_time(p, w.at);
  return w.at ? p.null(pg_type::int8) : p.integer(w.limit, pg_type::int8);
}

// The insert on `conn`, then the stored row's hash when the attestation_id was already taken. An
// insert outside a transaction (`commits`) commits by itself: without the server's answer, it may
// have.
FedResult<std::optional<std::string>> insert_once_on(store::PgConn& conn, const char* sql, const PgParams& params,
                                                     std::string_view table, std::string_view label,
                                                     const std::string& id, bool commits) {
  auto r = store::pg_execute(conn, sql, params);
  if (!r) {
    // This applies only when the statement commits by itself. Inside a transaction a missing
    // answer to the insert leaves nothing stored, because the commit has not been sent yet, so the
    // ordinary insert error is enough.
    if (commits)
      if (auto lost = lost_write(fmt::format("insert {}", label), r.error(), conn))
        return std::unexpected(std::move(*lost));
    return std::unexpected(codec::fed_pg_insert_error(pg_failure_of(r.error()), label));
  }
  // One affected row means the insert took place, and nullopt reports it as new. Zero means the
  // attestation_id was there already, and the code below fetches that row's hash.
  if (store::pg_affected_rows(r->get()) == 1) return std::nullopt;
  // DO NOTHING returns no data about the row it ran into, so the hash takes a second statement. It
  // is read by the same attestation_id the insert used, which is why `id` has to equal the first
  // parameter in `params`.
  const std::string read = fmt::format("SELECT vazariv_row_hash FROM reruzuver.{} WHERE attestation_id = $1", table);
  const auto prefix = fmt::format("insert {}", label);
  auto stored = store::pg_execute(conn, read.c_str(), PgParams().text(id));
  if (!stored) return std::unexpected(backend(prefix, stored.error().text()));
  // The row can be gone again if another session deleted it between the two statements. The result
  // still holds a value, so the caller is not told that its own row was stored.
  if (PQntuples(stored->get()) == 0) return std::optional<std::string>("");
  auto hash = pg_text<std::string>(PgRow{stored->get(), 0}, "vazariv_row_hash");
  if (!hash) return std::unexpected(backend(prefix, hash.error()));
  return std::optional<std::string>(std::move(*hash));
}

}  // namespace

// The insert, then the stored row's hash when the attestation_id was already taken.
FedResult<std::optional<std::string>> PostgresDirectory::insert_once(const char* sql, const PgParams& params,
                                                                     std::string_view table, std::string_view label,
                                                                     const std::string& id) {
  // One pooled connection serves both the insert and the read of the hash. No transaction is
  // opened, hence the final `true`: the insert commits on its own.
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  return insert_once_on(**client, sql, params, table, label, id, true);
}

// Binds the fifteen values in the order of kInsertOrganization. The envelope is the caller's
// serialised text, not r.signed_envelope, so the caller has to make sure both say the same. A
// returned hash equal to r.vazariv_row_hash points to a repeat of the stored row.
FedResult<std::optional<std::string>> PostgresDirectory::insert_organization(const codec::Organization& r,
                                                                             const std::string& envelope) {
  PgParams p;
  p.text(r.attestation_id).text(r.org_id).text(r.name).text(r.org_type);
  opt_text(p, r.parent_org_id);
  opt_text(p, r.partner_id).text(r.status);
  time_param(p, r.asserted_at);
  opt_time(p, r.valid_until).text(r.attesting_key_id).text(envelope, kJson).text(r.ed25519_signature_base64);
  opt_text(p, r.mldsa65_signature_base64);
  opt_time(p, r.withdrawn_at).text(r.vazariv_row_hash);
  return insert_once(kInsertOrganization, p, "federation_organizations", "organization", r.attestation_id);
}

// Works as insert_organization does, with thirteen values in the order of kInsertMembership.
FedResult<std::optional<std::string>> PostgresDirectory::insert_org_membership(const codec::OrgMembership& r,
                                                                               const std::string& envelope) {
  PgParams p;
  p.text(r.attestation_id).text(r.user_id).text(r.org_id).text(r.role).text(r.status);
  time_param(p, r.asserted_at);
  opt_time(p, r.valid_until).text(r.attesting_key_id).text(envelope, kJson).text(r.ed25519_signature_base64);
  opt_text(p, r.mldsa65_signature_base64);
  opt_time(p, r.withdrawn_at).text(r.vazariv_row_hash);
  return insert_once(kInsertMembership, p, "federation_org_memberships", "org_membership", r.attestation_id);
}

// Parameters are built before a connection is taken, so the pool is not held up by that work. The
// revision test and the insert share a transaction, and the order inside it is lock, highest
// revision, test, insert. Suppose revision 7 is stored while 8 and 9 arrive together: if 9 gets
// the lock first, the writer of 8 waits and is then judged against 9, not against the 7 it would
// have seen earlier.
FedResult<std::optional<std::string>> PostgresDirectory::insert_partner_record(const SignedPartnerRecord& sr,
                                                                               const std::string& envelope,
                                                                               const std::string& signatures) {
  const auto& r = sr.partner_record;
  PgParams p;
  p.text(r.attestation_id).text(r.license_id).text(r.partner_id).text(r.org_id).text(r.license_type);
  p.text(r.max_autonomy_tier).boolean(r.requires_supervisor);
  p.integer(r.deployment_limit, pg_type::int8).integer(r.offline_grace_hours, pg_type::int8).text(r.status);
  p.integer(static_cast<std::int64_t>(r.revision), pg_type::int8);
  time_param(p, r.issued_at);
  time_param(p, r.expires_at);
  time_param(p, r.asserted_at);
  p.text(envelope, kJson);
  opt_time(p, r.withdrawn_at).text(r.vazariv_row_hash).text(signatures, pg_type::jsonb);
  p.integer(static_cast<std::int64_t>(sr.threshold), pg_type::int4);
  constexpr std::string_view prefix = "insert partner_record";
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  auto body = [&]() -> FedResult<std::optional<std::string>> {
    const PgParams licence = PgParams().text(r.license_id);
    // Locking stored rows would not do, since a licence's first record has no row to lock; the
    // advisory lock works on the licence id alone. It is held until the transaction ends, so the
    // next writer reads after this one's outcome is settled.
    if (auto locked = store::pg_execute(conn, kLockLicence, licence); !locked)
      return std::unexpected(backend(prefix, locked.error().text()));
    auto top = store::pg_execute(conn, kPartnerTopRevision, licence);
    if (!top) return std::unexpected(backend(prefix, top.error().text()));
    auto stored_top = pg_column_fed<std::optional<std::int64_t>>(PgRow{top->get(), 0}, 0);
    if (!stored_top) return std::unexpected(std::move(stored_top.error()));
    // For a licence's first record stored_top holds no value, and the test has to accept that
    // case. A refusal ends the body before the insert.
    if (auto refused = partner_record_rollback(r, *stored_top)) return std::unexpected(std::move(*refused));
    // The `false` says that the surrounding transaction does the committing. A taken
    // attestation_id is not an error here either: the stored hash comes back through
    // pg_transaction.
    return insert_once_on(conn, kInsertPartner, p, "federation_partner_records", "partner_record", r.attestation_id,
                          false);
  };
  return pg_transaction(conn, prefix, body, [](const FedResult<std::optional<std::string>>&) { return true; });
}

FedResult<std::vector<codec::Organization>> PostgresDirectory::list_organizations_for(std::string_view org_id) {
  return all<codec::Organization>(kOrganizationsFor.c_str(), PgParams().text(org_id), "list_organizations_for",
                                  pg_row_to_organization);
}

FedResult<std::vector<codec::OrgMembership>> PostgresDirectory::list_org_memberships_for(std::string_view org_id) {
  return all<codec::OrgMembership>(kMembershipsFor.c_str(), PgParams().text(org_id), "list_org_memberships_for",
                                   pg_row_to_org_membership);
}

// Returns the bare records: kPartnersFor does fetch the signatures and threshold, but this decoder
// leaves them out. Callers that need them have to read the feed.
FedResult<std::vector<codec::PartnerRecord>> PostgresDirectory::list_partner_records_for(std::string_view license_id) {
  return all<codec::PartnerRecord>(kPartnersFor.c_str(), PgParams().text(license_id), "list_partner_records_for",
                                   pg_row_to_partner_record);
}

// An empty window, with neither `since` nor `at`, starts from the oldest row and stops at w.limit.
FedResult<std::vector<codec::Organization>> PostgresDirectory::select_organizations(const FeedWindow& w) {
  return all<codec::Organization>(kOrganizationFeed.c_str(), feed_params(w), "list_organizations_since",
                                  pg_row_to_organization);
}

FedResult<std::vector<codec::OrgMembership>> PostgresDirectory::select_org_memberships(const FeedWindow& w) {
  return all<codec::OrgMembership>(kMembershipFeed.c_str(), feed_params(w), "list_org_memberships_since",
                                   pg_row_to_org_membership);
}

// Uses the signed decoder, unlike the listing by licence, so each record arrives with the steward
// signatures and threshold needed to check it again.
FedResult<std::vector<SignedPartnerRecord>> PostgresDirectory::select_partner_records(const FeedWindow& w) {
  return all<SignedPartnerRecord>(kPartnerFeed.c_str(), feed_params(w), "list_partner_records_since",
                                  pg_row_to_signed_partner_record);
}

}  // namespace postgres_store
}  // namespace rodad::federation
