// The group families' statements on SQLite: families and communities (a roster with its admission's
// hard-case event), location proofs, the three revocation tables with the removal's hard-case event
// and content-key epoch, and group versions. The rules they serve are in groups.cpp.
#include "codec/record_values.h"
#include "codec/write_errors.h"
#include "codec/writers.h"
#include "federation/directory/group_rows.h"
#include "federation/directory/sqlite_store.h"

namespace rodad::federation {
namespace sqlite_store {
namespace {

using RevocationKind = FederationDirectory::RevocationKind;

// The statements here number their parameters and the binders fill them by number, so a change to
// a column list needs the matching bind calls changed with it. This insert and the community one
// carry no ON CONFLICT clause, so a clash with a stored key surfaces as an insert error and the
// stored group stays as it was.
constexpr const char* kInsertFamily =
    "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertCommunity =
    "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, vazariv_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
const std::string kLookupFamily =
    fmt::format("SELECT {} FROM federation_families WHERE family_key_id = ?1", FAMILY_COLUMNS);
const std::string kLookupCommunity =
    fmt::format("SELECT {} FROM federation_communities WHERE community_key_id = ?1", COMMUNITY_COLUMNS);
// json_each turns the JSON array in `members` into rows so that their key_id can be compared.
// EXISTS, unlike a join, keeps a family to one result row even if the key stands twice in its
// roster.
const std::string kFamiliesFor = fmt::format(
    "SELECT {} FROM federation_families WHERE EXISTS ( SELECT 1 FROM json_each(federation_families.members) WHERE "
    "json_extract(value, '$.key_id') = ?1 ) ORDER BY family_key_id ASC",
    FAMILY_COLUMNS);
const std::string kCommunitiesFor = fmt::format(
    "SELECT {} FROM federation_communities WHERE EXISTS ( SELECT 1 FROM json_each(federation_communities.members) "
    "WHERE json_extract(value, '$.key_id') = ?1 ) ORDER BY community_key_id ASC",
    COMMUNITY_COLUMNS);
// A community whose policy_blob is NULL drops out without a separate test: json_extract of NULL
// gives NULL, and comparing that with 'geographic' is not true.
const std::string kGeographic = fmt::format(
    "SELECT {} FROM federation_communities WHERE json_extract(policy_blob, '$.cohort_subkind') = 'geographic' ORDER "
    "BY community_key_id ASC",
    COMMUNITY_COLUMNS);
// A compare-and-swap on the row hash. The new roster was worked out from the row whose hash is ?4;
// if another writer has changed that row since, the hash no longer matches and the update touches
// 0 rows instead of overwriting the other change. An unknown key gives 0 as well, so the count
// alone does not tell the two apart.
constexpr const char* kFamilyRoster =
    "UPDATE federation_families SET members = ?2, vazariv_row_hash = ?3 WHERE family_key_id = ?1 AND "
    "vazariv_row_hash = ?4";
constexpr const char* kCommunityRoster =
    "UPDATE federation_communities SET members = ?2, vazariv_row_hash = ?3 WHERE community_key_id = ?1 AND "
    "vazariv_row_hash = ?4";

constexpr std::string_view kProofColumns =
    "subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, attestation_evidence, withdrawn_at, "
    "vazariv_row_hash";
const std::string kInsertProof = fmt::format(
    "INSERT INTO federation_location_proofs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", kProofColumns);
// Times are ordered as instants, the text only breaking ties below the millisecond.
const std::string kProofsFor = fmt::format(
    "SELECT {} FROM federation_location_proofs WHERE subject_key_id = ?1 ORDER BY julianday(asserted_at) ASC, "
    "asserted_at ASC",
    kProofColumns);

// Recording an event_id that is already stored leaves the first row as it is and still succeeds,
// so a repeated event does not fail the membership change around it.
constexpr const char* kHardCase =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING";
// The first removal in a community inserts epoch 1; the second hits the conflict and makes it 2,
// the third 3. The bare `epoch` on the right-hand side is the stored value, not the inserted 1.
// The rotation time is SQLite's own clock in UTC, not a time from the removal record.
constexpr const char* kEpochAdvance =
    "INSERT INTO federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES (?1, 1, "
    "strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (community_key_id) DO UPDATE SET epoch = epoch + 1, "
    "rotated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')";

// Table and column names cannot be bound as parameters, so they are spliced into the text from the
// RevocationTable, while keys and other values stay bound. The order of the seven columns is the
// order in which insert_revocation_row binds them.
std::string revocation_columns(const RevocationTable& t) {
  return fmt::format("{}, {}, {}, effective_at, reason, witness_set, vazariv_row_hash", t.group_column,
                     t.removed_column, t.removal_time_column);
}
std::string revocation_insert(const RevocationTable& t) {
  return fmt::format("INSERT INTO {} ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", t.table, revocation_columns(t));
}
// Sorting by the removed key first keeps the repeated removals of one key together, and julianday
// then puts those in order of the instant they take effect, whatever text shape the time was
// stored in.
std::string revocation_list(const RevocationTable& t) {
  return fmt::format("SELECT {} FROM {} WHERE {} = ?1 ORDER BY {} ASC, julianday(effective_at) ASC",
                     revocation_columns(t), t.table, t.group_column, t.removed_column);
}

// The version is selected beside the family's usual columns so that one row serves both
// group_version_from_sqlite and family_from_sqlite. Reading them in two queries could pair a
// version with another version's content.
const std::string kLiveFamily =
    fmt::format("SELECT version, {} FROM federation_families WHERE family_key_id = ?1", FAMILY_COLUMNS);
const std::string kLiveCommunity =
    fmt::format("SELECT version, {} FROM federation_communities WHERE community_key_id = ?1", COMMUNITY_COLUMNS);
// The cohort is ?7 although it comes first in the column list; the numbers, not the positions, tie
// the values to supersede_rows' binds. The table holds both cohorts, so a row is found by cohort,
// key and version together.
constexpr const char* kHistoryInsert =
    "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
    "superseded_at, vazariv_row_hash) VALUES (?7, ?1, ?2, ?3, ?4, ?5, ?6)";
// The version guard repeats what the transaction already ensures: no other writer moved the row.
constexpr const char* kSupersedeFamily =
    "UPDATE federation_families SET family_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = ?5, "
    "consensus_protocol_entrenched = ?6, vazariv_row_hash = ?7, version = ?8 WHERE family_key_id = ?1 AND version = ?9";
// The parameters carry the same numbers as in the family statement, apart from the meaning of ?6,
// which is the policy here and the entrenched flag there. That lets supersede_rows fill both with
// one binder.
constexpr const char* kSupersedeCommunity =
    "UPDATE federation_communities SET community_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = ?5, "
    "policy_blob = ?6, vazariv_row_hash = ?7, version = ?8 WHERE community_key_id = ?1 AND version = ?9";
constexpr const char* kHistoryRead =
    "SELECT version, snapshot, change_authorization, superseded_at FROM federation_group_versions WHERE cohort = ?1 "
    "AND group_key_id = ?2 ORDER BY version ASC";

// Takes the code and message from the connection, which keeps only its latest error, so it has to
// run straight after the failed step and before another statement uses `conn`.
FederationError insert_failure(SqliteConn& conn, std::string_view label) {
  return codec::fed_sqlite_insert_error(codec::SqliteError::failure(conn.errcode(), conn.errmsg()), label);
}

// One INSERT whose failure is classified under `label` (a foreign key names the table's label).
template <class Bind>
FedResult<void> insert(SqliteConn& conn, std::string_view sql, std::string_view label, Bind bind) {
  auto s = SqliteStmt::prepare(conn, sql);
  // A statement that cannot be prepared is reported as a backend error, since no row has been
  // judged yet. Only a failing step goes through insert_failure, where constraint violations are
  // told apart.
  if (!s) return std::unexpected(backend(fmt::format("insert {}", label), s.error()));
  bind(*s);
  if (s->step() != SQLITE_DONE) return std::unexpected(insert_failure(conn, label));
  return {};
}

}  // namespace

// --- Families and communities ------------------------------------------------------------------

FedResult<void> SqliteDirectory::insert_family_row(const codec::Family& f, const std::string& members_json) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return insert(conn, kInsertFamily, "family", [&](SqliteStmt& s) {
      s.bind(1, f.family_key_id);
      s.bind(2, f.family_name);
      s.bind(3, members_json);
      s.bind(4, store_time_text(f.founded_at));
      s.bind(5, f.consensus_protocol);
      // SQLite has no boolean storage class, so the flag is stored as the integer 1 or 0.
      // supersede_rows writes it in the same form.
      s.bind(6, std::int64_t{f.consensus_protocol_entrenched ? 1 : 0});
      s.bind(7, f.vazariv_row_hash);
    });
  });
}

