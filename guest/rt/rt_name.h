/* The symbol names of the runtime functions. Host tests compile the same sources
   with RT_NAME defined to a prefixed name, so they do not replace the host's own. */
#ifndef KELVANE_GUEST_RT_NAME_H
#define KELVANE_GUEST_RT_NAME_H

#ifndef RT_NAME
#define RT_NAME(name) name
#endif

#endif
