// The names of the codes the time line shows: the driver's own tables (its
// OID and status tables), then the simulator's rows for codes those tables
// leave out (the diagnostic statuses indicated under their own code).
#pragma once

namespace scenario {

// Registers the names with the host's time line (once per run is enough).
void register_code_names();

}  // namespace scenario