FedResult<void> SqliteDirectory::insert_community_row(const codec::Community& c, const std::string& members_json,
                                                      const std::optional<std::string>& policy_json) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return insert(conn, kInsertCommunity, "community", [&](SqliteStmt& s) {
      s.bind(1, c.community_key_id);
      s.bind(2, c.community_name);
      s.bind(3, members_json);
      s.bind(4, store_time_text(c.founded_at));
      s.bind(5, c.consensus_protocol);
      s.bind(6, policy_json);
      s.bind(7, c.vazariv_row_hash);
    });
  });
}

namespace {

// A membership change's event, inside the change's transaction on `conn`.
FedResult<void> insert_hard_case(SqliteConn& conn, const FederationDirectory::HardCaseRow& event) {
  // Works on the caller's `conn` and opens no transaction of its own, so the event belongs to the
  // membership change that caused it. The changed-row count is dropped on purpose: 0 only means
  // that the event was already there.
  auto e = execute(conn, kHardCase, "record_hard_case", [&](SqliteStmt& s) {
    s.bind(1, event.event_id);
    s.bind(2, event.kind);
    s.bind(3, event.target_key_id);
    s.bind(4, event.subject_key_id);
    s.bind(5, event.detail_json);
    s.bind(6, store_time_text(event.emitted_at));
  });
  if (!e) return std::unexpected(std::move(e.error()));
  return {};
}

}  // namespace

