// Vote casting: a vote is accepted on its Ed25519 signature alone, made by the voter's own key (the
// voter id is that key's base64), over the canonical form of the vote without its signature; it is
// then stored once under its vote id. A vote certifies itself, so a voter the directory does not
// hold still votes; a voter whose key the directory holds counts only while that key is in force. Whether the voted-on contribution exists is the table's
// foreign key's decision.
//
// Thread-safety: callable from any thread except the runtime's workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "federation/directory/directory.h"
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
NodeResult<void> cast_vote(const store::BackendDispatch& backend, federation::FederationDirectory& directory,
                           const VoteEnvelope& v);

struct VotesFilter {
  std::optional<std::string> contribution_id, voter_id, domain, language;
  std::optional<bool> is_canonical;
};
std::expected<VotesFilter, json::DecodeError> decode_votes_filter(std::string_view text);

// A stored vote as a listing rebuilds it.
struct ListedVote {
  std::string vote_id;
  std::optional<std::string> contribution_id;
  std::string voter_id, domain, language;
  json::Value payload;
  Instant cast_at{};
  std::string signature;
};
struct VotePage {
  std::vector<ListedVote> items;
  std::optional<records::ListCursor> next_cursor;
};
std::string vote_page_json(const VotePage& page);

// Newest first by (cast_at, vote_id), strictly below the cursor, at most `limit` (1 to 10000).
NodeResult<VotePage> list_votes(const store::BackendDispatch& backend, const VotesFilter& filter,
                                const std::optional<records::ListCursor>& cursor, std::int64_t limit);

// The checked conditions of a listing, in their fixed order; ids in stored form.
struct VoteQuery {
  std::optional<std::string> contribution_id, voter_id, domain, language;
  std::optional<bool> is_canonical;
  std::optional<std::pair<Instant, std::string>> below;  // (cast_at, vote_id) of the cursor
  std::int64_t limit = 0;
};

// The row as both stores write it.
struct VoteRow {
  std::string vote_id;
  std::optional<std::string> contribution_id;
  std::string payload;  // {"rationale":...,"score":...}, compact, keys sorted
};

namespace sqlite_body {
NodeResult<void> insert_vote(store::SqliteBackend& b, const VoteEnvelope& v, const VoteRow& row);
NodeResult<std::vector<ListedVote>> select_votes(store::SqliteBackend& b, const VoteQuery& q);
}
namespace postgres_body {
NodeResult<void> insert_vote(store::PostgresBackend& b, const VoteEnvelope& v, const VoteRow& row);
NodeResult<std::vector<ListedVote>> select_votes(store::PostgresBackend& b, const VoteQuery& q);
}

}  // namespace rodad::node_ledgers
