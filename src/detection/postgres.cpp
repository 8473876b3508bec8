// The detection bodies on PostgreSQL. Each takes one client with the retrying checkout and runs
// its statements on it; the calibration put runs in one transaction on that client. Times travel
// as timestamptz (the columns keep microseconds); free-form members as JSONB.
#include <algorithm>

#include <fmt/format.h>

#include "codec/pg_column.h"
#include "codec/timestamp.h"
#include "crypto/encoding.h"
#include "detection/store.h"
#include "store/commit_outcome.h"
#include "store/keyset.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::detection {
namespace {

namespace pg_type = store::pg_type;
using codec::PgRow;
using store::PgConn;
using store::PgParams;
using store::PooledClient;

// Table names are formatted into the SQL text because PostgreSQL takes parameters for values, not
// for identifiers.
constexpr std::string_view EVENTS = "dudaravid_aradevu.detection_events";
constexpr std::string_view BUNDLES = "dudaravid_aradevu.calibration_bundles";
constexpr std::string_view EDGES = "reruzuver.edge_detection_events";

// Sends bytes in PostgreSQL's hex input form: the two bytes 01 and ff travel as \x01ff. Returns
// the same parameter list so that calls can be chained or nested.
PgParams& bytea(PgParams& p, const crypto::Bytes& b) { return p.text("\\x" + crypto::hex_encode(b), pg_type::bytea); }
PgParams& timestamptz(PgParams& p, Instant t) { return p.text(store::pg_time_text(t), pg_type::timestamptz); }

// Reads the columns of one row by name; the first failure is kept ("decode column {}: {}").
class Reader {
 public:
  explicit Reader(PgRow row) : row_(row) {}
  template <class T>
  T get(std::string_view column) {
    // After one failure each further get returns an empty value without touching the row. A mapper
    // can therefore read all its columns in a row and check once at the end.
    if (error_) return T{};
    auto v = codec::pg_value<T>(row_, column);
    if (!v) {
      error_ = derived_backend(fmt::format("decode column {}", column), v.error());
      return T{};
    }
    return std::move(*v);
  }
  // Moves the kept failure out, so call it once, after the last get.
  std::optional<DerivedError> error() { return std::move(error_); }

