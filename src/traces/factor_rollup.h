// The statements that fold trace events into the hourly factor roll-up, shared by the scoring
// reads that refresh it and the per-key erasure that refolds the hours it took events from.
// Pure text builders: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rodad::traces {

// The SQLite upsert; `filter` is ANDed to the events' WHERE (empty, or "AND ..." over `te.`).
std::string rollup_upsert_sql_sqlite(std::string_view filter);
// The PostgreSQL upsert; `window_filter` opens the events' WHERE where it is not empty, and
// `scope_filter` continues or opens it.
std::string rollup_upsert_sql_pg(std::string_view window_filter, std::string_view scope_filter);

// A payload flag as SQLite sees it: JSON true and false, and a number equal to 1 or not; anything
// else is NULL. `alias` prefixes the payload column ("te.").
std::string pg_payload_flag(std::string_view key, std::string_view alias);
// A payload number; NULL when missing or not a JSON number. One beyond a double's range reads as
// SQLite reads it: ±Infinity (0 below the smallest), never failing the statement.
std::string pg_payload_number(std::string_view key, std::string_view alias);
// The same, and a text that reads as a number (as a bare cast of the member's text would take it);
// NULL for any other value.
std::string pg_payload_real(std::string_view key, std::string_view alias);

}  // namespace rodad::traces
