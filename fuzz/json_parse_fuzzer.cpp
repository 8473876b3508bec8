// Feeds arbitrary bytes to the JSON reader and checks what every accepted document must satisfy:
// each writer's output reads back, the canonical forms are fixed points of themselves, and the
// plain writer loses nothing (same kinds, same number text, same members in the same order). The
// mode that passes over values beyond the depth limit must read every other document exactly as
// the plain mode does, and fail where it fails. The flat document reads every text as the tree
// reader does, and the canonical forms written from it are the bytes written from the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/canonical.h"
#include "json/document.h"
#include "json/jcs.h"
#include "json/json.h"
#include "json/writer.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rodad::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = parse(text);
  const auto deferred = parse(text, Deep::defer);
  const auto doc = Document::read(text);
  require(doc.has_value() == value.has_value());
  if (!value) {
    require(doc.error() == value.error());
    require(value.error().position().known());
    // Only a depth beyond the limit may read differently: up to it, the two modes are one reader.
    if (value.error().message() != RECURSION_LIMIT_EXCEEDED) require(!deferred && deferred.error() == value.error());
    else if (!deferred) require(deferred.error().position().known());
    return 0;
  }
  require(deferred.has_value() && *deferred == *value);

  Writer writer;
  writer.value(*value);
  const auto rewritten = parse(writer.str());
  require(rewritten.has_value() && *rewritten == *value);

  const std::string persist = canonical_json(*value);
  require(document_canonical_json(*doc) == persist);
  require(*document_canonical_bytes_without_signatures(*doc) == *canonical_bytes_without_signatures(*value));
  const auto jcs_doc = document_jcs_canonicalize(*doc);
  const auto jcs_value = jcs_canonicalize(*value);
  require(jcs_doc.has_value() == jcs_value.has_value() && (!jcs_doc || *jcs_doc == *jcs_value));
  const auto persist_again = parse(persist);
  require(persist_again.has_value() && canonical_json(*persist_again) == persist);
  for (unsigned char c : persist) require(c < 0x80);

  if (const auto jcs = jcs_canonicalize(*value)) {
    const auto jcs_again = parse(*jcs);
    require(jcs_again.has_value());
    const auto jcs_twice = jcs_canonicalize(*jcs_again);
    require(jcs_twice.has_value() && *jcs_twice == *jcs);
  } else {
    require(jcs.error().cause == "invalid float value");
  }
  return 0;
}
