#include "wa_cert/records.h"

#include "codec/agent_record.h"

namespace rodad::wa_cert {

std::expected<WaCertRole, json::DecodeError> read_wa_cert_role(const json::Value& v, json::Origin origin) {
  return codec::agent::read_identifier<WaCertRole>(v, origin);
}

std::string_view role_text(WaCertRole role) { return codec::token(role); }

void write_wa_cert_role(json::Writer& w, WaCertRole role) { w.string(role_text(role)); }

}  // namespace rodad::wa_cert
