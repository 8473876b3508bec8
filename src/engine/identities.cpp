#include "engine/identities.h"

namespace rodad::engine {

std::expected<Identities, ConstructError> establish_identities(const EngineConfig&) { return Identities{}; }

}  // namespace rodad::engine
