// The "pfx 1" reader: one directive a line, tokens split at spaces and tabs,
// "#" comments; every length, count and number bounded, every error one
// line naming where it was found.
#include "gl/postfx/postfx_preset.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Small string helpers ---------------------------------------------------------

// Copies at most cap - 1 characters and terminates.
void copy_cut(char* dst, size_t cap, const char* src, size_t len) {
    // With cap 0 the subtraction below would wrap to a huge size_t and the copy would run off the
    // buffer. For cap 32 and len 40, n is 31 and the terminator lands in dst[31].
    if (cap == 0) return;
    const size_t n = len < cap - 1 ? len : cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Callers may pass no buffer when they don't want the message; the text is then dropped and their
// return value alone reports the failure.
void put_err(char* err, int err_len, const char* fmt, ...) {
    if (!err || err_len <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, static_cast<size_t>(err_len), fmt, ap);
    va_end(ap);
}

// Allocates with malloc because postfx_preset_free releases shader bodies with free. Answers null
// when memory runs out, and the caller must check for it.
char* dup_string(const char* s) {
    const size_t n = std::strlen(s);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out) std::memcpy(out, s, n + 1);
    return out;
}

// CR counts as an end so that the last token of a CRLF line carries no stray character. "#" ends a
// token even without a space before it, so "blur#soft" reads as "blur".
bool token_end(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#'; }

// One line's tokens, read one at a time; the line ends at LF or NUL and a
// "#" ends it for the reader.
class LineReader {
public:
    // The reader borrows the text and keeps only a position in it, so the text must outlive the
    // reader.
    explicit LineReader(const char* p) : p_(p) {}
    // The next token cut to cap - 1 characters; false when the line has no
    // more (the token is then "").
    bool next(char* out, size_t cap) {
        while (*p_ == ' ' || *p_ == '\t') ++p_;
        const char* start = p_;
        while (!token_end(*p_)) ++p_;
        // p_ has already passed the whole token, so the part that was cut off is not read as the
        // next token. An empty token is copied too, which gives callers "" when this answers
        // false.
        copy_cut(out, cap, start, static_cast<size_t>(p_ - start));
        if (p_ == start) {
            // Skip a stray CR so that "a\r b" still reads b.
            if (*p_ == '\r') {
                // In a CRLF ending this steps over the CR and the repeated call stops at the LF.
                // LF, NUL and "#" are not stepped over, so further calls keep answering false.
                ++p_;
                return next(out, cap);
            }
            return false;
        }
        return true;
    }

private:
    const char* p_;
};

// ---- The parser -------------------------------------------------------------------

struct Parser {
    PostFxShaderLoader loader;
    void* loader_ctx;
    // Borrowed, and filled in place while lines are read. After an error it holds half a preset,
    // which postfx_parse_preset then frees.
    PostFxPreset* out;
    // The bare message; postfx_parse_preset puts the line number in front where one applies.
    char msg[200];
    bool seen_header = false;

    // Answers false so that a check can set the message and leave in one return statement.
    bool fail(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        return false;
    }

    // The pass that directives apply to is the last one added. It is null until the first "pass"
    // line.
    PostFxPass* current() { return out->pass_count > 0 ? &out->passes[out->pass_count - 1] : nullptr; }

    // The search includes the current pass, so input() has to rule that index out itself. Names
    // are compared as stored, after the cut to 31 characters.
    int find_pass(const char* name) const {
        for (int i = 0; i < out->pass_count; ++i)
            if (std::strcmp(out->passes[i].name, name) == 0) return i;
        return -1;
    }

    // One line; false with msg set on an error.
    bool line(const char* text) {
        LineReader r(text);
        char directive[32];
        // This comes before the header check, so comments and blank lines may stand above "pfx 1".
        if (!r.next(directive, sizeof directive)) return true;  // blank or comment
        if (!seen_header) {
            char version[16];
            if (std::strcmp(directive, "pfx") != 0 || !r.next(version, sizeof version) ||
                std::strcmp(version, "1") != 0)
                return fail("expected 'pfx 1' first");
            seen_header = true;
            return true;
        }
        // Handled before the current pass is looked up, since this directive is the one that
        // creates it.
        if (std::strcmp(directive, "pass") == 0) return pass(r);
        PostFxPass* p = current();
        if (!p) return fail("'%s' outside a pass", directive);
        if (std::strcmp(directive, "shader") == 0) return shader(r, p);
        if (std::strcmp(directive, "input") == 0) return input(r, p);
        if (std::strcmp(directive, "scale") == 0) return scale(r, p);
        if (std::strcmp(directive, "uniform") == 0) return uniform(r, p);
        struct Choice {
            const char* directive;
            const char* first;
            const char* second;
            s32 PostFxPass::*field;
            const char* error;
        };
        // The first word stores 0 and the second stores 1, which must agree with the codes listed
        // beside the PostFxPass fields. The member pointer lets one loop serve all four
        // directives.
        static const Choice kChoices[] = {
            {"format", "rgba8", "rgba16f", &PostFxPass::format, "format must be rgba8 or rgba16f"},
            {"filter", "linear", "nearest", &PostFxPass::filter, "filter must be linear or nearest"},
            {"blend", "replace", "screen", &PostFxPass::blend, "blend must be replace or screen"},
            {"generated", "run", "reuse", &PostFxPass::generated, "generated must be reuse or run"},
        };
        for (const Choice& c : kChoices) {
            if (std::strcmp(directive, c.directive) != 0) continue;
            char value[16];
            // The result can be ignored: a missing value leaves "", which matches neither word and
            // ends in the row's error.
            r.next(value, sizeof value);
            if (std::strcmp(value, c.first) == 0) {
                p->*c.field = 0;
            } else if (std::strcmp(value, c.second) == 0) {
                p->*c.field = 1;
            } else {
                return fail("%s", c.error);
            }
            return true;
        }
        return fail("unknown directive '%s'", directive);
    }

    bool pass(LineReader& r) {
        if (out->pass_count >= POSTFX_MAX_PASSES) return fail("more than %d passes", POSTFX_MAX_PASSES);
        char name[32];
        if (!r.next(name, sizeof name)) return fail("pass needs a name");
        if (find_pass(name) >= 0) return fail("duplicate pass '%s'", name);
        // Raising the count makes this the current pass. It happens after the checks, so a
        // rejected name takes no slot.
        PostFxPass& p = out->passes[out->pass_count++];
        // Zero means rgba8, linear, replace and run, so a pass that names none of these gets those
        // defaults. The null shader_source is what the final check for a missing shader looks for.
        p = PostFxPass{};
        copy_cut(p.name, sizeof p.name, name, std::strlen(name));
        // The zero from the reset lies outside (0, 4], so full size has to be set explicitly.
        p.scale = 1.0f;
        return true;
    }

    bool shader(LineReader& r, PostFxPass* p) {
        char arg[512];
        if (!r.next(arg, sizeof arg)) return fail("shader needs an argument");
        // A second "shader" line in the same pass replaces the first, so the earlier body is
        // released here or it would leak.
        std::free(p->shader_source);
        p->shader_source = nullptr;
        char loader_msg[160] = "";
        p->shader_source = loader(arg, loader_ctx, loader_msg, sizeof loader_msg);
        // The loader's text goes through "%s" because it can quote a path, and a percent sign in
        // it would otherwise be taken as a format.
        if (!p->shader_source) return fail("%s", loader_msg);
        return true;
    }

    bool input(LineReader& r, PostFxPass* p) {
        char sampler[32], source[32];
        if (!r.next(sampler, sizeof sampler) || !r.next(source, sizeof source)) return fail("input <sampler> <source>");
        if (p->input_count >= POSTFX_MAX_INPUTS) return fail("more than %d inputs", POSTFX_MAX_INPUTS);
        // pass() has already counted the current pass, so a count of 1 means that nothing comes
        // before it.
        const bool first = out->pass_count == 1;
        s32 from;
        // The fixed words are tested before pass names, so a pass called "mask" or "previous"
        // can't be reached by its name.
        if (std::strcmp(source, "source") == 0) {
            from = POSTFX_INPUT_SOURCE;
        } else if (std::strcmp(source, "source_down") == 0) {
            from = POSTFX_INPUT_SOURCE_DOWN;
        } else if (std::strcmp(source, "mask") == 0) {
            from = POSTFX_INPUT_MASK;
            // Recorded for the whole preset, so a user of it need not search each pass's inputs.
            out->uses_mask = 1;
        } else if (std::strcmp(source, "previous") == 0) {
            if (first) return fail("the first pass has no previous");
            // The current pass sits at pass_count - 1 and the one before it at pass_count - 2. In
            // the third pass the count is 3 and "previous" gives index 1.
            from = out->pass_count - 2;
        } else {
            // An earlier pass: the current one is the last entry and not a source.
            const int at = first ? -1 : find_pass(source);
            if (at < 0 || at == out->pass_count - 1)
                return fail("unknown input '%s' (source, mask, previous or an earlier pass)", source);
            from = at;
        }
        PostFxInput& in = p->inputs[p->input_count++];
        copy_cut(in.sampler, sizeof in.sampler, sampler, std::strlen(sampler));
        in.source = from;
        return true;
    }

    bool scale(LineReader& r, PostFxPass* p) {
        char value[64];
        if (!r.next(value, sizeof value)) return fail("scale must be in (0, 4]");
        const float v = std::strtof(value, nullptr);
        // Written as a negated range test so that a NaN, which fails both comparisons, is refused.
        // Text without a number converts to 0 and is refused as well.
        if (!(v > 0.0f && v <= 4.0f)) return fail("scale must be in (0, 4]");
        p->scale = v;
        return true;
    }

    bool uniform(LineReader& r, PostFxPass* p) {
        if (p->uniform_count >= POSTFX_MAX_UNIFORMS) return fail("more than %d uniforms", POSTFX_MAX_UNIFORMS);
        char name[32];
        if (!r.next(name, sizeof name)) return fail("uniform needs a name");
        // Built aside and appended once every value has been read, so a bad number leaves no
        // partial uniform in the pass.
        PostFxUniform u{};
        copy_cut(u.name, sizeof u.name, name, std::strlen(name));
        char value[64];
        // The count is tested first, so values[3] is the last slot written. "uniform u_dir 1 0"
        // stores 1 and 0 and ends with value_count 2.
        while (u.value_count < 4 && r.next(value, sizeof value)) {
            char* end = nullptr;
            const float v = std::strtof(value, &end);
            // end == value means no number was found, and a character left at end means trailing
            // text: "1.5x" stops at the x and is refused.
            if (end == value || *end != 0) return fail("bad number '%s'", value);
            u.values[u.value_count++] = v;
        }
        if (u.value_count == 0) return fail("uniform '%s' needs 1..4 values", name);
        p->uniforms[p->uniform_count++] = u;
        return true;
    }
};

// Frees before zeroing, since zeroing first would lose the shader pointers. The preset must
// therefore be zeroed or hold an earlier parse; uninitialised pointers would be passed to free.
void clear_preset(PostFxPreset* p) {
    postfx_preset_free(p);
    *p = PostFxPreset{};
}

}  // namespace

