// Feeds arbitrary bytes to the envelope entries: canonical-form validation (against a fixed time
// so runs repeat) and both canonicalisations. None may crash; each failure must be one of the
// kinds the entry documents, and the message must carry the texts callers match on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "verify/canonical_validation.h"
#include "verify/envelope.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rodad::verify;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto checked = validate_envelope_canonical_form(text, "2025-01-01T00:00:00Z");
  if (!checked) {
    const auto& e = checked.error();
    require(e.kind == VerifyError::Kind::envelope_decode || e.kind == VerifyError::Kind::violation);
    if (e.kind == VerifyError::Kind::violation)
      require(starts_with(e.message, "canonicalization_timestamp: ") || starts_with(e.message, "canonicalization_hex: ") ||
              starts_with(e.message, "signed_at_in_future: "));
  }

  const auto jcs = canonicalize_envelope(text);
  const auto signing = canonicalize_envelope_for_signing(text);
  // Both forms decode the same text: they fail to decode together.
  const bool jcs_decoded = jcs.has_value() || jcs.error().kind == VerifyError::Kind::canonicalize;
  require(jcs_decoded == signing.has_value());
  return 0;
}