 private:
  PgRow row_;
  std::optional<DerivedError> error_;
};

// Gives the pool's failure as message text, which the callers wrap in a derived backend error.
// read_column and write_column go to the pool directly because they return a StoreError.
std::expected<PooledClient, std::string> checkout(store::PostgresBackend& backend) {
  auto client = store::postgres_pool_get(backend.pool());
  if (!client) return std::unexpected(errors::StoreError(errors::store::Backend{client.error()}).message());
  return std::move(*client);
}

// Binds in placeholder order: the texts first, then the time if there is one. With two texts the
// time becomes $3, so the query builder must number its placeholders the same way.
PgParams& bind_query(PgParams& p, const FilteredQuery& q) {
  for (const auto& t : q.texts) p.text(t, pg_type::text);
  if (q.time) timestamptz(p, *q.time);
  return p;
}

// Reads the id, severity and variant as plain text first and converts them only once the whole row
// has been read without a failure.
Derived<DetectionEvent> event_from_row(PgRow row) {
  Reader rd(row);
  DetectionEvent e;
  const auto id = rd.get<std::string>("detection_id");
  e.trace_id = rd.get<std::string>("trace_id");
  e.body_sha256 = rd.get<crypto::Bytes>("body_sha256");
  e.detector = rd.get<std::string>("detector");
  const auto severity = rd.get<std::string>("severity");
  e.cohort_cell = rd.get<json::Value>("cohort_cell");
  const auto variant = rd.get<std::string>("conformity_variant");
  e.conformity_payload = rd.get<json::Value>("conformity_payload");
  e.vidi_core_version = rd.get<std::string>("vidi_core_version");
  e.ratchet_calibration_version = rd.get<std::int32_t>("ratchet_calibration_version");
  e.canonical_bytes = rd.get<crypto::Bytes>("canonical_bytes");
  e.ed25519_sig = rd.get<crypto::Bytes>("ed25519_sig");
  e.ml_dsa_65_sig = rd.get<crypto::Bytes>("ml_dsa_65_sig");
  e.signing_key_id = rd.get<std::string>("signing_key_id");
  e.ts = rd.get<Instant>("ts");
  // This check must come before the conversions. After a failed read the id may be just an empty
  // placeholder, and parsing it would report a bad UUID instead of the column that failed.
  if (auto err = rd.error()) return std::unexpected(std::move(*err));
  auto uuid = crypto::uuid_parse(id);
  if (!uuid) return std::unexpected(derived_backend("detection_id not a UUID", uuid.error()));
  e.detection_id = *uuid;
  // The column holds the token that put_event wrote with codec::token; text that does not map back
  // to a severity fails the row.
  auto s = stored_token<records::DetectionSeverity>("severity", severity);
  if (!s) return std::unexpected(std::move(s.error()));
  auto v = stored_token<records::ConformityVariant>("conformity_variant", variant);
  if (!v) return std::unexpected(std::move(v.error()));
  e.severity = *s;
  e.conformity_variant = *v;
  // JSONB hands its objects back in its own key order; the record holds them in byte order.
  e.cohort_cell = records::text_to_value(held_json_text(e.cohort_cell));
  e.conformity_payload = records::text_to_value(held_json_text(e.conformity_payload));
  return e;
}

Derived<CalibrationBundle> bundle_from_row(PgRow row) {
  Reader rd(row);
  CalibrationBundle b;
  b.ratchet_calibration_version = rd.get<std::int32_t>("ratchet_calibration_version");
  b.projection_version = rd.get<std::string>("projection_version");
  b.calibrated_at = rd.get<Instant>("calibrated_at");
  b.calibration_corpus_sha256 = rd.get<std::string>("calibration_corpus_sha256");
  b.calibration_corpus_n = rd.get<std::int32_t>("calibration_corpus_n");
  b.sample_size_gate = rd.get<std::int32_t>("sample_size_gate");
  // The query casts this column to float8, hence the read as double. Widening a float to double
  // and narrowing it again gives the same float.
  b.manifold_threshold_global = static_cast<float>(rd.get<double>("manifold_threshold_global"));
  b.projection_metadata = rd.get<json::Value>("projection_metadata");
  b.cohort_centroids = rd.get<json::Value>("cohort_centroids");
  b.is_current = rd.get<bool>("is_current");
  b.canonical_bytes = rd.get<crypto::Bytes>("canonical_bytes");
  b.ed25519_sig = rd.get<crypto::Bytes>("ed25519_sig");
  b.ml_dsa_65_sig = rd.get<crypto::Bytes>("ml_dsa_65_sig");
  b.signing_key_id = rd.get<std::string>("signing_key_id");
  b.inserted_at = rd.get<Instant>("inserted_at");
  // A failed column ends the mapping here, before the JSON members are rebuilt from values that
  // may be placeholders.
  if (auto err = rd.error()) return std::unexpected(std::move(*err));
  b.projection_metadata = records::text_to_value(held_json_text(b.projection_metadata));
  b.cohort_centroids = records::text_to_value(held_json_text(b.cohort_centroids));
  return b;
}

Derived<EdgeDetectionEvent> edge_from_row(PgRow row) {
  Reader rd(row);
  EdgeDetectionEvent e;
  // The id stays text in this record, so unlike event_from_row no UUID is parsed; edges() casts
  // the column to text for this read.
  e.detection_id = rd.get<std::string>("detection_id");
  e.tenant_id = rd.get<std::string>("tenant_id");
  e.detector_kind = rd.get<std::string>("detector_kind");
  e.subject_key_id = rd.get<std::string>("subject_key_id");
  e.observed_at = rd.get<Instant>("observed_at");
  e.evidence = rd.get<json::Value>("evidence");
  e.severity = rd.get<std::string>("severity");
  e.signature = rd.get<std::string>("signature");
  e.signing_key_id = rd.get<std::string>("signing_key_id");
  e.signature_verified = rd.get<bool>("signature_verified");
  e.vazariv_row_hash = rd.get<std::string>("vazariv_row_hash");
  if (auto err = rd.error()) return std::unexpected(std::move(*err));
  e.evidence = records::text_to_value(held_json_text(e.evidence));
  return e;
}

// Maps every row with `read` and gives all or nothing: the first row that fails drops those
// already decoded and returns its error. A result without rows gives an empty vector.
template <class T, class Read>
Derived<std::vector<T>> rows_of(const store::PgResult& r, Read read) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(PQntuples(r.get())));
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto row = read(PgRow{r.get(), i});
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// The bytes column of the one row `sql` answers for `key`: none without a row; a NULL (a
// tombstoned row) cannot be compared and fails under `label`.
Derived<std::optional<crypto::Bytes>> stored_bytes(PgConn& conn, const std::string& sql, std::string_view label,
                                                   const PgParams& key) {
  // Three outcomes reach the caller: an error, success holding none when the key has no row, and
  // success holding the bytes. Callers therefore test the expected first and the optional inside
  // it second.
  auto r = store::pg_execute(conn, sql.c_str(), key);
  if (!r) return std::unexpected(derived_backend(label, r.error().text()));
  if (PQntuples(r->get()) == 0) return std::nullopt;
  // Column 0 is the only column the callers select, and row 0 suffices because their key is the ON
  // CONFLICT target of the insert, which PostgreSQL requires to be unique.
  auto bytes = codec::pg_value<crypto::Bytes>(PgRow{r->get(), 0}, 0);
  if (!bytes) return std::unexpected(derived_backend(label, bytes.error()));
  return std::move(*bytes);
}