void postfx_preset_free(PostFxPreset* preset) {
    if (!preset) return;
    // Visits all the slots rather than pass_count of them. Unused ones hold null, which free
    // accepts, and nulling each pointer makes a second call harmless.
    for (PostFxPass& p : preset->passes) {
        std::free(p.shader_source);
        p.shader_source = nullptr;
    }
    preset->pass_count = 0;
}

int postfx_parse_preset(const char* text, const char* name, PostFxShaderLoader loader, void* loader_ctx,
                        PostFxPreset* out, char* err, int err_len) {
    if (!out) return 0;
    clear_preset(out);
    // Read after the clear, so name must not point into out->name.
    if (name) copy_cut(out->name, sizeof out->name, name, std::strlen(name));
    Parser ps{loader ? loader : postfx_builtin_shader_source, loader_ctx, out, ""};
    int line_no = 0;
    const char* p = text ? text : "";
    bool ok = true;
    // The line reader doesn't report where it stopped, so the loop finds the LF itself. A last
    // line without one is still parsed.
    while (*p) {
        ++line_no;
        ok = ps.line(p);
        if (!ok) break;
        while (*p && *p != '\n') ++p;
        if (*p == '\n') ++p;
    }
    bool with_line = true;
    if (ok) {
        if (!ps.seen_header) {
            ok = ps.fail("empty preset");
        } else if (out->pass_count == 0) {
            ok = ps.fail("no passes");
        } else {
            with_line = false;
            for (int i = 0; ok && i < out->pass_count; ++i)
                if (!out->passes[i].shader_source) ok = ps.fail("pass '%s' has no shader", out->passes[i].name);
            if (ok) {
                // The last pass is forced to full size and to run on generated frames, whatever
                // its own lines said.
                PostFxPass& last = out->passes[out->pass_count - 1];
                last.scale = 1.0f;
                last.generated = 0;
                // Stops one short of the end, because the last pass is the one allowed to blend.
                for (int i = 0; ok && i + 1 < out->pass_count; ++i)
                    if (out->passes[i].blend == 1) ok = ps.fail("pass '%s': only the last pass may blend", out->passes[i].name);
            }
        }
    }
    if (ok) return 1;
    if (with_line)
        put_err(err, err_len, "line %d: %s", line_no, ps.msg);
    else
        put_err(err, err_len, "%s", ps.msg);
    // Releases the bodies loaded before the error, so a failed parse leaves the caller nothing to
    // free.
    postfx_preset_free(out);
    return 0;
}

