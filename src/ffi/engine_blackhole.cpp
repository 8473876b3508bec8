// Method rows of the deny-list. Each entry copies its arguments and reads any instant it is given
// while it still holds the interpreter lock (an unreadable instant is a ValueError before any
// store work), then releases the lock for the store operation.
#include <fmt/format.h>

#include "blackhole/blackhole.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"

namespace rodad::ffi {
namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::FederationError held_invalid_input(int);

using blackhole::Instant;

crypto::ByteView view_of(const Bytes& b) { return crypto::as_bytes(b.data); }

// The instant, or none with a ValueError "{param} parse: {reason}" set.
std::optional<Instant> instant_arg(const std::string& text, std::string_view param, bool unicode_minus) {
  auto t = blackhole::parse_instant_arg(text, unicode_minus);
  if (t) return *t;
  raise(PyExc_ValueError, fmt::format("{} parse: {}", param, t.error()));
  return std::nullopt;
}

std::expected<std::string, errors::FederationError> list_body(const engine::Handle& h) {
  auto rules = blackhole::list(h.backend);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return blackhole::blackhole_list_json(*rules);
}

PyObject* upsert_body(EngineObject* self, Bytes identity_hash, std::optional<std::string> until_iso,
                      std::optional<std::string> reason) {
  std::optional<Instant> until;
  if (until_iso) {
    until = instant_arg(*until_iso, "until_iso", false);
    if (!until) return nullptr;
  }
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return blackhole::upsert(h.backend, view_of(identity_hash), until, reason); });
}

std::expected<void, errors::FederationError> remove_body(const engine::Handle& h, Bytes identity_hash) {
  return blackhole::remove(h.backend, view_of(identity_hash));
}

std::expected<void, errors::FederationError> record_hit_body(const engine::Handle& h, Bytes identity_hash) {
  return blackhole::record_hit(h.backend, view_of(identity_hash));
}

PyObject* prune_expired_body(EngineObject* self, std::string now_iso) {
  auto now = instant_arg(now_iso, "now_iso", true);
  if (!now) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return blackhole::prune_expired(h.backend, *now); });
}

}  // namespace

std::vector<PyMethodDef> engine_blackhole_methods() {
  return {
      RODAD_METHOD(Engine, blackhole_list_json, "$self",
                   "Every deny rule as a JSON array, oldest first; expired rules stay listed until pruned.",
                   list_body, checked),
      RODAD_METHOD_RETURNING(Engine, blackhole_upsert, "$self, identity_hash, until_iso, reason", "None",
                   "Deny the 16-byte transport identity until the RFC 3339 instant given (None: permanently), "
                   "or revise the expiry and reason of its rule, keeping when it was added and its hits.",
                   upsert_body, checked),
      RODAD_METHOD(Engine, blackhole_remove, "$self, identity_hash",
                   "Remove the identity's rule; nothing happens when there is none.", remove_body, checked),
      RODAD_METHOD(Engine, blackhole_record_hit, "$self, identity_hash",
                   "Count one hit against the identity's rule; nothing happens when there is none.",
                   record_hit_body, checked),
      RODAD_METHOD_RETURNING(Engine, blackhole_prune_expired_iso, "$self, now_iso", "int",
                   "Delete every rule whose expiry lies strictly before the RFC 3339 instant given; how many.",
                   prune_expired_body, checked),
  };
}

}  // namespace rodad::ffi
