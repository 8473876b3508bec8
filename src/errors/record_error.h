// The record error: the shared error of the agent-record stores (tickets, tasks, thoughts and the
// other record families, and the legacy graph migration). It has no domain of its own: the failing operation names its domain,
// and the code is that domain's token plus the kind (`tickets_not_found`, `wa_cert_backend`), so
// one variant answers a different code per domain while its message stays the same.
//
// Thread-safety: a plain value (see error_base.h); the code tables are compile-time constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "errors/error_base.h"

namespace rodad::errors {

enum class RecordDomain : std::uint8_t {
  tickets,
  tasks,
  thoughts,
  wa_cert,
  creation_ceremonies,
  deferral_reports,
  maintenance_locks,
  feedback_mappings,
  continuity_awareness,
  correlations,
  occurrence,
  scheduled_tasks,
  sequence,
  service_token_revocation,
  legacy_migration,
};

// In the order of RecordDomain.
inline constexpr std::array<std::string_view, 15> kRecordDomainTokens = {
    "tickets",
    "tasks",
    "thoughts",
    "wa_cert",
    "creation_ceremonies",
    "deferral_reports",
    "maintenance_locks",
    "feedback_mappings",
    "continuity_awareness",
    "correlations",
    "occurrence",
    "scheduled_tasks",
    "sequence",
    "service_token_revocation",
    "legacy_migration",
};

namespace record {
// The code argument is the kind token; the domain completes it.
using InvalidArgument = Detail<"invalid_argument", "invalid argument: {}">;
using NotFound = Detail<"not_found", "not found: {}">;
using Conflict = Detail<"conflict", "conflict: {}">;
using Backend = Detail<"backend", "backend: {}">;
using Internal = Detail<"internal", "internal: {}">;
}  // namespace record

using RecordErrorVariants = Variants<
    record::InvalidArgument, record::NotFound, record::Conflict, record::Backend, record::Internal>;

class RecordError : public ErrorOf<RecordErrorVariants> {
 public:
  using ErrorOf::ErrorOf;

  std::string_view kind() const { return ErrorOf::code(); }
  // The full code as a static text, for the domain of the failing operation.
  std::string_view code(RecordDomain domain) const;

 private:
  using ErrorOf::code;  // a kind token alone is not a code
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<RecordErrorVariants>;

namespace detail {

inline constexpr auto kRecordCodes = [] {
  constexpr std::array<std::string_view, 5> kinds = {"invalid_argument", "not_found", "conflict",
                                                     "backend", "internal"};
  std::array<std::array<CodeText, kinds.size()>, kRecordDomainTokens.size()> table{};
  for (std::size_t d = 0; d < kRecordDomainTokens.size(); ++d)
    for (std::size_t k = 0; k < kinds.size(); ++k)
      table[d][k] = join_code(kRecordDomainTokens[d], kinds[k]);
  return table;
}();

}  // namespace detail

inline std::string_view RecordError::code(RecordDomain domain) const {
  return detail::kRecordCodes[static_cast<std::size_t>(domain)][index()].view();
}

// A record error of one fixed domain, for the operations that only ever fail in it: it answers
// its full code by itself, so the binding maps it like any coded error.
template <RecordDomain D>
class RecordErrorOf : public RecordError {
 public:
  using RecordError::RecordError;
  std::string_view code() const { return RecordError::code(D); }
};

}  // namespace rodad::errors
