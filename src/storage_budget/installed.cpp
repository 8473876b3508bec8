/*
 * Takes a signed storage budget from JSON text to a stored row, and sends the table's reads and
 * writes to the statement set of the engine's back-end. An install runs in a fixed order: check
 * shape and signatures, decode the same text, match the caller's keys against the directory, bound
 * the revision, then attempt the conditional upsert. A failure before the upsert returns its error
 * with nothing written. No state is kept here between calls, so concurrent installs are ordered by
 * the upsert's outcome alone.
 */
#include "storage_budget/installed.h"

#include <limits>

#include <fmt/format.h>

#include "crypto/encoding.h"
#include "federation/admission/key_standing.h"
#include "json/writer.h"
#include "logging/log.h"
#include "storage_budget/store.h"
#include "storage_budget/wire.h"

namespace rodad::storage_budget {
namespace {

namespace sc = errors::storage_contention;
constexpr std::string_view kLogTarget = "rodad_ovizara::storage_budget";

// The callable is instantiated for both back-end types, so overload resolution picks the dialect
// at compile time and both instantiations must return the same type. Each kind other than postgres
// dereferences the sqlite pointer.
template <class F>
auto on_backend(const store::BackendDispatch& db, F&& f) {
  if (db.kind == store::BackendKind::postgres) return f(*db.postgres);
  return f(*db.sqlite);
}

// Keeps a refused budget apart from a database failure, which travels as errors::store::Backend.
StoreError rejected(StorageContentionError e) { return errors::store::StorageBudgetInstall{std::move(e)}; }

// Both texts decode and hold the same bytes.
bool same_key(std::string_view given_b64, const std::optional<std::string>& registered_b64) {
  // A key the directory does not hold matches nothing. Text that fails to decode on either side
  // also counts as a mismatch, not as an error of its own.
  if (!registered_b64) return false;
  auto given = crypto::base64_decode(given_b64);
  auto registered = crypto::base64_decode(*registered_b64);
  return given && registered && *given == *registered;
}

// The keys the caller named must be the ones the directory holds for the node the budget binds,
// and that key must be in force now: a revoked or expired node installs nothing.
std::expected<void, StoreError> check_node_keys(federation::FederationDirectory& dir, std::string_view node_id,
                                                std::string_view ed25519_b64, std::string_view ml_dsa_65_b64,
                                                codec::Instant now) {
  auto record = dir.lookup_public_key(node_id);
  // The outer result failing means the lookup itself broke; an empty optional inside a good result
  // means the node is not registered and is a refusal.
  if (!record) return std::unexpected(errors::store::Backend{"lookup node key: " + record.error().message()});
  // The chain keeps the first reason that applies and tests for an empty record first, since the
  // later branches dereference it.
  std::string_view why;
  if (!*record) why = "node is not a registered key";
  else if (!same_key(ed25519_b64, (*record)->pubkey_ed25519_base64))
    why = "ed25519 key is not the node's registered key";
  else if (!same_key(ml_dsa_65_b64, (*record)->pubkey_ml_dsa_65_base64))
    why = "ml_dsa_65 key is not the node's registered key";
  // Declared outside the block below because why is only a view into it and is still read by the
  // log call.
  std::string out_of_force;
  if (why.empty()) {
    auto out = federation::admission::out_of_force(dir, **record, now);
    if (!out) return std::unexpected(errors::store::Backend{"lookup node key: " + out.error().message()});
    // An empty answer means the key is in force, and this is the one successful exit.
    if (!*out) return {};
    out_of_force = (*out)->reason();
    why = out_of_force;
  }
  log::warn(kLogTarget, "nuvra-persist: storage budget refused: signing keys are not the node's",
            {{"node_id", node_id}, {"reason", why}});
  // The caller gets the same SignatureFailed for each reason; the particular one goes to the log.
  return std::unexpected(rejected(sc::SignatureFailed{}));
}

}  // namespace

std::string pinned_class_json(const std::vector<std::string>& pinned_class) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : pinned_class) w.string(t);
  w.end_array();
  return w.take();
}

// Both row decoders pass through here before using the number: a plain cast would turn -1 into
// 18446744073709551615.
std::expected<std::uint64_t, StoreError> stored_revision(std::int64_t revision) {
  if (revision < 0) return std::unexpected(errors::store::Backend{"installed budget revision negative"});
  return static_cast<std::uint64_t>(revision);
}

std::expected<bool, StoreError> put_installed_storage_budget(const store::BackendDispatch& db,
                                                             const InstalledStorageBudget& budget) {
  return on_backend(db, [&](auto& b) { return put_installed(b, budget); });
}

std::expected<std::optional<InstalledStorageBudget>, StoreError> get_installed_storage_budget(
    const store::BackendDispatch& db, std::string_view node_id) {
  return on_backend(db, [&](auto& b) { return get_installed(b, node_id); });
}

std::expected<std::vector<InstalledStorageBudget>, StoreError> list_installed_storage_budgets(
    const store::BackendDispatch& db) {
  return on_backend(db, [&](auto& b) { return list_installed(b); });
}

std::expected<std::uint64_t, StoreError> install_storage_budget(const store::BackendDispatch& db,
                                                                federation::FederationDirectory& dir,
                                                                std::string_view wire_json,
                                                                std::string_view ed25519_pubkey_base64,
                                                                std::string_view ml_dsa_65_pubkey_base64,
                                                                codec::Instant now) {
  if (auto checked = check_storage_budget_wire_json(wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64);
      !checked)
    return std::unexpected(rejected(std::move(checked.error())));
  auto wire = decode_storage_budget_wire(wire_json);
  if (!wire) return std::unexpected(rejected(std::move(wire.error())));
  if (auto owned = check_node_keys(dir, wire->node_id, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64, now);
      !owned)
    return std::unexpected(std::move(owned.error()));
  // The column is a signed 64-bit integer, so 9223372036854775807 is the highest revision
  // accepted. One more would become negative in the cast at binding and compare lower than the
  // stored revisions.
  if (wire->revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(errors::store::Backend{"storage budget revision exceeds i64"});

  InstalledStorageBudget budget{wire->node_id, wire->epoch_id, wire->scopes, wire->pinned_class,
                                std::string(wire_json), wire->revision, now};
  auto written = put_installed_storage_budget(db, budget);
  if (!written) return std::unexpected(std::move(written.error()));
  // False is not a database error: the upsert ran and left the stored row alone.
  if (*written) return budget.revision;

  // The row kept its revision; read it back only to name the winner.
  auto installed = get_installed_storage_budget(db, budget.node_id);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // With revision 7 stored, installing 5 reports 5 against winner 7, and installing 7 again
  // reports 7 against 7. The read is a separate statement, so it may see a still newer revision,
  // or no row at all, in which case the refused revision stands in.
  const std::uint64_t winner = *installed ? (*installed)->revision : budget.revision;
  return std::unexpected(rejected(sc::RevisionRollback{budget.revision, winner, budget.node_id}));
}

}  // namespace rodad::storage_budget
