#include "verify_core/fedcode.h"

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/kdf.h"

namespace rodad::verify_core {
namespace {

constexpr std::string_view kNamedKeySalt = "RURED-plain-bow-cursus-v7";

// The next code point of UTF-8 text, or -1 for a byte that does not start a well-formed sequence
// (which then counts as one separator, as any other character that is not kept).
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  std::int32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr std::int32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF) {  // an overlong form must not smuggle in a letter
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

}  // namespace

std::string key_id_slug(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  bool hyphen = false;
  const auto keep = [&](char c) {
    out += c;
    hyphen = false;
  };
  const auto separator = [&] {
    if (!out.empty() && !hyphen) {
      out += '-';
      hyphen = true;
    }
  };
  for (std::size_t i = 0; i < label.size();) {
    const std::int32_t cp = next_code_point(label, i);
    // Under the full Unicode lowercase mapping, only two characters outside ASCII lower to
    // something that holds an ASCII letter or digit: the Kelvin sign (to "k") and the capital I
    // with dot above (to "i" and a combining dot, which is a separator). Every other non-ASCII
    // character lowers to non-ASCII characters only, and a run of separators is one hyphen.
    if (cp >= 'A' && cp <= 'Z') keep(static_cast<char>(cp - 'A' + 'a'));
    else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) keep(static_cast<char>(cp));
    else if (cp == 0x212A) keep('k');
    else if (cp == 0x0130) {
      keep('i');
      separator();
    } else separator();
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;  // never starts with a hyphen: a separator before the first kept character vanishes
}

std::string key_fingerprint(crypto::ByteView public_key) {
  std::string b32 = crypto::base32_encode(crypto::sha256(public_key));
  b32.resize(KEY_ID_FINGERPRINT_LEN);
  for (char& c : b32)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return b32;
}

std::string derive_key_id(std::string_view label, crypto::ByteView public_key) {
  std::string slug = key_id_slug(label);
  if (slug.empty()) slug = "id";
  slug += '-';
  slug += key_fingerprint(public_key);
  return slug;
}

NamedKey named_key_from_seed(crypto::ByteView seed, std::string_view purpose) {
  // 32 bytes are one HMAC block, far below HKDF's limit: the derivation cannot fail.
  crypto::Bytes okm = *crypto::hkdf_sha256(crypto::as_bytes(kNamedKeySalt), seed, crypto::as_bytes(purpose), 32);
  NamedKey key;
  std::copy(okm.begin(), okm.end(), key.begin());
  crypto::secure_zero(okm);
  return key;
}

}  // namespace rodad::verify_core
