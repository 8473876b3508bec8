// The group families' statements on PostgreSQL: families and communities (a roster with its
// admission's hard-case event), location proofs, the three revocation tables with the removal's
// hard-case event and content-key epoch, and group versions. The rules they serve are in groups.cpp.
#include "codec/record_values.h"
#include "codec/write_errors.h"
#include "codec/writers.h"
#include "federation/directory/group_rows.h"
#include "federation/directory/postgres_store.h"

namespace rodad::federation {
namespace postgres_store {
namespace {

using RevocationKind = FederationDirectory::RevocationKind;
constexpr Oid kJsonb = pg_type::jsonb;
constexpr Oid kInt2 = 21;

// The version column is not named, so a new group starts with the table's default. A key that is
// already taken fails the insert, which the caller turns into an error by way of
// fed_pg_insert_error.
constexpr const char* kInsertFamily =
    "INSERT INTO reruzuver.federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr const char* kInsertCommunity =
    "INSERT INTO reruzuver.federation_communities (community_key_id, community_name, members, founded_at, "
    "consensus_protocol, policy_blob, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";
const std::string kLookupFamily =
    fmt::format("SELECT {} FROM reruzuver.federation_families WHERE family_key_id = $1", FAMILY_COLUMNS);
const std::string kLookupCommunity =
    fmt::format("SELECT {} FROM reruzuver.federation_communities WHERE community_key_id = $1", COMMUNITY_COLUMNS);
// Containment is served by the GIN indexes on `members`; keys come in byte order, as on SQLite.
const std::string kFamiliesFor = fmt::format(
    "SELECT {} FROM reruzuver.federation_families WHERE members @> $1 ORDER BY family_key_id COLLATE \"C\" ASC",
    FAMILY_COLUMNS);
const std::string kCommunitiesFor = fmt::format(
    "SELECT {} FROM reruzuver.federation_communities WHERE members @> $1 ORDER BY community_key_id COLLATE \"C\" ASC",
    COMMUNITY_COLUMNS);
// A community without a policy blob, or whose blob lacks the field, yields NULL in the comparison
// and is left out.
const std::string kGeographic = fmt::format(
    "SELECT {} FROM reruzuver.federation_communities WHERE policy_blob->>'cohort_subkind' = 'geographic' ORDER BY "
    "community_key_id COLLATE \"C\" ASC",
    COMMUNITY_COLUMNS);
// Compare and set: $4 is the hash of the row the new roster was worked out from. If two admissions
// both start from hash H, the first moves the row to H1 and the second, still asking for H,
// changes zero rows instead of dropping the first one's member. The group's version is not raised
// by a roster change.
constexpr const char* kFamilyRoster =
    "UPDATE reruzuver.federation_families SET members = $2, vazariv_row_hash = $3 WHERE family_key_id = $1 AND "
    "vazariv_row_hash = $4";
constexpr const char* kCommunityRoster =
    "UPDATE reruzuver.federation_communities SET members = $2, vazariv_row_hash = $3 WHERE community_key_id = $1 AND "
    "vazariv_row_hash = $4";

constexpr const char* kInsertProof =
    "INSERT INTO reruzuver.federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
    "valid_until, attestation_evidence, withdrawn_at, vazariv_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// Expired and withdrawn proofs are returned too, with their times, so whoever uses the list has to
// judge which still hold.
constexpr const char* kProofsFor =
    "SELECT subject_key_id, cell_id, cell_resolution::int8 AS cell_resolution, asserted_at, valid_until, "
    "attestation_evidence, withdrawn_at, vazariv_row_hash FROM reruzuver.federation_location_proofs WHERE "
    "subject_key_id = $1 ORDER BY asserted_at ASC";

// A second event with the same id is dropped without an error, so repeating a change does not
// double its event or fail because of it.
constexpr const char* kHardCase =
    "INSERT INTO reruzuver.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES "
    "($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING";
// The first removal from a community creates its row at epoch 1, the next makes it 2, and so on.
// The increment is done by the server on the locked row, so two removals at once are both counted.
constexpr const char* kEpochAdvance =
    "INSERT INTO reruzuver.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, 1, NOW()) "
    "ON CONFLICT (community_key_id) DO UPDATE SET epoch = reruzuver.federation_community_dek_epoch.epoch + 1, "
    "rotated_at = NOW()";

// Shared by the insert and the listing. The order is a contract: insert_revocation_row binds $1 to
// $7 as group, removed key, removal time, effective time, reason, witnesses and hash.
std::string revocation_columns(const RevocationTable& t) {
  return fmt::format("{}, {}, {}, effective_at, reason, witness_set, vazariv_row_hash", t.group_column,
                     t.removed_column, t.removal_time_column);
}

// Adds the version to the columns of the plain lookup, so family_from_pg and group_version_from_pg
// can both read the same row. read_group_versions uses this form, which takes no lock.
const std::string kLiveFamily = fmt::format(
    "SELECT version::int8 AS version, {} FROM reruzuver.federation_families WHERE family_key_id = $1", FAMILY_COLUMNS);
const std::string kLiveCommunity =
    fmt::format("SELECT version::int8 AS version, {} FROM reruzuver.federation_communities WHERE community_key_id = $1",
                COMMUNITY_COLUMNS);
// The supersession locks the live row it replaces, so a concurrent change waits and then sees the
// new version instead of overwriting it.
const std::string kLiveFamilyLocked = kLiveFamily + " FOR UPDATE";
const std::string kLiveCommunityLocked = kLiveCommunity + " FOR UPDATE";
// The cohort is named first but is parameter $7, so it is bound last.
constexpr const char* kHistoryInsert =
    "INSERT INTO reruzuver.federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
    "superseded_at, vazariv_row_hash) VALUES ($7, $1, $2, $3, $4, $5, $6)";
// Matches only while the live row still has the version that was read, given in $9. The community
// form below differs in $6 alone, the policy blob in place of the entrenched flag, which lets
// supersede_rows bind both with one sequence.
constexpr const char* kSupersedeFamily =
    "UPDATE reruzuver.federation_families SET family_name = $2, members = $3, founded_at = $4, consensus_protocol = "
    "$5, consensus_protocol_entrenched = $6, vazariv_row_hash = $7, version = $8 WHERE family_key_id = $1 AND version "
    "= $9";
constexpr const char* kSupersedeCommunity =
    "UPDATE reruzuver.federation_communities SET community_name = $2, members = $3, founded_at = $4, "
    "consensus_protocol = $5, policy_blob = $6, vazariv_row_hash = $7, version = $8 WHERE community_key_id = $1 AND "
    "version = $9";
constexpr const char* kHistoryRead =
    "SELECT version::int8 AS version, snapshot::text AS snapshot, change_authorization, superseded_at FROM "
    "reruzuver.federation_group_versions WHERE cohort = $1 AND group_key_id = $2 ORDER BY version ASC";

// A server report is filled in only when there is both a SQLSTATE and a primary message. A failure
// on the client's side, such as a dropped connection, leaves it empty with just the client text,
// so callers must test `server` before they read a state from it.
codec::PgFailure failure_of(const store::DbError& e) {
  codec::PgFailure f;
  if (!e.sqlstate.empty() && !e.primary.empty()) f.server = codec::PgFailure::ServerReport{e.sqlstate, e.primary};
  f.client_text = e.message;
  return f;
}

// A JSON array holding one object {"key_id": key}, the containment probe of the member searches.
std::string member_probe(std::string_view key) {
  // For the key k the result is [{"key_id":"k"}]. Containment asks only that some member object
  // has this key_id, so its other fields do not hinder a match.
  json::Writer w;
  w.begin_array();
  w.begin_object();
  w.key("key_id").string(key);
  w.end_object();
  w.end_array();
  return w.take();
}

// `body(conn)` between BEGIN and COMMIT on one client; rolled back when it fails. A COMMIT whose
// answer is lost says the write may be stored unless the body only read.
template <class T, class Body>
FedResult<T> in_transaction(store::PostgresBackend& b, std::string_view commit_label, Body body,
                            bool writes = true) {
  // One client is held from BEGIN to COMMIT. The body must run its statements on the connection it
  // is handed: one taken from the pool would stand outside the transaction.
  auto client = store::postgres_pool_get(b.pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  // If BEGIN fails the body has not run, so there is nothing to roll back.
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(backend("begin tx", begun.error().text()));
  auto result = body(conn);
  // The body's own error is what the caller gets; whether the ROLLBACK works is not reported, as
  // it would hide the cause.
  if (!result) {
    (void)conn.exec("ROLLBACK");
    return result;
  }
  // A body that succeeded is not yet a stored write: its result is returned only after COMMIT is
  // confirmed, and a failure here replaces it with an error.
  if (auto done = conn.exec("COMMIT"); !done) {
    // Made before the ROLLBACK below, because commit_backend is given the connection as the failed
    // COMMIT left it, and another command on it could change that state.
    auto failed =
        writes ? commit_backend(commit_label, done.error(), conn) : backend(commit_label, done.error().text());
    (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(failed));
  }
  return result;
}

}  // namespace

// --- Families and communities ------------------------------------------------------------------

FedResult<void> PostgresDirectory::insert_family_row(const codec::Family& f, const std::string& members_json) {
  PgParams p;
  // Members go in as a jsonb array already written by the caller, the form the containment
  // searches of kFamiliesFor read.
  p.text(f.family_key_id).text(f.family_name).text(members_json, kJsonb);
  time_param(p, f.founded_at).text(f.consensus_protocol).boolean(f.consensus_protocol_entrenched).text(f.vazariv_row_hash);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  if (auto r = store::pg_execute(**client, kInsertFamily, p); !r) {
    // A lost connection is sorted out before the refusals, since the row may be stored although no
    // answer came; fed_pg_insert_error then deals with what the server did refuse.
    if (auto lost = lost_write("insert family", r.error(), **client)) return std::unexpected(std::move(*lost));
    return std::unexpected(codec::fed_pg_insert_error(failure_of(r.error()), "family"));
  }
  return {};
}

FedResult<void> PostgresDirectory::insert_community_row(const codec::Community& c, const std::string& members_json,
                                                        const std::optional<std::string>& policy_json) {
  PgParams p;
  p.text(c.community_key_id).text(c.community_name).text(members_json, kJsonb);
  time_param(p, c.founded_at).text(c.consensus_protocol);
  // A community without a policy has NULL in the column, not a JSON null; the type is given in
  // both cases so that $6 is declared alike.
  if (policy_json) p.text(*policy_json, kJson);
  else p.null(kJson);
  p.text(c.vazariv_row_hash);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  if (auto r = store::pg_execute(**client, kInsertCommunity, p); !r) {
    if (auto lost = lost_write("insert community", r.error(), **client)) return std::unexpected(std::move(*lost));
    return std::unexpected(codec::fed_pg_insert_error(failure_of(r.error()), "community"));
  }
  return {};
}

namespace {

// A membership change's event, inside the change's transaction on `conn`.
FedResult<void> insert_hard_case(store::PgConn& conn, const FederationDirectory::HardCaseRow& event) {
  PgParams e;
  e.text(event.event_id).text(event.kind).text(event.target_key_id).text(event.subject_key_id);
  e.text(event.detail_json, kJsonb);
  time_param(e, event.emitted_at);
  // Runs on the caller's connection and opens no transaction of its own, so the event is kept or
  // undone together with the change it tells of. An event id that is already stored changes no row
  // and counts as success.
  if (auto ins = store::pg_execute(conn, kHardCase, e); !ins)
    return std::unexpected(backend("record_hard_case", ins.error().text()));
  return {};
}

}  // namespace

// Returns the number of rows changed. Zero means that the group does not exist or that its hash is
// no longer old_hash; the caller has to read the group again to know which. With `admitted` set,
// the roster change and its event are stored together or not at all.
FedResult<std::int64_t> PostgresDirectory::update_roster(GroupTable table, std::string_view key,
                                                         const std::string& members_json, const std::string& new_hash,
                                                         const std::string& old_hash,
                                                         const std::optional<HardCaseRow>& admitted) {
  const bool family = table == GroupTable::family;
  const std::string_view op = family ? "add_family_member" : "add_community_member";
  // Built once for both paths below, in the order $1 key, $2 members, $3 new hash, $4 old hash
  // that the two roster statements share.
  const PgParams roster = PgParams().text(key).text(members_json, kJsonb).text(new_hash).text(old_hash);
  // Without an event there is a single UPDATE, which is atomic by itself and needs no transaction
  // around it.
  if (!admitted) {
    auto r = write(family ? kFamilyRoster : kCommunityRoster, roster, op);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::int64_t>(store::pg_affected_rows(r->get()));
  }
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  store::PgConn& conn = **client;
  const auto body = [&]() -> FedResult<std::int64_t> {
    auto changed = store::pg_execute(conn, family ? kFamilyRoster : kCommunityRoster, roster);
    if (!changed) return std::unexpected(backend(op, changed.error().text()));
    const auto n = static_cast<std::int64_t>(store::pg_affected_rows(changed->get()));
    // No roster change means no event: recording one would tell of an admission that did not take
    // place.
    if (n == 0) return n;
    // An error from the event leaves the body as a failure, so the roster change made just above
    // is not kept without it.
    if (auto ins = insert_hard_case(conn, *admitted); !ins) return std::unexpected(std::move(ins.error()));
    return n;
  };
  // True only if a row changed. The test dereferences the result, so it may be applied only to one
  // that succeeded.
  return pg_transaction(conn, op, body, [](const FedResult<std::int64_t>& r) { return *r > 0; });
}

FedResult<std::optional<codec::Family>> PostgresDirectory::lookup_family(std::string_view key) {
  return one<codec::Family>(kLookupFamily.c_str(), PgParams().text(key), "lookup_family", family_from_pg);
}

FedResult<std::optional<codec::Community>> PostgresDirectory::lookup_community(std::string_view key) {
  return one<codec::Community>(kLookupCommunity.c_str(), PgParams().text(key), "lookup_community", community_from_pg);
}

FedResult<std::vector<codec::Family>> PostgresDirectory::list_families_for_member(std::string_view member) {
  return all<codec::Family>(kFamiliesFor.c_str(), PgParams().text(member_probe(member), kJsonb),
                            "list_families_for_member", family_from_pg);
}

FedResult<std::vector<codec::Community>> PostgresDirectory::list_communities_for_member(std::string_view member) {
  return all<codec::Community>(kCommunitiesFor.c_str(), PgParams().text(member_probe(member), kJsonb),
                               "list_communities_for_member", community_from_pg);
}

// Returns all communities marked geographic, without looking at any place; its failures are
// labelled communities_containing.
FedResult<std::vector<codec::Community>> PostgresDirectory::geographic_communities() {
  return all<codec::Community>(kGeographic.c_str(), PgParams(), "communities_containing", community_from_pg);
}

// --- Location proofs ---------------------------------------------------------------------------

FedResult<void> PostgresDirectory::insert_location_proof_row(const codec::LocationProof& pr) {
  PgParams p;
  p.text(pr.subject_key_id).text(pr.cell_id).integer(pr.cell_resolution, kInt2);
  time_param(p, pr.asserted_at);
  opt_time(p, pr.valid_until);
  // Missing evidence becomes a NULL of type bytea, which stays distinct from evidence that is
  // present but empty.
  if (pr.attestation_evidence) bytes_param(p, *pr.attestation_evidence);
  else p.null(pg_type::bytea);
  opt_time(p, pr.withdrawn_at);
  p.text(pr.vazariv_row_hash);
  auto client = store::postgres_pool_get(backend_->pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  if (auto r = store::pg_execute(**client, kInsertProof, p); !r) {
    if (auto lost = lost_write("insert location_proof", r.error(), **client)) return std::unexpected(std::move(*lost));
    return std::unexpected(codec::fed_pg_insert_error(failure_of(r.error()), "location_proof"));
  }
  return {};
}

FedResult<std::vector<codec::LocationProof>> PostgresDirectory::list_location_proofs_for(std::string_view subject) {
  return all<codec::LocationProof>(kProofsFor, PgParams().text(subject), "list_location_proofs_for",
                                   location_proof_from_pg);
}

// --- Revocations -------------------------------------------------------------------------------

FedResult<void> PostgresDirectory::insert_revocation_row(const RevocationRow& r) {
  // In one transaction and in this order: the admission if one comes along, the revocation row,
  // the removal's event if any, and for a community the new content-key epoch. A failure at any
  // step undoes the earlier ones.
  const RevocationTable& t = revocation_table(r.kind);
  // Table and column names cannot be sent as parameters, so they are written into the statement
  // from the revocation table chosen by kind. The seven placeholders stand for the seven columns
  // of revocation_columns.
  const std::string sql = fmt::format("INSERT INTO reruzuver.{} ({}) VALUES ($1, $2, $3, $4, $5, $6, $7)", t.table,
                                      revocation_columns(t));
  return in_transaction<void>(*backend_, "commit tx", [&](store::PgConn& conn) -> FedResult<void> {
    // The roster change carried with the revocation is applied by the same compare and set as in
    // update_roster, with its own event.
    if (const auto& a = r.admission) {
      const bool family = a->table == GroupTable::family;
      const std::string_view op = family ? "add_family_member" : "add_community_member";
      auto changed = store::pg_execute(conn, family ? kFamilyRoster : kCommunityRoster,
                                       PgParams().text(a->key).text(a->members_json, kJsonb).text(a->new_hash)
                                           .text(a->old_hash));
      if (!changed) return std::unexpected(backend(op, changed.error().text()));
      // Where update_roster hands a zero count to its caller, here it has to be an error:
      // returning one is what makes in_transaction roll back, and going on would store the
      // revocation without the roster change that belongs to it.
      if (store::pg_affected_rows(changed->get()) == 0) return std::unexpected(lost_roster_update(op, a->key));
      if (auto ins = insert_hard_case(conn, a->admitted); !ins) return ins;
    }
    PgParams p;
    p.text(r.group_key_id).text(r.removed_key_id);
    time_param(p, r.removed_at);
    time_param(p, r.effective_at);
    opt_text(p, r.reason).text(r.witness_json, kJsonb).text(r.row_hash);
    if (auto ins = store::pg_execute(conn, sql.c_str(), p); !ins) {
      const codec::PgFailure failure = failure_of(ins.error());
      // A unique violation means that the revocation is already there, and it gets its own answer;
      // other failures take the common insert mapping. `server` is tested first because it is
      // empty when the failure did not come from the server.
      if (failure.server && failure.server->sqlstate == "23505") return std::unexpected(revocation_taken(r));
      return std::unexpected(codec::fed_pg_insert_error(failure, t.label));
    }
    // Distinct from the event of the admission above: a call can store both, one or neither.
    if (r.event)
      if (auto ins = insert_hard_case(conn, *r.event); !ins) return ins;
    // Only communities have an epoch to advance; a family or occurrence revocation ends without
    // this step. It shares the transaction, so a community removal is not stored while its epoch
    // stays behind.
    if (r.kind == RevocationKind::community) {
      if (auto ins = store::pg_execute(conn, kEpochAdvance, PgParams().text(r.group_key_id)); !ins)
        return std::unexpected(backend("community DEK rotation-on-removal", ins.error().text()));
    }
    return {};
  });
}

template <class Record>
static FedResult<std::vector<Record>> pg_list_revocations(store::PostgresBackend& b, RevocationKind kind,
                                                          std::string_view key) {
  // Serves the three listings below; the kind chooses the table and columns, and Record the type
  // each row is decoded into, so the two template choices must agree.
  const RevocationTable& t = revocation_table(kind);
  // The removed keys come in byte order whatever the database's collation, and several revocations
  // of one key come by their effective time.
  const std::string sql =
      fmt::format("SELECT {} FROM reruzuver.{} WHERE {} = $1 ORDER BY {} COLLATE \"C\" ASC, effective_at ASC",
                  revocation_columns(t), t.table, t.group_column, t.removed_column);
  auto client = store::postgres_pool_get(b.pool());
  if (!client) return std::unexpected(fe::Backend{client.error()});
  auto r = store::pg_execute(**client, sql.c_str(), PgParams().text(key));
  if (!r) return std::unexpected(backend(t.list_name, r.error().text()));
  std::vector<Record> out;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    auto v = revocation_from_pg<Record>(PgRow{r->get(), i}, t);
    // One row that cannot be decoded fails the whole listing, so a caller does not take a
    // shortened list of revocations for the full one.
    if (!v) return std::unexpected(backend(t.list_name, v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

FedResult<std::vector<codec::IdentityOccurrenceRevocation>>
PostgresDirectory::list_identity_occurrence_revocations_for(std::string_view identity) {
  return pg_list_revocations<codec::IdentityOccurrenceRevocation>(*backend_, RevocationKind::occurrence, identity);
}

FedResult<std::vector<codec::FamilyMembershipRevocation>> PostgresDirectory::list_family_membership_revocations_for(
    std::string_view family) {
  return pg_list_revocations<codec::FamilyMembershipRevocation>(*backend_, RevocationKind::family, family);
}

FedResult<std::vector<codec::CommunityMembershipRevocation>>
PostgresDirectory::list_community_membership_revocations_for(std::string_view community) {
  return pg_list_revocations<codec::CommunityMembershipRevocation>(*backend_, RevocationKind::community, community);
}

// --- Group versions ----------------------------------------------------------------------------

FedResult<std::uint32_t> PostgresDirectory::supersede_rows(const SupersedeWrite& w) {
  // Replaces the live row by a new version and keeps the old one as history. If the live row is at
  // version 3, the history gains version 3 with the old content and the live row becomes version
  // 4, which is returned. The steps are a locking read, the caller's check, the history insert and
  // the update, all in one transaction.
  const bool family = w.table == GroupTable::family;
  const std::string word(family ? "family" : "community");
  return in_transaction<std::uint32_t>(*backend_, "commit", [&](store::PgConn& conn) -> FedResult<std::uint32_t> {
    const std::string read_label = "supersede read prior " + word;
    // The lock taken by this read lasts until the transaction ends, so the row cannot change
    // between the check and the update below.
    auto read = store::pg_execute(conn, family ? kLiveFamilyLocked.c_str() : kLiveCommunityLocked.c_str(),
                                  PgParams().text(w.key));
    if (!read) return std::unexpected(backend(read_label, read.error().text()));
    // A supersession does not create groups: an unknown key is the caller's mistake and is
    // answered with InvalidArgument.
    if (PQntuples(read->get()) == 0)
      return std::unexpected(fe::InvalidArgument{
          fmt::format("supersede: unknown {} group {} (nothing to supersede)", w.cohort_word, w.key)});
    const PgRow row{read->get(), 0};
    auto version = group_version_from_pg(row);
    if (!version) return std::unexpected(backend(read_label, version.error()));
    std::vector<codec::GroupMember> roster;
    std::string old_hash;
    json::Writer snap;
    if (family) {
      auto f = family_from_pg(row);
      if (!f) return std::unexpected(backend(read_label, f.error()));
      // The snapshot is written before the members are moved out on the next line; in the other
      // order the history would hold a family without its members.
      codec::serialize_family(snap, *f);
      roster = std::move(f->members);
      old_hash = f->vazariv_row_hash;
    } else {
      auto c = community_from_pg(row);
      if (!c) return std::unexpected(backend(read_label, c.error()));
      // Same order as for a family: serialize first, then give the members away.
      codec::serialize_community(snap, *c);
      roster = std::move(c->members);
      old_hash = c->vazariv_row_hash;
    }
    // The caller's rule sees the version and roster as they stand under the lock, not as read some
    // time earlier. A refusal ends the transaction before anything is written.
    if (auto ok = w.check_live(*version, roster); !ok) return std::unexpected(std::move(ok.error()));
    PgParams h;
    // The history row carries the version being replaced, its snapshot and, further on, its old
    // hash; the new hash belongs to the live row alone.
    h.text(w.key).integer(*version, pg_type::int4).text(snap.take(), kJson);
    json_param(h, w.authorization_json);
    time_param(h, w.superseded_at).text(old_hash).text(w.history_word);
    if (auto ins = store::pg_execute(conn, kHistoryInsert, h); !ins)
      return std::unexpected(backend("insert group version", ins.error().text()));
    const std::uint32_t next = *version + 1;
    PgParams u;
    u.text(w.key).text(w.name).text(w.members_json, kJsonb);
    time_param(u, w.founded_at).text(w.protocol);
    // $6 is the one place where the two statements differ: the entrenched flag for a family, the
    // policy blob or NULL for a community. Exactly one value must be bound here or the later
    // numbers shift.
    if (family) u.boolean(w.entrenched);
    else if (w.policy_json) u.text(*w.policy_json, kJson);
    else u.null(kJson);
    // $7 is the new hash, $8 the next version and $9 the version read above, which the UPDATE
    // requires the row still to have.
    u.text(w.row_hash).integer(next, pg_type::int4).integer(*version, pg_type::int4);
    auto upd = store::pg_execute(conn, family ? kSupersedeFamily : kSupersedeCommunity, u);
    if (!upd) return std::unexpected(backend("update " + word, upd.error().text()));
    // Under the lock exactly one row should match. Any other count is an error, and the rollback
    // also takes back the history row, so no version is recorded as replaced while it is still
    // live.
    if (store::pg_affected_rows(upd->get()) != 1)
      return std::unexpected(backend("update " + word, "the live row moved during the supersession"));
    return next;
  });
}

FedResult<std::vector<GroupVersion>> PostgresDirectory::read_group_versions(GroupTable table,
                                                                            std::string_view history_word,
                                                                            std::string_view key) {
  // History comes first in ascending version, then the live row as the last entry. For a group
  // superseded twice from version 1 the list is 1, 2 and the current 3. A key with neither history
  // nor live row gives an empty list.
  const bool family = table == GroupTable::family;
  // One snapshot for both reads, so a supersession committing between them cannot drop a version.
  return in_transaction<std::vector<GroupVersion>>(
      *backend_, "list_group_versions", [&](store::PgConn& conn) -> FedResult<std::vector<GroupVersion>> {
        // PostgreSQL accepts this only before the transaction's first query, so it has to precede
        // both reads. At read committed each statement has its own snapshot: the history read
        // could end at 2, a supersession move 3 into history and make 4 live, and the live read
        // return 4, with 3 in neither.
        if (auto iso = conn.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !iso)
          return std::unexpected(backend("list_group_versions", iso.error().text()));
        auto hist = store::pg_execute(conn, kHistoryRead, PgParams().text(history_word).text(key));
        if (!hist) return std::unexpected(backend("list_group_versions", hist.error().text()));
        std::vector<GroupVersion> out;
        for (int i = 0; i < PQntuples(hist->get()); ++i) {
          const PgRow row{hist->get(), i};
          GroupVersion v;
          auto version = group_version_from_pg(row);
          auto snapshot = codec::pg_value<std::string>(row, "snapshot");
          auto auth = codec::pg_value<std::optional<json::Value>>(row, "change_authorization");
          auto at = codec::pg_value<Instant>(row, "superseded_at");
          // The four columns are decoded first and checked together; if several fail, the first in
          // this order is the one reported. A bad history row fails the whole listing.
          if (!version || !snapshot || !auth || !at)
            return std::unexpected(backend("list_group_versions", !version    ? version.error()
                                                                  : !snapshot ? snapshot.error()
                                                                  : !auth     ? auth.error()
                                                                              : at.error()));
          v.version = *version;
          auto parsed = json::parse(*snapshot);
          // A snapshot whose text does not parse becomes a default value instead of an error, so
          // the entry keeps its version, authorization and time.
          v.snapshot = parsed ? std::move(*parsed) : json::Value();
          v.authorization = std::move(*auth);
          v.superseded_at = *at;
          out.push_back(std::move(v));
        }
        const std::string live_label = fmt::format("list_group_versions live {}", family ? "family" : "community");
        auto live = store::pg_execute(conn, family ? kLiveFamily.c_str() : kLiveCommunity.c_str(), PgParams().text(key));
        if (!live) return std::unexpected(backend(live_label, live.error().text()));
        // A group without a live row is not an error here; its history is returned alone, with no
        // current entry.
        if (PQntuples(live->get()) == 1) {
          const PgRow row{live->get(), 0};
          GroupVersion v;
          // Set for the live entry only. Its authorization and superseded_at keep their defaults,
          // since nothing has replaced this version yet.
          v.is_current = true;
          auto version = group_version_from_pg(row);
          if (!version) return std::unexpected(backend(live_label, version.error()));
          v.version = *version;
          // The live snapshot is built from the decoded record, whereas a history snapshot is the
          // stored text parsed again.
          if (family) {
            auto f = family_from_pg(row);
            if (!f) return std::unexpected(backend(live_label, f.error()));
            v.snapshot = codec::family_to_value(*f);
          } else {
            auto c = community_from_pg(row);
            if (!c) return std::unexpected(backend(live_label, c.error()));
            v.snapshot = codec::community_to_value(*c);
          }
          out.push_back(std::move(v));
        }
        // The transaction has only read, which is why false is passed to in_transaction after this
        // body: a COMMIT without an answer is then a plain failure, not a write that may have been
        // stored.
        return out;
      },
      false);
}

}  // namespace postgres_store
}  // namespace rodad::federation
