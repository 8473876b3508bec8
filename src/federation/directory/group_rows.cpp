/*
 * Turns rows of the group, location-proof and revocation tables into records, with one template
 * per record over a reader that hides the dialect. The exported functions wrap the SQLite or
 * PostgreSQL row in its reader and call the shared template, which fetches column by column and
 * returns the first failure as text. Integers are range-checked before they are narrowed, and
 * stored row hashes are copied, not recomputed. The revocation tables differ in their first column
 * names, which come from a table indexed by kind. Two error builders at the end give both
 * back-ends the same wording.
 */
#include "federation/directory/group_rows.h"

#include <fmt/format.h>

#include "federation/directory/rows.h"
#include "federation/records/group_member_json.h"
#include "json/json.h"

namespace rodad::federation {

namespace {

// One column interface over both dialects, so each record's decoder is written once.
struct SqliteReader {
  // A reference, not a copy: the row must outlive the reader. The wrappers below build the reader
  // as a temporary for one decoder call, and the records they return own their data.
  const codec::SqliteRow& row;
  template <class T>
  static RowText<T> sq(std::expected<T, codec::SqliteError> r) {
    // Flattens the SQLite error to text, so both readers fail with the same type and the templates
    // need no dialect case.
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }
  RowText<std::string> text(std::string_view c) const { return sq(row.text(c)); }
  RowText<std::optional<std::string>> opt_text(std::string_view c) const { return sq(row.opt_text(c)); }
  RowText<std::int64_t> integer(std::string_view c) const { return sq(row.i64(c)); }
  // The flag is stored as an integer on SQLite; 0 is false and every other value is true.
  RowText<bool> flag(std::string_view c) const {
    auto v = integer(c);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }
  RowText<Instant> time(std::string_view c) const { return sq(row.time(c)); }
  RowText<std::optional<Instant>> opt_time(std::string_view c) const { return sq(row.opt_time(c)); }
  RowText<std::optional<crypto::Bytes>> opt_bytes(std::string_view c) const { return sq(row.opt_blob(c)); }
  // SQL NULL gives an empty optional, while a JSON `null` in the text is a value that is present.
  // Text that does not parse is an error naming the column, so damaged JSON is not mistaken for an
  // absent one.
  RowText<std::optional<json::Value>> opt_json(std::string_view c) const {
    auto t = opt_text(c);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::optional<json::Value>();
    auto v = json::parse(**t);
    if (!v) return std::unexpected(fmt::format("decode {}: {}", c, v.error().to_string()));
    return std::optional<json::Value>(std::move(*v));
  }
};

struct PgReader {
  const codec::PgRow& row;
  // The requested type selects the conversion; a nullable column must be asked for as an optional,
  // as the opt_ methods do. The column name is put in the error here because the conversion's own
  // text is merely appended to it.
  template <class T>
  RowText<T> get(std::string_view c) const {
    auto v = codec::pg_value<T>(row, c);
    if (!v) return std::unexpected(fmt::format("decode column {}: {}", c, v.error()));
    return std::move(*v);
  }
  RowText<std::string> text(std::string_view c) const { return get<std::string>(c); }
  RowText<std::optional<std::string>> opt_text(std::string_view c) const { return get<std::optional<std::string>>(c); }
  RowText<std::int64_t> integer(std::string_view c) const { return get<std::int64_t>(c); }
  RowText<bool> flag(std::string_view c) const { return get<bool>(c); }
  RowText<Instant> time(std::string_view c) const { return get<Instant>(c); }
  RowText<std::optional<Instant>> opt_time(std::string_view c) const { return get<std::optional<Instant>>(c); }
  RowText<std::optional<crypto::Bytes>> opt_bytes(std::string_view c) const {
    return get<std::optional<crypto::Bytes>>(c);
  }
  RowText<std::optional<json::Value>> opt_json(std::string_view c) const { return get<std::optional<json::Value>>(c); }
};

// Evaluates `expr` once, returns its error from the enclosing function, or else declares `var`
// with the value. It expands to several statements and declares two names, so it cannot be the
// body of an unbraced `if`, and `var` must be new in the function: ROW_TRY(key, …) declares
// key_read and key.
#define ROW_TRY(var, expr)                                                \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// Shared by families and communities; `record` tells the member decoder which of the two it is
// reading. A NULL column is an error and is not read as a group without members.
template <class R>
RowText<std::vector<codec::GroupMember>> roster(const R& r, RosterRecord record) {
  ROW_TRY(members, r.opt_json("members"));
  if (!members) return std::unexpected(std::string("members deserialize: NULL"));
  auto list = decode_roster_members(*members, Origin::tree, record);
  if (!list) return std::unexpected(fmt::format("members deserialize: {}", list.error().to_string()));
  return std::move(*list);
}

// Column names here must match FAMILY_COLUMNS, the select list in the header; a column added to
// one has to be added to the other.
template <class R>
RowText<codec::Family> family(const R& r) {
  codec::Family f;
  ROW_TRY(key, r.text("family_key_id"));
  f.family_key_id = std::move(key);
  ROW_TRY(name, r.text("family_name"));
  f.family_name = std::move(name);
  ROW_TRY(members, roster(r, RosterRecord::family_member));
  f.members = std::move(members);
  ROW_TRY(founded, r.time("founded_at"));
  f.founded_at = founded;
  ROW_TRY(protocol, r.text("consensus_protocol"));
  f.consensus_protocol = std::move(protocol);
  ROW_TRY(entrenched, r.flag("consensus_protocol_entrenched"));
  f.consensus_protocol_entrenched = entrenched;
  ROW_TRY(hash, r.text("vazariv_row_hash"));
  f.vazariv_row_hash = std::move(hash);
  return f;
}

// A NULL policy_blob leaves the policy absent, which community_geographic_cell reads as no
// geographic constraint. NULL members, by contrast, fail the decode.
template <class R>
RowText<codec::Community> community(const R& r) {
  codec::Community c;
  ROW_TRY(key, r.text("community_key_id"));
  c.community_key_id = std::move(key);
  ROW_TRY(name, r.text("community_name"));
  c.community_name = std::move(name);
  ROW_TRY(members, roster(r, RosterRecord::community_member));
  c.members = std::move(members);
  ROW_TRY(founded, r.time("founded_at"));
  c.founded_at = founded;
  ROW_TRY(protocol, r.text("consensus_protocol"));
  c.consensus_protocol = std::move(protocol);
  ROW_TRY(policy, r.opt_json("policy_blob"));
  c.policy_blob = std::move(policy);
  ROW_TRY(hash, r.text("vazariv_row_hash"));
  c.vazariv_row_hash = std::move(hash);
  return c;
}

// NULL valid_until and withdrawn_at stay absent, and location_proof_in_force reads that as no
// expiry and no withdrawal.
template <class R>
RowText<codec::LocationProof> location_proof(const R& r) {
  codec::LocationProof p;
  ROW_TRY(subject, r.text("subject_key_id"));
  p.subject_key_id = std::move(subject);
  ROW_TRY(cell, r.text("cell_id"));
  p.cell_id = std::move(cell);
  ROW_TRY(res, r.integer("cell_resolution"));
  // Checked before the cast, which would wrap: 256 would become resolution 0 and -1 would become
  // 255.
  if (res < 0 || res > 255) return std::unexpected(fmt::format("decode cell_resolution: {} out of range", res));
  p.cell_resolution = static_cast<std::uint8_t>(res);
  ROW_TRY(asserted, r.time("asserted_at"));
  p.asserted_at = asserted;
  ROW_TRY(until, r.opt_time("valid_until"));
  p.valid_until = until;
  ROW_TRY(evidence, r.opt_bytes("attestation_evidence"));
  p.attestation_evidence = std::move(evidence);
  ROW_TRY(withdrawn, r.opt_time("withdrawn_at"));
  p.withdrawn_at = withdrawn;
  ROW_TRY(hash, r.text("vazariv_row_hash"));
  p.vazariv_row_hash = std::move(hash);
  return p;
}

// Gives references to the three fields whose names differ between the record types, in the order
// group, removed key, removal time. The caller unpacks them by position, so the branches must keep
// that order. A type not named in the first two branches is handled as a community revocation.
template <class Record>
auto revocation_members(Record& rec) {
  if constexpr (std::is_same_v<Record, codec::IdentityOccurrenceRevocation>)
    return std::tie(rec.identity_key_id, rec.occurrence_key_id, rec.revoked_at);
  else if constexpr (std::is_same_v<Record, codec::FamilyMembershipRevocation>)
    return std::tie(rec.family_key_id, rec.removed_identity_key_id, rec.removed_at);
  else
    return std::tie(rec.community_key_id, rec.removed_identity_key_id, rec.removed_at);
}

template <class Record, class R>
RowText<Record> revocation(const R& r, const RevocationTable& t) {
  Record rec;
  // The bindings refer to fields of `rec`, since the tuple holds references; assigning to `group`,
  // `removed` and `removal_time` fills the record itself.
  auto [group, removed, removal_time] = revocation_members(rec);
  ROW_TRY(g, r.text(t.group_column));
  group = std::move(g);
  ROW_TRY(k, r.text(t.removed_column));
  removed = std::move(k);
  ROW_TRY(at, r.time(t.removal_time_column));
  removal_time = at;
  ROW_TRY(effective, r.time("effective_at"));
  rec.effective_at = effective;
  ROW_TRY(reason, r.opt_text("reason"));
  rec.reason = std::move(reason);
  ROW_TRY(witnesses, r.opt_json("witness_set"));
  // An empty array is a valid set without witnesses; NULL is refused. Witnesses keep their stored
  // order.
  if (!witnesses || !witnesses->is_array()) return std::unexpected(std::string("witness_set deserialize: not an array"));
  for (const auto& w : witnesses->items()) {
    if (!w.is_string()) return std::unexpected(std::string("witness_set deserialize: not a string"));
    rec.witness_set.push_back(w.as_string());
  }
  ROW_TRY(hash, r.text("vazariv_row_hash"));
  rec.vazariv_row_hash = std::move(hash);
  return rec;
}

// The column is read as 64 bits and checked before narrowing: 4294967295 passes, while 4294967296
// would wrap to version 0.
template <class R>
RowText<std::uint32_t> group_version(const R& r) {
  ROW_TRY(v, r.integer("version"));
  if (v < 0 || v > 0xFFFFFFFFLL) return std::unexpected(fmt::format("decode version: {} out of range", v));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The enumerator's value is the index, so the entries must stand in the order of RevocationKind,
// and a new kind needs its entry at the matching place. The table is static, so the returned
// reference stays valid for the life of the program.
const RevocationTable& revocation_table(FederationDirectory::RevocationKind kind) {
  static const RevocationTable tables[] = {
      {"federation_identity_occurrence_revocations", "identity_key_id", "occurrence_key_id", "revoked_at",
       "identity_occurrence_revocation", "list_identity_occurrence_revocations_for"},
      {"federation_family_membership_revocations", "family_key_id", "removed_identity_key_id", "removed_at",
       "family_membership_revocation", "list_family_membership_revocations_for"},
      {"federation_community_membership_revocations", "community_key_id", "removed_identity_key_id", "removed_at",
       "community_membership_revocation", "list_community_membership_revocations_for"},
  };
  return tables[static_cast<int>(kind)];
}

RowText<codec::Family> family_from_sqlite(const codec::SqliteRow& row) { return family(SqliteReader{row}); }
RowText<codec::Family> family_from_pg(const codec::PgRow& row) { return family(PgReader{row}); }
RowText<codec::Community> community_from_sqlite(const codec::SqliteRow& row) { return community(SqliteReader{row}); }
RowText<codec::Community> community_from_pg(const codec::PgRow& row) { return community(PgReader{row}); }
RowText<codec::LocationProof> location_proof_from_sqlite(const codec::SqliteRow& row) {
  return location_proof(SqliteReader{row});
}
RowText<codec::LocationProof> location_proof_from_pg(const codec::PgRow& row) { return location_proof(PgReader{row}); }
RowText<std::uint32_t> group_version_from_sqlite(const codec::SqliteRow& row) { return group_version(SqliteReader{row}); }
RowText<std::uint32_t> group_version_from_pg(const codec::PgRow& row) { return group_version(PgReader{row}); }

template <class Record>
RowText<Record> revocation_from_sqlite(const codec::SqliteRow& row, const RevocationTable& t) {
  return revocation<Record>(SqliteReader{row}, t);
}
template <class Record>
RowText<Record> revocation_from_pg(const codec::PgRow& row, const RevocationTable& t) {
  return revocation<Record>(PgReader{row}, t);
}

// The header only declares these templates, so other translation units link against the
// instantiations listed here. A new record type needs a line for each dialect, or its callers fail
// to link.
template RowText<codec::IdentityOccurrenceRevocation> revocation_from_sqlite(const codec::SqliteRow&,
                                                                             const RevocationTable&);
template RowText<codec::FamilyMembershipRevocation> revocation_from_sqlite(const codec::SqliteRow&,
                                                                           const RevocationTable&);
template RowText<codec::CommunityMembershipRevocation> revocation_from_sqlite(const codec::SqliteRow&,
                                                                              const RevocationTable&);
template RowText<codec::IdentityOccurrenceRevocation> revocation_from_pg(const codec::PgRow&, const RevocationTable&);
template RowText<codec::FamilyMembershipRevocation> revocation_from_pg(const codec::PgRow&, const RevocationTable&);
template RowText<codec::CommunityMembershipRevocation> revocation_from_pg(const codec::PgRow&, const RevocationTable&);

// add_group_member returns this when its update, guarded by the old row hash, changed no row.
// Nothing was written, so the caller can read the group again and repeat the operation.
FederationError lost_roster_update(std::string_view operation, std::string_view key) {
  return errors::federation::Backend{
      fmt::format("{} on {} lost a concurrent update (roster changed under the read); retry", operation, key)};
}

// For an occurrence the text reads "identity_occurrence_revocation of k2 from k1 is already
// stored"; for a membership the effective time follows the group key.
FederationError revocation_taken(const FederationDirectory::RevocationRow& r) {
  // An occurrence's revocation is keyed by the pair alone; a membership's also by its instant.
  const std::string at = r.kind == FederationDirectory::RevocationKind::occurrence
                             ? std::string()
                             : " effective at " + store_time_text(r.effective_at);
  return errors::federation::Conflict{fmt::format("{} of {} from {}{} is already stored",
                                                  revocation_table(r.kind).label, r.removed_key_id,
                                                  r.group_key_id, at)};
}

}  // namespace rodad::federation
