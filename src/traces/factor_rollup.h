// The statements that fold trace events into the hourly factor roll-up, shared by the scoring
// reads that refresh it and the per-key erasure that refolds the hours it took events from.
// Pure text builders: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rodad::traces {

// A fold refolds only the hours a write marked, never the other hours of the traces in them: a
// bucket row's count of spanning traces is read only as "some trace of this agent in the window
// has events in another hour or grouping, so sum nothing and read the events". For that it is
// enough that of any two hours (or groupings) a trace has events in, one counts it as spanning.
// A step added in hour h refolds h, which then counts the trace if it has events anywhere else;
// a step taken away can only leave another hour counting a trace that no longer spans, which
// costs a read of the events, never a wrong sum. So a step costs the hour it lands in, however
// many hours its trace holds.
//
// The upserts of both dialects over the events an unauthenticated read sees; `filter` is ANDed to
// their WHERE (empty, or "AND ..." over `te.` that names one agent in each of its terms, so that
// SQLite reads the filtered rows through the agent's index whatever its statistics say). Each
// bucket row also counts its traces that have such events in another hour or grouping, found
// among all the events, whatever `filter` holds.
std::string rollup_upsert_sql_sqlite(std::string_view filter);
std::string rollup_upsert_sql_pg(std::string_view filter);

// The PostgreSQL upsert runs between these two statements, in its transaction. Each seek of the
// upsert (traces_across's too) is ordered along the (trace_id, agent_id_hash, ts) index with
// LIMIT 1; on an estimate of a row or so the planner would rather read every index entry of the
// trace on that side into a bitmap and sort what it found, which on a long trace costs its length
// per bucket.
// With sorts priced out the ordered index seek is the one path left that needs none. Every other
// sort of the upsert is one it cannot do without (a grouping with COUNT(DISTINCT), a window) or
// one a hash does as well (a DISTINCT, a plain grouping), and it holds no join, so no other choice
// turns on the price. The price put on a sort passes the cost past
// which the server would compile the statement to machine code, seconds of work for a statement
// of milliseconds, so that is off too. The first statement sets the settings for the transaction
// alone, the second gives them back their values outside it.
inline constexpr const char* ROLLUP_SEEK_PLAN_PG =
    "SELECT set_config('enable_sort', 'off', true), set_config('enable_incremental_sort', 'off', true), "
    "set_config('jit', 'off', true)";
inline constexpr const char* ROLLUP_SEEK_PLAN_RESET_PG =
    "SELECT set_config(name, reset_val, true) FROM pg_settings WHERE name IN ('enable_sort', "
    "'enable_incremental_sort', 'jit')";

// What the upserts write in each row's `fold_version`. A build before that column wrote rows with
// 0 there and without their count of traces that span hours; a process of such a build may still
// run beside this one after an upgrade. Its rows mark their hours to be folded again (a trigger of
// the roll-up), and until then a read of the roll-up takes each as spanning, so that its agent's
// window is read from the events.
inline constexpr int ROLLUP_FOLD_VERSION = 1;
// A bucket read's sum of its rows' traces that span hours, an older build's row counting as one.
std::string rollup_spanning_sql();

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
