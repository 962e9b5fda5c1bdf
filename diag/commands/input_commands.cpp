// Debug commands: MDEC state and trace, the movie-skip state, and injected
// controller input (held and timed button words for both ports, sticks,
// triggers, a host-side layer and a scripted input route).
#include "diag/commands/device_commands.h"

#include "core/cpu/exception.h"
#include "diag/commands/reply_text.h"
#include "diag/server/dbg_arming.h"
#include "diag/server/dbg_server.h"
#include "diag/json_writer.h"
#include "gpu/mdec.h"
#include "input/sio_pad.h"
#include "media/cdrom.h"
#include "media/cdrom_diag.h"
#include "shell/frame/frame.h"
#include "shell/osd/osd.h"
#include "shell/shell_service.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Trace kinds count from 1, so kind 4 reads names[3] and gives "cmd_done", while 0 and 12 give
// "unknown". The order of the table has to follow the kind numbers, and the bound 11 has to follow
// its length when a kind is added.
const char* mdec_kind_name(u32 kind) {
    static const char* const names[] = {"reset",         "ctrl_write",  "cmd_begin",     "cmd_done",
                                        "decode_done",   "dma_in_start", "dma_in_end",   "dma_out_start",
                                        "dma_out_end",   "output_drained", "read_underflow"};
    return kind >= 1 && kind <= 11 ? names[kind - 1] : "unknown";
}

// A request's 64-bit unsigned text member with its base prefix.
bool text_u64(const char* line, const char* key, u64* out) {
    // 32 bytes hold the longest 64-bit number with its terminator: 20 decimal digits, or 0x and 16
    // hex digits. When the member is absent, the && stops before the parse and *out keeps the
    // caller's value, which is how cmd_mdec_trace gets its default window.
    char text[32];
    return dbg_json_field(line, key, text, sizeof text) && dbg_parse_u64(text, out);
}

// The range is tested on the long long, before the callers cut the value to int; 0x100000001 is
// refused here instead of passing as 1.
bool pad_type_ok(long long t) { return t >= -1 && t <= 2; }

// A negative value, which is what set_axes passes for an absent axis, becomes the stick's centre
// 0x80. So -1 gives 128, 0 gives 0 and 300 gives 255.
u8 axis_byte(long long v) { return v < 0 ? 0x80 : static_cast<u8>(v > 255 ? 255 : v); }

// The axes of a port-1 injection: valid when one of them is 0 or more.
void set_axes(DebugPadOverride& p, const char* line) {
    // Since 0 is a real stick position, absence is marked by -1. With lx 300 alone, analog_on is
    // set, lx becomes 255 and the other three sit at 128; with no axis given, analog_on is off and
    // the four bytes still become 128.
    const long long lx = dbg_json_int(line, "lx", -1), ly = dbg_json_int(line, "ly", -1),
                    rx = dbg_json_int(line, "rx", -1), ry = dbg_json_int(line, "ry", -1);
    p.analog_on = lx >= 0 || ly >= 0 || rx >= 0 || ry >= 0;
    p.lx = axis_byte(lx);
    p.ly = axis_byte(ly);
    p.rx = axis_byte(rx);
    p.ry = axis_byte(ry);
}

// The results are JSON literals, so callers print them through %s without quotes.
const char* flag(int v) { return v ? "true" : "false"; }

}  // namespace

void cmd_mdec_state(int id, const char*) {
    // Zeroed first, so a field that mdec_get_diag leaves alone prints as 0.
    MdecStateInfo m{};
    mdec_get_diag(&m);
    dbg_reply("{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
              "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
              "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
              "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
              "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
              "\"trace_total\":%llu}",
              id, m.command, m.expected_halfwords, m.input_count, m.output_size, m.output_pos, m.output_depth,
              m.output_signed, m.output_bit15, m.busy, m.input_full, m.enable_dma_in, m.enable_dma_out,
              m.last_status, m.decode_macroblocks, m.decode_blocks, m.decode_stop_reason, m.decode_input_pos,
              m.decode_input_end, m.dma_in_words, m.dma_out_words, m.dma_read_underflows,
              static_cast<ull>(mdec_trace_count()));
}

namespace {
// Entry count of the latest trace request, after clamping to 1..4096. It is set before the
// allocation, so it changes even when the reply is "oom".
u32 g_mdec_trace_asked = 0;
}  // namespace

u32 dbg_mdec_trace_last_count() { return g_mdec_trace_asked; }

