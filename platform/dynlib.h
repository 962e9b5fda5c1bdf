// Loadable native modules: open (every symbol bound at once, nothing exported
// to later loads), look a symbol up, close, and list the names a loaded
// module exports (its defined dynamic symbols).
#pragma once

#include <string>
#include <vector>

// The file-name suffix of a module and the platform tag of the module caches.
inline constexpr const char* DYNLIB_SUFFIX = ".so";
inline constexpr const char* DYNLIB_ARCH_TAG = "linux-x64";

struct DynlibHandle;

// Null on failure, with the loader's own text in *error (when not null).
DynlibHandle* dynlib_open(const char* path, std::string* error);
void* dynlib_symbol(DynlibHandle* handle, const char* name);
void dynlib_close(DynlibHandle* handle);

struct DynlibExport {
    std::string name;
    void* address;
};
// Every defined symbol of the module's dynamic symbol table, in table order.
// False when the module has no dynamic symbol table or no way to count it
// (neither DT_HASH nor DT_GNU_HASH).
bool dynlib_exports(DynlibHandle* handle, std::vector<DynlibExport>* out);
