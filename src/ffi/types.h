// The module's classes: their type objects are heap types built once per process from a PyType_Spec,
// on first use, and cached (re-importing the module reuses them).
//
// Thread-safety: needs the interpreter lock.
#pragma once

#include <string>
#include <vector>

#include "ffi/binding.h"

namespace rodad::ffi {

PyTypeObject* engine_type();
PyTypeObject* scoring_factor_stream_type();
PyTypeObject* reconsider_dos_guard_type();

// Wraps a handle in a new `Engine` object of `type`; nullptr with an error set.
PyObject* new_engine_object(PyTypeObject* type, engine::Handle handle);

// The method rows of each domain, gathered into the Engine's method table.
std::vector<PyMethodDef> engine_core_methods();
std::vector<PyMethodDef> engine_signer_methods();
std::vector<PyMethodDef> engine_verify_methods();
std::vector<PyMethodDef> engine_traces_methods();
std::vector<PyMethodDef> engine_key_exchange_methods();
std::vector<PyMethodDef> engine_maintenance_methods();
std::vector<PyMethodDef> engine_task_methods();
std::vector<PyMethodDef> engine_thought_methods();
std::vector<PyMethodDef> engine_ticket_methods();
std::vector<PyMethodDef> engine_scheduled_task_methods();
std::vector<PyMethodDef> engine_deferral_methods();
std::vector<PyMethodDef> engine_feedback_methods();
std::vector<PyMethodDef> engine_secrets_methods();
std::vector<PyMethodDef> engine_graph_methods();
std::vector<PyMethodDef> engine_detection_methods();
std::vector<PyMethodDef> engine_incident_methods();
std::vector<PyMethodDef> engine_correlation_methods();
std::vector<PyMethodDef> engine_blackhole_methods();
std::vector<PyMethodDef> engine_legacy_migration_methods();
std::vector<PyMethodDef> engine_key_directory_methods();
std::vector<PyMethodDef> engine_identity_methods();
std::vector<PyMethodDef> engine_audit_methods();
std::vector<PyMethodDef> engine_trust_grant_methods();
std::vector<PyMethodDef> engine_attestation_methods();
std::vector<PyMethodDef> engine_revocation_methods();
std::vector<PyMethodDef> engine_wa_cert_methods();
std::vector<PyMethodDef> engine_service_token_revocation_methods();
std::vector<PyMethodDef> engine_group_methods();
std::vector<PyMethodDef> engine_ceremony_methods();
std::vector<PyMethodDef> engine_continuity_methods();
std::vector<PyMethodDef> engine_occurrence_methods();
std::vector<PyMethodDef> engine_analytics_methods();
std::vector<PyMethodDef> engine_scoring_methods();
std::vector<PyMethodDef> engine_accord_methods();
std::vector<PyMethodDef> engine_canonical_methods();
std::vector<PyMethodDef> engine_blob_methods();
std::vector<PyMethodDef> engine_telemetry_methods();
std::vector<PyMethodDef> engine_storage_budget_methods();
std::vector<PyMethodDef> engine_coordination_methods();
std::vector<PyMethodDef> engine_tsdb_methods();
std::vector<PyMethodDef> engine_delegation_methods();
std::vector<PyMethodDef> engine_organization_methods();
std::vector<PyMethodDef> engine_stream_methods();
std::vector<PyMethodDef> engine_outbound_methods();
std::vector<PyMethodDef> engine_blob_holder_methods();
std::vector<PyMethodDef> engine_moderation_methods();
std::vector<PyMethodDef> engine_peer_methods();
std::vector<PyMethodDef> engine_group_record_methods();
std::vector<PyMethodDef> engine_node_contribution_methods();
std::vector<PyMethodDef> engine_node_takedown_methods();
std::vector<PyMethodDef> engine_cohort_methods();
std::vector<PyMethodDef> engine_node_goal_methods();
std::vector<PyMethodDef> engine_node_ledger_methods();
std::vector<PyMethodDef> engine_node_attestation_methods();
std::vector<PyMethodDef> engine_cohort_governance_methods();
std::vector<PyMethodDef> engine_fountain_methods();

// A new `ScoringFactorStream` replaying `items`, with `summary` as its summary; nullptr with an
// error set.
PyObject* new_scoring_factor_stream(std::vector<std::string> items, std::string summary);

}  // namespace rodad::ffi
