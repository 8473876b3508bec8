// Organisations, memberships and partner records on SQLite: the inserts, the per-key listings and
// the feeds' selects, with the rows' decoders.
#include "codec/write_errors.h"
#include "federation/directory/sqlite_store.h"
#include "verify/threshold.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

using codec::SqliteError;
using codec::StorageClass;

// Stores organisation, membership and partner rows once per attestation_id and reads them back, by
// key or as a feed in asserted_at order. The inserts end in insert_once, which answers nullopt for
// a new row and the stored vazariv_row_hash when the id was taken, so a caller can tell a repeat
// from a clash. The partner insert first compares the record with the licence's highest stored
// revision, under the same write lock. Reads select every column and hand each row to a decoder
// that looks columns up by name, so only the inserts depend on column order.
constexpr const char* kInsertOrganization =
    "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, partner_id, status, "
    "asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, "
    "withdrawn_at, vazariv_row_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON "
    "CONFLICT(attestation_id) DO NOTHING";
// user_id is ?2 and org_id is ?3 here, while org_id is ?2 for an organisation. The numbers must
// agree with the binds in insert_org_membership, as both columns hold text and a swap would be
// stored without an error.
constexpr const char* kInsertMembership =
    "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, valid_until, "
    "attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, withdrawn_at, "
    "vazariv_row_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(attestation_id) DO NOTHING";
// This table has steward_signatures and threshold where the other two have signature columns and
// an attesting key. They come last, as ?18 and ?19, after the record's own fields.
constexpr const char* kInsertPartner =
    "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
    "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
    "expires_at, asserted_at, signed_envelope, withdrawn_at, vazariv_row_hash, steward_signatures, threshold) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19) ON CONFLICT(attestation_id) DO NOTHING";

// Every writer stores times in the one store form, whose text order is time order, so the feed
// compares and sorts the texts.
std::string feed_sql(std::string_view table) {
  // A NULL ?1 or ?2 switches its condition off. With ?1 = T1, ?2 NULL and ?3 = 100, the query
  // gives the first 100 rows after T1, without those at T1 itself. The limit can cut through rows
  // that share one asserted_at, and a next page starting after that time would skip the rest; the
  // ?2 form fetches such a group whole. attestation_id breaks ties, so the order is the same on
  // every run.
  return fmt::format(
      "SELECT * FROM {} WHERE (?1 IS NULL OR asserted_at > ?1) AND (?2 IS NULL OR asserted_at = ?2) ORDER BY "
      "asserted_at ASC, attestation_id ASC LIMIT ?3",
      table);
}
std::string by_key_sql(std::string_view table, std::string_view key) {
  // SQL cannot bind a table or column name, so both are pasted into the text and must stay
  // literals from this code. The key's value is bound as ?1.
  return fmt::format("SELECT * FROM {} WHERE {} = ?1 ORDER BY attestation_id ASC", table, key);
}
std::string stored_hash_sql(std::string_view table) {
  // ON CONFLICT(attestation_id) needs a unique attestation_id, so this finds one row at most.
  return fmt::format("SELECT vazariv_row_hash FROM {} WHERE attestation_id = ?1", table);
}

// These texts are built once, at static initialisation, and only read afterwards. None of them
// filters on status or withdrawn_at, so withdrawn rows are listed too and a reader has to look at
// those fields.
const std::string kOrganizationsFor = by_key_sql("federation_organizations", "org_id");
// Looks up by org_id, so it lists the members of one organisation and not the organisations of one
// user.
const std::string kMembershipsFor = by_key_sql("federation_org_memberships", "org_id");
// Gives every stored revision of a licence, in attestation_id order. The last row need not be the
// newest, so compare the revision fields to find that one.
const std::string kPartnersFor = by_key_sql("federation_partner_records", "license_id");
const std::string kOrganizationFeed = feed_sql("federation_organizations");
const std::string kMembershipFeed = feed_sql("federation_org_memberships");
const std::string kPartnerFeed = feed_sql("federation_partner_records");
// An aggregate without GROUP BY gives exactly one row. For a licence with no records that row
// holds NULL, which is why the decoder in insert_partner_record reads an optional.
constexpr const char* kPartnerTopRevision = "SELECT max(revision) FROM federation_partner_records WHERE license_id = ?1";

// What a row decoder returns: the value, or a plain message saying why the row did not decode.
template <class T>
using Text = RowText<T>;

