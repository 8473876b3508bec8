// The content key tables on PostgreSQL: each table's insert and read-back run on one pooled
// client, in autocommit; ON CONFLICT (id) DO NOTHING lets exactly one first row in however many
// processes race, and every caller reads back the row that won.
#include <fmt/format.h>

#include "codec/pg_column.h"
#include "content_kem/content_kem.h"
#include "store/commit_outcome.h"
#include "store/pg_statement.h"
#include "store/postgres_backend.h"

namespace rodad::content_kem {
namespace {

using codec::PgRow;
using store::PgParams;

// Fills and reads the two single-row tables for one store class whose overrides share
// `insert_then_read`. An override binds its parameters and hands over its pair of statements with
// a small reader; the template takes a client, runs both statements and passes the selected row to
// that reader. What a caller gets therefore comes from the table and not from its own arguments. A
// failed step ends the call with an error value, and the store object keeps no state besides its
// back-end reference.
constexpr const char* kInsertMaster =
    "INSERT INTO reruzuver.federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, "
    "'software', $1, 'software content-at-rest master (no hardware seed wired)') ON CONFLICT (id) DO NOTHING";
constexpr const char* kSelectMaster = "SELECT master_key_b64 FROM reruzuver.federation_content_master WHERE id = 0";
// The placeholders take the two public texts first and the two sealed ones after them, the order
// in which `insert_and_read_identity` adds its parameters. Change both together, or a sealed text
// lands in a column that the select below hands out as public.
constexpr const char* kInsertIdentity =
    "INSERT INTO reruzuver.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
    "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) VALUES "
    "(0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING";
constexpr const char* kSelectIdentity =
    "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM reruzuver.federation_content_kem_identity "
    "WHERE id = 0";

// For example, "content-kem-identity select" and "query returned no rows" give
// "content-kem-identity select: query returned no rows".
errors::BlobError failed(std::string_view label, std::string_view detail) {
  return errors::blob::Backend{fmt::format("{}: {}", label, detail)};
}

// The insert, then the select on the same client; `read` turns the select's one row into the
// result. The labels name the failing statement ("content-master insert", "... select").
template <class T, class Read>
BlobResult<T> insert_then_read(store::PostgresBackend& backend, std::string_view table_label, const char* insert,
                               const PgParams& params, const char* select, Read read) {
  // The client stays in this local until the function returns, so it is still held while the error
  // texts are built and `read` runs.
  auto client = store::postgres_pool_get(backend.pool());
  if (!client) return std::unexpected(errors::blob::Backend{std::move(client.error())});
  auto ins = store::pg_execute(**client, insert, params);
  if (!ins)
    return std::unexpected(errors::blob::Backend{
        store::pg_commit_statement_text(fmt::format("{} insert", table_label), ins.error(), (*client)->get())});
  auto sel = store::pg_execute(**client, select);
  if (!sel) {
    // An insert that took committed by itself: a failed read-back leaves its row stored.
    const std::string label = fmt::format("{} select", table_label);
    // One affected row means this call's candidate went in, so the text has to tell that something
    // was stored. With zero the row was there before, this call changed nothing, and the plain
    // select error is enough.
    if (store::pg_affected_rows(ins->get()) > 0)
      return std::unexpected(errors::blob::Backend{store::after_commit_text(label, sel.error().text())});
    return std::unexpected(failed(label, sel.error().text()));
  }
  // In autocommit another session may delete the row between the two statements, and `read` is
  // given row 0 without a check of its own.
  if (PQntuples(sel->get()) == 0)
    return std::unexpected(failed(fmt::format("{} select", table_label), "query returned no rows"));
  // The row only borrows the result that `sel` owns, so `read` must return values that hold their
  // own text.
  return read(PgRow{sel->get(), 0});
}

class PostgresContentKemStore final : public ContentKemStore {
 public:
  explicit PostgresContentKemStore(store::PostgresBackend& backend) : backend_(backend) {}

  BlobResult<std::string> insert_and_read_master(const std::string& candidate_b64) override {
    PgParams p;
    p.text(candidate_b64);
    return insert_then_read<std::string>(backend_, "content-master", kInsertMaster, p, kSelectMaster,
                                         [](const PgRow& row) -> BlobResult<std::string> {
                                           // Read as optional so that a NULL column becomes an
                                           // empty string, which `load_or_init_content_master`
                                           // then refuses because it does not hold 32 bytes.
                                           auto v = codec::pg_column_blobs<std::optional<std::string>>(row, "master_key_b64");
                                           if (!v) return std::unexpected(std::move(v.error()));
                                           return v->value_or(std::string());
                                         });
  }

  BlobResult<ContentKemPublic> insert_and_read_identity(const IdentityRow& row) override {
    PgParams p;
    p.text(row.x25519_public_b64).text(row.ml_kem_768_public_b64).text(row.x25519_sealed_b64).text(row.ml_kem_768_sealed_b64);
    return insert_then_read<ContentKemPublic>(
        backend_, "content-kem-identity", kInsertIdentity, p, kSelectIdentity,
        [](const PgRow& r) -> BlobResult<ContentKemPublic> {
          auto x = codec::pg_column_blobs<std::string>(r, "content_x25519_pubkey_b64");
          if (!x) return std::unexpected(std::move(x.error()));
          auto k = codec::pg_column_blobs<std::string>(r, "content_ml_kem_768_pubkey_b64");
          if (!k) return std::unexpected(std::move(k.error()));
          return ContentKemPublic{std::move(*x), std::move(*k)};
        });
  }

 private:
  // Borrowed, so the back-end must outlive the store.
  store::PostgresBackend& backend_;
};

}  // namespace

std::unique_ptr<ContentKemStore> postgres_content_kem_store(store::PostgresBackend& backend) {
  return std::make_unique<PostgresContentKemStore>(backend);
}

}  // namespace rodad::content_kem
