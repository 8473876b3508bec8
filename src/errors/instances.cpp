// The one compiled copy of each error type's variant code (see error_of_impl.h).

#include "errors/error_of_impl.h"

#include "errors/accord_family_error.h"
#include "errors/aggregation_meta_error.h"
#include "errors/audit_error.h"
#include "errors/blob_error.h"
#include "errors/byte_size_error.h"
#include "errors/derived_error.h"
#include "errors/federation_backfill_error.h"
#include "errors/federation_emit_error.h"
#include "errors/federation_error.h"
#include "errors/federation_read_error.h"
#include "errors/fountain_admit_error.h"
#include "errors/graph_error.h"
#include "errors/incident_error.h"
#include "errors/ingest_error.h"
#include "errors/live_quorum_error.h"
#include "errors/local_signer_error.h"
#include "errors/maintenance_error.h"
#include "errors/nuvranode_error.h"
#include "errors/outbound_error.h"
#include "errors/read_error.h"
#include "errors/record_error.h"
#include "errors/schema_error.h"
#include "errors/schema_resolver_error.h"
#include "errors/scope_error.h"
#include "errors/scrub_error.h"
#include "errors/secrets_error.h"
#include "errors/sign_hybrid_error.h"
#include "errors/storage_contention_error.h"
#include "errors/store_error.h"
#include "errors/telemetry_error.h"
#include "errors/threshold_error.h"
#include "errors/transparency_error.h"
#include "errors/trust_scoring_error.h"
#include "errors/verify_error.h"
#include "errors/verify_hybrid_error.h"
#include "errors/witness_admit_error.h"

namespace rodad::errors {

// Each line here is the definition that answers an extern template declaration for the same
// variant list. That declaration tells other units not to instantiate the members themselves, so a
// missing line shows up as undefined symbols at link time, and a repeated one is an error.
// Instantiating the class also compiles its defined members even if nobody calls them.
template class ErrorOf<AccordFamilyErrorVariants>;
template class ErrorOf<AggregationMetaErrorVariants>;
template class ErrorOf<AuditErrorVariants>;
template class ErrorOf<BlobErrorVariants>;
template class ErrorOf<ByteSizeErrorVariants>;
template class ErrorOf<DerivedErrorVariants>;
template class ErrorOf<FederationBackfillErrorVariants>;
template class ErrorOf<FederationEmitErrorVariants>;
template class ErrorOf<FederationErrorVariants>;
// The argument is the variant list, not FederationReadError, because the compiled code belongs to
// the ErrorOf base that the class derives from.
template class ErrorOf<FederationReadErrorVariants>;
template class ErrorOf<FountainAdmitErrorVariants>;
template class ErrorOf<GraphErrorVariants>;
template class ErrorOf<IncidentErrorVariants>;
// Most ingest variants have a code fixed by their type, but PipelineInvariant reads its code from
// its name member, so here code() needs the variant object and not just its type.
template class ErrorOf<IngestErrorVariants>;
template class ErrorOf<LiveQuorumErrorVariants>;
template class ErrorOf<LocalSignerErrorVariants>;
template class ErrorOf<MaintenanceErrorVariants>;
template class ErrorOf<NodeErrorVariants>;
template class ErrorOf<OutboundQueueErrorVariants>;
template class ErrorOf<ReadErrorVariants>;
template class ErrorOf<RecordErrorVariants>;
template class ErrorOf<SchemaErrorVariants>;
// The alias need not echo the header's name. The list follows the include order above, so this
// entry stands in the place of schema_resolver_error.h.
template class ErrorOf<AxisSchemaErrorVariants>;
template class ErrorOf<ScopeRefusalVariants>;
template class ErrorOf<ScrubErrorVariants>;
template class ErrorOf<SecretsErrorVariants>;
template class ErrorOf<SignHybridErrorVariants>;
template class ErrorOf<StorageContentionErrorVariants>;
template class ErrorOf<StoreErrorVariants>;
template class ErrorOf<TelemetryErrorVariants>;
template class ErrorOf<ThresholdErrorVariants>;
template class ErrorOf<TransparencyErrorVariants>;
template class ErrorOf<TrustScoringErrorVariants>;
template class ErrorOf<SignatureVerifyErrorVariants>;
template class ErrorOf<HybridVerifyErrorVariants>;
// A new error type needs its header included above as well as a line here, since the variant list
// must be known at this point.
template class ErrorOf<WitnessAdmitErrorVariants>;

}  // namespace rodad::errors