Text<json::Value> json_text(const SqliteRow& row, std::string_view column) {
  // The macro names the value on success and otherwise returns the error from the enclosing
  // function, so the lines after it can rely on the value.
  DIRECTORY_ROW_TRY(text, sqlite_text(row.text(column)));
  auto v = parse_record_text(text);
  // A text that does not parse is reported in the form of a text conversion failure. Only the
  // message is kept, as the error side of a decoder is plain text.
  if (!v) return std::unexpected(SqliteError::conversion(0, StorageClass::Text, v.error().to_string()).message());
  return std::move(*v);
}

// The columns organisations and memberships share, into the record's fields of the same names.
template <class R>
Text<R> signed_record_columns(const SqliteRow& row, R r) {
  // The record comes in by value with the caller's own columns already set, and leaves complete.
  // If a column fails, the error is returned in its place, so no half-filled record gets out.
  DIRECTORY_ROW_TRY(id, sqlite_text(row.text("attestation_id")));
  r.attestation_id = std::move(id);
  DIRECTORY_ROW_TRY(org, sqlite_text(row.text("org_id")));
  r.org_id = std::move(org);
  DIRECTORY_ROW_TRY(status, sqlite_text(row.text("status")));
  r.status = std::move(status);
  DIRECTORY_ROW_TRY(asserted, sqlite_text(row.time("asserted_at")));
  r.asserted_at = asserted;
  // valid_until, mldsa65_signature_base64 and withdrawn_at may be NULL and are read with the opt_
  // calls. The other columns here are required.
  DIRECTORY_ROW_TRY(until, sqlite_text(row.opt_time("valid_until")));
  r.valid_until = until;
  DIRECTORY_ROW_TRY(signer, sqlite_text(row.text("attesting_key_id")));
  r.attesting_key_id = std::move(signer);
  DIRECTORY_ROW_TRY(env, json_text(row, "signed_envelope"));
  r.signed_envelope = std::move(env);
  DIRECTORY_ROW_TRY(ed, sqlite_text(row.text("ed25519_signature_base64")));
  r.ed25519_signature_base64 = std::move(ed);
  DIRECTORY_ROW_TRY(ml, sqlite_text(row.opt_text("mldsa65_signature_base64")));
  r.mldsa65_signature_base64 = std::move(ml);
  DIRECTORY_ROW_TRY(withdrawn, sqlite_text(row.opt_time("withdrawn_at")));
  r.withdrawn_at = withdrawn;
  // The hash is passed on as stored; nothing here computes it again from the columns.
  DIRECTORY_ROW_TRY(hash, sqlite_text(row.text("vazariv_row_hash")));
  r.vazariv_row_hash = std::move(hash);
  return r;
}

// Reads the four columns only organisations have, then leaves the rest to signed_record_columns. A
// column added to both tables belongs there, not here.
Text<codec::Organization> sqlite_row_to_organization(const SqliteRow& row) {
  codec::Organization r;
  DIRECTORY_ROW_TRY(name, sqlite_text(row.text("name")));
  r.name = std::move(name);
  DIRECTORY_ROW_TRY(type, sqlite_text(row.text("org_type")));
  r.org_type = std::move(type);
  DIRECTORY_ROW_TRY(parent, sqlite_text(row.opt_text("parent_org_id")));
  r.parent_org_id = std::move(parent);
  DIRECTORY_ROW_TRY(partner, sqlite_text(row.opt_text("partner_id")));
  r.partner_id = std::move(partner);
  return signed_record_columns(row, std::move(r));
}

// Only user_id and role are read here; the shared columns, org_id among them, come from
// signed_record_columns.
Text<codec::OrgMembership> sqlite_row_to_org_membership(const SqliteRow& row) {
  codec::OrgMembership r;
  DIRECTORY_ROW_TRY(user, sqlite_text(row.text("user_id")));
  r.user_id = std::move(user);
  DIRECTORY_ROW_TRY(role, sqlite_text(row.text("role")));
  r.role = std::move(role);
  return signed_record_columns(row, std::move(r));
}

