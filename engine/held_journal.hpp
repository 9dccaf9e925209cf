// The journal another program held open when the engine started (on Windows a copy or a backup
// tool can): it was neither read nor moved, and until it is read nothing is sent, the follow waits
// and nothing is written into it. Each refresh tries it again.
#pragma once

namespace orv::engine {

class SharedState;

// Once it reads: its records folded into the history as a start folds them, the journal let go
// and history.json written. Nothing while it is still held, or when the history changed while it
// was read (the next refresh tries again).
void read_held_journal(SharedState& shared);

}  // namespace orv::engine
