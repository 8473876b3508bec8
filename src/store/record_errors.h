// How the agent-record stores (tasks, thoughts and the other record families) report a failed
// statement: the label of the failing step, then the database's own text. The kind follows the
// constraint that refused the statement, read from SQLite's extended result code or PostgreSQL's
// SQLSTATE, never from the wording of a message, which a stored value could imitate.
//
// Thread-safety: pure functions.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/record_error.h"
#include "store/migrations.h"

namespace rodad::store {

// A foreign key refusing the statement is the caller's conflict (it named a row that is missing,
// or one that others still name); any other constraint refuses the caller's input; everything
// else (busy, I/O, a failed bind) is the back-end's. The detail is "{label}: {text}".
template <class E>
E record_sqlite_error(std::string_view label, int extended_code, std::string_view text) {
  namespace r = errors::record;
  std::string detail = fmt::format("{}: {}", label, text);
  if ((extended_code & 0xff) == SQLITE_CONSTRAINT) {
    if (extended_code == SQLITE_CONSTRAINT_FOREIGNKEY) return r::Conflict{std::move(detail)};
    return r::InvalidArgument{std::move(detail)};
  }
  return r::Backend{std::move(detail)};
}

// The same for the families that mark which key refused a write, as their PostgreSQL side does:
// a foreign key ("{label} FK: {text}") and a taken primary or unique key ("{label} UNIQUE:
// {text}") are the caller's conflict; the rest is classified as above.
template <class E>
E record_sqlite_key_error(std::string_view label, int extended_code, std::string_view text) {
  namespace r = errors::record;
  if (extended_code == SQLITE_CONSTRAINT_FOREIGNKEY) return r::Conflict{fmt::format("{} FK: {}", label, text)};
  if (extended_code == SQLITE_CONSTRAINT_PRIMARYKEY || extended_code == SQLITE_CONSTRAINT_UNIQUE)
    return r::Conflict{fmt::format("{} UNIQUE: {}", label, text)};
  return record_sqlite_error<E>(label, extended_code, text);
}

// For the families that hold no references a caller could break (creation ceremonies): every
// constraint failure refuses the input.
template <class E>
E input_record_sqlite_error(std::string_view label, int extended_code, std::string_view text) {
  namespace r = errors::record;
  std::string detail = fmt::format("{}: {}", label, text);
  if ((extended_code & 0xff) == SQLITE_CONSTRAINT) return r::InvalidArgument{std::move(detail)};
  return r::Backend{std::move(detail)};
}

// Whether a PostgreSQL foreign-key violation is the caller's conflict or the back-end's trouble:
// only a family whose rows reference others' (continuity records and their graph nodes) can be
// refused for a missing row; in the others such a failure means the schema is not what the
// store expects.
enum class ForeignKeyIs { conflict, backend };

// 23503 (foreign key) and 23505 (unique) are conflicts; 23514 (check) and 23502 (not null) refuse
// the input, as SQLite's constraint failures do, since a retry cannot mend either; anything else,
// a failure without SQLSTATE included, is the back-end's.
template <class E>
E record_pg_error(std::string_view label, const DbError& e, ForeignKeyIs fk = ForeignKeyIs::conflict) {
  namespace r = errors::record;
  const std::string& text = e.text();
  if (e.sqlstate == "23503" && fk == ForeignKeyIs::conflict) return r::Conflict{fmt::format("{} FK: {}", label, text)};
  if (e.sqlstate == "23505") return r::Conflict{fmt::format("{} UNIQUE: {}", label, text)};
  if (e.sqlstate == "23514") return r::InvalidArgument{fmt::format("{} CHECK: {}", label, text)};
  if (e.sqlstate == "23502") return r::InvalidArgument{fmt::format("{} NOT NULL: {}", label, text)};
  return r::Backend{fmt::format("{}: {}", label, text)};
}

}  // namespace rodad::store
