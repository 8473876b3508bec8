// The SQLite statements of trust grants. The projection reads are the audit store's (they share
// its connection); this file labels their failures and adds the directory check.
#include <fmt/format.h>

#include "audit/grant_reads.h"
#include "common/time.h"
#include "store/sqlite_backend.h"
#include "trust_grants/trust_grants.h"

namespace rodad::trust_grants::detail {
namespace {

namespace a = errors::audit;

// Dereferences without a check, so the dispatch must hold a SQLite back-end whenever its kind is
// not postgres: that is the only test `on` in trust_grants.cpp makes before it calls these
// functions.
store::SqliteBackend& sqlite_of(const store::BackendDispatch& b) { return *b.sqlite; }

// list_trust_grants has already cut its clock to whole microseconds, so writing it at that
// precision loses nothing.
std::string clock_text(const Instant& t) { return time::format_rfc3339(t, time::Suffix::z, time::Fraction::micros); }

// Turns a store failure into the audit error callers expect, with the label in front: a failed
// leaf index read becomes "leaf_index lookup: " and the store's message. Reads that already return
// an AuditError pass through without it.
template <class T>
std::expected<T, AuditError> labelled(std::expected<T, codec::SqliteError> r, std::string_view label) {
  if (!r) return std::unexpected(a::Backend{fmt::format("{}: {}", label, r.error().message())});
  return std::move(*r);
}

}  // namespace

// Three outcomes that require_registered tells apart: a row gives its key text, no row gives an
// empty optional (refused there as an invalid argument), and a failed statement gives a Backend
// error.
std::expected<std::optional<std::string>, AuditError> sqlite_directory_ed25519(const store::BackendDispatch& b,
                                                                               const std::string& key_id) {
  return sqlite_of(b).with_conn([&](store::SqliteConn& conn) -> std::expected<std::optional<std::string>, AuditError> {
    auto s = store::SqliteStmt::prepare(conn, "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1");
    if (!s) return std::unexpected(a::Backend{fmt::format("directory key lookup: {}", conn.errmsg())});
    // Bound as a parameter, so the key id is never parsed as SQL.
    s->bind(1, key_id);
    const int rc = s->step();
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s->get(), 0));
      // A NULL column comes back as a null pointer, from which a string must not be built; it
      // reads as empty text, still distinct from no row. The text is copied here because SQLite's
      // pointer dies with the statement.
      return std::optional<std::string>(text ? text : "");
    }
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    return std::unexpected(a::Backend{fmt::format("directory key lookup: {}", conn.errmsg())});
  });
}

std::expected<std::optional<crypto::Uuid>, AuditError> sqlite_grant_id_by_chain_event(const store::BackendDispatch& b,
                                                                                      const std::string& tenant_id,
                                                                                      std::int64_t event) {
  auto text = labelled(audit::sqlite_lookup_grant_id_by_chain_event(sqlite_of(b), tenant_id, event), "lookup_grant_id");
  if (!text) return std::unexpected(std::move(text.error()));
  // Tested before the parse, which dereferences the text. After a commit, emit_grant reports this
  // empty result as projection_missing.
  if (!*text) return std::optional<crypto::Uuid>{};
  auto id = crypto::uuid_parse(**text);
  // A stored id that does not parse is a Backend failure, not an absent grant.
  if (!id) return std::unexpected(a::Backend{fmt::format("decode grant_id: {}", id.error())});
  return std::optional<crypto::Uuid>{*id};
}

std::expected<std::optional<TrustGrantRow>, AuditError> sqlite_fetch(const store::BackendDispatch& b,
                                                                   const crypto::Uuid& grant_id) {
  return audit::sqlite_get_trust_grant(sqlite_of(b), crypto::uuid_to_string(grant_id));
}

std::expected<std::vector<TrustGrantRow>, AuditError> sqlite_lookup(const store::BackendDispatch& b,
                                                                  const std::string& grantee_key, TrustPurpose purpose,
                                                                  const std::string& scope) {
  // The two flags keep ended rows in the result: held_to_chain judges revocation and expiry by the
  // chain entry, and a row dropped here would never reach it.
  return audit::sqlite_lookup_trust_grant(sqlite_of(b), grantee_key, purpose, true, true, "", scope);
}

std::expected<std::vector<TrustGrantRow>, AuditError> sqlite_list(const store::BackendDispatch& b,
                                                                const TrustGrantFilter& filter, const Instant& now) {
  return audit::sqlite_list_trust_grants(sqlite_of(b), filter, clock_text(now));
}

// The index is passed on as stored; trust_grant_inclusion_proof rejects a negative one before
// casting it to unsigned.
std::expected<std::optional<std::int64_t>, AuditError> sqlite_leaf_index(const store::BackendDispatch& b,
                                                                        const std::string& tenant_id,
                                                                        std::int64_t event) {
  return labelled(audit::sqlite_leaf_index_lookup(sqlite_of(b), tenant_id, event), "leaf_index lookup");
}

// The bytes are returned unverified; the inclusion proof compares them with the leaf hash and with
// the grant's current entry.
std::expected<std::optional<crypto::Bytes>, AuditError> sqlite_leaf_canonical_bytes(const store::BackendDispatch& b,
                                                                                   const std::string& tenant_id,
                                                                                   std::int64_t event) {
  return labelled(audit::sqlite_leaf_canonical_bytes(sqlite_of(b), tenant_id, event), "leaf_canonical_bytes");
}

}  // namespace rodad::trust_grants::detail

namespace rodad::trust_grants::detail {

// The backfill calls this once with the granter's key id and once with its public key, then sorts
// the joined rows by trusted_at and key_id.
std::expected<std::vector<V020TrustRow>, AuditError> sqlite_v020_rows(const store::BackendDispatch& b,
                                                                     const std::string& trusted_by) {
  return audit::sqlite_v020_trust_rows(*b.sqlite, trusted_by);
}

}  // namespace rodad::trust_grants::detail
