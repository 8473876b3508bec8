/*
 * Hands the gate to, and reads it from, whichever store backend the handle names, so callers need
 * not know the dialect.
 */
#include "engine/admission_gate.h"

#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"

namespace rodad::engine {

void set_admission_gate(const Handle& h, std::optional<verify::AdmissionGate> gate) {
  // Stays null when no gate is given; passing that null on is how an installed gate is removed.
  std::shared_ptr<const verify::AdmissionGate> held;
  if (gate) held = std::make_shared<const verify::AdmissionGate>(std::move(*gate));
  if (h.backend.kind == store::BackendKind::postgres)
    h.backend.postgres->set_admission_gate(std::move(held));
  else
    h.backend.sqlite->set_admission_gate(std::move(held));
}

std::shared_ptr<const verify::AdmissionGate> admission_gate(const Handle& h) {
  if (h.backend.kind == store::BackendKind::postgres) return h.backend.postgres->admission_gate();
  return h.backend.sqlite->admission_gate();
}

}  // namespace rodad::engine
