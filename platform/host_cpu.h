// What the host's processor offers, asked once per process.
#ifndef KELVANE_PLATFORM_HOST_CPU_H
#define KELVANE_PLATFORM_HOST_CPU_H

// Whether the host runs AVX2; code built for it is chosen at run time with
// the baseline kept beside it.
inline bool host_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
#else
    return false;
#endif
}

#endif
