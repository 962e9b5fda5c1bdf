// dlopen/dlsym/dlclose, and the export list read from the loaded object's
// dynamic section: DT_SYMTAB and DT_STRTAB give the symbols, DT_HASH's chain
// count or a walk of DT_GNU_HASH's buckets and chains gives their number.
#include "platform/dynlib.h"

#include "platform/crash.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>

struct DynlibHandle {
    void* dl;
};

DynlibHandle* dynlib_open(const char* path, std::string* error) {
    dlerror();
    void* dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        if (error) {
            const char* e = dlerror();
            *error = e ? e : "unknown error";
        }
        return nullptr;
    }
    // The crash reports name modules by address.
    crash_platform_refresh_modules();
    return new DynlibHandle{dl};
}

void* dynlib_symbol(DynlibHandle* handle, const char* name) { return handle ? dlsym(handle->dl, name) : nullptr; }

void dynlib_close(DynlibHandle* handle) {
    if (!handle) return;
    dlclose(handle->dl);
    delete handle;
}

namespace {

// glibc relocates most dynamic entries in place; an entry still below the
// load base is an offset from it.
uintptr_t dyn_address(const link_map* map, ElfW(Addr) value) {
    return value < map->l_addr ? map->l_addr + value : value;
}

// The symbol count from DT_GNU_HASH: one past the highest symbol any bucket
// reaches, following its chain to the entry with the low bit set.
size_t gnu_hash_symbol_count(const uint32_t* gnu) {
    const uint32_t nbuckets = gnu[0];
    const uint32_t symoffset = gnu[1];
    const uint32_t bloom_size = gnu[2];
    const ElfW(Addr)* bloom = reinterpret_cast<const ElfW(Addr)*>(gnu + 4);
    const uint32_t* buckets = reinterpret_cast<const uint32_t*>(bloom + bloom_size);
    const uint32_t* chain = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; ++b)
        if (buckets[b] > last) last = buckets[b];
    if (last < symoffset) return symoffset;
    while ((chain[last - symoffset] & 1u) == 0) ++last;
    return last + 1;
}

}  // namespace

bool dynlib_exports(DynlibHandle* handle, std::vector<DynlibExport>* out) {
    out->clear();
    if (!handle) return false;
    link_map* map = nullptr;
    if (dlinfo(handle->dl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return false;
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const uint32_t* hash = nullptr;
    const uint32_t* gnu_hash = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(dyn_address(map, d->d_un.d_ptr)); break;
        case DT_STRTAB: strtab = reinterpret_cast<const char*>(dyn_address(map, d->d_un.d_ptr)); break;
        case DT_HASH: hash = reinterpret_cast<const uint32_t*>(dyn_address(map, d->d_un.d_ptr)); break;
        case DT_GNU_HASH: gnu_hash = reinterpret_cast<const uint32_t*>(dyn_address(map, d->d_un.d_ptr)); break;
        default: break;
        }
    }
    if (!symtab || !strtab || (!hash && !gnu_hash)) return false;
    const size_t count = hash ? hash[1] : gnu_hash_symbol_count(gnu_hash);
    for (size_t i = 1; i < count; ++i) {
        const ElfW(Sym)& s = symtab[i];
        if (s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
        const unsigned bind = ELF64_ST_BIND(s.st_info);
        if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
        out->push_back({strtab + s.st_name, reinterpret_cast<void*>(map->l_addr + s.st_value)});
    }
    return true;
}
