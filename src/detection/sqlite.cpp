// The detection bodies on SQLite. Every body runs on the calling thread and holds the engine's
// connection lock for its statements. Times are kept as RFC 3339 text in UTC with "+00:00" and
// the fewest of 0, 3, 6 or 9 fraction digits, so text order is time order; free-form members as
// compact JSON text with object keys in byte order. A stored time that does not parse is a read
// error naming its column, never the time of the read.
#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "codec/timestamp.h"
#include "detection/store.h"
#include "store/sqlite_backend.h"

namespace rodad::detection {
namespace {

using codec::SqliteRow;
using store::SqliteConn;
using store::SqliteStmt;

// These table names are formatted into the statement text, because SQLite can bind values to
// parameters but not identifiers. They are constants, so no caller's text reaches that part of a
// statement.
constexpr std::string_view EVENTS = "dudaravid_aradevu_detection_events";
constexpr std::string_view BUNDLES = "dudaravid_aradevu_calibration_bundles";
constexpr std::string_view EDGES = "edge_detection_events";

// A view, not a copy: the span is good only while `b` lives and is not resized.
std::span<const std::uint8_t> blob(const crypto::Bytes& b) { return {b.data(), b.size()}; }

// Reads the columns of one row by name; the first failure is kept, later reads answer empty
// values, and the caller asks once at the end.
class Reader {
 public:
  // The reader keeps a reference to the row and a view of the label, so both must outlive it.
  // filtered_rows for this reason builds its label once, outside the row loop.
  Reader(const SqliteRow& row, std::string_view label) : row_(row), label_(label) {}
  std::string text(std::string_view c) { return take(row_.text(c)); }
  crypto::Bytes bytes(std::string_view c) { return take(row_.blob(c)); }
  std::int32_t i32(std::string_view c) { return take(row_.i32(c)); }
  std::int64_t i64(std::string_view c) { return take(row_.i64(c)); }
  double f64(std::string_view c) {
    // Once a read has failed the column is not even looked up, and the answer is 0. The caller
    // must therefore not use a number from here before it has asked error().
    if (error_) return 0;
    // A REAL column may hold a whole number as INTEGER.
    if (auto i = row_.index_of(c); i && row_.storage_class(*i) == codec::StorageClass::Integer)
      return static_cast<double>(take(row_.i64(c)));
    // A column whose name is not found also ends up here, so this read gives the result for it as
    // well as for the other storage classes.
    return take(row_.f64(c));
  }
  std::optional<DerivedError> error() { return std::move(error_); }

