// Row decoders of revocations, per-key trust columns and pending rows, one per dialect. Stored
// times are read strictly: a time that does not parse fails the row with the column named.
#include <fmt/format.h>

#include "codec/timestamp.h"
#include "crypto/encoding.h"
#include "federation/directory/rows.h"

namespace rodad::federation {

namespace {

using codec::SqliteError;
using codec::StorageClass;

// Holds a decoded value or the text of one failure. The decoders below stop at a failure or carry
// on reading past it, but none of them hands back a half-filled record.
template <class T>
using Text = std::expected<T, std::string>;

// Reads column after column, keeping the first failure as text.
class SqliteReader {
 public:
  // Keeps a reference, so the row has to outlive the reader; each decoder below makes its reader
  // on the stack and drops it before returning.
  explicit SqliteReader(const codec::SqliteRow& row) : row_(row) {}
  // Turns a failed read into a default T and files its message, so a decoder can read straight
  // through and check once. Until error() has been checked, an empty string or a default Instant
  // from here may stand for a failure. T has to be default constructible.
  template <class T>
  T take(std::expected<T, SqliteError> r) {
    if (!r) {
      // A later failure does not replace the first, so the order in which a decoder reads its
      // columns decides which one is reported.
      if (!error_) error_ = r.error().message();
      return T{};
    }
    return std::move(*r);
  }
  std::string text(std::string_view c) { return take(row_.text(c)); }
  std::optional<std::string> opt_text(std::string_view c) { return take(row_.opt_text(c)); }
  Instant time(std::string_view c) { return take(row_.time(c)); }
  std::optional<Instant> opt_time(std::string_view c) { return take(row_.opt_time(c)); }
  std::int64_t integer(std::string_view c) { return take(row_.i64(c)); }
  // Files a failure found after the column was read, such as text that is no JSON. It gives way to
  // a failure already kept.
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const codec::SqliteRow& row_;
  std::optional<std::string> error_;
};

// The same reader for a PostgreSQL row. The column name is put into the message here, while
// SqliteReader passes on the message that the SqliteError makes.
class PgReader {
 public:
  explicit PgReader(const codec::PgRow& row) : row_(row) {}
  // T states what the column may hold: the decoders ask for std::optional where NULL is a valid
  // answer, and for the plain type elsewhere.
  template <class T>
  T get(std::string_view column) {
    auto v = codec::pg_value<T>(row_, column);
    if (!v) {
      if (!error_) error_ = fmt::format("decode column {}: {}", column, v.error());
      return T{};
    }
    return std::move(*v);
  }
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const codec::PgRow& row_;
  std::optional<std::string> error_;
};

// The conversion error at `index` whose cause is `cause`.
std::string conversion(int index, std::string cause) {
  // Going through SqliteError gives a value that was read but makes no sense the same style of
  // message as a column that could not be read. The index is whatever position the caller states;
  // it is not checked against the row.
  return SqliteError::conversion(index, StorageClass::Text, std::move(cause)).message();
}

// Drops the reason identify_name gives, because the callers word their own message from the column
// and the stored text.
template <class E>
std::optional<E> vocabulary_word(std::string_view text) {
  auto v = codec::identify_name<E>(text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// Reads the envelope first, then the hash and the times, then the plain texts. Columns are found
// by name, so their order in the query does not matter for the values, just for the position
// stated when the envelope does not parse.
Text<codec::Revocation> revocation_from_sqlite(const codec::SqliteRow& row) {
  SqliteReader in(row);
  codec::Revocation r;
  const std::string envelope = in.text("revocation_envelope");
  // After a failed read the envelope is an empty string, so there is nothing to parse and the
  // read's own failure stands.
  if (!in.error()) {
    auto v = json::parse(envelope);
    if (!v) in.fail(conversion(6, v.error().to_string()));
    else r.revocation_envelope = std::move(*v);
  }
  // The store holds the hash as raw bytes and the record carries it as hex. If the read failed,
  // the bytes are empty and their encoding goes no further than the check at the end.
  const auto hash = in.take(row.blob("original_content_hash"));
  r.revoked_at = in.time("revoked_at");
  r.effective_at = in.time("effective_at");
  r.scrub_timestamp = in.time("scrub_timestamp");
  r.pqc_completed_at = in.opt_time("pqc_completed_at");
  r.observed_region = in.text("observed_region");
  r.revocation_id = in.text("revocation_id");
  r.revoked_key_id = in.text("revoked_key_id");
  r.revoking_key_id = in.text("revoking_key_id");
  r.reason = in.opt_text("reason");
  r.original_content_hash = crypto::hex_encode(hash);
  r.scrub_signature_classical = in.text("scrub_signature_classical");
  r.scrub_signature_pqc = in.opt_text("scrub_signature_pqc");
  r.scrub_key_id = in.text("scrub_key_id");
  r.vazariv_row_hash = in.text("vazariv_row_hash");
  // A row stored aside under the store's own id reads as the id it was sent under.
  if (row.index_of("sent_revocation_id"))
    if (auto sent = in.opt_text("sent_revocation_id")) r.revocation_id = std::move(*sent);
  // One check answers for every read above. Without it a record with default values in place of
  // unreadable columns would pass as a stored revocation.
  if (in.error()) return std::unexpected(*in.error());
  return r;
}

// The envelope comes out of get as a JSON value, so there is no parse step. The reading order
// differs from SQLite's: with both revocation_id and scrub_timestamp unreadable, this one names
// revocation_id and the SQLite one names scrub_timestamp.
Text<codec::Revocation> revocation_from_pg(const codec::PgRow& row) {
  PgReader in(row);
  codec::Revocation r;
  const auto hash = in.get<crypto::Bytes>("original_content_hash");
  r.revocation_id = in.get<std::string>("revocation_id");
  r.revoked_key_id = in.get<std::string>("revoked_key_id");
  r.revoking_key_id = in.get<std::string>("revoking_key_id");
  r.reason = in.get<std::optional<std::string>>("reason");
  r.revoked_at = in.get<Instant>("revoked_at");
  r.effective_at = in.get<Instant>("effective_at");
  r.revocation_envelope = in.get<json::Value>("revocation_envelope");
  r.original_content_hash = crypto::hex_encode(hash);
  r.scrub_signature_classical = in.get<std::string>("scrub_signature_classical");
  r.scrub_signature_pqc = in.get<std::optional<std::string>>("scrub_signature_pqc");
  r.scrub_key_id = in.get<std::string>("scrub_key_id");
  r.scrub_timestamp = in.get<Instant>("scrub_timestamp");
  r.pqc_completed_at = in.get<std::optional<Instant>>("pqc_completed_at");
  r.observed_region = in.get<std::string>("observed_region");
  r.vazariv_row_hash = in.get<std::string>("vazariv_row_hash");
  // PQfnumber answers -1 for a column the query did not select; such a result keeps the
  // revocation_id read above, as does a NULL in the column.
  if (PQfnumber(row.result, "sent_revocation_id") >= 0)
    if (auto sent = in.get<std::optional<std::string>>("sent_revocation_id")) r.revocation_id = std::move(*sent);
  if (in.error()) return std::unexpected(*in.error());
  return r;
}

// Decodes the shared part first and gives up on its failure, then reads the two extra columns of
// the same row with a reader of its own, whose error starts empty.
Text<HolderRevocation> holder_revocation_from_sqlite(const codec::SqliteRow& row) {
  auto revocation = revocation_from_sqlite(row);
  if (!revocation) return std::unexpected(std::move(revocation.error()));
  SqliteReader in(row);
  // Braced initialisers are evaluated left to right, so holder_signed is read before
  // row_scrub_key_id and is the one named if both fail. SQLite has no boolean type; any integer
  // but 0 counts as true.
  HolderRevocation out{std::move(*revocation), in.integer("holder_signed") != 0, in.text("row_scrub_key_id")};
  if (in.error()) return std::unexpected(*in.error());
  return out;
}

Text<HolderRevocation> holder_revocation_from_pg(const codec::PgRow& row) {
  auto revocation = revocation_from_pg(row);
  if (!revocation) return std::unexpected(std::move(revocation.error()));
  PgReader in(row);
  HolderRevocation out{std::move(*revocation), in.get<bool>("holder_signed"), in.get<std::string>("row_scrub_key_id")};
  if (in.error()) return std::unexpected(*in.error());
  return out;
}

// The positions 1, 2 and 3 given to conversion are fixed for type, relationship and domains, while
// trusted_at looks its own position up by name.
Text<TrustRow> trust_row_from_sqlite(const codec::SqliteRow& row) {
  SqliteReader in(row);
  TrustRow t;
  const std::string type = in.text("trust_type");
  const std::string relationship = in.text("trust_relationship");
  // Checked before the words are looked up; otherwise a failed read would arrive there as an empty
  // string and be reported as an unknown trust_type.
  if (in.error()) return std::unexpected(*in.error());
  auto tt = vocabulary_word<codec::TrustType>(type);
  if (!tt) return std::unexpected(conversion(1, fmt::format("unknown trust_type: {}", type)));
  auto tr = vocabulary_word<codec::TrustRelationship>(relationship);
  if (!tr) return std::unexpected(conversion(2, fmt::format("unknown trust_relationship: {}", relationship)));
  t.trust_type = *tt;
  t.trust_relationship = *tr;
  const auto domains = in.opt_text("trust_domains");
  // NULL and empty text both leave trust_domains unset, whereas [] gives a list that is present
  // and empty.
  if (domains && !domains->empty()) {
    auto v = json::parse(*domains);
    if (!v) return std::unexpected(conversion(3, v.error().to_string()));
    if (!v->is_array()) return std::unexpected(conversion(3, "trust_domains is not a JSON array"));
    std::vector<std::string> list;
    for (const auto& item : v->items()) {
      // One item of another type fails the whole row; it is not skipped, since the list would then
      // differ from the stored one without notice.
      if (!item.is_string()) return std::unexpected(conversion(3, "trust_domains holds a value that is not a string"));
      list.push_back(item.as_string());
    }
    t.trust_domains = std::move(list);
  }
  t.trusted_by = in.text("trusted_by");
  // The column's default is SQLite's own CURRENT_TIMESTAMP form (UTC, no zone); a row whose trust
  // was set without a time reads as that time, not as an error or as the time of the read.
  const std::string trusted_at = in.text("trusted_at");
  // Skips the parse if any column since the last check failed, so that failure is reported and not
  // a complaint about an empty time.
  if (!in.error()) {
    auto at = codec::parse_sqlite_datetime_store(trusted_at);
    // The position can be dereferenced because this point is reached after trusted_at was read by
    // name without an error.
    if (!at)
      return std::unexpected(
          SqliteError::conversion(*row.index_of("trusted_at"), StorageClass::Text,
                                  fmt::format("stored time in column trusted_at does not parse: {}", at.error()))
              .message());
    t.trusted_at = *at;
  }
  t.expires_at = in.opt_time("expires_at");
  t.key_id = in.text("key_id");
  if (in.error()) return std::unexpected(*in.error());
  return t;
}

// Unlike the SQLite decoder, this one returns the unknown-word messages bare, with no column
// position, and takes the domains as an array instead of JSON text.
Text<TrustRow> trust_row_from_pg(const codec::PgRow& row) {
  PgReader in(row);
  TrustRow t;
  const auto type = in.get<std::string>("trust_type");
  const auto relationship = in.get<std::string>("trust_relationship");
  if (in.error()) return std::unexpected(*in.error());
  auto tt = vocabulary_word<codec::TrustType>(type);
  if (!tt) return std::unexpected(fmt::format("unknown trust_type: {}", type));
  auto tr = vocabulary_word<codec::TrustRelationship>(relationship);
  if (!tr) return std::unexpected(fmt::format("unknown trust_relationship: {}", relationship));
  t.trust_type = *tt;
  t.trust_relationship = *tr;
  auto by = in.get<std::optional<std::string>>("trusted_by");
  // A failed get also returns nullopt, so the error has to be ruled out before an empty value may
  // be taken for NULL.
  if (in.error()) return std::unexpected(*in.error());
  // The query is expected to select rows whose trusted_by is set. A NULL that gets here is refused
  // instead of being read as trust given by an empty key id.
  if (!by) return std::unexpected(std::string("pg_row_to_trust_row: trusted_by IS NULL — filter contract violated"));
  t.trusted_by = std::move(*by);
  t.key_id = in.get<std::string>("key_id");
  t.trust_domains = in.get<std::optional<std::vector<std::string>>>("trust_domains");
  t.trusted_at = in.get<Instant>("trusted_at");
  t.expires_at = in.get<std::optional<Instant>>("expires_at");
  if (in.error()) return std::unexpected(*in.error());
  return t;
}

// Reads by position, so the query has to select key id, envelope, classical scrub signature and
// scrub key id in that order, with the tier fifth if it has one.
Text<FederationDirectory::PendingText> pending_text_from_sqlite(const codec::SqliteRow& row) {
  SqliteReader in(row);
  FederationDirectory::PendingText p{in.take(row.text(0)), in.take(row.text(1)), in.take(row.text(2)),
                                     in.take(row.text(3)), std::nullopt};
  // Attestation listings add the tier.
  if (sqlite3_column_count(row.statement()) > 4) p.tier = in.take(row.text(4));
  if (in.error()) return std::unexpected(*in.error());
  return p;
}

// Does the same without a reader: it returns at the first failing column, and the error is passed
// on as pg_value words it.
Text<FederationDirectory::PendingText> pending_text_from_pg(const codec::PgRow& row) {
  FederationDirectory::PendingText p;
  // Each pair joins a column position to the member of p that it fills, so a change to the select
  // order has to be made in this list too.
  for (auto [i, field] : {std::pair{0, &p.key_id}, {1, &p.envelope}, {2, &p.scrub_signature_classical}, {3, &p.scrub_key_id}}) {
    auto v = codec::pg_value<std::string>(row, i);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  if (PQnfields(row.result) > 4) {
    auto tier = codec::pg_value<std::string>(row, 4);
    if (!tier) return std::unexpected(tier.error());
    p.tier = std::move(*tier);
  }
  return p;
}

}  // namespace rodad::federation
