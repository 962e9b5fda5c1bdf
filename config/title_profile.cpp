#include "config/title_profile.h"

const TitleProfile title_profile_builtin = {"SLES-09476", 0x80046264u, 0x8001A954u, nullptr, 0};

TitleProfile title_profile = title_profile_builtin;

void title_profile_set(const TitleProfile* profile) { title_profile = profile ? *profile : title_profile_builtin; }
