/*
 * Refuses an empty identity or stream before a store is made, then lets a store created for that
 * one call run the statement and passes its answer through a shared sign check.
 */
#include "identity_sequences/sequences.h"

#include <fmt/format.h>

namespace rodad::identity_sequences {
namespace {

namespace r = errors::record;

// Any kind other than postgres takes the SQLite branch, so the pointer matching `kind` must be set
// before the call.
std::unique_ptr<SequenceStore> store_of(const store::BackendDispatch& backend) {
  if (backend.kind == store::BackendKind::postgres) return postgres_sequence_store(*backend.postgres);
  return sqlite_sequence_store(*backend.sqlite);
}

// Identity is tested first: with both texts empty, the caller hears about identity.
std::expected<void, SequenceError> check_pair(std::string_view identity, std::string_view stream) {
  if (identity.empty()) return std::unexpected(SequenceError(r::InvalidArgument{"identity required"}));
  if (stream.empty()) return std::unexpected(SequenceError(r::InvalidArgument{"stream required"}));
  return {};
}

// Store failures pass through unchanged, and so does 0, which peek answers for a pair without a
// row. With -5 stored, next writes -4 and the error names -4.
std::expected<std::int64_t, SequenceError> sound(std::expected<std::int64_t, SequenceError> value) {
  if (value && *value < 0)
    return std::unexpected(SequenceError(r::Internal{
        fmt::format("sequence counter is negative ({}) — row corrupt or BIGINT-overflowed", *value)}));
  return value;
}

}  // namespace

std::expected<std::int64_t, SequenceError> next_sequence(const store::BackendDispatch& backend,
                                                         std::string_view identity, std::string_view stream) {
  if (auto ok = check_pair(identity, stream); !ok) return std::unexpected(std::move(ok.error()));
  return sound(store_of(backend)->next(identity, stream));
}

std::expected<std::int64_t, SequenceError> peek_sequence(const store::BackendDispatch& backend,
                                                         std::string_view identity, std::string_view stream) {
  if (auto ok = check_pair(identity, stream); !ok) return std::unexpected(std::move(ok.error()));
  return sound(store_of(backend)->peek(identity, stream));
}

}  // namespace rodad::identity_sequences