// Returns the number of rows changed and leaves its meaning to the caller: 1 when the stored hash
// was still `old_hash`, 0 when the row had moved or the key is unknown. A 0 is a value, not an
// error.
FedResult<std::int64_t> SqliteDirectory::update_roster(GroupTable table, std::string_view key,
                                                       const std::string& members_json, const std::string& new_hash,
                                                       const std::string& old_hash,
                                                       const std::optional<HardCaseRow>& admitted) {
  const bool family = table == GroupTable::family;
  const std::string_view op = family ? "add_family_member" : "add_community_member";
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::int64_t> {
    const auto roster = [&] {
      return execute(conn, family ? kFamilyRoster : kCommunityRoster, op, [&](SqliteStmt& s) {
        s.bind(1, key);
        s.bind(2, members_json);
        s.bind(3, new_hash);
        s.bind(4, old_hash);
      });
    };
    // Without an event there is a single UPDATE, which SQLite already runs atomically. With one,
    // the roster and the event need a shared transaction, or a failure between them would leave an
    // admission without its record.
    if (!admitted) return roster();
    return immediate(conn, op, [&]() -> FedResult<std::int64_t> {
      auto changed = roster();
      // An update that matched no row admitted nobody, so the event must not be written; the 0
      // goes back as it is.
      if (!changed || *changed == 0) return changed;
      if (auto e = insert_hard_case(conn, *admitted); !e) return std::unexpected(std::move(e.error()));
      return changed;
    });
  });
}

FedResult<std::optional<codec::Family>> SqliteDirectory::lookup_family(std::string_view key) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Family>(
        conn, kLookupFamily, "lookup_family", [&](SqliteStmt& s) { s.bind(1, key); }, family_from_sqlite);
  });
}

FedResult<std::optional<codec::Community>> SqliteDirectory::lookup_community(std::string_view key) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_one<codec::Community>(
        conn, kLookupCommunity, "lookup_community", [&](SqliteStmt& s) { s.bind(1, key); }, community_from_sqlite);
  });
}

FedResult<std::vector<codec::Family>> SqliteDirectory::list_families_for_member(std::string_view member) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Family>(
        conn, kFamiliesFor, "list_families_for_member", [&](SqliteStmt& s) { s.bind(1, member); },
        family_from_sqlite);
  });
}

FedResult<std::vector<codec::Community>> SqliteDirectory::list_communities_for_member(std::string_view member) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::Community>(
        conn, kCommunitiesFor, "list_communities_for_member", [&](SqliteStmt& s) { s.bind(1, member); },
        community_from_sqlite);
  });
}

FedResult<std::vector<codec::Community>> SqliteDirectory::geographic_communities() {
  return backend_->with_conn([&](SqliteConn& conn) {
    // The statement has no parameters, hence the empty binder. It picks communities by their
    // policy's subkind alone and looks at no cell, so matching a place is left to the caller.
    return query_all<codec::Community>(
        conn, kGeographic, "communities_containing", [](SqliteStmt&) {}, community_from_sqlite);
  });
}

