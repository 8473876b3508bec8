// Reading takedown notices and key grants back: the whole lists by content, recipient, content
// and recipient, and stream epoch; the filtered pages walked in memory over those lists; and the
// rows a retirement supersedes. Every list reads its complete match from the store, newest
// submitted_at first (ties by contribution_id, descending), and filters and pages it here.
//
// Thread-safety: pure functions over the store made for one operation; see store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_governance/contribution.h"
#include "records/node_json.h"
#include "store/backend.h"

namespace rodad::node_governance {

// The fixed selections of these lists; the SQL of each is a constant of the dialect's store.
enum class GrantQuery : std::uint8_t { takedowns_for, key_grants_for, key_grants_for_content, key_grants_for_stream_epoch };
std::string_view grant_query_label(GrantQuery q);

// A key grant by the retiring author, as the retirement reads it.
struct AuthoredGrantRow {
  std::string contribution_id, domain, language, payload;
};

using Envelopes = std::vector<ContributionEnvelope>;

NodeResult<Envelopes> list_takedowns_for(const store::BackendDispatch& backend, const std::string& content_sha256);
NodeResult<Envelopes> list_key_grants_for(const store::BackendDispatch& backend, const std::string& recipient_key_id);
NodeResult<Envelopes> list_key_grants_for_content(const store::BackendDispatch& backend,
                                                  const std::string& content_sha256,
                                                  const std::string& recipient_key_id);
// Epochs beyond the signed 64-bit column are refused before the store is touched.
NodeResult<Envelopes> list_key_grants_for_stream_epoch(const store::BackendDispatch& backend,
                                                       const std::string& stream_id, std::uint64_t epoch);
NodeResult<std::vector<AuthoredGrantRow>> key_grants_by_author(const store::BackendDispatch& backend,
                                                               const std::string& author_id);

struct TakedownFilter {
  std::optional<std::string> claimant_key_id;
  std::optional<Instant> since, until;
};
struct KeyGrantFilter {
  std::optional<std::string> publisher_key_id;
  std::optional<std::string> content_sha256;
  std::optional<Instant> since, until;
};
std::expected<TakedownFilter, json::DecodeError> takedown_filter_from_json(std::string_view text);
std::expected<KeyGrantFilter, json::DecodeError> key_grant_filter_from_json(std::string_view text);

NodeResult<ContributionPage> list_takedowns_page(const store::BackendDispatch& backend, const std::string& content_sha256,
                                                 const TakedownFilter& filter,
                                                 const std::optional<records::ListCursor>& cursor, std::int64_t limit);
NodeResult<ContributionPage> list_key_grants_page(const store::BackendDispatch& backend,
                                                  const std::string& recipient_key_id, const KeyGrantFilter& filter,
                                                  const std::optional<records::ListCursor>& cursor,
                                                  std::int64_t limit);

// The compact JSON array of envelopes, "[]" when empty.
std::string contributions_json(const Envelopes& items);

}  // namespace rodad::node_governance
