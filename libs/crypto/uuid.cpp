#include "crypto/uuid.h"

#include <algorithm>

#include "crypto/hash.h"
#include "crypto/random.h"

namespace rodad::crypto {
namespace {

Uuid stamp(Uuid id, std::uint8_t version) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | (version << 4));
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return id;
}

}  // namespace

Uuid uuid_v4() {
  Uuid id{};
  fill_random(id);
  return stamp(id, 4);
}

Uuid uuid_v5(const Uuid& namespace_id, ByteView name) {
  Bytes input(namespace_id.begin(), namespace_id.end());
  input.insert(input.end(), name.begin(), name.end());
  const Sha1Digest digest = sha1(input);
  Uuid id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return stamp(id, 5);
}

std::string uuid_to_string(const Uuid& id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += DIGITS[id[i] >> 4];
    out += DIGITS[id[i] & 15];
  }
  return out;
}

}  // namespace rodad::crypto