// ---- Loaders ----------------------------------------------------------------------

char* postfx_builtin_shader_source(const char* arg, void*, char* err, int err_len) {
    static const char kPrefix[] = "builtin:";
    // sizeof counts the terminator, so one is taken off to compare just the 8 characters of the
    // prefix.
    if (std::strncmp(arg, kPrefix, sizeof kPrefix - 1) != 0) {
        put_err(err, err_len, "built-in presets take built-in shaders only: '%s'", arg);
        return nullptr;
    }
    const char* rest = arg + sizeof kPrefix - 1;
    const char* body = postfx_builtin_shader(rest);
    if (!body) {
        put_err(err, err_len, "unknown built-in shader '%s'", rest);
        return nullptr;
    }
    // The body is a string literal, while the preset frees what it holds, so it needs its own
    // copy.
    char* copy = dup_string(body);
    if (!copy) put_err(err, err_len, "out of memory");
    return copy;
}

char* postfx_file_shader_source(const char* arg, const char* dir, char* err, int err_len) {
    // Presets read from files may use the built-in shaders too; everything else is taken as a
    // path.
    if (std::strncmp(arg, "builtin:", 8) == 0) return postfx_builtin_shader_source(arg, nullptr, err, err_len);
    char path[1024];
    // An absolute path, or a preset without a folder, uses the argument as it stands. Otherwise
    // "fx" and "glow.glsl" give "fx/glow.glsl".
    if (dir && *dir && arg[0] != '/')
        std::snprintf(path, sizeof path, "%s/%s", dir, arg);
    else
        std::snprintf(path, sizeof path, "%s", arg);
    return postfx_read_file(path, err, err_len);
}

