/* A code image of fifty small functions for the module-load benchmark: the
   on-demand load of a module registers and validates all of them. */
#define OVL_FN(n) \
    unsigned ovl_many_##n(unsigned x) { return (x * (n##u + 3u)) ^ (x >> (n % 7)); }
#define OVL_FN10(t) \
    OVL_FN(t##0) OVL_FN(t##1) OVL_FN(t##2) OVL_FN(t##3) OVL_FN(t##4) \
    OVL_FN(t##5) OVL_FN(t##6) OVL_FN(t##7) OVL_FN(t##8) OVL_FN(t##9)
OVL_FN10(1)
OVL_FN10(2)
OVL_FN10(3)
OVL_FN10(4)
OVL_FN10(5)