// Does not use signed_record_columns, because the partner insert writes no valid_until, attesting
// key or per-row signature columns. The steward signatures and threshold are left to
// sqlite_row_to_signed_partner_record.
Text<codec::PartnerRecord> sqlite_row_to_partner_record(const SqliteRow& row) {
  codec::PartnerRecord r;
  // Only the first entry spells out std::pair; the others take its type, a column name and a
  // pointer to a string. A field of another type, or one that may be NULL, cannot join the list
  // and needs its own step below.
  for (auto [column, field] : {std::pair{"attestation_id", &r.attestation_id}, {"license_id", &r.license_id},
                               {"partner_id", &r.partner_id}, {"org_id", &r.org_id}, {"license_type", &r.license_type},
                               {"max_autonomy_tier", &r.max_autonomy_tier}, {"status", &r.status},
                               {"vazariv_row_hash", &r.vazariv_row_hash}}) {
    DIRECTORY_ROW_TRY(v, sqlite_text(row.text(column)));
    *field = std::move(v);
  }
  DIRECTORY_ROW_TRY(supervisor, sqlite_text(row.i64("requires_supervisor")));
  // The insert stores 1 or 0, as SQLite has no boolean type. Any value other than zero reads as
  // true.
  r.requires_supervisor = supervisor != 0;
  DIRECTORY_ROW_TRY(deployments, sqlite_text(row.i64("deployment_limit")));
  // The insert widened a 32-bit value to 64 bits, so the cast gives back what was written:
  // 4294967295 is stored as that number and returns unchanged. offline_grace_hours works the same
  // way.
  r.deployment_limit = static_cast<std::uint32_t>(deployments);
  DIRECTORY_ROW_TRY(grace, sqlite_text(row.i64("offline_grace_hours")));
  r.offline_grace_hours = static_cast<std::uint32_t>(grace);
  DIRECTORY_ROW_TRY(revision, sqlite_text(row.i64("revision")));
  // SQLite integers are signed 64-bit. The insert casts the unsigned revision to that type and
  // this casts it back, which restores the same value.
  r.revision = static_cast<std::uint64_t>(revision);
  DIRECTORY_ROW_TRY(issued, sqlite_text(row.time("issued_at")));
  r.issued_at = issued;
  DIRECTORY_ROW_TRY(expires, sqlite_text(row.time("expires_at")));
  r.expires_at = expires;
  DIRECTORY_ROW_TRY(asserted, sqlite_text(row.time("asserted_at")));
  r.asserted_at = asserted;
  DIRECTORY_ROW_TRY(env, json_text(row, "signed_envelope"));
  r.signed_envelope = std::move(env);
  DIRECTORY_ROW_TRY(withdrawn, sqlite_text(row.opt_time("withdrawn_at")));
  r.withdrawn_at = withdrawn;
  return r;
}

// Reads one row in two parts: the plain record through its own decoder, then the two signing
// columns. It needs a select that returns both, which the feed's SELECT * does.
Text<SignedPartnerRecord> sqlite_row_to_signed_partner_record(const SqliteRow& row) {
  SignedPartnerRecord s;
  DIRECTORY_ROW_TRY(record, sqlite_row_to_partner_record(row));
  s.partner_record = std::move(record);
  DIRECTORY_ROW_TRY(sigs_value, json_text(row, "steward_signatures"));
  // The column can fail twice: json_text rejects text that is not JSON, and this call rejects JSON
  // that does not decode as threshold signatures.
  auto sigs = verify::decode_threshold_signatures(sigs_value, Origin::text);
  if (!sigs) return std::unexpected(SqliteError::conversion(0, StorageClass::Text, sigs.error().to_string()).message());
  s.steward_signatures = std::move(*sigs);
  DIRECTORY_ROW_TRY(threshold, sqlite_text(row.i64("threshold")));
  s.threshold = static_cast<std::uint64_t>(threshold);
  return s;
}

void bind_feed(SqliteStmt& s, const FeedWindow& w) {
  // An empty optional is bound as NULL, which is what turns the matching condition in feed_sql
  // off.
  s.bind(1, opt_time_text(w.since));
  s.bind(2, opt_time_text(w.at));
  // A negative LIMIT means no limit in SQLite. When w.at is set, all rows of that instant come
  // back: with 70 rows at that time and w.limit 50, the query returns 70.
  s.bind(3, w.at ? std::int64_t{-1} : w.limit);
}

