// The role vocabulary of the authority certificate: the `role` member of a certificate and the
// text of the certificate table's role column, which accepts no other word.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "codec/agent_record.h"
#include "json/decode.h"
#include "json/writer.h"

namespace rodad::wa_cert {

enum class WaCertRole : std::uint8_t { root, authority, observer };

}  // namespace rodad::wa_cert

namespace rodad::codec {
RODAD_WORDS(wa_cert::WaCertRole, "root", "authority", "observer");
}  // namespace rodad::codec

namespace rodad::wa_cert {

// The word, or the word as the only key of an object holding null; any other kind of value is
// refused expecting "variant identifier".
std::expected<WaCertRole, json::DecodeError> read_wa_cert_role(const json::Value& v, json::Origin origin);
std::string_view role_text(WaCertRole role);
void write_wa_cert_role(json::Writer& w, WaCertRole role);

}  // namespace rodad::wa_cert
