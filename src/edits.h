#pragma once

namespace zonepoint {

/// Whether a run sends the edits it finds needed, or only shows them (-n, --dry-run).
enum class Edits : unsigned char { send, show };

}  // namespace zonepoint
