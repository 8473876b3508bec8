#include "service_token_revocation/records.h"

namespace rodad::service_token_revocation {
namespace {

namespace agent = codec::agent;
using RT = RevokedServiceToken;

constexpr json::Field<RT> FIELDS[] = {
    {"token_hash", true, agent::id<&RT::token_hash, "token_hash">},
    {"revoked_at", true, agent::time<&RT::revoked_at, "revoked_at">},
    {"revoked_by", true, agent::text<&RT::revoked_by>},
    {"reason", true, agent::text<&RT::reason>},
};

}  // namespace

std::expected<RevokedServiceToken, json::DecodeError> revoked_service_token_from_json(std::string_view text) {
  return agent::record_from_text<RevokedServiceToken>(text, "RevokedServiceToken", FIELDS);
}

void write_revoked_service_token(json::Writer& w, const RevokedServiceToken& t) {
  w.begin_object();
  w.key("token_hash").string(t.token_hash);
  w.key("revoked_at").string(codec::timestamp_text(t.revoked_at));
  w.key("revoked_by").string(t.revoked_by);
  w.key("reason").string(t.reason);
  w.end_object();
}

std::string revoked_service_token_json(const RevokedServiceToken& token) {
  json::Writer w;
  write_revoked_service_token(w, token);
  return w.take();
}

std::string revoked_service_tokens_json(const std::vector<RevokedServiceToken>& tokens) {
  return agent::list_json(tokens, write_revoked_service_token);
}

std::expected<void, RevocationError> validate_revocation(const RevokedServiceToken& t) {
  if (auto refusal = agent::required_refusal(
          {{"token_hash", t.token_hash}, {"revoked_by", t.revoked_by}, {"reason", t.reason}}))
    return std::unexpected(RevocationError(errors::record::InvalidArgument{std::move(*refusal)}));
  return {};
}

}  // namespace rodad::service_token_revocation
