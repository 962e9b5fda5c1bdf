/*
 * Keeps the built-in title's constants and the active profile, which starts as a copy of them.
 * title_profile_set replaces the whole active record, while title_profile_set_datashard_routines
 * changes just its routine list. Their order matters: a profile set after a routine list brings
 * its own list along and drops the installed one.
 */
#include "config/title_profile.h"

#include <vector>

namespace {

constexpr u32 kParityWatch[] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};

constexpr TitleRange kWtracePresets[] = {
    {0x79EB0, 0x79EC0}, {0x79DF0, 0x79E04}, {0xE044, 0xE054},     {0x66940, 0x66954}, {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},   {0x7528, 0x7530},   {0x755A, 0x755C},     {0x7520, 0x7524},   {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},   {0x74B8, 0x74C0},   {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},   {0x66BC0, 0x66BD0},
    {0x97420, 0x97430}, {0xB4E2C, 0xB4E40}, {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};
// Adding or removing a range means changing this number too, or the build stops.
static_assert(sizeof kWtracePresets / sizeof kWtracePresets[0] == 22);

constexpr u32 kProbeDefault[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
constexpr u32 kProbeP2[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
constexpr u32 kProbeP3[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
constexpr u32 kProbeP4[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
constexpr u32 kProbeP5[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};

template <class T, u32 N>
constexpr u32 count_of(const T (&)[N]) {
    return N;
}

}  // namespace

// Values go by position, and several neighbours share the type u32, so a swapped pair would still
// compile.
const TitleProfile title_profile_builtin = {
    "SLES-09476",
    0x80046264u,
    0x8001A954u,
    nullptr,
    0,
    0x79D44u,
    0xA000E35Cu,
    0x800CD3F8u,
    kParityWatch,
    count_of(kParityWatch),
    kWtracePresets,
    count_of(kWtracePresets),
    {kProbeDefault, kProbeP2, kProbeP3, kProbeP4, kProbeP5},
    {count_of(kProbeDefault), count_of(kProbeP2), count_of(kProbeP3), count_of(kProbeP4), count_of(kProbeP5)},
};

TitleProfile title_profile = title_profile_builtin;

// The copy is shallow: the arrays behind the profile's pointers must live as long as it is active.
void title_profile_set(const TitleProfile* profile) { title_profile = profile ? *profile : title_profile_builtin; }

void title_profile_set_datashard_routines(const std::vector<u32>& routines) {
    // The active profile points into this copy for the rest of the run.
    static std::vector<u32> installed;
    // Assigning may move the buffer, so pointer and count are both set anew.
    installed = routines;
    title_profile.datashard_routines = installed.data();
    title_profile.datashard_routine_count = static_cast<u32>(installed.size());
}