// --- Location proofs ---------------------------------------------------------------------------

FedResult<void> SqliteDirectory::insert_location_proof_row(const codec::LocationProof& p) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return insert(conn, kInsertProof, "location_proof", [&](SqliteStmt& s) {
      s.bind(1, p.subject_key_id);
      s.bind(2, p.cell_id);
      // Brace initialisation widens the resolution to the integer type that bind takes and would
      // refuse to compile if the conversion could lose a value.
      s.bind(3, std::int64_t{p.cell_resolution});
      s.bind(4, store_time_text(p.asserted_at));
      s.bind(5, opt_time_text(p.valid_until));
      // Evidence is bound as a blob, so its bytes are stored without being treated as text;
      // missing evidence becomes NULL.
      if (p.attestation_evidence) s.bind_blob(6, *p.attestation_evidence);
      else s.bind_null(6);
      s.bind(7, opt_time_text(p.withdrawn_at));
      s.bind(8, p.vazariv_row_hash);
    });
  });
}

FedResult<std::vector<codec::LocationProof>> SqliteDirectory::list_location_proofs_for(std::string_view subject) {
  return backend_->with_conn([&](SqliteConn& conn) {
    return query_all<codec::LocationProof>(
        conn, kProofsFor, "list_location_proofs_for", [&](SqliteStmt& s) { s.bind(1, subject); },
        location_proof_from_sqlite);
  });
}

// --- Revocations -------------------------------------------------------------------------------

FedResult<void> SqliteDirectory::insert_revocation_row(const RevocationRow& r) {
  // The writes run in a fixed order within one transaction: an optional admission, the revocation,
  // its optional event and, for a community, the epoch. An error at one step must undo those
  // before it, so each failure is returned out of the transaction body. Without an admission, the
  // group's `members` column is not touched here.
  const RevocationTable& t = revocation_table(r.kind);
  const std::string sql = revocation_insert(t);
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, fmt::format("insert {}", t.label), [&]() -> FedResult<void> {
      if (const auto& a = r.admission) {
        const bool family = a->table == GroupTable::family;
        const std::string_view op = family ? "add_family_member" : "add_community_member";
        // The same guarded update as in update_roster, repeated here because that method opens its
        // own transaction and SQLite does not nest BEGIN.
        auto changed = execute(conn, family ? kFamilyRoster : kCommunityRoster, op, [&](SqliteStmt& s) {
          s.bind(1, a->key);
          s.bind(2, a->members_json);
          s.bind(3, a->new_hash);
          s.bind(4, a->old_hash);
        });
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Here 0 changed rows is an error, unlike in update_roster. The revocation was prepared
        // together with this roster, so if the roster has moved, neither may be stored.
        if (*changed == 0) return std::unexpected(lost_roster_update(op, a->key));
        if (auto e = insert_hard_case(conn, a->admitted); !e) return e;
      }
      auto ins = SqliteStmt::prepare(conn, sql);
      if (!ins) return std::unexpected(backend(fmt::format("insert {}", t.label), ins.error()));
      ins->bind(1, r.group_key_id);
      ins->bind(2, r.removed_key_id);
      ins->bind(3, store_time_text(r.removed_at));
      ins->bind(4, store_time_text(r.effective_at));
      ins->bind(5, r.reason);
      ins->bind(6, r.witness_json);
      ins->bind(7, r.row_hash);
      if (ins->step() != SQLITE_DONE) {
        // This extended result code means that the table already has a revocation under the same
        // primary key. It gets its own error, built from the row, while foreign key and other
        // failures go to the general classification.
        if (conn.errcode() == SQLITE_CONSTRAINT_PRIMARYKEY) return std::unexpected(revocation_taken(r));
        return std::unexpected(insert_failure(conn, t.label));
      }
      if (r.event)
        if (auto e = insert_hard_case(conn, *r.event); !e) return e;
      // Only a removal from a community moves the content-key epoch. A revocation whose primary
      // key is taken has returned above, so sending the same removal twice does not advance the
      // epoch twice.
      if (r.kind == RevocationKind::community) {
        auto e = execute(conn, kEpochAdvance, "community DEK rotation-on-removal",
                         [&](SqliteStmt& s) { s.bind(1, r.group_key_id); });
        if (!e) return std::unexpected(std::move(e.error()));
      }
      return {};
    });
  });
}

