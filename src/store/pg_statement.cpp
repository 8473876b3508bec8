#include "store/pg_statement.h"

#include <cstdlib>

#include <fmt/format.h>

namespace rodad::store {

PgParams& PgParams::push(std::string value, Oid type, bool is_null, bool binary) {
  values_.push_back(std::move(value));
  null_.push_back(is_null);
  binary_.push_back(binary);
  types_.push_back(type);
  return *this;
}

namespace {

// An RFC 3339 time as a timestamptz parameter. PostgreSQL reads a year above 9999 only without the
// plus sign that RFC 3339 texts give it, and a year before 1 only as a year before Christ (year 0
// is 1 BC); the years 0001 to 9999 pass as they are.
std::string timestamptz_text(std::string_view v) {
  if (v.starts_with('+')) return std::string(v.substr(1));
  const bool signed_year = v.starts_with('-');
  if (!signed_year && !v.starts_with("0000-")) return std::string(v);
  size_t i = signed_year ? 1 : 0;
  std::int64_t year = 0;
  for (; i < v.size() && i < 12 && v[i] >= '0' && v[i] <= '9'; ++i) year = year * 10 + (v[i] - '0');
  return fmt::format("{:04}{} BC", (signed_year ? year : -year) + 1, v.substr(i));
}

}  // namespace

PgParams& PgParams::text(std::string_view value, Oid type) {
  if (type == pg_type::timestamptz) return push(timestamptz_text(value), type, false);
  return push(std::string(value), type, false);
}

PgParams& PgParams::integer(int64_t value, Oid type) { return push(std::to_string(value), type, false); }

PgParams& PgParams::real(double value) { return push(fmt::format("{}", value), pg_type::float8, false); }

PgParams& PgParams::boolean(bool value) { return push(value ? "true" : "false", pg_type::boolean, false); }

PgParams& PgParams::null(Oid type) { return push({}, type, true); }

PgParams& PgParams::text_array(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) literal += ',';
    literal += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return push(std::move(literal), pg_type::text_array, false);
}

PgParams& PgParams::bytes(std::span<const std::uint8_t> value, Oid type) {
  return push(std::string(value.begin(), value.end()), type, false, true);
}

std::optional<size_t> PgParams::first_with_nul() const {
  for (size_t i = 0; i < values_.size(); ++i)
    if (!null_[i] && !binary_[i] && values_[i].find('\0') != std::string::npos) return i + 1;
  return std::nullopt;
}

DbError pg_nul_refusal(size_t parameter) {
  return DbError{fmt::format("parameter ${} holds a NUL byte, which PostgreSQL text cannot carry", parameter), {}};
}

PgStatementValues::PgStatementValues(const PgParams& params)
    : count(static_cast<int>(params.size())),
      types(params.types_.data()),
      values(params.size()),
      lengths(params.size()),
      formats(params.size()) {
  for (size_t i = 0; i < params.size(); ++i) {
    values[i] = params.null_[i] ? nullptr : params.values_[i].c_str();
    lengths[i] = static_cast<int>(params.values_[i].size());
    formats[i] = params.binary_[i] ? 1 : 0;
  }
}

std::expected<PgResult, DbError> pg_execute(PgConn& conn, const char* sql, const PgParams& params) {
  if (auto bad = params.first_with_nul()) return std::unexpected(pg_nul_refusal(*bad));
  const PgStatementValues p(params);
  PgResult r(PQexecParams(conn.get(), sql, p.count, p.types, p.values.data(), p.lengths.data(), p.formats.data(), 0));
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  return std::unexpected(pg_result_error(r.get(), conn.get()));
}

uint64_t pg_affected_rows(const PGresult* result) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(result));
  return n && *n ? std::strtoull(n, nullptr, 10) : 0;
}

}  // namespace rodad::store
