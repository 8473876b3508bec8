// The authority-certificate directory as the engine's methods reach it: the upsert, the point
// lookups by id, key id and OAuth identity, the role listing, the activity toggle and the
// last-login update, each on the engine's back-end.
//
// Each operation checks its arguments first (nothing touches the store before they pass), then
// runs the body of the engine's back-end kind. Failures are certificate errors ("wa_cert_" codes).
//
// Thread-safety: callable from any thread except the runtime's workers; on SQLite each operation
// holds the engine's connection lock for its whole run, on PostgreSQL it borrows one pool client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "wa_cert/records.h"

namespace rodad::wa_cert {

std::expected<void, WaCertError> upsert_wa_cert(const store::BackendDispatch& backend, const WaCert& cert);
std::expected<std::optional<WaCert>, WaCertError> get_wa_cert(const store::BackendDispatch& backend,
                                                              std::string_view wa_id);
// Inactive certificates are returned too; the caller decides what `active` false means.
std::expected<std::optional<WaCert>, WaCertError> get_by_kid(const store::BackendDispatch& backend,
                                                             std::string_view jwt_kid);
// An identity that several certificates carry is a back-end error, never one of them.
std::expected<std::optional<WaCert>, WaCertError> get_by_oauth(const store::BackendDispatch& backend,
                                                               std::string_view oauth_provider,
                                                               std::string_view oauth_external_id);
// At most `limit` (1 to 10000) active certificates of the role, newest created first.
std::expected<std::vector<WaCert>, WaCertError> list_by_role(const store::BackendDispatch& backend, WaCertRole role,
                                                             std::int64_t limit);
// Whether a certificate has the id (it is updated then, even to the value it holds).
std::expected<bool, WaCertError> set_active(const store::BackendDispatch& backend, std::string_view wa_id,
                                            bool active);
std::expected<bool, WaCertError> update_last_login(const store::BackendDispatch& backend, std::string_view wa_id,
                                                   Instant login);

// A login time as callers pass it: strict RFC 3339 with an offset (U+2212 also serves as the
// minus sign), converted to UTC. The error is the reason ("premature end of input", ...).
std::expected<Instant, std::string> parse_login_time(std::string_view text);

}  // namespace rodad::wa_cert
