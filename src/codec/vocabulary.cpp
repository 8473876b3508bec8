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
  v.v_ = std::string(text);
  return v;
}

std::string threshold_error_debug(const ThresholdError& e, bool alternate) {
  struct Shape {
    std::string_view name;
    std::string_view first;
    std::string_view second;
  };
  static constexpr Shape shapes[] = {
      {"ZeroThreshold", {}, {}},
      {"ThresholdExceedsMembers", "threshold", "members"},
      {"Insufficient", "valid", "threshold"},
      {"DeadlockPolicy", "m", "n"},
      {"RosterMismatch", "declared", "actual"},
  };
  const Shape& s = shapes[static_cast<std::size_t>(e.kind)];
  std::string out(s.name);
  if (s.first.empty()) return out;
  const std::pair<std::string_view, std::uint64_t> fields[] = {{s.first, e.first}, {s.second, e.second}};
  if (alternate) {
    out += " {\n";
    for (const auto& [name, value] : fields) {
      out += "    ";
      out += name;
      out += ": " + std::to_string(value) + ",\n";
    }
    out += "}";
    return out;
  }
  out += " { ";
  out += s.first;
  out += ": " + std::to_string(e.first) + ", ";
  out += s.second;
  out += ": " + std::to_string(e.second) + " }";
  return out;
}

}  // namespace rodad::codec
