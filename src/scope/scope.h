// The caller's read scope: which cohort-scoped rows a read may return. The host names only the
// occurrence key it acts through; the engine resolves the identity behind it and the families
// and communities that identity belongs to, and the read adds one SQL predicate that keeps exactly
// the rows that scope may see.
//
// The occurrence key id is taken on trust: whoever passes it is treated as that occurrence. The
// host must pass only an id it has authenticated.
//
// Thread-safety: pure functions, except resolve_caller_scope, which reads the directory (each of
// its reads a self-contained directory operation).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "federation/directory/directory.h"

namespace rodad::scope {

struct Unauthenticated {};
struct Authenticated {
  std::string occurrence_key_id;
  std::string identity_key_id;
  std::set<std::string> family_key_ids;  // byte order, each once
  std::set<std::string> community_key_ids;
};
using CallerScope = std::variant<Unauthenticated, Authenticated>;

// No key id: Unauthenticated, without reading anything. The error is the ValueError text
// "caller admission resolution failed: {}".
std::expected<CallerScope, std::string> resolve_caller_scope(federation::FederationDirectory& dir,
                                                             const std::optional<std::string>& occurrence_key_id,
                                                             codec::Instant now);

enum class Dialect { sqlite, postgres };

// One parameter of a rendered filter: a text, or (PostgreSQL) a whole set as one text array.
using ScopeParam = std::variant<std::string, std::vector<std::string>>;

struct ScopeSql {
  std::string fragment;
  std::vector<ScopeParam> params;
};

// The predicate with bare placeholders ("?" on SQLite, $1, $2 ... on PostgreSQL).
ScopeSql render_read_scope_sql(Dialect dialect, std::string_view target_column, const CallerScope& scope);
// The predicate numbered after `offset` parameters of the caller's own query.
ScopeSql bind_read_scope_pg(const CallerScope& scope, std::string_view target_column, int offset);
// SQLite: every parameter a text; a set would be joined with ",".
struct ScopeSqlText {
  std::string fragment;
  std::vector<std::string> params;
};
ScopeSqlText bind_read_scope_sqlite(const CallerScope& scope, std::string_view target_column, int offset);

// What an unauthenticated caller reads, as a condition on the cohort scope column `column` (which
// may be qualified, "te.cohort_scope"); the same in both dialects, without parameters.
std::string public_scope_sql(std::string_view column);

}  // namespace rodad::scope
