#pragma once
// The two decisions a bridge start makes from the settings alone, before any audio opens: whether
// the meeting side's caption engine has what it needs, and which providers a staged engine runs on.

#include <optional>

#include "pipeline/orchestrator/services.hpp"
#include "settings/settings.hpp"

namespace pipeline::orchestrator {

// Throws OvError::Other when the caption engine lacks its credentials. Only for a captions-only
// meeting side; a realtime session captions a full one itself.
void check_caption_credentials(const settings::Settings& settings);

// None for a realtime engine; otherwise recognition, chat and synthesis of the engine's family,
// built in that order. The first builder's error is thrown and what was built is released.
std::optional<ProviderSet> build_staged_providers(const BridgeServices& services, const settings::Settings& settings);

// "full" needs a realtime engine: with a staged one the meeting side is only captioned.
settings::IncomingMode effective_incoming_mode(const settings::Settings& settings) noexcept;

}  // namespace pipeline::orchestrator
