// The guest start address of the compiled function entered last.
#pragma once

#include "compiled/runtime_cells.h"
