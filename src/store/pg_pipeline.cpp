#include "store/pg_pipeline.h"
#include "store/statement_count.h"
#include "store/commit_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace rodad::store {
namespace {

DbError skipped() { return DbError{"skipped: an earlier statement of the batch failed", {}}; }

}  // namespace

std::expected<PgPipeline, DbError> PgPipeline::enter(PgConn& conn) {
  if (PQenterPipelineMode(conn.get()) != 1) return std::unexpected(DbError{pg_conn_error(conn.get()), {}});
  return PgPipeline(conn);
}

PgPipeline::PgPipeline(PgPipeline&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      queued_(std::move(o.queued_)),
      stopped_(o.stopped_),
      in_transaction_(o.in_transaction_),
      may_commit_(o.may_commit_) {
  o.queued_.clear();
}

PgPipeline::~PgPipeline() {
  if (!conn_) return;
  // Whatever is still owed is read and dropped: pipeline mode can only be left with nothing
  // pending, and the connection goes back to its pool in the ordinary mode.
  if (!queued_.empty()) (void)sync();
  (void)PQexitPipelineMode(conn_->get());
}

bool PgPipeline::refused(const PgParams& params) {
  if (stopped_) {
    queued_.push_back(Queued{skipped(), {}, false});
    return true;
  }
  if (auto bad = params.first_with_nul()) {
    queued_.push_back(Queued{pg_nul_refusal(*bad), {}, false});
    stopped_ = true;
    return true;
  }
  return false;
}

void PgPipeline::failed_to_send() {
  queued_.push_back(Queued{DbError{pg_conn_error(conn_->get()), {}}, {}, false});
  stopped_ = true;
}

void PgPipeline::sending(const char* sql) {
  if (queued_.empty()) in_transaction_ = pg_in_transaction(conn_->get());
  may_commit_ = pg_may_commit(sql, in_transaction_) || may_commit_;
}

void PgPipeline::send(const char* sql, const PgParams& params) {
  if (refused(params)) return;
  sending(sql);
  const PgStatementValues p(params);
  count_statement();
  if (PQsendQueryParams(conn_->get(), sql, p.count, p.types, p.values.data(), p.lengths.data(), p.formats.data(), 0) !=
      1)
    return failed_to_send();
  queued_.emplace_back();
}

void PgPipeline::send_prepared(const char* sql, const PgParams& params) {
  if (refused(params)) return;
  sending(sql);
  const PgStatementValues p(params);
  const PgPrepared statement = pg_prepared(*conn_, sql, p);
  Queued q{std::nullopt, statement.key, statement.fresh};
  count_statement();
  PGconn* c = conn_->get();
  if ((statement.fresh && PQsendPrepare(c, statement.name.c_str(), sql, p.count, p.types) != 1) ||
      PQsendQueryPrepared(c, statement.name.c_str(), p.count, p.values.data(), p.lengths.data(), p.formats.data(), 0) !=
          1) {
    pg_forget_prepared(*conn_, std::move(q.prepared_key));
    return failed_to_send();
  }
  queued_.push_back(std::move(q));
}

void PgPipeline::flush() { (void)PQflush(conn_->get()); }

std::vector<PgPipeline::Outcome> PgPipeline::sync() {
  PGconn* c = conn_->get();
  std::vector<Outcome> out;
  out.reserve(queued_.size());
  bool open = PQpipelineSync(c) == 1;  // results may still come
  bool failed = false;
  // The outcome of the next message the server answers (a statement, or a preparation).
  const auto next = [&]() -> Outcome {
    PgResult r(open ? PQgetResult(c) : nullptr);
    if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
      open = false;  // the batch closed before this answer: none will come
      r.reset();
    }
    if (!r) return std::unexpected(DbError{pg_conn_error(c), {}});
    Outcome o;
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) o = std::move(r);
    else if (status == PGRES_PIPELINE_ABORTED || failed) o = std::unexpected(skipped());
    else o = std::unexpected(pg_result_error(r.get(), c));
    // Each answer ends with a null; anything before it (there is none for the messages sent
    // here) is dropped.
    while (PGresult* more = PQgetResult(c)) {
      const bool closed = PQresultStatus(more) == PGRES_PIPELINE_SYNC;
      PQclear(more);
      if (closed) {
        open = false;
        break;
      }
    }
    return o;
  };
  for (auto& q : queued_) {
    if (q.refusal) {
      out.emplace_back(std::unexpected(failed ? skipped() : std::move(*q.refusal)));
      failed = true;
      continue;
    }
    std::optional<Outcome> prepared;
    if (q.preparing) {
      prepared = next();
      if (!*prepared) failed = true;
    }
    out.push_back(next());
    if (prepared && !*prepared) out.back() = std::move(*prepared);
    if (!out.back()) {
      failed = true;
      // A statement that was never prepared, or that the session lost, is prepared afresh next time.
      if (!q.prepared_key.empty() && ((prepared && !*prepared) || pg_prepared_lost(out.back().error())))
        pg_forget_prepared(*conn_, std::move(q.prepared_key));
    }
  }
  // The sync's own result closes the batch.
  while (open) {
    PGresult* r = PQgetResult(c);
    if (!r) break;
    open = PQresultStatus(r) != PGRES_PIPELINE_SYNC;
    PQclear(r);
  }
  // The first statement the server gave no answer for (the session ended unanswered) may have
  // been run with whatever commit the batch carries; one the server answered with a failure ended
  // the batch, and nothing after it ran.
  if (may_commit_) {
    auto first = std::find_if(out.begin(), out.end(), [](const Outcome& o) { return !o.has_value(); });
    if (first != out.end() && first->error().sqlstate.empty() && pg_connection_lost(first->error(), c))
      for (auto it = first; it != out.end(); ++it)
        if (!*it) pg_mark_unanswered_commit(it->error(), c);
  }
  queued_.clear();
  stopped_ = false;
  may_commit_ = false;
  return out;
}

