// Exception delivery as the memory bus and the I/O dispatch see it.
#pragma once

// True while a delivered interrupt's handler runs (a nested host call).
bool cpu_in_exception();