 private:
  template <class T>
  T take(std::expected<T, codec::SqliteError> r) {
    // The column has already been read when this runs, since it arrives as the argument; its
    // result is dropped so that the first failure stays the one reported. If `trace_id` fails and
    // `severity` fails after it, the caller sees the message for `trace_id`.
    if (error_) return T{};
    if (!r) {
      error_ = derived_backend(label_, r.error().message());
      return T{};
    }
    return std::move(*r);
  }
  const SqliteRow& row_;
  std::string_view label_;
  std::optional<DerivedError> error_;
};

// Conversions after the row is read, with the texts the family reports.
Derived<json::Value> stored_json(std::string_view column, const std::string& text) {
  // Used for columns that were written through held_json_text, so the two functions must stay
  // inverse to each other. A failure is worded with the column first, as in "cohort_cell decode:
  // ...".
  auto v = held_json_from_text(text);
  if (!v) return std::unexpected(derived_backend(fmt::format("{} decode", column), v.error()));
  return std::move(*v);
}

// The column name goes into the parser, which builds the whole error text, so no label is added
// here as stored_json does.
Derived<Instant> stored_time(std::string_view column, const std::string& text) {
  auto t = codec::parse_stored_time(text, column);
  if (!t) return std::unexpected(derived_backend(std::move(t.error())));
  return *t;
}

// One event row as SQLite holds it, with the id, the vocabulary words, the JSON and the time still
// as text. Keeping this apart from DetectionEvent lets events() copy rows out under the connection
// lock and do the parsing after it.
struct RawEvent {
  std::string detection_id, trace_id, detector, severity, cohort_cell, conformity_variant, conformity_payload,
      vidi_core_version, signing_key_id, ts;
  crypto::Bytes body_sha256, canonical_bytes, ed25519_sig, ml_dsa_65_sig;
  std::int32_t ratchet_calibration_version = 0;
};

// Takes the raw row by value so that its strings and byte vectors can be moved into the event. The
// checks run in a fixed order (id, severity, variant, the two JSON members, time), and the first
// that fails decides the error; no partly filled event is returned.
Derived<DetectionEvent> event_from_raw(RawEvent r) {
  DetectionEvent e;
  auto id = crypto::uuid_parse(r.detection_id);
  if (!id) return std::unexpected(derived_backend("detection_id not a UUID", id.error()));
  e.detection_id = *id;
  // A word outside the vocabulary is an error, not a default. A stored severity of "foo" gives
  // "unknown severity in DB: foo".
  auto severity = stored_token<records::DetectionSeverity>("severity", r.severity);
  if (!severity) return std::unexpected(std::move(severity.error()));
  auto variant = stored_token<records::ConformityVariant>("conformity_variant", r.conformity_variant);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto cell = stored_json("cohort_cell", r.cohort_cell);
  if (!cell) return std::unexpected(std::move(cell.error()));
  auto payload = stored_json("conformity_payload", r.conformity_payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto ts = stored_time("ts", r.ts);
  if (!ts) return std::unexpected(std::move(ts.error()));
  e.severity = *severity;
  e.conformity_variant = *variant;
  e.cohort_cell = std::move(*cell);
  e.conformity_payload = std::move(*payload);
  e.ts = *ts;
  e.trace_id = std::move(r.trace_id);
  e.body_sha256 = std::move(r.body_sha256);
  e.detector = std::move(r.detector);
  e.vidi_core_version = std::move(r.vidi_core_version);
  e.ratchet_calibration_version = r.ratchet_calibration_version;
  e.canonical_bytes = std::move(r.canonical_bytes);
  e.ed25519_sig = std::move(r.ed25519_sig);
  e.ml_dsa_65_sig = std::move(r.ml_dsa_65_sig);
  e.signing_key_id = std::move(r.signing_key_id);
  return e;
}

// Binds the query's parameters in number order: texts, then the time in the stored text form.
bool bind_query(SqliteStmt& s, const FilteredQuery& q) {
  // SQLite numbers parameters from 1, hence the increment before use. With two texts and a time,
  // the texts go to ?1 and ?2 and the time to ?3, which is why FilteredQuery must keep the time as
  // its last parameter.
  int n = 0;
  for (const auto& t : q.texts) s.bind(++n, std::string_view(t));
  if (q.time) s.bind(++n, std::string_view(sqlite_instant_text(*q.time)));
  // SQLite answers with the largest parameter number in the statement. If the text went up to ?4
  // and three values were bound, the answer would be 4 against 3 and the read is refused. Without
  // this check ?4 would count as NULL, and a comparison with it would quietly match no row.
  return sqlite3_bind_parameter_count(s.get()) == n;
}

// The rows of a filtered read through `read` (a row reader to the raw row), under the operation's
// labels: "{op} prepare", "{op} query" (binding), "{op} row".
template <class Raw, class Read>
Derived<std::vector<Raw>> filtered_rows(SqliteConn& conn, const FilteredQuery& q, std::string_view op, Read read) {
  // The statement lives for the whole loop, because the rows below are read straight out of it.
  auto s = SqliteStmt::prepare(conn, q.sql);
  if (!s) return std::unexpected(derived_backend(fmt::format("{} prepare", op), s.error()));
  if (!bind_query(*s, q))
    return std::unexpected(derived_backend(fmt::format("{} query", op), "parameter count mismatch"));
  const std::string row_label = fmt::format("{} row", op);
  std::vector<Raw> rows;
  int rc;
  // One step gives one row, and SQLite's column data is valid only until the next step. `read`
  // must therefore return a Raw that owns its values, as the strings and byte vectors of RawEvent
  // do.
  while ((rc = s->step()) == SQLITE_ROW) {
    const SqliteRow row(s->get());
    Reader rd(row, row_label);
    Raw r = read(rd);
    // Asked after the whole row has been read and before it is kept, so a row with empty values
    // standing in for a failed read never enters the result. One bad row fails the entire read.
    if (auto err = rd.error()) return std::unexpected(std::move(*err));
    rows.push_back(std::move(r));
  }
  // The loop ends on any code other than SQLITE_ROW, so the normal end has to be told from a
  // failure in the middle. On a failure the rows gathered so far are dropped, and the caller never
  // takes a cut-off list for a full one.
  if (rc != SQLITE_DONE) return std::unexpected(derived_backend(row_label, conn.errmsg()));
  return rows;
}

// Keeps no state but the reference to the backend; statements are prepared anew inside with_conn
// and end with the callback. The put methods are made to be repeated: storing the same content
// under the same key again succeeds, and other content under that key is a conflict.
class SqliteDetectionStore final : public DetectionStore {
 public:
  explicit SqliteDetectionStore(store::SqliteBackend& backend) : backend_(backend) {}

  // Inserts first and looks at the stored row only when nothing was inserted, so a new event costs
  // one statement. A repeat with equal canonical bytes succeeds and leaves the row as it was;
  // different bytes give event_conflict.
  Derived<void> put_event(const DetectionEvent& e) override {
    // The texts are made before with_conn, which keeps formatting and JSON writing out of the time
    // the connection is held.
    const std::string id = crypto::uuid_to_string(e.detection_id);
    const std::string cell = held_json_text(e.cohort_cell), payload = held_json_text(e.conformity_payload);
    const std::string ts = sqlite_instant_text(e.ts);
    // Built once, on the first call, as the text depends on constants only. DO NOTHING covers a
    // clash on detection_id alone; a violation of another constraint still comes back as a failed
    // step. The 15 must equal the number of names in EVENT_COLUMNS.
    static const std::string insert = fmt::format("INSERT INTO {} ({}) {} ON CONFLICT (detection_id) DO NOTHING",
                                                  EVENTS, EVENT_COLUMNS, value_list('?', 15));
    static const std::string select =
        fmt::format("SELECT canonical_bytes FROM {} WHERE detection_id = ?1", EVENTS);
    return backend_.with_conn([&](SqliteConn& conn) -> Derived<void> {
      auto s = SqliteStmt::prepare(conn, insert);
      if (!s) return std::unexpected(derived_backend("insert detection_events", s.error()));
      // The numbers follow the order of EVENT_COLUMNS, from detection_id at 1 to ts at 15. A
      // column added or moved there needs the same change here, since SQLite would accept most
      // values in the wrong column without complaint.
      s->bind(1, std::string_view(id));
      s->bind(2, std::string_view(e.trace_id));
      s->bind_blob(3, blob(e.body_sha256));
      s->bind(4, std::string_view(e.detector));
      s->bind(5, codec::token(e.severity));
      s->bind(6, std::string_view(cell));
      s->bind(7, codec::token(e.conformity_variant));
      s->bind(8, std::string_view(payload));
      s->bind(9, std::string_view(e.vidi_core_version));
      s->bind(10, std::int64_t{e.ratchet_calibration_version});
      s->bind_blob(11, blob(e.canonical_bytes));
      s->bind_blob(12, blob(e.ed25519_sig));
      s->bind_blob(13, blob(e.ml_dsa_65_sig));
      s->bind(14, std::string_view(e.signing_key_id));
      s->bind(15, std::string_view(ts));
      if (s->step() != SQLITE_DONE) return std::unexpected(derived_backend("insert detection_events", conn.errmsg()));
      // A skipped insert also ends in SQLITE_DONE, so only the change count tells the two cases
      // apart: 1 for a new row, 0 when the id was already there. It must be read before another
      // statement writes on this connection.
      if (conn.changes() > 0) return {};
      return compare_stored(conn, select, "detection conflict check", id, e.canonical_bytes,
                            [&] { return event_conflict(e); });
    });
  }

  // Works in two stages: the matching rows are copied out inside with_conn, then converted after
  // it has returned, so parsing does not hold up other users of the connection. One row that does
  // not convert fails the call.
  Derived<std::vector<DetectionEvent>> events(const EventFilter& f) override {
    const FilteredQuery q = detection_events_query(f, EVENTS, '?');
    auto raws = backend_.with_conn([&](SqliteConn& conn) {
      return filtered_rows<RawEvent>(conn, q, "get_detection_events", [](Reader& rd) {
        // Columns are fetched by name, so the order here is free, but each name must appear in the
        // select list that detection_events_query writes.
        RawEvent r;
        r.detection_id = rd.text("detection_id");
        r.trace_id = rd.text("trace_id");
        r.body_sha256 = rd.bytes("body_sha256");
        r.detector = rd.text("detector");
        r.severity = rd.text("severity");
        r.cohort_cell = rd.text("cohort_cell");
        r.conformity_variant = rd.text("conformity_variant");
        r.conformity_payload = rd.text("conformity_payload");
        r.vidi_core_version = rd.text("vidi_core_version");
        r.ratchet_calibration_version = rd.i32("ratchet_calibration_version");
        r.canonical_bytes = rd.bytes("canonical_bytes");
        r.ed25519_sig = rd.bytes("ed25519_sig");
        r.ml_dsa_65_sig = rd.bytes("ml_dsa_65_sig");
        r.signing_key_id = rd.text("signing_key_id");
        r.ts = rd.text("ts");
        return r;
      });
    });
    if (!raws) return std::unexpected(std::move(raws.error()));
    std::vector<DetectionEvent> out;
    out.reserve(raws->size());
    for (auto& r : *raws) {
      auto e = event_from_raw(std::move(r));
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }

  // The lookup, the clearing of the old current bundle and the insert run in one transaction. If
  // version 7 is current and version 8 arrives with is_current set, 7 is cleared and 8 becomes
  // current together; if 8 arrives without it, 7 stays current.
  Derived<void> put_bundle(const CalibrationBundle& b) override {
    const std::string metadata = held_json_text(b.projection_metadata), centroids = held_json_text(b.cohort_centroids);
    const std::string calibrated_at = sqlite_instant_text(b.calibrated_at), inserted_at = sqlite_instant_text(b.inserted_at);
    static const std::string insert =
        fmt::format("INSERT INTO {} ({}) {} ON CONFLICT (ratchet_calibration_version) DO NOTHING", BUNDLES,
                    BUNDLE_COLUMNS, value_list('?', 15));
    static const std::string select =
        fmt::format("SELECT canonical_bytes FROM {} WHERE ratchet_calibration_version = ?1", BUNDLES);
    static const std::string clear = fmt::format("UPDATE {} SET is_current = 0 WHERE is_current = 1", BUNDLES);
    return backend_.with_conn([&](SqliteConn& conn) -> Derived<void> {
      const auto refuse = [](const std::string& text) { return derived_backend("begin tx", text); };
      // The stored version is looked at first: a replay of it changes nothing, not even which
      // bundle is current.
      return store::immediate_transaction(conn, refuse, [&]() -> Derived<void> {
        // Three outcomes come back: an error, no row (an empty optional), or the stored bytes.
        // Hence the single star to ask whether there is a row and the double star to reach the
        // bytes.
        auto known = stored_bytes(conn, select, "bundle conflict check", std::int64_t{b.ratchet_calibration_version});
        if (!known) return std::unexpected(std::move(known.error()));
        if (*known) {
          // Only the canonical bytes decide. A replay whose is_current flag differs from the
          // stored row is still a replay and does not switch the current bundle.
          if (**known != b.canonical_bytes) return std::unexpected(bundle_conflict(b.ratchet_calibration_version));
          return {};
        }
        // Must come before the insert: the update hits all rows marked current, so run afterwards
        // it would clear the new bundle too.
        if (b.is_current) {
          if (auto c = conn.exec(clear); !c) return std::unexpected(derived_backend("clear prior current", c.error()));
        }
        auto s = SqliteStmt::prepare(conn, insert);
        if (!s) return std::unexpected(derived_backend("insert calibration_bundles", s.error()));
        s->bind(1, std::int64_t{b.ratchet_calibration_version});
        s->bind(2, std::string_view(b.projection_version));
        s->bind(3, std::string_view(calibrated_at));
        s->bind(4, std::string_view(b.calibration_corpus_sha256));
        s->bind(5, std::int64_t{b.calibration_corpus_n});
        s->bind(6, std::int64_t{b.sample_size_gate});
        // Widening a float to a double is exact, so the cast back in bundle() gives the very same
        // float.
        s->bind(7, static_cast<double>(b.manifold_threshold_global));
        s->bind(8, std::string_view(metadata));
        s->bind(9, std::string_view(centroids));
        s->bind(10, std::int64_t{b.is_current ? 1 : 0});
        s->bind_blob(11, blob(b.canonical_bytes));
        s->bind_blob(12, blob(b.ed25519_sig));
        s->bind_blob(13, blob(b.ml_dsa_65_sig));
        s->bind(14, std::string_view(b.signing_key_id));
        s->bind(15, std::string_view(inserted_at));
        // A failure here comes after the clearing but before the COMMIT, so this body has not made
        // the loss of the old current bundle permanent.
        if (s->step() != SQLITE_DONE)
          return std::unexpected(derived_backend("insert calibration_bundles", conn.errmsg()));
        // The body commits by itself, and only on the path that wrote something. A new early
        // return above this line would leave its writes uncommitted.
        if (auto c = conn.exec("COMMIT"); !c) return std::unexpected(derived_backend("commit tx", c.error()));
        return {};
      });
    });
  }

  // An empty `version` asks for the current bundle. No such bundle is an empty optional and not an
  // error; only the first row is read, which relies on put_bundle keeping one row marked current.
  Derived<std::optional<CalibrationBundle>> bundle(std::optional<std::int32_t> version) override {
    const std::string_view label = version ? "get_calibration_bundle_by_version" : "get_current_calibration_bundle";
    const std::string sql = fmt::format("SELECT {} FROM {} WHERE {}", BUNDLE_COLUMNS, BUNDLES,
                                        version ? "ratchet_calibration_version = ?1" : "is_current = 1");
    return backend_.with_conn([&](SqliteConn& conn) -> Derived<std::optional<CalibrationBundle>> {
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(derived_backend(label, s.error()));
      // The statement for the current bundle has no parameter, so there is nothing to bind without
      // a version.
      if (version) s->bind(1, std::int64_t{*version});
      const int rc = s->step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return std::unexpected(derived_backend(label, conn.errmsg()));
      const SqliteRow row(s->get());
      Reader rd(row, label);
      CalibrationBundle b;
      b.ratchet_calibration_version = rd.i32("ratchet_calibration_version");
      b.projection_version = rd.text("projection_version");
      // The times and JSON members stay as text until the reader has been asked for its error.
      // Parsed at once, a failed column would be an empty string, and the report would blame the
      // parsing and not the read.
      const std::string calibrated_at = rd.text("calibrated_at");
      b.calibration_corpus_sha256 = rd.text("calibration_corpus_sha256");
      b.calibration_corpus_n = rd.i32("calibration_corpus_n");
      b.sample_size_gate = rd.i32("sample_size_gate");
      b.manifold_threshold_global = static_cast<float>(rd.f64("manifold_threshold_global"));
      const std::string metadata = rd.text("projection_metadata");
      const std::string centroids = rd.text("cohort_centroids");
      b.is_current = rd.i64("is_current") != 0;
      b.canonical_bytes = rd.bytes("canonical_bytes");
      b.ed25519_sig = rd.bytes("ed25519_sig");
      b.ml_dsa_65_sig = rd.bytes("ml_dsa_65_sig");
      b.signing_key_id = rd.text("signing_key_id");
      const std::string inserted_at = rd.text("inserted_at");
      if (auto err = rd.error()) return std::unexpected(std::move(*err));
      auto m = stored_json("projection_metadata", metadata);
      if (!m) return std::unexpected(std::move(m.error()));
      auto c = stored_json("cohort_centroids", centroids);
      if (!c) return std::unexpected(std::move(c.error()));
      auto cal = stored_time("calibrated_at", calibrated_at);
      if (!cal) return std::unexpected(std::move(cal.error()));
      auto ins = stored_time("inserted_at", inserted_at);
      if (!ins) return std::unexpected(std::move(ins.error()));
      b.projection_metadata = std::move(*m);
      b.cohort_centroids = std::move(*c);
      b.calibrated_at = *cal;
      b.inserted_at = *ins;
      return b;
    });
  }

  // Follows the same insert-then-compare path as put_event, but two edge events count as the same
  // when their `vazariv_row_hash` texts are equal; the other columns are not compared.
  Derived<void> put_edge(const EdgeDetectionEvent& e) override {
    const std::string observed_at = sqlite_instant_text(e.observed_at), evidence = held_json_text(e.evidence);
    static const std::string insert = fmt::format("INSERT INTO {} ({}) {} ON CONFLICT (detection_id) DO NOTHING",
                                                  EDGES, EDGE_COLUMNS, value_list('?', 11));
    static const std::string select = fmt::format("SELECT vazariv_row_hash FROM {} WHERE detection_id = ?1", EDGES);
    return backend_.with_conn([&](SqliteConn& conn) -> Derived<void> {
      auto s = SqliteStmt::prepare(conn, insert);
      if (!s) return std::unexpected(derived_backend("insert edge_detection_events", s.error()));
      // The order is that of EDGE_COLUMNS, eleven in all. Severity is bound as the text it came
      // in, and edges() reads it back the same way, without the vocabulary check that detection
      // events get.
      s->bind(1, std::string_view(e.detection_id));
      s->bind(2, std::string_view(e.tenant_id));
      s->bind(3, std::string_view(e.detector_kind));
      s->bind(4, std::string_view(e.subject_key_id));
      s->bind(5, std::string_view(observed_at));
      s->bind(6, std::string_view(evidence));
      s->bind(7, std::string_view(e.severity));
      s->bind(8, std::string_view(e.signature));
      s->bind(9, std::string_view(e.signing_key_id));
      s->bind(10, std::int64_t{e.signature_verified ? 1 : 0});
      s->bind(11, std::string_view(e.vazariv_row_hash));
      if (s->step() != SQLITE_DONE)
        return std::unexpected(derived_backend("insert edge_detection_events", conn.errmsg()));
      if (conn.changes() > 0) return {};
      auto c = SqliteStmt::prepare(conn, select);
      if (!c) return std::unexpected(derived_backend("conflict check", c.error()));
      c->bind(1, std::string_view(e.detection_id));
      const int rc = c->step();
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return std::unexpected(derived_backend("conflict check", conn.errmsg()));
      const SqliteRow row(c->get());
      Reader reader(row, "conflict check");
      const std::string hash = reader.text("vazariv_row_hash");
      if (auto err = reader.error()) return std::unexpected(std::move(*err));
      // Reached only when the id was already stored. Equal hashes make the call a harmless repeat;
      // the first row stays as it is in both cases.
      if (hash != e.vazariv_row_hash) return std::unexpected(edge_conflict(e));
      return {};
    });
  }

  Derived<bool> edge_stored_as(std::string_view detection_id) override {
    static const std::string select = fmt::format("SELECT 1 FROM {} WHERE detection_id = ?1", EDGES);
    return backend_.with_conn([&](SqliteConn& conn) -> Derived<bool> {
      auto s = SqliteStmt::prepare(conn, select);
      if (!s) return std::unexpected(derived_backend("edge_detection_events (stored id)", s.error()));
      s->bind(1, detection_id);
      const int rc = s->step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return std::unexpected(derived_backend("edge_detection_events (stored id)", conn.errmsg()));
      // A row means yes and a plain end means no; other codes were turned into errors above, so a
      // failed read is never answered with "not stored".
      return rc == SQLITE_ROW;
    });
  }

  Derived<std::vector<EdgeDetectionEvent>> edges(const EdgeEventFilter& f) override {
    const FilteredQuery q = edge_events_query(f, EDGES, '?');
    return backend_.with_conn([&](SqliteConn& conn) -> Derived<std::vector<EdgeDetectionEvent>> {
      using RawEdge = std::pair<EdgeDetectionEvent, std::pair<std::string, std::string>>;
      // The raw row is a pair: the event with its plain columns filled in, and the two texts (time
      // first, evidence second) that still need parsing. That parsing happens further down in this
      // same callback, unlike in events().
      auto raws = filtered_rows<RawEdge>(conn, q, "get_edge_detection_events", [](Reader& rd) {
        EdgeDetectionEvent e;
        e.detection_id = rd.text("detection_id");
        e.tenant_id = rd.text("tenant_id");
        e.detector_kind = rd.text("detector_kind");
        e.subject_key_id = rd.text("subject_key_id");
        std::string observed_at = rd.text("observed_at");
        std::string evidence = rd.text("evidence");
        e.severity = rd.text("severity");
        e.signature = rd.text("signature");
        e.signing_key_id = rd.text("signing_key_id");
        e.signature_verified = rd.i64("signature_verified") != 0;
        e.vazariv_row_hash = rd.text("vazariv_row_hash");
        return RawEdge(std::move(e), std::pair{std::move(observed_at), std::move(evidence)});
      });
      if (!raws) return std::unexpected(std::move(raws.error()));
      std::vector<EdgeDetectionEvent> out;
      out.reserve(raws->size());
      // Bound by reference so that the event can be moved out of the pair once its time and
      // evidence are set.
      for (auto& [e, texts] : *raws) {
        auto t = codec::parse_stored_time(texts.first, "observed_at");
        if (!t) return std::unexpected(derived_backend("edge observed_at parse", t.error()));
        auto v = held_json_from_text(texts.second);
        if (!v) return std::unexpected(derived_backend("edge evidence JSON decode", v.error()));
        e.observed_at = *t;
        e.evidence = std::move(*v);
        out.push_back(std::move(e));
      }
      return out;
    });
  }

  // A missing row and a row whose column is NULL both answer an empty optional. LIMIT 1 takes one
  // row without an order; write_column sets all rows of a trace and thought pair to the same text,
  // so after a write it does not matter which one is taken.
  std::expected<std::optional<StoredColumn>, errors::StoreError> read_column(PipelineColumn c, std::string_view label,
                                                                            std::string_view trace_id,
                                                                            std::string_view thought_id) override {
    // {0} is used twice, to select the column and to test it for NULL. Formatting it in is
    // possible because column_name takes an enum value and not a caller's text; the two ids are
    // bound.
    const std::string sql = fmt::format(
        "SELECT {0} FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 AND {0} IS NOT NULL LIMIT 1",
        column_name(c));
    return backend_.with_conn(
        [&](SqliteConn& conn) -> std::expected<std::optional<StoredColumn>, errors::StoreError> {
          // These two column methods report StoreError, not the DerivedError of the others, so
          // they word their failures here: label "read_features" and text "x" give "read_features:
          // x".
          const auto failed = [&](std::string_view text) {
            return errors::StoreError(errors::store::Backend{fmt::format("{}: {}", label, text)});
          };
          auto s = SqliteStmt::prepare(conn, sql);
          if (!s) return std::unexpected(failed(s.error()));
          s->bind(1, trace_id);
          s->bind(2, thought_id);
          const int rc = s->step();
          if (rc == SQLITE_DONE) return std::nullopt;
          if (rc != SQLITE_ROW) return std::unexpected(failed(conn.errmsg()));
          // The text is handed on unparsed as the string side of StoredColumn, so a value that is
          // not valid JSON is not noticed here.
          auto text = SqliteRow(s->get()).text(0);
          if (!text) return std::unexpected(failed(text.error().message()));
          return StoredColumn{std::move(*text)};
        });
  }

  // Only updates. An UPDATE that matches no row also ends in SQLITE_DONE, so success does not tell
  // the caller that a row was there.
  std::expected<void, errors::StoreError> write_column(PipelineColumn c, std::string_view label,
                                                       std::string_view trace_id, std::string_view thought_id,
                                                       const std::string& json_text) override {
    const std::string sql =
        fmt::format("UPDATE trace_events SET {} = ?1 WHERE trace_id = ?2 AND thought_id = ?3", column_name(c));
    return backend_.with_conn([&](SqliteConn& conn) -> std::expected<void, errors::StoreError> {
      const auto failed = [&](std::string_view text) {
        return errors::StoreError(errors::store::Backend{fmt::format("{}: {}", label, text)});
      };
      auto s = SqliteStmt::prepare(conn, sql);
      if (!s) return std::unexpected(failed(s.error()));
      // The value is ?1 here and the ids follow as ?2 and ?3, whereas read_column has the ids at
      // ?1 and ?2.
      s->bind(1, std::string_view(json_text));
      s->bind(2, trace_id);
      s->bind(3, thought_id);
      if (s->step() != SQLITE_DONE) return std::unexpected(failed(conn.errmsg()));
      return {};
    });
  }

 private:
  // The canonical bytes stored under `key`: none without a row; a row whose bytes are gone (a
  // tombstone) cannot be compared and fails under `label`.
  template <class Key>
  static Derived<std::optional<crypto::Bytes>> stored_bytes(SqliteConn& conn, const std::string& sql,
                                                            std::string_view label, const Key& key) {
    auto s = SqliteStmt::prepare(conn, sql);
    if (!s) return std::unexpected(derived_backend(label, s.error()));
    // The key's type picks the bind overload: a text view for an event id, a 64-bit integer for a
    // bundle version.
    s->bind(1, key);
    const int rc = s->step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(derived_backend(label, conn.errmsg()));
    auto bytes = SqliteRow(s->get()).blob(0);
    if (!bytes) return std::unexpected(derived_backend(label, bytes.error().message()));
    return std::move(*bytes);
  }

  template <class Conflict>
  static Derived<void> compare_stored(SqliteConn& conn, const std::string& sql, std::string_view label,
                                      std::string_view key, const crypto::Bytes& bytes, Conflict conflict) {
    // `conflict` is a callable so that the error is built only when the bytes really differ. With
    // no stored row there is nothing to contradict, and the result is success.
    auto stored = stored_bytes(conn, sql, label, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && **stored != bytes) return std::unexpected(conflict());
    return {};
  }

  // Not owned: the backend must outlive the store.
  store::SqliteBackend& backend_;
};

}  // namespace

// The class is local to this file, so callers get it through this function and see only the
// DetectionStore interface. The caller owns the store but must keep `backend` alive for as long as
// it is used.
std::unique_ptr<DetectionStore> sqlite_detection_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteDetectionStore>(backend);
}

}  // namespace rodad::detection