// The insert, then the stored row's hash when the attestation_id was already taken.
template <class Bind>
FedResult<std::optional<std::string>> insert_once(SqliteConn& conn, const char* sql, std::string_view table,
                                                  std::string_view label, const std::string& id, Bind bind) {
  auto s = SqliteStmt::prepare(conn, sql);
  if (!s) return std::unexpected(backend(fmt::format("insert {}", label), s.error()));
  // The callback has to fill every parameter of the statement. SQLite treats one left unbound as
  // NULL and raises no error for it.
  bind(*s);
  // An INSERT without RETURNING gives no rows, so SQLITE_DONE is its only success. DO NOTHING
  // covers a clash on attestation_id alone; other constraint failures end here, and the
  // connection's error is read before another statement can replace it.
  if (s->step() != SQLITE_DONE)
    return std::unexpected(codec::fed_sqlite_insert_error(SqliteError::failure(conn.errcode(), conn.errmsg()), label));
  // The count is 1 for a stored row and 0 when DO NOTHING applied. It describes the latest write
  // on this connection, so it must be read before any other write.
  if (conn.changes() == 1) return std::nullopt;
  auto stored = query_one<std::string>(
      conn, stored_hash_sql(table), fmt::format("insert {}", label), [&](SqliteStmt& q) { q.bind(1, id); },
      [](const SqliteRow& row) { return sqlite_text(row.text(0)); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The result holds a value even if the lookup found no row, so the caller is never told that
  // this insert stored the record when it did not.
  return std::optional<std::string>(stored->value_or(""));
}

}  // namespace

// The envelope comes as text beside the record and is stored as given; r.signed_envelope is not
// used. A single statement both tests the id and writes, so no explicit transaction is opened
// here.
FedResult<std::optional<std::string>> SqliteDirectory::insert_organization(const codec::Organization& r,
                                                                           const std::string& envelope) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return insert_once(conn, kInsertOrganization, "federation_organizations", "organization", r.attestation_id,
                       [&](SqliteStmt& s) {
                         // Each number is the column's place in kInsertOrganization. A new column
                         // in the middle shifts all later numbers in both places.
                         s.bind(1, r.attestation_id);
                         s.bind(2, r.org_id);
                         s.bind(3, r.name);
                         s.bind(4, r.org_type);
                         s.bind(5, r.parent_org_id);
                         s.bind(6, r.partner_id);
                         s.bind(7, r.status);
                         // asserted_at has to go through store_time_text, because the feed
                         // compares and sorts it as text.
                         s.bind(8, store_time_text(r.asserted_at));
                         s.bind(9, opt_time_text(r.valid_until));
                         s.bind(10, r.attesting_key_id);
                         s.bind(11, envelope);
                         s.bind(12, r.ed25519_signature_base64);
                         s.bind(13, r.mldsa65_signature_base64);
                         s.bind(14, opt_time_text(r.withdrawn_at));
                         s.bind(15, r.vazariv_row_hash);
                       });
  });
}

// Works as insert_organization does, with the membership's own columns. The table name passed on
// must be the one in the SQL, as insert_once uses it to look up the hash after a clash.
FedResult<std::optional<std::string>> SqliteDirectory::insert_org_membership(const codec::OrgMembership& r,
                                                                             const std::string& envelope) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return insert_once(conn, kInsertMembership, "federation_org_memberships", "org_membership", r.attestation_id,
                       [&](SqliteStmt& s) {
                         s.bind(1, r.attestation_id);
                         s.bind(2, r.user_id);
                         s.bind(3, r.org_id);
                         s.bind(4, r.role);
                         s.bind(5, r.status);
                         s.bind(6, store_time_text(r.asserted_at));
                         s.bind(7, opt_time_text(r.valid_until));
                         s.bind(8, r.attesting_key_id);
                         s.bind(9, envelope);
                         s.bind(10, r.ed25519_signature_base64);
                         s.bind(11, r.mldsa65_signature_base64);
                         s.bind(12, opt_time_text(r.withdrawn_at));
                         s.bind(13, r.vazariv_row_hash);
                       });
  });
}