void cmd_mdec_trace(int id, const char* line) {
    const u64 total = mdec_trace_count();
    // The window is half-open, and 4096 is the furthest it reaches back. With a total of 5000, the
    // oldest entry is 904 and a request without bounds covers 4744 up to, but not including, 5000.
    const u64 oldest = total > 4096 ? total - 4096 : 0;
    u64 lo = total > 256 ? total - 256 : 0, hi = total;
    text_u64(line, "seq_lo", &lo);
    text_u64(line, "seq_hi", &hi);
    if (hi > total) hi = total;
    // Both asked bounds are trimmed, hi to the total and lo to the oldest entry, and the reply
    // reports the trimmed pair rather than the request's.
    const u64 start = lo > oldest ? lo : oldest;
    const u32 count = static_cast<u32>(dbg_clamp(dbg_json_int(line, "count", 256), 1, 4096));
    g_mdec_trace_asked = count;
    std::vector<MdecTraceEntry> entries;
    try {
        // mdec_trace_get writes into this array with count as its limit, so the room must exist
        // before the call. Without the catch, a failed allocation would leave the function before
        // it replies.
        entries.resize(count);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "oom");
    }
    // A seq_lo at or above hi, for example one past the total, makes an empty window; the trace is
    // then not asked and the list stays empty.
    const u32 got = start < hi ? mdec_trace_get(start, hi, entries.data(), count) : 0;
    const size_t per = 384;
    // Each entry has a share of 384 bytes, and 256 more serve the head and tail: 10 entries give
    // 4096.
    ReplyText r(per * got + 256);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
          static_cast<ull>(total), static_cast<ull>(oldest), static_cast<ull>(start), static_cast<ull>(hi));
    for (u32 i = 0; i < got && i < count; ++i) {
        if (r.size() + 128 >= per * got) break;
        const MdecTraceEntry& e = entries[i];
        r.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
              "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,"
              "\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
              i ? "," : "", static_cast<ull>(e.seq), e.frame, mdec_kind_name(e.kind), e.value, e.command,
              e.input_count, e.expected_halfwords, e.output_size, e.output_pos, e.macroblocks, e.blocks,
              e.stop_reason, e.underruns);
    }
    r.s += "],\"emitted\":" + std::to_string(got) + "}";
    // The finished text goes through "%s" because a percent sign inside it would otherwise be read
    // as a format directive.
    dbg_reply("%s", r.c_str());
}

void cmd_fmv_state(int id, const char*) {
    s32 auto_skip = 0, no_xa_hold = 0;
    u32 table = 0, movie = 0;
    const char* path = nullptr;
    shell_fmv_state(&auto_skip, &table, &movie, &no_xa_hold, &path);
    MdecStateInfo m{};
    mdec_get_diag(&m);
    // Backslashes or quotes in a path would break the JSON string, hence the escaping; a null path
    // is shown as the text (null).
    const std::string escaped = json_escape(path ? path : "(null)", 1023);
    dbg_reply("{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
              "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
              "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
              "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
              id, escaped.c_str(), auto_skip, no_xa_hold, table, movie, mdec_decode_count(), m.decode_macroblocks,
              m.dma_out_words, static_cast<int>(cdrom_xa_stream_active()), static_cast<ull>(cdrom_dataready_fires()),
              static_cast<ull>(cpu_exception_status().cdrom_deliver_count), sio_pad_buttons());
}

void cmd_mdec_trace_clear(int id, const char*) {
    mdec_trace_clear_stub();
    dbg_reply_ok(id);
}

