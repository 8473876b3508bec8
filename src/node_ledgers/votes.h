// Vote casting: a vote is accepted on its Ed25519 signature alone, made by the voter's own key (the
// voter id is that key's base64), over the canonical form of the vote without its signature; it is
// then stored once under its vote id. Whether the voted-on contribution exists is the table's
// foreign key's decision.
//
// Thread-safety: callable from any thread except the runtime's workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "node_ledgers/ledgers.h"
#include "records/node_json.h"

namespace rodad::node_ledgers {

struct VoteEnvelope {
  std::string vote_id;
  std::string voter_id;
  std::optional<std::string> contribution_id;
  records::Cell cell;
  json::Value score;
  std::optional<std::string> rationale;
  records::NodeHybridSignature signature;
  Instant cast_at{};
};

std::expected<VoteEnvelope, json::DecodeError> decode_vote_envelope(std::string_view text);

// What the store keeps must verify again when read back: ids in their stored form, times at whole
// microseconds. The name of the first member that would not, else none.
std::optional<std::string> vote_not_as_stored(const VoteEnvelope& v);

NodeResult<void> verify_vote_signature(const VoteEnvelope& v);
NodeResult<void> cast_vote(const store::BackendDispatch& backend, const VoteEnvelope& v);

// The row as both stores write it.
struct VoteRow {
  std::string vote_id;
  std::optional<std::string> contribution_id;
  std::string payload;  // {"rationale":...,"score":...}, compact, keys sorted
};

namespace sqlite_body {
NodeResult<void> insert_vote(store::SqliteBackend& b, const VoteEnvelope& v, const VoteRow& row);
}
namespace postgres_body {
NodeResult<void> insert_vote(store::PostgresBackend& b, const VoteEnvelope& v, const VoteRow& row);
}

}  // namespace rodad::node_ledgers
