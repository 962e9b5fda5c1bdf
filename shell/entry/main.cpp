// kelvane: the program's entry.
#include "kelvane/abi.h"
#include "shell/startup/startup.h"

// The compiled OpenBIOS unit; it also defines the program's built-in module
// list, which this reference links in.
extern "C" const CompiledModule openbios_module;
extern const CompiledModule* const kelvane_builtin_bios;
const CompiledModule* const kelvane_builtin_bios = &openbios_module;

int main(int argc, char** argv) { return shell_main(argc, argv); }