// Writes to one of three targets: the host layer when layer is "host", port 2 when port is 2,
// otherwise port 1. The host branch returns first, so it ignores port and pad_type and accepts a
// request without buttons.
void cmd_set_input(int id, const char* line) {
    DebugPadOverride& p = dbg_pad_override();
    const long long pad_type = dbg_json_int(line, "pad_type", -1);
    char layer[16], text[32];
    if (dbg_json_field(line, "layer", layer, sizeof layer) && std::strcmp(layer, "host") == 0) {
        u64 buttons = 0xFFFF;
        // A missing or unreadable word falls back to 0xFFFF, which on the active-low PlayStation
        // pad means that no button is pressed.
        if (!dbg_json_hex(line, "buttons", &buttons)) buttons = 0xFFFF;
        p.host_buttons = static_cast<u16>(buttons);
        const u8 lx = axis_byte(dbg_json_int(line, "lx", 128)), ly = axis_byte(dbg_json_int(line, "ly", 128)),
                 rx = axis_byte(dbg_json_int(line, "rx", 128)), ry = axis_byte(dbg_json_int(line, "ry", 128));
        // One byte per axis, lx lowest and ry highest: lx 0, ly 128, rx 128, ry 255 pack to
        // 0xFF808000. cmd_pad_status unpacks in the same order, so the two must change together.
        p.host_axes = lx | u32{ly} << 8 | u32{rx} << 16 | u32{ry} << 24;
        const long long lt = dbg_json_int(line, "lt", 0), rt = dbg_json_int(line, "rt", 0);
        p.host_lt = static_cast<u8>(lt < 0 ? 0 : lt > 255 ? 255 : lt);
        p.host_rt = static_cast<u8>(rt < 0 ? 0 : rt > 255 ? 255 : rt);
        // A host request replaces the whole layer: sticks left out go to 128 and triggers left out
        // go to 0, not to their earlier values.
        p.host_active = 1;
        return dbg_reply_ok(id);
    }
    u64 buttons = 0;
    // text serves just the presence test; the second call parses the value. Both failures end in
    // the same error before the override is touched.
    if (!dbg_json_field(line, "buttons", text, sizeof text) || !dbg_json_hex(line, "buttons", &buttons))
        return dbg_reply_error(id, "missing buttons");
    // Tested ahead of the port split, so a bad pad_type also refuses a port 2 request, although
    // that branch does not store the type.
    if (!pad_type_ok(pad_type)) return dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
    if (dbg_json_int(line, "port", 0) == 2) {
        p.buttons2 = static_cast<int>(buttons & 0xFFFF);
        p.frames2 = 0;
        return dbg_reply_ok(id);
    }
    p.initial_pad_type = static_cast<int>(pad_type);
    p.buttons = static_cast<int>(buttons & 0xFFFF);
    // Drops a count left by cmd_press, which would otherwise stay beside the new held word.
    p.frames = 0;
    set_axes(p, line);
    const long long lt = dbg_json_int(line, "lt", -1), rt = dbg_json_int(line, "rt", -1);
    // With both triggers absent, trigger_on is off. With one given, the clamp turns the other's -1
    // into 0, so lt 200 alone stores 200 and 0.
    p.trigger_on = lt >= 0 || rt >= 0;
    p.lt = static_cast<s32>(dbg_clamp(lt, 0, 255));
    p.rt = static_cast<s32>(dbg_clamp(rt, 0, 255));
    dbg_reply_ok(id);
}

// The timed counterpart of cmd_set_input: it stores a frame count with the word, reads buttons as
// an integer where a negative value means missing, and leaves trigger_on, lt and rt as they are.
void cmd_press(int id, const char* line) {
    DebugPadOverride& p = dbg_pad_override();
    const long long buttons = dbg_json_int(line, "buttons", -1);
    // Clamped to the 32-bit range so that the casts to s32 below keep the value; without the
    // member the press gets 2 frames.
    const long long frames = dbg_clamp(dbg_json_int(line, "frames", 2), INT32_MIN, INT32_MAX);
    const long long pad_type = dbg_json_int(line, "pad_type", -1);
    if (buttons < 0) return dbg_reply_error(id, "missing buttons");
    if (!pad_type_ok(pad_type)) return dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
    if (dbg_json_int(line, "port", 0) == 2) {
        p.buttons2 = static_cast<int>(buttons & 0xFFFF);
        p.frames2 = static_cast<s32>(frames);
        return dbg_reply_ok(id);
    }
    p.initial_pad_type = static_cast<int>(pad_type);
    p.buttons = static_cast<int>(buttons & 0xFFFF);
    p.frames = static_cast<s32>(frames);
    set_axes(p, line);
    dbg_reply_ok(id);
}

void cmd_pad_status(int id, const char*) {
    const DebugPadOverride& p = dbg_pad_override();
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\"", id, sio_pad_buttons());
    for (u32 port = 0; port < 2; ++port) {
        u8 axes[4];
        sio_pad_axes(port, axes);
        u8 third = 0;
        // The word carries two values, printed low byte first, and the third comes back through
        // the pointer.
        const u16 negcon = sio_pad_negcon(port, &third);
        r.add(",\"slot%u\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%u,"
              "\"sticks\":[%u,%u,%u,%u],\"negcon\":[%u,%u,%u],\"mode_locked\":%d}",
              port, sio_pad_port_buttons(port), flag(sio_pad_rumble_enabled(port)), flag(sio_pad_type(port) != 0),
              sio_pad_type(port), axes[0], axes[1], axes[2], axes[3], negcon & 0xFFu, negcon >> 8, third,
              sio_pad_mode_locked(port));
    }
    r.add(",\"override\":%d,\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,"
          "\"override_p2_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%d,\"host_layer\":%s,"
          "\"host_buttons\":\"0x%04X\",\"host_axes\":[%u,%u,%u,%u],\"host_lt\":%u,\"host_rt\":%u}\n",
          p.buttons, p.frames, p.initial_pad_type, p.buttons2, p.frames2, p.lx, p.ly, p.rx, p.ry, p.analog_on,
          flag(p.host_active), p.host_buttons, p.host_axes & 0xFFu, p.host_axes >> 8 & 0xFFu,
          p.host_axes >> 16 & 0xFFu, p.host_axes >> 24, p.host_lt, p.host_rt);
    dbg_reply("%s", r.c_str());
}

