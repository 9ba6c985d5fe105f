// For tests only: lets one test process serve several image drives in turn.
#pragma once

// Forgets the loaded folder, the inits, the open sessions and the fault counts. Directory buffers
// already handed out stay valid.
void ResetImageDriveForTests();
