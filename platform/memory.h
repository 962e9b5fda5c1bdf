// Large zero-filled buffers that live for the whole run. Their pages are
// reserved, not committed: a page costs memory only once it is written. They
// are mapped apart from the heap and the static data, so leak checkers do not
// scan them; they must hold no pointers.
#pragma once

#include <cstddef>
#include <type_traits>

// Maps `bytes` of zeroed memory for the rest of the run. When the address
// space cannot be had, prints "kelvane: cannot reserve N bytes for <what>"
// on standard error and ends the process with status 1.
void* psx_map_zeroed(size_t bytes, const char* what);

// Asks for large pages behind a big buffer that is about to be filled (a
// whole file read into memory): one page fault per 2 MiB instead of one per
// 4 KiB page, which on some hosts costs more than the copy itself. Only the
// 2 MiB-aligned part is advised; it is a hint, and nothing fails without it.
void psx_advise_large_pages(void* data, size_t bytes);

// One object of a plain type (a struct of rings, an array) in such memory. It
// starts as all zeros, whatever its members' initialisers say; the caller sets
// any member whose start value is not zero.
template <class T>
T& psx_map_zeroed_object(const char* what) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "only plain data lives in mapped memory");
    return *static_cast<T*>(psx_map_zeroed(sizeof(T), what));
}
