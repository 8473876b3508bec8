/*
 * Turns untrusted or peer-supplied bytes into printable text, looks keys up in fixed vocabularies,
 * builds the "expected ..." phrases for decode errors and sorts schema version texts into known
 * constants or owned copies.
 */
#include "codec/vocabulary.h"

#include "json/utf8.h"

namespace rodad::codec {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    const auto step = json::utf8::decode(bytes, i);
    if (step.length) {
      out.append(bytes.data() + i, step.length);
      i += step.length;
      continue;
    }
    // One replacement per maximal prefix of a sequence, as UTF-8 decoders agree to do.
    out += "\xEF\xBF\xBD";
    // A fault position not beyond i would stall the loop, so at least one byte is always consumed.
    i = step.fault > i ? step.fault : i + 1;
  }
  return out;
}

std::optional<std::size_t> identify_key(std::span<const std::string_view> vocabulary, std::string_view key) {
  for (std::size_t i = 0; i < vocabulary.size(); ++i)
    if (vocabulary[i] == key) return i;
  return std::nullopt;
}

std::string expected_struct(std::string_view record) { return "struct " + std::string(record); }

std::string expected_struct_variant(std::string_view enumeration, std::string_view variant) {
  return "struct variant " + std::string(enumeration) + "::" + std::string(variant);
}

std::string expected_adjacently_tagged(std::string_view enumeration) {
  return "adjacently tagged enum " + std::string(enumeration);
}

TraceSchemaVersion TraceSchemaVersion::from_text(std::string_view text) {
  TraceSchemaVersion v;
  for (const auto known : {V2_7_0, V2_7_9, V3_0_0, V2_7_LEGACY}) {
    if (text == known) {
      v.v_ = known;
      return v;
    }
  }
  // The explicit std::string selects the owning alternative; is_known() looks only at which
  // alternative is held, and a stored view would depend on the caller's buffer.
  v.v_ = std::string(text);
  return v;
}

}  // namespace rodad::codec