char* postfx_read_file(const char* path, char* err, int err_len) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        put_err(err, err_len, "cannot open '%s'", path);
        return nullptr;
    }
    // Stays -1 when the seek fails, so the next test catches a failed seek and a failed ftell
    // alike.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        put_err(err, err_len, "cannot open '%s'", path);
        return nullptr;
    }
    if (size > POSTFX_MAX_FILE) {
        std::fclose(f);
        put_err(err, err_len, "'%s' too large", path);
        return nullptr;
    }
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (!text) {
        std::fclose(f);
        put_err(err, err_len, "out of memory");
        return nullptr;
    }
    const size_t got = std::fread(text, 1, static_cast<size_t>(size), f);
    // Terminated at the count really read, so a short read yields shorter text and no
    // uninitialised bytes. An empty file gives "".
    text[got] = 0;
    std::fclose(f);
    return text;
}

namespace {
// Fits the file loader to the PostFxShaderLoader signature; ctx is the folder string that
// postfx_load_preset_file keeps alive during the parse.
char* file_loader(const char* arg, void* ctx, char* err, int err_len) {
    return postfx_file_shader_source(arg, static_cast<const char*>(ctx), err, err_len);
}
}  // namespace

int postfx_load_preset_file(const char* path, PostFxPreset* out, char* err, int err_len) {
    if (!path || !out) return 0;
    char* text = postfx_read_file(path, err, err_len);
    if (!text) {
        clear_preset(out);
        return 0;
    }
    // The folder: up to the later of the last "/" and the last backslash.
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    // Either pointer may be null, and they are compared only when both are set. For "a/b\c.pfx"
    // the backslash is later, so the folder is "a/b".
    const char* cut = slash && back ? (slash > back ? slash : back) : slash ? slash : back;
    char dir[1024] = "";
    if (cut) copy_cut(dir, sizeof dir, path, static_cast<size_t>(cut - path));
    const int ok = postfx_parse_preset(text, path, file_loader, dir, out, err, err_len);
    // The preset keeps copies of names and separately allocated shader bodies, so nothing in it
    // points into this text.
    std::free(text);
    return ok;
}

int postfx_builtin_preset(const char* name, PostFxPreset* out, char* err, int err_len) {
    const char* text = name ? postfx_builtin_preset_text(name) : nullptr;
    if (!text) {
        // Cleared here because the parser, which would otherwise do it, is never reached.
        if (out) clear_preset(out);
        put_err(err, err_len, "unknown preset '%s'", name ? name : "");
        return 0;
    }
    return postfx_parse_preset(text, name, postfx_builtin_shader_source, nullptr, out, err, err_len);
}

int postfx_set_uniform(PostFxPreset* preset, const char* name, int count, const float* values) {
    if (!preset || !name) return 0;
    int changed = 0;
    // Clamped to the four slots of a uniform: -3 becomes 0, 2 stays 2 and 9 becomes 4.
    const int n = count < 0 ? 0 : count < 4 ? count : 4;
    for (int i = 0; i < preset->pass_count; ++i) {
        PostFxPass& p = preset->passes[i];
        for (int k = 0; k < p.uniform_count; ++k) {
            PostFxUniform& u = p.uniforms[k];
            // The search goes on after a match. In the bloom preset "u_dir" occurs in six blur
            // passes, so setting it changes all six and answers 6.
            if (std::strcmp(u.name, name) != 0) continue;
            u.value_count = n;
            // With null values the count still changes and the stored numbers stay.
            for (int v = 0; v < n && values; ++v) u.values[v] = values[v];
            ++changed;
        }
    }
    return changed;
}