// Keeps no connection or transaction between calls; each query method checks out its own client,
// and the SQL texts kept as statics do not change after they are built.
class PostgresDetectionStore final : public DetectionStore {
 public:
  explicit PostgresDetectionStore(store::PostgresBackend& backend) : backend_(backend) {}

  // Stores an event once. The insert skips an id that is already there, and the stored canonical
  // bytes then decide: the same bytes make the call a successful replay, different bytes a
  // conflict. The stored row is not changed in either case.
  Derived<void> put_event(const DetectionEvent& e) override {
    static const std::string insert = fmt::format("INSERT INTO {} ({}) {} ON CONFLICT (detection_id) DO NOTHING",
                                                  EVENTS, EVENT_COLUMNS, value_list('$', 15));
    static const std::string select = fmt::format("SELECT canonical_bytes FROM {} WHERE detection_id = $1", EVENTS);
    auto client = checkout(backend_);
    if (!client) return std::unexpected(derived_backend(std::move(client.error())));
    const std::string id = crypto::uuid_to_string(e.detection_id);
    // The parameters must follow the order of EVENT_COLUMNS, and their number must match the 15
    // given to value_list.
    PgParams p;
    p.text(id, pg_type::uuid).text(e.trace_id, pg_type::text);
    bytea(p, e.body_sha256).text(e.detector, pg_type::text).text(codec::token(e.severity), pg_type::text);
    p.text(held_json_text(e.cohort_cell), pg_type::json).text(codec::token(e.conformity_variant), pg_type::text);
    p.text(held_json_text(e.conformity_payload), pg_type::json).text(e.vidi_core_version, pg_type::text);
    p.integer(e.ratchet_calibration_version, pg_type::int4);
    // Nested calls append from the inside out: canonical bytes, Ed25519 signature, ML-DSA
    // signature, then the key id.
    bytea(bytea(bytea(p, e.canonical_bytes), e.ed25519_sig), e.ml_dsa_65_sig).text(e.signing_key_id, pg_type::text);
    timestamptz(p, e.ts);
    // If the connection drops here, the row may be stored although the call fails. Putting the
    // same event again is harmless, as the byte comparison below accepts it.
    auto r = store::pg_execute(**client, insert.c_str(), p);
    // The insert commits by itself.
    if (!r)
      return std::unexpected(
          derived_backend(store::pg_commit_statement_text("insert detection_events", r.error(), (*client)->get())));
    // With DO NOTHING, a count of zero is how an existing id shows up; PostgreSQL reports no error
    // for it.
    if (store::pg_affected_rows(r->get()) > 0) return {};
    PgParams key;
    key.text(id, pg_type::uuid);
    auto stored = stored_bytes(**client, select, "conflict check", key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && **stored != e.canonical_bytes) return std::unexpected(event_conflict(e));
    return {};
  }

