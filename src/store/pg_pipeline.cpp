#include "store/pg_pipeline.h"

#include <fmt/format.h>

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
    : conn_(std::exchange(o.conn_, nullptr)), queued_(std::move(o.queued_)), stopped_(o.stopped_) {
  o.queued_.clear();
}

PgPipeline::~PgPipeline() {
  if (!conn_) return;
  // Whatever is still owed is read and dropped: pipeline mode can only be left with nothing
  // pending, and the connection goes back to its pool in the ordinary mode.
  if (!queued_.empty()) (void)sync();
  (void)PQexitPipelineMode(conn_->get());
}

void PgPipeline::send(const char* sql, const PgParams& params) {
  if (stopped_) {
    queued_.emplace_back(skipped());
    return;
  }
  if (auto bad = params.first_with_nul()) {
    queued_.emplace_back(pg_nul_refusal(*bad));
    stopped_ = true;
    return;
  }
  const PgStatementValues p(params);
  if (PQsendQueryParams(conn_->get(), sql, p.count, p.types, p.values.data(), p.lengths.data(), p.formats.data(), 0) !=
      1) {
    queued_.emplace_back(DbError{pg_conn_error(conn_->get()), {}});
    stopped_ = true;
    return;
  }
  queued_.emplace_back(std::nullopt);
}

void PgPipeline::flush() { (void)PQflush(conn_->get()); }

std::vector<PgPipeline::Outcome> PgPipeline::sync() {
  PGconn* c = conn_->get();
  std::vector<Outcome> out;
  out.reserve(queued_.size());
  bool open = PQpipelineSync(c) == 1;  // results may still come
  bool failed = false;
  for (auto& refusal : queued_) {
    if (refusal) {
      out.emplace_back(std::unexpected(failed ? skipped() : std::move(*refusal)));
      failed = true;
      continue;
    }
    PgResult r(open ? PQgetResult(c) : nullptr);
    if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
      open = false;  // the batch closed before this statement's result: none will come
      r.reset();
    }
    if (!r) {
      out.emplace_back(std::unexpected(DbError{pg_conn_error(c), {}}));
      failed = true;
      continue;
    }
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) out.emplace_back(std::move(r));
    else if (status == PGRES_PIPELINE_ABORTED || failed) out.emplace_back(std::unexpected(skipped()));
    else out.emplace_back(std::unexpected(pg_result_error(r.get(), c)));
    if (!out.back()) failed = true;
    // Each statement's results end with a null; anything before it (there is none for the
    // statements sent here) is dropped.
    while (PGresult* more = PQgetResult(c)) {
      const bool closed = PQresultStatus(more) == PGRES_PIPELINE_SYNC;
      PQclear(more);
      if (closed) {
        open = false;
        break;
      }
    }
  }
  // The sync's own result closes the batch.
  while (open) {
    PGresult* r = PQgetResult(c);
    if (!r) break;
    open = PQresultStatus(r) != PGRES_PIPELINE_SYNC;
    PQclear(r);
  }
  queued_.clear();
  stopped_ = false;
  return out;
}

std::expected<std::vector<PgResult>, DbError> pg_pipeline(PgConn& conn, std::span<const PgStatement> statements) {
  // A refused statement sends nothing of the batch: the statements before it would otherwise
  // commit on their own when no transaction holds them.
  static const PgParams none;
  for (const auto& s : statements)
    if (auto bad = (s.params ? *s.params : none).first_with_nul()) return std::unexpected(pg_nul_refusal(*bad));
  auto pipe = PgPipeline::enter(conn);
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  for (const auto& s : statements) pipe->send(s.sql, s.params ? *s.params : none);
  std::vector<PgResult> out;
  out.reserve(statements.size());
  for (auto& outcome : pipe->sync()) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    out.push_back(std::move(*outcome));
  }
  return out;
}

}  // namespace rodad::store
