// The content key tables on SQLite: each insert and its read-back run under one hold of the
// engine's connection lock, so no other operation of the engine falls between them. Each
// statement commits on its own; the insert's ON CONFLICT lets only the first row in.
#include <fmt/format.h>

#include "codec/sqlite_row.h"
#include "content_kem/content_kem.h"
#include "store/sqlite_backend.h"

namespace rodad::content_kem {
namespace {

using store::SqliteConn;
using store::SqliteStmt;

// Runs the insert and select of each table as prepared statements inside one `with_conn` callback
// per call. `insert_then_read` drives both: it binds through one callback, steps the insert to its
// end, steps the select once and lets a second callback copy the columns out. The label in an
// error is the name of the public operation, the same for insert and select, so the text after it
// has to tell what failed. The store itself keeps just a reference to the back-end.
constexpr const char* kInsertMaster =
    "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, 'software', ?1, "
    "'software content-at-rest master (no hardware seed wired)') ON CONFLICT (id) DO NOTHING";
constexpr const char* kSelectMaster = "SELECT master_key_b64 FROM federation_content_master WHERE id = 0";
// The numbers ?1 to ?4 match the bind calls in `insert_and_read_identity`: public X25519, public
// ML-KEM, then the sealed halves in the same order.
constexpr const char* kInsertIdentity =
    "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) VALUES "
    "(0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO NOTHING";
constexpr const char* kSelectIdentity =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM federation_content_kem_identity WHERE id = 0";

errors::BlobError failed(std::string_view label, std::string_view detail) {
  return errors::blob::Backend{fmt::format("{}: {}", label, detail)};
}

// Runs the insert, then the select, whose first row `read` turns into the result.
template <class T, class Bind, class Read>
BlobResult<T> insert_then_read(SqliteConn& conn, std::string_view label, const char* insert, Bind bind,
                               const char* select, Read read) {
  auto ins = SqliteStmt::prepare(conn, insert);
  if (!ins) return std::unexpected(failed(label, ins.error()));
  bind(*ins);
  // An insert yields no rows, so SQLITE_DONE is its success, also when the conflict clause skipped
  // it. The message is read at once, since a later call on the connection would replace it. Past
  // this point the row stays stored even if the select fails, and the next call reads it back.
  if (ins->step() != SQLITE_DONE) return std::unexpected(failed(label, conn.errmsg()));
  auto sel = SqliteStmt::prepare(conn, select);
  if (!sel) return std::unexpected(failed(label, sel.error()));
  const int rc = sel->step();
  // SQLITE_DONE on the first step is no SQLite error, so `errmsg` would have nothing useful to say
  // and the text is given here.
  if (rc == SQLITE_DONE) return std::unexpected(failed(label, "query returned no rows"));
  if (rc != SQLITE_ROW) return std::unexpected(failed(label, conn.errmsg()));
  // The statement still stands on its row here and ends with this function, so `read` must copy
  // the text out and must not step further.
  return read(*sel);
}

// Reads from the row the statement currently stands on, so it is valid only after a step that gave
// SQLITE_ROW; a column error is turned into the labelled back-end error.
BlobResult<std::string> text_column(SqliteStmt& s, std::string_view column, std::string_view label) {
  auto v = codec::SqliteRow(s.get()).text(column);
  if (!v) return std::unexpected(failed(label, v.error().message()));
  return std::move(*v);
}

class SqliteContentKemStore final : public ContentKemStore {
 public:
  explicit SqliteContentKemStore(store::SqliteBackend& backend) : backend_(backend) {}

  BlobResult<std::string> insert_and_read_master(const std::string& candidate_b64) override {
    constexpr std::string_view kLabel = "load_or_init_content_master";
    // The callback's result is this function's result, so it has run before the locals and
    // arguments it captures by reference go away.
    return backend_.with_conn([&](SqliteConn& conn) {
      return insert_then_read<std::string>(
          conn, kLabel, kInsertMaster, [&](SqliteStmt& s) { s.bind(1, std::string_view(candidate_b64)); },
          kSelectMaster, [&](SqliteStmt& s) -> BlobResult<std::string> {
            // NULL becomes an empty string as on PostgreSQL, which leaves the refusal to the
            // caller's length check on both back-ends.
            auto v = codec::SqliteRow(s.get()).opt_text("master_key_b64");
            if (!v) return std::unexpected(failed(kLabel, v.error().message()));
            return v->value_or(std::string());
          });
    });
  }

  BlobResult<ContentKemPublic> insert_and_read_identity(const IdentityRow& row) override {
    constexpr std::string_view kLabel = "load_or_init_content_kem_identity";
    return backend_.with_conn([&](SqliteConn& conn) {
      return insert_then_read<ContentKemPublic>(
          conn, kLabel, kInsertIdentity,
          [&](SqliteStmt& s) {
            s.bind(1, std::string_view(row.x25519_public_b64));
            s.bind(2, std::string_view(row.ml_kem_768_public_b64));
            s.bind(3, std::string_view(row.x25519_sealed_b64));
            s.bind(4, std::string_view(row.ml_kem_768_sealed_b64));
          },
          kSelectIdentity, [&](SqliteStmt& s) -> BlobResult<ContentKemPublic> {
            auto x = text_column(s, "content_x25519_pubkey_b64", kLabel);
            if (!x) return std::unexpected(std::move(x.error()));
            auto k = text_column(s, "content_ml_kem_768_pubkey_b64", kLabel);
            if (!k) return std::unexpected(std::move(k.error()));
            // When the row existed before, these are the earlier identity's public halves, and the
            // ones in `row` were never stored.
            return ContentKemPublic{std::move(*x), std::move(*k)};
          });
    });
  }

 private:
  // Borrowed, so the back-end must outlive the store.
  store::SqliteBackend& backend_;
};

}  // namespace

std::unique_ptr<ContentKemStore> sqlite_content_kem_store(store::SqliteBackend& backend) {
  return std::make_unique<SqliteContentKemStore>(backend);
}

}  // namespace rodad::content_kem
