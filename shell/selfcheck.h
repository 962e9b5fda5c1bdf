// The rollback self-check as the rest of the shell asks it.
#pragma once

// Nonzero while the self-check replays a recorded window.
int selfcheck_replaying();
