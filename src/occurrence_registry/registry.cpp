/*
 * Checks the arguments of the four registry operations, reads the engine's clock and hands the
 * work to the back-end the dispatch selects. Each operation refuses bad input before a store is
 * built, so a refusal never reaches the database. The two that set an expiry read the clock once
 * and derive the expiry from that same instant, and the listing passes its own reading as the
 * liveness limit. No state is kept between calls: each one builds a store object, uses it for one
 * statement and drops it. The JSON writer is separate and works on records already fetched.
 */
#include "occurrence_registry/registry.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "codec/agent_record.h"
#include "codec/timestamp.h"
#include "json/writer.h"

namespace rodad::occurrence_registry {
namespace {

namespace r = errors::record;

// Any kind other than postgres takes the SQLite branch, so a new kind needs its own case here. The
// pointer that belongs to the chosen kind is dereferenced without a test and must be set.
std::unique_ptr<RegistryStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_registry_store(*backend.postgres);
  return sqlite_registry_store(*backend.sqlite);
}

// Returning std::unexpected rather than a full std::expected lets functions with different value
// types share this helper.
std::unexpected<OccurrenceError> invalid(std::string detail) {
  return std::unexpected(OccurrenceError(r::InvalidArgument{std::move(detail)}));
}

std::expected<void, OccurrenceError> require_id(std::string_view occurrence_id) {
  if (occurrence_id.empty()) return invalid("occurrence_id required");
  return {};
}

// The expiry `ttl_seconds` after now, or the refusal of a time to live that is not positive or
// that carries the expiry past the last instant the engine holds.
std::expected<Instant, OccurrenceError> expiry_after(Instant now, std::int64_t ttl_seconds) {
  if (ttl_seconds <= 0) return invalid("ttl_seconds must be > 0");
  constexpr Instant kLatest = Instant::max();
  // Subtracting from the latest instant first keeps the sum below from overflowing. The cast drops
  // the fraction: with 10.9 seconds left, room is 10, so a ttl of 10 passes and 11 is refused.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(kLatest - now).count();
  if (ttl_seconds > room)
    return invalid(fmt::format("ttl_seconds {} carries expires_at past {}", ttl_seconds,
                               codec::timestamp_text(kLatest)));
  return now + std::chrono::seconds(ttl_seconds);
}

}  // namespace

std::string write_occurrence_records_json(const std::vector<OccurrenceRecord>& records) {
  return codec::agent::list_json(records, [](json::Writer& w, const OccurrenceRecord& o) {
    w.begin_object();
    w.key("occurrence_id").string(o.occurrence_id);
    w.key("identity").string(o.identity);
    w.key("registered_at").string(codec::timestamp_text(o.registered_at));
    w.key("last_heartbeat").string(codec::timestamp_text(o.last_heartbeat));
    w.key("expires_at").string(codec::timestamp_text(o.expires_at));
    // An absent value omits the key altogether, which keeps it distinct from a metadata value that
    // is itself a JSON null.
    if (o.metadata) {
      w.key("metadata");
      codec::agent::write_json(w, *o.metadata);
    }
    w.end_object();
  });
}

std::expected<void, OccurrenceError> register_occurrence(const store::BackendDispatch& backend,
                                                         std::string_view occurrence_id, std::string_view identity,
                                                         std::int64_t ttl_seconds,
                                                         const std::optional<json::Value>& metadata) {
  if (auto ok = require_id(occurrence_id); !ok) return ok;
  if (identity.empty()) return invalid("identity required");
  // One reading serves both stored times and the expiry, so expires_at minus registered_at is
  // exactly the ttl: 12:00:00 with 90 gives 12:01:30.
  const Instant now = time::now();
  auto expires = expiry_after(now, ttl_seconds);
  if (!expires) return std::unexpected(std::move(expires.error()));
  return store_of(backend)->upsert(occurrence_id, identity, now, *expires, metadata);
}

std::expected<bool, OccurrenceError> heartbeat_occurrence(const store::BackendDispatch& backend,
                                                          std::string_view occurrence_id, std::int64_t ttl_seconds) {
  // The value type here is bool, so the error has to be moved into a new result;
  // register_occurrence can return the check's result as it is.
  if (auto ok = require_id(occurrence_id); !ok) return std::unexpected(std::move(ok.error()));
  const Instant now = time::now();
  // The expiry counts from this heartbeat and not from the old expiry. A row due at 12:10:00 that
  // is renewed at 12:00:00 with a ttl of 60 now ends at 12:01:00, so a short ttl can bring the end
  // forward.
  auto expires = expiry_after(now, ttl_seconds);
  if (!expires) return std::unexpected(std::move(expires.error()));
  return store_of(backend)->renew(occurrence_id, now, *expires);
}

std::expected<bool, OccurrenceError> deregister_occurrence(const store::BackendDispatch& backend,
                                                           std::string_view occurrence_id) {
  if (auto ok = require_id(occurrence_id); !ok) return std::unexpected(std::move(ok.error()));
  return store_of(backend)->remove(occurrence_id);
}

std::expected<std::vector<OccurrenceRecord>, OccurrenceError> list_live_occurrences(
    const store::BackendDispatch& backend, std::string_view identity) {
  if (identity.empty()) return invalid("identity required");
  return store_of(backend)->live(identity, time::now());
}

}  // namespace rodad::occurrence_registry
