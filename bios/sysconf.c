/* SYSTEM.CNF: "KEY = value" lines (CR LF or LF); BOOT takes the file name and
   optional arguments, TCB/EVENT/STACK take hexadecimal numbers. Missing or
   unparsable keys keep their defaults. */
#include "kernel.h"

/* Fills a SystemCnf in one pass over the text: the defaults go in first, then each line is cut at
   its first '=', blanks around key and value are trimmed, and a known key overwrites its field.
   The helpers work on [p, end) ranges inside the caller's text, which is neither changed nor
   terminated. When a key repeats, the last usable line wins. */
static int is_blank(char c) { return c == ' ' || c == '\t'; }

/* Only the text is upper-cased, so key must be given in capitals; the final test refuses longer
   names such as TCBS for TCB. */
static int key_is(const char *p, const char *end, const char *key) {
    while (*key) {
        if (p >= end || k_toupper(*p) != *key) return 0;
        ++p;
        ++key;
    }
    return p == end;
}

static int parse_hex(const char *p, const char *end, u32 *out) {
    u32 v = 0;
    int digits = 0;
    for (; p < end && !is_blank(*p); ++p, ++digits) {
        char c = (char)k_toupper(*p);
        u32 d;
        if (c >= '0' && c <= '9') d = (u32)(c - '0');
        else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
        else return 0;
        /* Eight digits fill a u32, so a ninth is refused before v can overflow; leading zeros
           count too. */
        if (digits >= 8) return 0;
        v = v * 16 + d;
    }
    if (!digits) return 0;
    *out = v;
    return 1;
}

/* dst needs 128 bytes: longer text is cut at 127 characters, leaving room for the terminator. */
static void copy_field(char *dst, const char *p, const char *end) {
    u32 n = 0;
    while (p < end && n < 127) dst[n++] = *p++;
    dst[n] = 0;
}

void k_parse_system_cnf(const char *text, u32 len, SystemCnf *out) {
    k_strcpy(out->boot, "cdrom:PSX.EXE;1");
    out->args[0] = 0;
    out->tcbs = K_DEFAULT_TCBS;
    out->events = K_DEFAULT_EVENTS;
    out->stack = K_DEFAULT_STACK;
    const char *p = text, *end = text + len;
    while (p < end && *p) {
        const char *line = p;
        while (p < end && *p && *p != '\n' && *p != '\r') ++p;
        const char *line_end = p;
        while (p < end && (*p == '\n' || *p == '\r')) ++p;

        const char *eq = line;
        while (eq < line_end && *eq != '=') ++eq;
        /* p already stands past the line ending, so continue goes on with the next line. */
        if (eq == line_end) continue;
        const char *k0 = line, *k1 = eq;
        while (k0 < k1 && is_blank(*k0)) ++k0;
        while (k1 > k0 && is_blank(k1[-1])) --k1;
        const char *v0 = eq + 1, *v1 = line_end;
        while (v0 < v1 && is_blank(*v0)) ++v0;
        while (v1 > v0 && is_blank(v1[-1])) --v1;

        if (key_is(k0, k1, "BOOT")) {
            const char *name_end = v0;
            while (name_end < v1 && !is_blank(*name_end)) ++name_end;
            if (name_end == v0) continue;
            copy_field(out->boot, v0, name_end);
            const char *a = name_end;
            while (a < v1 && is_blank(*a)) ++a;
            copy_field(out->args, a, v1);
        } else if (key_is(k0, k1, "TCB")) {
            u32 v;
            /* "TCB = 10" gives 16; 0 or 101 (257) leaves the earlier value in place. */
            if (parse_hex(v0, v1, &v) && v >= 1 && v <= 0x100) out->tcbs = v;
        } else if (key_is(k0, k1, "EVENT")) {
            u32 v;
            if (parse_hex(v0, v1, &v) && v <= 0x200) out->events = v;
        } else if (key_is(k0, k1, "STACK")) {
            u32 v;
            if (parse_hex(v0, v1, &v)) out->stack = v;
        }
    }
}
