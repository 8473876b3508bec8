// The revoked service token: the revocation of a token kept by the hash of the token, never by
// the token itself (the engine neither computes nor checks the hash). The revocation store reads
// and writes it.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/agent_record.h"
#include "errors/record_error.h"
#include "json/json.h"

namespace rodad::service_token_revocation {

using Instant = codec::Instant;
using RevocationError = errors::RecordErrorOf<errors::RecordDomain::service_token_revocation>;

struct RevokedServiceToken {
  std::string token_hash;
  Instant revoked_at{};
  std::string revoked_by;
  std::string reason;
};

// The error is the reader's message with its position, for "RevokedServiceToken decode: {}".
std::expected<RevokedServiceToken, json::DecodeError> revoked_service_token_from_json(std::string_view text);
void write_revoked_service_token(json::Writer& w, const RevokedServiceToken& token);
std::string revoked_service_token_json(const RevokedServiceToken& token);
std::string revoked_service_tokens_json(const std::vector<RevokedServiceToken>& tokens);

// The write-side rules, in this order: non-empty token_hash, revoked_by and reason.
std::expected<void, RevocationError> validate_revocation(const RevokedServiceToken& token);

}  // namespace rodad::service_token_revocation
