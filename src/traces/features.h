// The features of a trace read statically from its steps: its declared cohort axes, the instants
// of its main reasoning steps, observation weights counted from step data, the models the steps
// name, the whole data of its decision steps, a token total and its primary model class. No
// model, network or store is consulted; a member of another shape is passed over.
//
// Thread-safety: pure function.
#pragma once

#include "codec/trace_records.h"
#include "records/trace_json.h"

namespace rodad::traces {

records::Features extract_static_features(const codec::CompleteTrace& t);

}  // namespace rodad::traces