void cmd_rewind_status(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%s,\"open\":%s,\"title_blocked\":%s,\"snaps\":%d}\n", id,
              flag(rewind_enabled()), flag(rewind_menu_open()), flag(rewind_title_blocked()),
              rewind_snapshot_count());
}

// Port 2 clears that port alone. Port 0, the default, resets both ports and the host layer, and
// any other value does the same but spares port 2. Outside the port 2 case the route is halted
// too, with its steps kept so that it can be started again.
void cmd_clear_input(int id, const char* line) {
    DebugPadOverride& p = dbg_pad_override();
    const long long port = dbg_json_int(line, "port", 0);
    if (port == 2) {
        p.buttons2 = -1;
        p.frames2 = 0;
        return dbg_reply_ok(id);
    }
    DebugInputRoute& route = dbg_input_route();
    route.active = 0;
    route.index = 0;
    route.remaining = 0;
    // The assignment below puts the whole struct back to its defaults, so what has to survive is
    // copied out first. The turbo setting is put back for both kinds of reset.
    const int keep_buttons2 = p.buttons2;
    const s32 keep_frames2 = p.frames2;
    const int keep_turbo = p.turbo;
    p = DebugPadOverride{};
    p.turbo = keep_turbo;
    if (port != 0) {
        p.buttons2 = keep_buttons2;
        p.frames2 = keep_frames2;
    }
    dbg_reply_ok(id);
}

void cmd_input_route_clear(int id, const char*) {
    DebugInputRoute& route = dbg_input_route();
    route.active = 0;
    // A zero count is enough to empty the route: the old steps stay in the array until appends
    // write over them from index 0.
    route.count = 0;
    route.index = 0;
    route.remaining = 0;
    dbg_reply_ok(id);
}

void cmd_input_route_append(int id, const char* line) {
    DebugInputRoute& route = dbg_input_route();
    const long long frames = dbg_json_int(line, "frames", -1);
    // One comparison below covers two cases: a missing or negative word turns into a huge unsigned
    // number and fails the 16-bit test just as 0x10000 does.
    const u64 buttons = static_cast<u64>(dbg_json_int(line, "buttons", -1));
    // Steps can't be added under a running route; it has to be stopped or cleared first.
    if (route.active) return dbg_reply_error(id, "input route is active");
    if (frames <= 0) return dbg_reply_error(id, "frames must be positive");
    if (buttons >= 0x10000) return dbg_reply_error(id, "buttons must be a 16-bit pad word");
    if (route.count >= static_cast<u32>(DBG_ROUTE_STEPS)) return dbg_reply_error(id, "input route is full");
    route.steps[route.count++] = {static_cast<s32>(dbg_clamp(frames, 1, INT32_MAX)), static_cast<u16>(buttons)};
    dbg_reply("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, route.count);
}

void cmd_input_route_start(int id, const char* line) {
    DebugInputRoute& route = dbg_input_route();
    if (route.count == 0) return dbg_reply_error(id, "input route is empty");
    DebugPadOverride& p = dbg_pad_override();
    // Port 1's own override is released before the route begins. Port 2, the triggers and the host
    // layer are left alone.
    p.buttons = -1;
    p.frames = 0;
    p.analog_on = 0;
    p.initial_pad_type = -1;
    const long long at = dbg_json_int(line, "at_frame", 0);
    const u64 now = frame_counter;
    route.index = 0;
    route.remaining = static_cast<u32>(route.steps[0].frames);
    // A start frame counts when it lies in the future; otherwise 0 stands for an immediate start.
    // At frame 1000, at_frame 1200 stores 1200, while 900 stores 0 and the reply shows 1000.
    route.start_frame = at > 0 && static_cast<u64>(at) > now ? static_cast<u64>(at) : 0;
    route.active = 1;
    dbg_reply("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}\n", id, route.count,
              static_cast<ull>(route.start_frame ? route.start_frame : now));
}

void cmd_input_route_stop(int id, const char*) {
    DebugInputRoute& route = dbg_input_route();
    // count and index are kept, so the status command still shows where the route stopped.
    // cmd_input_route_start begins at step 0 again rather than resuming.
    route.active = 0;
    route.remaining = 0;
    dbg_reply_ok(id);
}

void cmd_input_route_status(int id, const char*) {
    const DebugInputRoute& route = dbg_input_route();
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
              flag(route.active), route.count, route.index, route.remaining);
}
