// UUIDs of versions 4 (random) and 5 (SHA-1 over a namespace and a name), RFC 4122 / RFC 9562,
// written as 36 characters of lower-case hyphenated text.
//
// Thread-safety: pure functions; the random draw is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace rodad::crypto {

using Uuid = std::array<std::uint8_t, 16>;

// The namespaces RFC 4122 defines for version 3 and 5 names.
inline constexpr Uuid UUID_NAMESPACE_DNS = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid UUID_NAMESPACE_URL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// 122 random bits from the operating system; a failed draw throws (a fault).
Uuid uuid_v4();
Uuid uuid_v5(const Uuid& namespace_id, ByteView name);

std::string uuid_to_string(const Uuid& id);

// Reads the four text forms callers write a UUID in: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or that form after "urn:uuid:"; digits of either case.
// The error describes the first fault ("invalid length: ...", "invalid character: ...",
// "invalid group ...").
std::expected<Uuid, std::string> uuid_parse(std::string_view text);

}  // namespace rodad::crypto