std::expected<std::vector<PgResult>, DbError> pg_pipeline(PgConn& conn, std::span<const PgStatement> statements) {
  // A refused statement sends nothing of the batch: the statements before it would otherwise
  // commit on their own when no transaction holds them.
  static const PgParams none;
  for (const auto& s : statements)
    if (auto bad = (s.params ? *s.params : none).first_with_nul()) return std::unexpected(pg_nul_refusal(*bad));
  // A batch begun outside a transaction runs as one (the server holds everything up to the sync in
  // one unless a statement of it commits), so one that failed on a prepared statement the session
  // lost changed nothing before that commit and can run again, as pg_execute_prepared's does.
  const bool may_rerun = conn.idle();
  for (int run = 1;; ++run) {
    // The last run sends every statement in the one-shot form, which a changing schema cannot
    // outrun (see pg_execute_prepared).
    const bool one_shot = run == kPreparedRuns;
    std::vector<PgPipeline::Outcome> outcomes;
    {
      auto pipe = PgPipeline::enter(conn);
      if (!pipe) return std::unexpected(std::move(pipe.error()));
      for (const auto& s : statements) {
        if (s.prepared && !one_shot) pipe->send_prepared(s.sql, s.params ? *s.params : none);
        else pipe->send(s.sql, s.params ? *s.params : none);
      }
      outcomes = pipe->sync();
    }
    std::vector<PgResult> out;
    out.reserve(statements.size());
    bool committed = false;
    for (auto& outcome : outcomes) {
      if (!outcome) {
        if (run == kPreparedRuns || !may_rerun || committed || !pg_prepared_lost(outcome.error()) ||
            (!conn.idle() && !conn.exec("ROLLBACK")))
          return std::unexpected(std::move(outcome.error()));
        break;
      }
      committed = committed || std::string_view(PQcmdStatus(outcome->get())) == "COMMIT";
      out.push_back(std::move(*outcome));
    }
    if (out.size() == outcomes.size()) return out;
  }
}

}  // namespace rodad::store
