/*
 * Converts certificates to and from JSON and checks the texts one cannot do without. Reading is
 * driven by the FIELDS table, while writing is spelled out by hand in the same order, so a new
 * member needs both a table entry and a line in write_wa_cert. The role and token type words come
 * from the same two functions that fill the database parameters, which keeps both forms alike.
 */
#include "wa_cert/records.h"

namespace rodad::wa_cert {
namespace {

namespace agent = codec::agent;
namespace r = errors::record;
using W = WaCert;

// Each entry ties a JSON key to whether it is required and to the reader that fills the member.
// The keys auto_minted, token_type and active may be missing although their members are not
// optional; the writer puts them out every time.
constexpr json::Field<W> FIELDS[] = {
    {"wa_id", true, agent::id<&W::wa_id, "wa_id">},
    {"name", true, agent::text<&W::name>},
    {"role", true, agent::identifier<&W::role, WaCertRole>},
    {"pubkey", true, agent::text<&W::pubkey>},
    {"jwt_kid", true, agent::id<&W::jwt_kid, "jwt_kid">},
    {"password_hash", false, agent::opt_text<&W::password_hash>},
    {"api_key_hash", false, agent::opt_text<&W::api_key_hash>},
    {"oauth_provider", false, agent::opt_id<&W::oauth_provider, "oauth_provider">},
    {"oauth_external_id", false, agent::opt_id<&W::oauth_external_id, "oauth_external_id">},
    {"oauth_links", false, agent::opt_json<&W::oauth_links>},
    {"veilid_id", false, agent::opt_text<&W::veilid_id>},
    {"auto_minted", false, agent::boolean<&W::auto_minted>},
    {"parent_wa_id", false, agent::opt_id<&W::parent_wa_id, "parent_wa_id">},
    {"parent_signature", false, agent::opt_text<&W::parent_signature>},
    {"scopes", true, agent::any_json<&W::scopes>},
    {"custom_permissions", false, agent::opt_json<&W::custom_permissions>},
    {"adapter_id", false, agent::opt_id<&W::adapter_id, "adapter_id">},
    {"adapter_name", false, agent::opt_text<&W::adapter_name>},
    {"adapter_metadata", false, agent::opt_json<&W::adapter_metadata>},
    {"token_type", false, agent::identifier<&W::token_type, WaCertTokenType>},
    {"created", true, agent::time<&W::created, "created">},
    {"last_login", false, agent::opt_time<&W::last_login, "last_login">},
    {"active", false, agent::boolean<&W::active>},
};

// An absent value leaves its key out altogether instead of writing null. A present but empty
// string is still written, so the two remain distinct.
void opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}

void opt_json(json::Writer& w, std::string_view key, const std::optional<json::Value>& v) {
  // Only an absent optional is skipped. One that holds a JSON null counts as present and gets its
  // key.
  if (!v) return;
  w.key(key);
  agent::write_json(w, *v);
}

}  // namespace

std::expected<WaCertRole, json::DecodeError> read_wa_cert_role(const json::Value& v, json::Origin origin) {
  return agent::read_identifier<WaCertRole>(v, origin);
}

std::string_view role_text(WaCertRole role) { return codec::token(role); }

void write_wa_cert_role(json::Writer& w, WaCertRole role) { w.string(role_text(role)); }

std::string_view token_type_text(WaCertTokenType type) { return codec::token(type); }

std::optional<WaCertRole> parse_wa_cert_role(std::string_view text) { return agent::parse_word<WaCertRole>(text); }

std::expected<WaCert, json::DecodeError> wa_cert_from_json(std::string_view text) {
  // Decoding does not call validate_wa_cert, so a caller that wants those checks too must run them
  // on the result.
  return agent::record_from_text<WaCert>(text, "WaCert", FIELDS);
}

// Keys come out in a fixed order, so equal certificates give equal text. Keys marked required in
// FIELDS are written unconditionally, which lets the output be read back.
void write_wa_cert(json::Writer& w, const WaCert& c) {
  w.begin_object();
  w.key("wa_id").string(c.wa_id);
  w.key("name").string(c.name);
  w.key("role");
  write_wa_cert_role(w, c.role);
  w.key("pubkey").string(c.pubkey);
  w.key("jwt_kid").string(c.jwt_kid);
  opt_string(w, "password_hash", c.password_hash);
  opt_string(w, "api_key_hash", c.api_key_hash);
  opt_string(w, "oauth_provider", c.oauth_provider);
  opt_string(w, "oauth_external_id", c.oauth_external_id);
  opt_json(w, "oauth_links", c.oauth_links);
  opt_string(w, "veilid_id", c.veilid_id);
  w.key("auto_minted").boolean(c.auto_minted);
  opt_string(w, "parent_wa_id", c.parent_wa_id);
  opt_string(w, "parent_signature", c.parent_signature);
  w.key("scopes");
  agent::write_json(w, c.scopes);
  opt_json(w, "custom_permissions", c.custom_permissions);
  opt_string(w, "adapter_id", c.adapter_id);
  opt_string(w, "adapter_name", c.adapter_name);
  opt_json(w, "adapter_metadata", c.adapter_metadata);
  w.key("token_type").string(token_type_text(c.token_type));
  w.key("created").string(codec::timestamp_text(c.created));
  // The key is missing for a certificate with no recorded login. When present, it has the same
  // time format as created.
  if (c.last_login) w.key("last_login").string(codec::timestamp_text(*c.last_login));
  w.key("active").boolean(c.active);
  w.end_object();
}

std::string wa_cert_json(const WaCert& cert) {
  json::Writer w;
  write_wa_cert(w, cert);
  return w.take();
}

// Passes the single-certificate writer for the elements, so a certificate looks the same in a list
// as on its own.
std::string wa_certs_json(const std::vector<WaCert>& certs) { return agent::list_json(certs, write_wa_cert); }

// Looks at these four texts only; the role, scopes and times are not examined. Names travel with
// the values so that a refusal can say which field it concerns, and it is returned as
// InvalidArgument.
std::expected<void, WaCertError> validate_wa_cert(const WaCert& c) {
  if (auto refusal = agent::required_refusal(
          {{"wa_id", c.wa_id}, {"name", c.name}, {"pubkey", c.pubkey}, {"jwt_kid", c.jwt_kid}}))
    return std::unexpected(WaCertError(r::InvalidArgument{std::move(*refusal)}));
  return {};
}

}  // namespace rodad::wa_cert