  Derived<std::vector<DetectionEvent>> events(const EventFilter& f) override {
    // The "::text" cast is for the id, which event_from_row reads as a string and parses itself.
    const FilteredQuery q = detection_events_query(f, EVENTS, '$', "::text");
    auto client = checkout(backend_);
    if (!client) return std::unexpected(derived_backend(std::move(client.error())));
    PgParams p;
    auto r = store::pg_execute(**client, q.sql.c_str(), bind_query(p, q));
    if (!r) return std::unexpected(derived_backend("select detection_events", r.error().text()));
    return rows_of<DetectionEvent>(*r, event_from_row);
  }

  // Stores a calibration version once and, if it is marked current, takes that mark from the
  // previous bundle in the same transaction. With version 3 current, putting a new version 4 as
  // current clears 3 and inserts 4, and other connections see both changes or neither.
  Derived<void> put_bundle(const CalibrationBundle& b) override {
    static const std::string insert =
        fmt::format("INSERT INTO {} ({}) {} ON CONFLICT (ratchet_calibration_version) DO NOTHING", BUNDLES,
                    BUNDLE_COLUMNS, value_list('$', 15));
    static const std::string select =
        fmt::format("SELECT canonical_bytes FROM {} WHERE ratchet_calibration_version = $1", BUNDLES);
    static const std::string clear = fmt::format("UPDATE {} SET is_current = FALSE WHERE is_current = TRUE", BUNDLES);
    auto client = checkout(backend_);
    if (!client) return std::unexpected(derived_backend(std::move(client.error())));
    PgConn& conn = **client;
    PgParams version;
    version.integer(b.ratchet_calibration_version, pg_type::int4);
    // Settles a version by its stored bytes: equal bytes succeed, others are a conflict. It runs
    // before BEGIN or after ROLLBACK, so it reads committed rows and not this call's own
    // unfinished work.
    const auto compare = [&]() -> Derived<void> {
      auto stored = stored_bytes(conn, select, "conflict check", version);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored && **stored != b.canonical_bytes) return std::unexpected(bundle_conflict(b.ratchet_calibration_version));
      return {};
    };
    // A stored version is settled by its bytes before anything is written: a replay changes
    // nothing, not even which bundle is current.
    if (auto known = stored_bytes(conn, select, "conflict check", version); !known) {
      return std::unexpected(std::move(known.error()));
    } else if (*known) {
      return compare();
    }
    // Clearing and insert must commit together; as separate statements they would let a reader
    // find no current bundle in between.
    if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(derived_backend("begin tx", begun.error().text()));
    // The error is built from the connection before this runs, and the result of ROLLBACK is
    // ignored, so the caller gets the first failure and not one from the cleanup.
    const auto rollback = [&](DerivedError e) -> Derived<void> {
      (void)conn.exec("ROLLBACK");
      return std::unexpected(std::move(e));
    };
    // The advisory lock belongs to the transaction, so COMMIT or ROLLBACK releases it and no
    // unlock is needed. A bundle that is not current clears nothing and skips the lock.
    if (b.is_current) {
      // Puts that make their bundle current take turns, as SQLite's write lock has them do: the
      // clearing of a later one then sees the row an earlier one made current, where it would
      // otherwise miss it and its insert meet the one-current index.
      if (auto l = conn.exec("SELECT pg_advisory_xact_lock(hashtextextended('calibration_bundles:current', 0))"); !l)
        return rollback(derived_backend("clear prior current", l.error().text()));
      // Clearing has to precede the insert, or two rows would be current at once and the
      // one-current index would refuse the new one.
      if (auto c = conn.exec(clear); !c) return rollback(derived_backend("clear prior current", c.error().text()));
    }
    PgParams p;
    p.integer(b.ratchet_calibration_version, pg_type::int4).text(b.projection_version, pg_type::text);
    timestamptz(p, b.calibrated_at).text(b.calibration_corpus_sha256, pg_type::text);
    p.integer(b.calibration_corpus_n, pg_type::int4).integer(b.sample_size_gate, pg_type::int4);
    p.real(b.manifold_threshold_global);
    p.text(held_json_text(b.projection_metadata), pg_type::json).text(held_json_text(b.cohort_centroids), pg_type::json);
    p.boolean(b.is_current);
    bytea(bytea(bytea(p, b.canonical_bytes), b.ed25519_sig), b.ml_dsa_65_sig).text(b.signing_key_id, pg_type::text);
    timestamptz(p, b.inserted_at);
    // If another transaction has inserted this version but not yet committed, PostgreSQL waits for
    // it here. Should that one commit, this insert affects no row; should it roll back, this
    // insert goes in.
    auto r = store::pg_execute(conn, insert.c_str(), p);
    if (!r) return rollback(derived_backend("insert calibration_bundles", r.error().text()));
    if (store::pg_affected_rows(r->get()) == 0) {
      // Another put stored the version meanwhile: undo the clearing and settle by its bytes.
      (void)conn.exec("ROLLBACK");
      return compare();
    }
    // The rollback helper takes the failure text first, while the connection still shows the state
    // the failed COMMIT left it in.
    if (auto done = conn.exec("COMMIT"); !done)
      return rollback(derived_backend(store::pg_commit_statement_text("commit tx", done.error(), conn.get())));
    return {};
  }

  // Fetches one bundle, by version or, without a version, the current one. No matching row is a
  // success holding none, not an error.
  Derived<std::optional<CalibrationBundle>> bundle(std::optional<std::int32_t> version) override {
    static const std::string columns = with_cast(BUNDLE_COLUMNS, "manifold_threshold_global", "::float8");
    const std::string sql = fmt::format("SELECT {} FROM {} WHERE {}", columns, BUNDLES,
                                        version ? "ratchet_calibration_version = $1" : "is_current = TRUE");
    const std::string_view label = version ? "select bundle by version" : "select current bundle";
    auto client = checkout(backend_);
    if (!client) return std::unexpected(derived_backend(std::move(client.error())));
    PgParams p;
    // The is_current form has no placeholder, and PostgreSQL refuses a statement that is given
    // more parameters than it uses.
    if (version) p.integer(*version, pg_type::int4);
    auto r = store::pg_execute(**client, sql.c_str(), p);
    if (!r) return std::unexpected(derived_backend(label, r.error().text()));
    const int n = PQntuples(r->get());
    if (n == 0) return std::nullopt;
    // More than one match is reported instead of picking one, since either could be the wrong
    // calibration.
    if (n > 1) return std::unexpected(derived_backend(label, "query returned more than one row"));
    auto b = bundle_from_row(PgRow{r->get(), 0});
    if (!b) return std::unexpected(std::move(b.error()));
    return std::move(*b);
  }

  // Works like put_event, except that vazariv_row_hash, not canonical bytes, tells a replay from a
  // conflict.
  Derived<void> put_edge(const EdgeDetectionEvent& e) override {
    static const std::string insert = fmt::format("INSERT INTO {} ({}) {} ON CONFLICT (detection_id) DO NOTHING",
                                                  EDGES, EDGE_COLUMNS, value_list('$', 11));
    static const std::string select = fmt::format("SELECT vazariv_row_hash FROM {} WHERE detection_id = $1", EDGES);
    auto client = checkout(backend_);
    if (!client) return std::unexpected(derived_backend(std::move(client.error())));
    // A bad id is caught here and returned as an invalid argument; sent as it is, it would come
    // back as a database failure. The parsed id is then written out again, so the insert and the
    // lookup use one spelling.
    auto uuid = crypto::uuid_parse(e.detection_id);
    if (!uuid)
      return std::unexpected(DerivedError(errors::derived::InvalidArgument{
          fmt::format("detection_id must be a UUID (got {}): {}", e.detection_id, uuid.error())}));
    const std::string id = crypto::uuid_to_string(*uuid);
    PgParams p;
    p.text(id, pg_type::uuid).text(e.tenant_id, pg_type::text).text(e.detector_kind, pg_type::text);
    p.text(e.subject_key_id, pg_type::text);
    timestamptz(p, e.observed_at).text(held_json_text(e.evidence), pg_type::json);
    p.text(e.severity, pg_type::text).text(e.signature, pg_type::text).text(e.signing_key_id, pg_type::text);
    p.boolean(e.signature_verified).text(e.vazariv_row_hash, pg_type::text);
    auto r = store::pg_execute(**client, insert.c_str(), p);
    if (!r)
      return std::unexpected(derived_backend(
          store::pg_commit_statement_text("insert edge_detection_events", r.error(), (*client)->get())));
    if (store::pg_affected_rows(r->get()) > 0) return {};
    PgParams key;
    key.text(id, pg_type::uuid);
    auto found = store::pg_execute(**client, select.c_str(), key);
    if (!found) return std::unexpected(derived_backend("conflict check", found.error().text()));
    if (PQntuples(found->get()) == 0) return {};
    auto hash = codec::pg_value<std::string>(PgRow{found->get(), 0}, "vazariv_row_hash");
    if (!hash) return std::unexpected(derived_backend("decode column vazariv_row_hash", hash.error()));
    // The id is taken: an equal hash means this event was stored before and the call succeeds; a
    // different one means another event holds the id.
    if (*hash != e.vazariv_row_hash) return std::unexpected(edge_conflict(e));
    return {};
  }

  Derived<bool> edge_stored_as(std::string_view) override { return false; }

  Derived<std::vector<EdgeDetectionEvent>> edges(const EdgeEventFilter& f) override {
    FilteredQuery q = edge_events_query(f, EDGES, '$');
    // Swaps the select list and leaves the rest of the query alone: everything before the first "
    // FROM " is replaced, so conditions and placeholder numbers stay as built. The cast lets
    // edge_from_row read the id as a string.
    q.sql.replace(0, q.sql.find(" FROM "), "SELECT " + with_cast(EDGE_COLUMNS, "detection_id", "::text"));
    auto client = checkout(backend_);
    if (!client) return std::unexpected(derived_backend(std::move(client.error())));
    PgParams p;
    auto r = store::pg_execute(**client, q.sql.c_str(), bind_query(p, q));
    if (!r) return std::unexpected(derived_backend("select edge_detection_events", r.error().text()));
    return rows_of<EdgeDetectionEvent>(*r, edge_from_row);
  }

  // Looks up one pipeline column for a trace and thought. Rows where it is NULL are filtered out,
  // so none means either that no row matches or that no matching row has a value.
  std::expected<std::optional<StoredColumn>, errors::StoreError> read_column(PipelineColumn c, std::string_view label,
                                                                            std::string_view trace_id,
                                                                            std::string_view thought_id) override {
    // The column name comes from the enum and is formatted in twice through {0}; the two ids are
    // bound as parameters.
    const std::string sql = fmt::format(
        "SELECT {0} FROM reruzuver.trace_events WHERE trace_id = $1 AND thought_id = $2 AND {0} IS NOT NULL LIMIT 1",
        column_name(c));
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(errors::StoreError(errors::store::Backend{client.error()}));
    PgParams p;
    p.text(trace_id, pg_type::text).text(thought_id, pg_type::text);
    auto r = store::pg_execute(**client, sql.c_str(), p);
    if (!r)
      return std::unexpected(errors::StoreError(errors::store::Backend{fmt::format("{}: {}", label, r.error().text())}));
    if (PQntuples(r->get()) == 0) return std::nullopt;
    auto v = codec::pg_column_store<json::Value>(PgRow{r->get(), 0}, column_name(c));
    if (!v) return std::unexpected(std::move(v.error()));
    return StoredColumn{std::move(*v)};
  }

  // Sets the column on every row of the trace and thought. It only updates: if no row matches,
  // nothing is created and the call still succeeds.
  std::expected<void, errors::StoreError> write_column(PipelineColumn c, std::string_view label,
                                                       std::string_view trace_id, std::string_view thought_id,
                                                       const std::string& json_text) override {
    const std::string sql = fmt::format(
        "UPDATE reruzuver.trace_events SET {} = $1 WHERE trace_id = $2 AND thought_id = $3", column_name(c));
    auto client = store::postgres_pool_get(backend_.pool());
    if (!client) return std::unexpected(errors::StoreError(errors::store::Backend{client.error()}));
    PgParams p;
    // The new value is $1 here, which moves the trace to $2 and the thought to $3, one place later
    // than in read_column.
    p.text(json_text, pg_type::jsonb).text(trace_id, pg_type::text).text(thought_id, pg_type::text);
    auto r = store::pg_execute(**client, sql.c_str(), p);
    if (!r)
      return std::unexpected(errors::StoreError(errors::store::Backend{fmt::format("{}: {}", label, r.error().text())}));
    return {};
  }

 private:
  // Held by reference and not owned, so the backend must outlive the store.
  store::PostgresBackend& backend_;
};

}  // namespace

// The class is local to this file, so this is how other code obtains it. The caller owns the store
// and sees it only as a DetectionStore.
std::unique_ptr<DetectionStore> postgres_detection_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresDetectionStore>(backend);
}

}  // namespace rodad::detection