// `Record` and `kind` must belong together, as in the three callers below: the kind picks the
// table and its column names, and the record type picks what the decoder builds from them. The
// decoder receives `t` because the group, removed-key and removal-time columns are named
// differently per table.
template <class Record>
static FedResult<std::vector<Record>> list_revocations(store::SqliteBackend& b, RevocationKind kind,
                                                       std::string_view key) {
  const RevocationTable& t = revocation_table(kind);
  const std::string sql = revocation_list(t);
  return b.with_conn([&](SqliteConn& conn) {
    return query_all<Record>(
        conn, sql, t.list_name, [&](SqliteStmt& s) { s.bind(1, key); },
        [&](const SqliteRow& row) { return revocation_from_sqlite<Record>(row, t); });
  });
}

FedResult<std::vector<codec::IdentityOccurrenceRevocation>> SqliteDirectory::list_identity_occurrence_revocations_for(
    std::string_view identity) {
  return list_revocations<codec::IdentityOccurrenceRevocation>(*backend_, RevocationKind::occurrence, identity);
}

FedResult<std::vector<codec::FamilyMembershipRevocation>> SqliteDirectory::list_family_membership_revocations_for(
    std::string_view family) {
  return list_revocations<codec::FamilyMembershipRevocation>(*backend_, RevocationKind::family, family);
}

FedResult<std::vector<codec::CommunityMembershipRevocation>>
SqliteDirectory::list_community_membership_revocations_for(std::string_view community) {
  return list_revocations<codec::CommunityMembershipRevocation>(*backend_, RevocationKind::community, community);
}

// --- Group versions ----------------------------------------------------------------------------

FedResult<std::uint32_t> SqliteDirectory::supersede_rows(const SupersedeWrite& w) {
  // Copies the live row into the history and then overwrites it with the next version, in one
  // immediate transaction. With a live version of 3, the history gains version 3 and the live row
  // becomes 4, which is also the value returned.
  const bool family = w.table == GroupTable::family;
  const std::string prefix = fmt::format("supersede {}", w.cohort_word);
  // What the live row held before the change: version and roster for the caller's check, the JSON
  // snapshot and row hash for the history.
  struct Live {
    std::uint32_t version;
    std::vector<codec::GroupMember> roster;
    std::string snapshot, row_hash;
  };
  auto decode_live = [&](const SqliteRow& row) -> std::expected<Live, std::string> {
    auto version = group_version_from_sqlite(row);
    if (!version) return std::unexpected(version.error());
    json::Writer snap;
    if (family) {
      auto f = family_from_sqlite(row);
      if (!f) return std::unexpected(f.error());
      // Serialising has to come before the move on the next line; otherwise the snapshot would be
      // written from a roster that had already been emptied.
      codec::serialize_family(snap, *f);
      return Live{*version, std::move(f->members), snap.take(), f->vazariv_row_hash};
    }
    auto c = community_from_sqlite(row);
    if (!c) return std::unexpected(c.error());
    codec::serialize_community(snap, *c);
    return Live{*version, std::move(c->members), snap.take(), c->vazariv_row_hash};
  };
  return backend_->with_conn([&](SqliteConn& conn) {
    return immediate(conn, prefix, [&]() -> FedResult<std::uint32_t> {
      auto live = query_one<Live>(
          conn, family ? kLiveFamily : kLiveCommunity, prefix, [&](SqliteStmt& s) { s.bind(1, w.key); }, decode_live);
      if (!live) return std::unexpected(std::move(live.error()));
      // Superseding needs an existing group; an unknown key is the caller's mistake and is
      // reported as an invalid argument, not created as a first version.
      if (!*live)
        return std::unexpected(fe::InvalidArgument{
            fmt::format("supersede: unknown {} group {} (nothing to supersede)", w.cohort_word, w.key)});
      const Live& old = **live;
      // The caller's rules judge the version and roster read inside this transaction. Since the
      // write lock is already held, what they approved is still the stored state when the update
      // runs.
      if (auto ok = w.check_live(old.version, old.roster); !ok) return std::unexpected(std::move(ok.error()));
      // The history row carries the old row's hash and snapshot beside the authorization of the
      // change that replaced it, so `change_authorization` explains the step from this version to
      // the next, not how this version came about.
      auto h = execute(conn, kHistoryInsert, prefix, [&](SqliteStmt& s) {
        s.bind(1, w.key);
        s.bind(2, std::int64_t{old.version});
        s.bind(3, old.snapshot);
        s.bind(4, w.authorization_json);
        s.bind(5, store_time_text(w.superseded_at));
        s.bind(6, old.row_hash);
        s.bind(7, w.history_word);
      });
      if (!h) return std::unexpected(std::move(h.error()));
      const std::uint32_t next = old.version + 1;
      auto u = execute(conn, family ? kSupersedeFamily : kSupersedeCommunity, prefix, [&](SqliteStmt& s) {
        s.bind(1, w.key);
        s.bind(2, w.name);
        s.bind(3, w.members_json);
        s.bind(4, store_time_text(w.founded_at));
        s.bind(5, w.protocol);
        if (family) s.bind(6, std::int64_t{w.entrenched ? 1 : 0});
        else s.bind(6, w.policy_json);
        s.bind(7, w.row_hash);
        s.bind(8, std::int64_t{next});
        s.bind(9, std::int64_t{old.version});
      });
      if (!u) return std::unexpected(std::move(u.error()));
      // A count other than 1 must leave as an error: the history row has already been inserted in
      // this transaction, and committing it without the matching update would list the same
      // version both as past and as current.
      if (*u != 1) return std::unexpected(backend(prefix, "the live row moved during the supersession"));
      return next;
    });
  });
}

