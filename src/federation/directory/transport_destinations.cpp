// Transport destinations: the checks of a put, once for both stores, and the provenance decoder the
// two row decoders share.
#include <fmt/format.h>

#include "crypto/encoding.h"
#include "federation/directory/directory.h"
#include "federation/directory/rows.h"

namespace rodad::federation {

namespace fe = errors::federation;

namespace {

// A transport key is used as it stands to verify or seal to the peer: one that is no 32-byte key
// would be stored only to fail every later handshake.
FedResult<void> check_transport_key(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return {};
  auto raw = crypto::base64_decode(*text);
  if (!raw)
    return std::unexpected(fe::InvalidArgument{fmt::format("{} is not valid base64: {}", field, raw.error().to_string())});
  if (raw->size() != 32)
    return std::unexpected(
        fe::InvalidArgument{fmt::format("{} must decode to a 32-byte key, got {} bytes", field, raw->size())});
  return {};
}

}  // namespace

codec::BindingProvenance binding_provenance_from_text(const std::optional<std::string>& text) {
  return text && *text == "advisory" ? codec::BindingProvenance::advisory : codec::BindingProvenance::rooted;
}

FedResult<void> FederationDirectory::put_transport_destination(const codec::TransportDestination& d) {
  if (auto ok = ids_within_bound({{"occurrence_key_id", d.occurrence_key_id},
                                  {"transport_kind", d.transport_kind},
                                  {"destination", d.destination}});
      !ok)
    return ok;
  if (auto ok = check_transport_key("transport_ed25519_pubkey_base64", d.transport_ed25519_pubkey_base64); !ok)
    return ok;
  if (auto ok = check_transport_key("transport_x25519_pubkey_base64", d.transport_x25519_pubkey_base64); !ok)
    return ok;
  return upsert_transport_destination(d);
}

}  // namespace rodad::federation
