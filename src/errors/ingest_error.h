// The trace ingest error, the error of `receive_and_vazariv`. It has no domain of its own: each
// variant answers the code of what failed (the wrapped error's code, `sign_keyring`,
// `write_scope_refused`, or a pipeline invariant's own name).
//
// Thread-safety: a plain value (see error_base.h).
#pragma once

#include <string>

#include "errors/error_base.h"
#include "errors/schema_error.h"
#include "errors/scope_error.h"
#include "errors/scrub_error.h"
#include "errors/store_error.h"
#include "errors/verify_error.h"

namespace rodad::errors {

namespace ingest {

using Schema = Wrap<"schema: {}", SchemaError>;
using Verify = Wrap<"verify: {}", SignatureVerifyError>;
using Scrub = Wrap<"scrub: {}", ScrubError>;
using Store = Wrap<"store: {}", StoreError>;
// The detail is the keyring's text.
using Sign = Detail<"sign_keyring", "sign: {}">;
using Scope = WrapCoded<"write_scope_refused", "scope: {}", ScopeRefusal>;

// A broken internal invariant of the pipeline; its fixed name is also its code.
struct PipelineInvariant {
  StaticText name;
  std::string detail;
  static constexpr std::string_view text = "pipeline invariant {}: {}";
  std::string_view code() const { return name.view(); }
  auto fields() const { return std::tie(name, detail); }
};

}  // namespace ingest

using IngestErrorVariants = Variants<
    ingest::Schema, ingest::Verify, ingest::Scrub, ingest::Store, ingest::Sign, ingest::Scope,
    ingest::PipelineInvariant>;

class IngestError : public ErrorOf<IngestErrorVariants> {
 public:
  using ErrorOf::ErrorOf;
};

// Its variant code is compiled once, in errors/instances.cpp.
extern template class ErrorOf<IngestErrorVariants>;

}  // namespace rodad::errors