FedResult<std::optional<std::string>> SqliteDirectory::insert_partner_record(const SignedPartnerRecord& sr,
                                                                             const std::string& envelope,
                                                                             const std::string& signatures) {
  const auto& r = sr.partner_record;
  constexpr std::string_view prefix = "insert partner_record";
  // The write lock comes before the read of the licence's revisions, so no writer of this or
  // another process can store a revision between the check and the insert.
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<std::optional<std::string>> {
      // Two optionals are nested here: the outer one is empty when the query gives no row, the
      // inner one when max(revision) is NULL.
      auto top = query_one<std::optional<std::int64_t>>(
          conn, kPartnerTopRevision, prefix, [&](SqliteStmt& q) { q.bind(1, r.license_id); },
          [](const SqliteRow& row) -> Text<std::optional<std::int64_t>> {
            auto v = row.opt_i64(0);
            if (!v) return std::unexpected(v.error().message());
            return *v;
          });
      if (!top) return std::unexpected(std::move(top.error()));
      // value_or folds the two empty cases into one. A licence with revisions 3 and 5 passes 5 to
      // the check, and an unknown licence passes nullopt. The check runs before the insert, so a
      // record sent again must pass it before insert_once can report the stored hash.
      if (auto refused = partner_record_rollback(r, top->value_or(std::nullopt)))
        return std::unexpected(std::move(*refused));
      return insert_once(conn, kInsertPartner, "federation_partner_records", "partner_record", r.attestation_id,
                       [&](SqliteStmt& s) {
                         s.bind(1, r.attestation_id);
                         s.bind(2, r.license_id);
                         s.bind(3, r.partner_id);
                         s.bind(4, r.org_id);
                         s.bind(5, r.license_type);
                         s.bind(6, r.max_autonomy_tier);
                         s.bind(7, std::int64_t{r.requires_supervisor ? 1 : 0});
                         // The braces accept only a conversion that cannot lose a value, which
                         // holds for the 32-bit fields. The 64-bit unsigned revision and threshold
                         // need an explicit cast.
                         s.bind(8, std::int64_t{r.deployment_limit});
                         s.bind(9, std::int64_t{r.offline_grace_hours});
                         s.bind(10, r.status);
                         s.bind(11, static_cast<std::int64_t>(r.revision));
                         s.bind(12, store_time_text(r.issued_at));
                         s.bind(13, store_time_text(r.expires_at));
                         s.bind(14, store_time_text(r.asserted_at));
                         s.bind(15, envelope);
                         s.bind(16, opt_time_text(r.withdrawn_at));
                         s.bind(17, r.vazariv_row_hash);
                         // Bound as the text the caller supplies. The feed's decoder parses it as
                         // JSON, so it has to be the encoded signature list.
                         s.bind(18, signatures);
                         s.bind(19, static_cast<std::int64_t>(sr.threshold));
                       });
    });
  });
}

// One org_id can have several rows, as only attestation_id is unique in the insert. An unknown
// org_id matches nothing.
FedResult<std::vector<codec::Organization>> SqliteDirectory::list_organizations_for(std::string_view org_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Organization>(
        conn, kOrganizationsFor, "list_organizations_for", [&](SqliteStmt& s) { s.bind(1, org_id); },
        sqlite_row_to_organization);
  });
}

FedResult<std::vector<codec::OrgMembership>> SqliteDirectory::list_org_memberships_for(std::string_view org_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::OrgMembership>(
        conn, kMembershipsFor, "list_org_memberships_for", [&](SqliteStmt& s) { s.bind(1, org_id); },
        sqlite_row_to_org_membership);
  });
}

// Uses the plain decoder, so the result lacks the steward signatures and threshold. Code that
// needs them must read the feed through select_partner_records.
FedResult<std::vector<codec::PartnerRecord>> SqliteDirectory::list_partner_records_for(std::string_view license_id) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::PartnerRecord>(
        conn, kPartnersFor, "list_partner_records_for", [&](SqliteStmt& s) { s.bind(1, license_id); },
        sqlite_row_to_partner_record);
  });
}

// The label given to the query is list_organizations_since, not this method's name. The other two
// feed selects follow the same pattern.
FedResult<std::vector<codec::Organization>> SqliteDirectory::select_organizations(const FeedWindow& w) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Organization>(
        conn, kOrganizationFeed, "list_organizations_since", [&](SqliteStmt& s) { bind_feed(s, w); },
        sqlite_row_to_organization);
  });
}

FedResult<std::vector<codec::OrgMembership>> SqliteDirectory::select_org_memberships(const FeedWindow& w) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::OrgMembership>(
        conn, kMembershipFeed, "list_org_memberships_since", [&](SqliteStmt& s) { bind_feed(s, w); },
        sqlite_row_to_org_membership);
  });
}

// The only read here that returns the steward signatures with the record, so a row whose signature
// column does not decode fails here though list_partner_records_for can still read it.
FedResult<std::vector<SignedPartnerRecord>> SqliteDirectory::select_partner_records(const FeedWindow& w) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<SignedPartnerRecord>(
        conn, kPartnerFeed, "list_partner_records_since", [&](SqliteStmt& s) { bind_feed(s, w); },
        sqlite_row_to_signed_partner_record);
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