// Lists the past versions in ascending order and then the live one. With versions 1 and 2 in the
// history and 3 live, the result is 1, 2, 3 with only the last marked current. A key found in
// neither table gives an empty list, not an error.
FedResult<std::vector<GroupVersion>> SqliteDirectory::read_group_versions(GroupTable table,
                                                                          std::string_view history_word,
                                                                          std::string_view key) {
  constexpr std::string_view prefix = "list_group_versions";
  const bool family = table == GroupTable::family;
  return backend_->with_conn([&](SqliteConn& conn) -> FedResult<std::vector<GroupVersion>> {
    auto history = query_all<GroupVersion>(
        conn, kHistoryRead, prefix,
        [&](SqliteStmt& s) {
          s.bind(1, history_word);
          s.bind(2, key);
        },
        [](const SqliteRow& row) -> std::expected<GroupVersion, std::string> {
          GroupVersion v;
          auto version = group_version_from_sqlite(row);
          if (!version) return std::unexpected(version.error());
          v.version = *version;
          auto snapshot = row.text("snapshot");
          if (!snapshot) return std::unexpected(snapshot.error().message());
          // A damaged snapshot lists as null rather than hiding the versions around it.
          auto parsed = json::parse(*snapshot);
          v.snapshot = parsed ? std::move(*parsed) : json::Value();
          auto auth = row.opt_text("change_authorization");
          if (!auth) return std::unexpected(auth.error().message());
          if (*auth) {
            auto a = json::parse(**auth);
            // In contrast to the snapshot, an authorization that does not parse is an error of the
            // row. SQL NULL is the one accepted form of absence and leaves the field unset.
            if (!a) return std::unexpected(fmt::format("decode change_authorization: {}", a.error().to_string()));
            v.authorization = std::move(*a);
          }
          auto at = row.time("superseded_at");
          if (!at) return std::unexpected(at.error().message());
          v.superseded_at = *at;
          return v;
        });
    if (!history) return history;
    auto live = query_one<GroupVersion>(
        conn, family ? kLiveFamily : kLiveCommunity, prefix, [&](SqliteStmt& s) { s.bind(1, key); },
        [&](const SqliteRow& row) -> std::expected<GroupVersion, std::string> {
          GroupVersion v;
          // The live version has no superseded_at or authorization to fill in, since nothing has
          // replaced it yet. Its snapshot is built from the decoded columns instead of stored
          // JSON.
          v.is_current = true;
          auto version = group_version_from_sqlite(row);
          if (!version) return std::unexpected(version.error());
          v.version = *version;
          if (family) {
            auto f = family_from_sqlite(row);
            if (!f) return std::unexpected(f.error());
            v.snapshot = codec::family_to_value(*f);
          } else {
            auto c = community_from_sqlite(row);
            if (!c) return std::unexpected(c.error());
            v.snapshot = codec::community_to_value(*c);
          }
          return v;
        });
    if (!live) return std::unexpected(std::move(live.error()));
    // If there is no live row, the history is returned by itself, with no entry marked current.
    if (*live) history->push_back(std::move(**live));
    return history;
  });
}

}  // namespace sqlite_store
}  // namespace rodad::federation
