// Debug commands: the SIO0 port with its pads and memory cards, the SPU's
// registers, voices, RAM and event ring, and the host audio path with its
// taps and event ring. The chain, SIO pc, SIO control-register and restore
// traces keep no records: their commands answer empty listings.
#include "diag/commands/device_commands.h"

#include "diag/commands/reply_text.h"
#include "diag/server/dbg_output.h"
#include "diag/server/dbg_server.h"
#include "input/memcard.h"
#include "input/sio.h"
#include "input/sio_diag.h"
#include "input/sio_pad.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "media/spu.h"
#include "media/spu_diag.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// 131072 bytes is 128 KB, the capacity of a PlayStation memory card. cmd_card_buffer_dump checks
// its offset and trims its length against it.
constexpr u32 CARD_BYTES = 131072;

// Holds the request's count between 1 and max, so listing buffers are sized from a bounded,
// non-zero number. A missing count gives the fallback; with a max of 4096, a count of 0 becomes 1
// and 10000 becomes 4096.
long long listing_count(const char* line, long long fallback, long long max) {
    return dbg_clamp(dbg_json_int(line, "count", fallback), 1, max);
}

// The card path as the status shows it: quote and backslash escaped, control
// bytes as \u00XX, at most 1023 bytes (an escape goes in whole or not at all).
std::string card_path_text(const char* path) {
    std::string out;
    for (const char* p = path ? path : ""; *p; ++p) {
        char piece[8];
        // The unsigned type matters where char is signed: a byte such as 0xC3 would otherwise be
        // negative, pass the below-0x20 test and be escaped as a control byte.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
            std::snprintf(piece, sizeof piece, "\\%c", c);
        else if (c < 0x20)
            std::snprintf(piece, sizeof piece, "\\u00%02X", c);
        else
            std::snprintf(piece, sizeof piece, "%c", c);
        // The length is checked before the append: with 1020 bytes held, a six-byte escape would
        // make 1026 and ends the loop. The rest of the path is dropped, even a plain character
        // that would still fit.
        if (out.size() + std::strlen(piece) > 1023) break;
        out += piece;
    }
    return out;
}

// Sends one record as a JSON object with no separator. cmd_sio_trace and cmd_sio_trace_window send
// the comma themselves, between the pieces of their replies.
void byte_trace_piece(const SioByteTraceRecord& e) {
    dbg_reply("{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,"
              "\"dev_post\":%d,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,"
              "\"ctr\":%d,\"sr\":\"0x%08X\",\"slot0\":%d,\"slot1\":%d}",
              e.seq, e.tx, e.rx, e.mc_pre, e.mc_post, e.dev_pre, e.dev_post, e.ctrl, e.func, e.abort, e.irq_cd,
              e.in_exc, e.ctr, e.sr, e.slot0, e.slot1);
}

// Sends one named member of cmd_sio_arm_audit's by_device object, without a comma. The register
// values are masked to 16 bits because %04X sets a minimum width, and a wider value would print
// more than four digits.
void audit_piece(const char* name, const SioArmAuditBlock& b) {
    dbg_reply("\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
              "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
              name, b.tx_total, b.armed, b.no_ack, b.no_ackirqen, b.ctrl_last & 0xFFFFu, b.stat_pre_last & 0xFFFFu,
              b.stat_post_last & 0xFFFFu);
}

// The window commands of the empty traces: the required "byte_seq".
bool byte_seq(int id, const char* line, long long* out) {
    *out = dbg_json_int(line, "byte_seq", -1);
    // Zero is a valid sequence number; a missing or negative one is refused. The error reply goes
    // out here, so a caller that gets false returns without sending another.
    if (*out >= 0) return true;
    dbg_reply_error(id, "missing byte_seq");
    return false;
}

// Maps an SPU event's kind to the text shown in the listing. The bound of 5 is the table's last
// index, so a new kind needs both a name and a higher bound; kind 6 gives "?" instead of a read
// past the end.
const char* spu_event_name(u32 kind) {
    static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
    return kind <= 5 ? names[kind] : "?";
}

// Works as spu_event_name does, with 10 as the last index of its eleven names. The order of the
// table is the numbering of the kinds: kind 4 shows as UNDERRUN.
const char* audio_kind_name(u32 kind) {
    static const char* const names[] = {"?",   "REG",     "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                        "UNMUTE", "CD_PUSH", "DMA",  "XA_ZERO", "SINK_DROP"};
    return kind <= 10 ? names[kind] : "?";
}

}  // namespace

void cmd_sio_state(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
              "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,"
              "\"mc_read_done\":%d,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%d,\"mc_abort_state\":%d,"
              "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%d,\"tx_gated\":%d,"
              "\"last_ctrl_on_tx\":\"0x%04X\"}",
              id, sio_stat_reg(), sio_ctrl_reg(), sio_last_rx(), sio_pad_buttons(), memcard_probe_count(),
              memcard_ack_count(), memcard_cmd_count(), memcard_read_count(), memcard_read_done_count(),
              memcard_last_caller(), memcard_abort_count(), memcard_abort_state(), memcard_abort_ctrl(),
              memcard_max_state(), sio_tx_writes(), sio_tx_gated(), sio_last_ctrl_on_tx());
}

void cmd_mc_status(int id, const char*) {
    std::string text = "{\"id\":" + std::to_string(id) + ",\"ok\":true";
    for (u32 slot = 0; slot < 2; ++slot) {
        const char* path = nullptr;
        u8 magic[2] = {};
        s32 loaded = 0, dirty = 0;
        memcard_slot_info(slot, &path, magic, &loaded, &dirty);
        char shown[3] = {static_cast<char>(magic[0] >= 0x20 && magic[0] <= 0x7E ? magic[0] : '?'),
                         static_cast<char>(magic[1] >= 0x20 && magic[1] <= 0x7E ? magic[1] : '?'), 0};
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X", magic[0], magic[1]);
        // The two shown characters may be a quote or a backslash.
        std::string magic_text;
        for (char c : std::string(shown)) {
            if (c == '"' || c == '\\') magic_text += '\\';
            magic_text += c;
        }
        text += ",\"slot" + std::to_string(slot) + "\":{\"present\":" + (loaded ? "true" : "false") +
                ",\"dirty\":" + (dirty ? "true" : "false") + ",\"path\":\"" + card_path_text(path) + "\",\"magic\":\"" +
                magic_text + "\",\"magic_hex\":\"" + hex + "\"}";
    }
    text += "}";
    // The text is passed as an argument and not as the format, since a card path may hold a
    // percent sign.
    dbg_reply("%s", text.c_str());
}

void cmd_spu_status(int id, const char*) {
    SpuStatus s{};
    spu_get_status(&s);
    SpuRegisterInfo g{};
    spu_get_registers(&g);
    u32 sweep_l = 0, sweep_r = 0;
    // sweep_mask interleaves the voices: bit 2v is the left side of voice v and bit 2v+1 its
    // right. The loop splits them into two masks with one bit per voice, like pmon or endx. A
    // sweep_mask of 0xC0, bits 6 and 7, sets bit 3 in both, printed as 0x000008.
    for (u32 v = 0; v < 24; ++v) {
        sweep_l |= static_cast<u32>(g.sweep_mask >> (2 * v) & 1) << v;
        sweep_r |= static_cast<u32>(g.sweep_mask >> (2 * v + 1) & 1) << v;
    }
    ReplyText r(2048);
    r.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
          "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
          "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
          "\"cd_underflow_frames\":%llu,",
          id, s.spucnt, s.active_mask & 0xFFFFFFu, s.main_l, s.main_r, s.cd_vol_l, s.cd_vol_r, s.keyon_count,
          static_cast<ull>(s.rendered_samples), static_cast<ull>(s.nonsilent_samples), static_cast<int>(s.last_peak),
          static_cast<int>(s.max_peak), s.cd_queued, static_cast<ull>(s.cd_pushed), static_cast<ull>(s.cd_dropped),
          static_cast<ull>(s.cd_underruns));
    r.add("\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"irq_flag\":%u,"
          "\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\","
          "\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\","
          "\"sweep_main\":%u}",
          g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.irq_flag, g.irq_address,
          g.reverb_enable, g.reverb_base, g.reverb_pos, g.capture_pos, g.noise_level, sweep_l, sweep_r, g.main_sweep);
    dbg_reply("%s", r.c_str());
}

void cmd_spu_voices(int id, const char*) {
    SpuRegisterInfo g{};
    spu_get_registers(&g);
    ReplyText r(16384);
    r.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
          "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
          "\"active_mask\":\"0x%06X\",\"voices\":[",
          id, g.ctrl, g.main_l, g.main_r, g.kon & 0xFFFFFFu, g.koff & 0xFFFFFFu, g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu,
          g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, g.active_mask & 0xFFFFFFu);
    for (u32 v = 0; v < 24; ++v) {
        SpuVoiceInfo i{};
        spu_voice_info(v, &i);
        // start and loop are held in 8-byte units and scaled to byte addresses, so 0x0200 prints
        // as 0x01000; cur_addr and repeat_addr are printed unscaled. The cast of env to u16 keeps
        // a negative value from printing as eight hex digits.
        r.add("%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
              "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
              "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
              "\"phase\":%d,\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
              v ? "," : "", v, i.active, i.vol_l, i.vol_r, i.pitch, u32{i.start} * 8, u32{i.loop} * 8, i.adsr_lo,
              i.adsr_hi, i.cur_addr, i.repeat_addr, i.flags, i.sample_idx, i.phase, static_cast<u16>(i.env),
              i.env_phase, i.vol_cur_l, i.vol_cur_r);
    }
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

void cmd_spu_ram(int id, const char* line) {
    const u32 addr = static_cast<u32>(dbg_json_int(line, "addr", 0));
    // The upper limit equals the size of the stack buffer below, so the two must change together.
    // A len of 0 becomes 1 and 5000 becomes 4096.
    const u32 len = static_cast<u32>(dbg_clamp(dbg_json_int(line, "len", 16), 1, 4096));
    u8 bytes[4096];
    // spu_ram_copy returns how many bytes it delivered, and the reply's len reports that number
    // instead of the requested one.
    const u32 copied = spu_ram_copy(addr, bytes, len);
    ReplyText r(size_t{copied} * 2 + 256);
    r.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, addr, copied);
    for (u32 i = 0; i < copied && i < len; ++i) r.add("%02X", bytes[i]);
    r.s += "\"}";
    dbg_reply("%s", r.c_str());
}

void cmd_spu_events(int id, const char* line) {
    const u32 count = static_cast<u32>(listing_count(line, 256, 4096));
    std::vector<SpuEvent> events;
    try {
        events.resize(count);
    } catch (const std::bad_alloc&) {
        return dbg_reply("{\"id\":%d,\"ok\":false,\"err\":\"alloc\"}", id);
    }
    const u32 n = spu_events_copy(events.data(), count);
    // Room is reckoned at 256 bytes an event. With its registers at four digits the longest entry
    // takes under 200, so weigh added fields against that.
    ReplyText r(size_t{256} * count + 256);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, static_cast<ull>(spu_event_count()), n);
    for (u32 i = 0; i < n; ++i) {
        const SpuEvent& e = events[i];
        r.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
              "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
              i ? "," : "", static_cast<ull>(e.seq), e.frame, spu_event_name(e.kind), e.v, e.pitch,
              e.addr, e.adsr_lo, e.adsr_hi, e.vol_l, e.vol_r);
    }
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

void cmd_spu_events_reset(int id, const char*) {
    spu_events_clear();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}

void cmd_audio_stats(int id, const char*) {
    AudioTapStats t{};
    audio_taps_snapshot(&t);
    // Starting values for audio_output_stats to overwrite; one that it leaves alone is reported as
    // set here, for example a host rate of 44100.
    double fill_ms = 0, target_ms = 0, correction = 0;
    u64 underruns = 0, overflow = 0;
    int legacy = 1, host_rate = 44100;
    const int active = audio_output_stats(&fill_ms, &target_ms, &underruns, &overflow, &correction, &legacy, &host_rate);
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"taps\":[", id);
    // The order is the tap number: entry 0 is the tap that cmd_audio_wav dumps for "tap":0, and
    // audio_tap_rate takes the same index.
    static const char* const names[] = {"spu_out", "cd_in", "host"};
    for (u32 i = 0; i < 3; ++i)
        r.add("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}",
              i ? "," : "", names[i], static_cast<ull>(t.frames[i]), static_cast<ull>(t.nonzero[i]),
              static_cast<ull>(t.audible[i]), t.peak[i], audio_tap_rate(i));
    // The key underruns appears twice in the reply: here it is the count from the tap snapshot,
    // and inside "out" it is the one from audio_output_stats.
    r.add("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,\"queue_lowater\":%u,"
          "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,",
          static_cast<ull>(t.pump_calls), static_cast<ull>(t.pump_skips), static_cast<ull>(t.underruns),
          t.queue_hiwater, t.queue_lowater, static_cast<ull>(t.mutes), static_cast<ull>(t.unmutes),
          static_cast<ull>(t.events_total));
    r.add("\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,"
          "\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f},\"spu_out\":{\"queued\":%u,\"drops\":%llu}}",
          active, legacy ? "legacy-push" : "bridge-pull", host_rate, fill_ms, target_ms, static_cast<ull>(underruns),
          static_cast<ull>(overflow), correction, static_cast<u32>(spu_output_available()),
          static_cast<ull>(spu_output_overflows()));
    dbg_reply("%s", r.c_str());
}

void cmd_audio_wav(int id, const char* line) {
    char path[512];
    if (!dbg_json_field(line, "path", path, sizeof path))
        return dbg_reply("{\"id\":%d,\"ok\":false,\"err\":\"missing path\"}", id);
    const long long tap = dbg_json_int(line, "tap", 0);
    // A request's path goes through the output rule before any writer sees it.
    const int frames = dbg_output_path_ok(path) && tap >= 0 && tap < 3 ? audio_wav_dump(static_cast<u32>(tap), path) : -1;
    if (frames < 0)
        return dbg_reply("{\"id\":%d,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}", id);
    dbg_reply("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu}", id,
              static_cast<int>(tap), static_cast<long long>(frames), audio_tap_rate(static_cast<u32>(tap)),
              static_cast<ull>(audio_tap_frames(static_cast<u32>(tap))));
}

void cmd_audio_events(int id, const char* line) {
    // Follows the pattern of cmd_spu_events with its own limits: up to 8192 events at 192 bytes
    // each, against a longest entry of under 130.
    const u32 count = static_cast<u32>(listing_count(line, 256, 8192));
    std::vector<AudioEvent> events;
    try {
        events.resize(count);
    } catch (const std::bad_alloc&) {
        return dbg_reply("{\"id\":%d,\"ok\":false,\"err\":\"alloc\"}", id);
    }
    const u32 n = audio_events_copy(events.data(), count);
    ReplyText r(size_t{192} * count + 256);
    r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, static_cast<ull>(audio_event_count()),
          n);
    for (u32 i = 0; i < n; ++i) {
        const AudioEvent& e = events[i];
        r.add("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}", i ? "," : "",
              static_cast<ull>(e.seq), static_cast<ull>(e.smp), e.frame, audio_kind_name(e.kind),
              static_cast<u32>(e.a), e.b);
    }
    r.s += "]}";
    dbg_reply("%s", r.c_str());
}

void cmd_card_buffer_dump(int id, const char* line) {
    const long long slot = dbg_json_int(line, "slot", 0);
    const long long offset = dbg_json_int(line, "offset", 0);
    long long len = dbg_json_int(line, "len", 256);
    // The slot is compared as a long long before it is narrowed, so a large value cannot wrap to 0
    // or 1.
    if (slot != 0 && slot != 1) return dbg_reply_error(id, "bad slot");
    // An offset equal to CARD_BYTES passes here, but the length is then trimmed to 0 and the
    // command ends with the read error below.
    if (offset < 0 || offset > CARD_BYTES) return dbg_reply_error(id, "bad offset");
    if (len <= 0) return dbg_reply_error(id, "bad len");
    // Trims the request to the end of the card: offset 131000 with len 256 leaves 72. The test
    // subtracts instead of adding, so a huge len cannot overflow it.
    if (len > CARD_BYTES - offset) len = CARD_BYTES - offset;
    std::vector<u8> bytes;
    try {
        // One byte more than len, so the vector is not empty when the trim gave 0.
        bytes.resize(static_cast<size_t>(len) + 1);
    } catch (const std::bad_alloc&) {
        return dbg_reply_error(id, "alloc failed");
    }
    // From here on got counts, not len: a short read yields a shorter hex string, and 0 is
    // reported as an error.
    const u32 got = len > 0 ? memcard_read_bytes(static_cast<u32>(slot), static_cast<u32>(offset),
                                                 static_cast<u32>(len), bytes.data())
                            : 0;
    if (got == 0) return dbg_reply_error(id, "slot empty or read failed");
    ReplyText r(size_t{got} * 2 + 256);
    r.add("{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", id, static_cast<int>(slot),
          static_cast<int>(offset), static_cast<int>(got));
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < got; ++i) {
        r.s += digits[bytes[i] >> 4];
        r.s += digits[bytes[i] & 15];
    }
    r.s += "\"}";
    dbg_reply_raw(r.c_str());
}

// Sends one JSON object in seven pieces, so no other reply may go out between the first call and
// the closing braces.
void cmd_sio_arm_audit(int id, const char*) {
    SioArmAuditInfo a{};
    sio_arm_audit_info(&a);
    dbg_reply("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
              sio_countdown_after_last_card());
    audit_piece("card", a.card);
    dbg_reply(",");
    audit_piece("pad", a.pad);
    dbg_reply(",");
    audit_piece("none", a.none);
    dbg_reply("}}\n");
}

void cmd_sio_burst_stats(int id, const char*) {
    SioBurstLoopStats s{};
    sio_clear_burst_stats(&s);
    // Names for value[8], the last break reason; a number above 3 shows as n/a and stays inside
    // the array. value[0] to value[7] are matched to the keys by position alone, so the reply has
    // to follow the order in which they are filled.
    static const char* const reasons[] = {"n/a", "idle", "mode_clear", "capped"};
    const u64 reason = s.value[8];
    dbg_reply("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
              "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
              "\"last_break_reason\":\"%s\"}\n",
              id, static_cast<ull>(s.value[0]), static_cast<ull>(s.value[1]), static_cast<ull>(s.value[2]),
              static_cast<ull>(s.value[3]), static_cast<ull>(s.value[4]), static_cast<ull>(s.value[5]),
              static_cast<ull>(s.value[6]), static_cast<ull>(s.value[7]), reasons[reason <= 3 ? reason : 0]);
}

void cmd_pace_state(int id, const char*) {
    SioBurstStats s{};
    sio_get_burst_stats(&s);
    s32 busy = 0;
    // The last output is the one needed, reported as timing_active; the other four are passed as
    // null.
    sio_timing_info(nullptr, nullptr, nullptr, nullptr, &busy);
    const char* owner = s.bus_owner == 0 ? "none" : s.bus_owner == 1 ? "card" : s.bus_owner == 2 ? "pad" : "unknown";
    dbg_reply("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
              "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,"
              "\"ack_remaining\":%llu,\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,"
              "\"tx_writes_dropped_busy\":%llu,\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
              "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
              "\"cross_device_pad_during_card\":%llu}\n",
              id, s.model ? "cycle_paced" : "access_legacy", static_cast<ull>(s.quantum), busy,
              static_cast<ull>(s.shift_active), static_cast<ull>(s.shift_remaining), static_cast<ull>(s.tx_buffered),
              static_cast<ull>(s.ack_active), static_cast<ull>(s.ack_remaining), owner,
              static_cast<ull>(s.bus_byte_index), static_cast<ull>(s.tx_writes_buffered),
              static_cast<ull>(s.tx_writes_dropped_busy), static_cast<ull>(s.tx_writes_dropped_cross_device),
              static_cast<ull>(s.tx_buffer_promoted), static_cast<ull>(s.tx_buffer_promoted_during_card),
              static_cast<ull>(s.pad_byte_processed_in_card_data), static_cast<ull>(s.cross_device_pad_during_card));
}

void cmd_chain_trace(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void cmd_sio_trace(int id, const char* line) {
    const u32 requested = static_cast<u32>(listing_count(line, 64, SIO_BYTE_TRACE_CAPACITY));
    const SioByteTraceRecord* ring = nullptr;
    s32 head = 0;
    const u32 total = sio_byte_trace(&ring, &head);
    const u32 count = ring ? (total < requested ? total : requested) : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, static_cast<int>(count));
    for (u32 k = 0; k < count; ++k) {
        if (k) dbg_reply(",");
        // head is taken as the slot after the newest record, so the listing starts count slots
        // before it and runs oldest to newest: head 10 and count 3 give slots 7, 8 and 9. When
        // head is below count the unsigned subtraction wraps, which still lands on the right slot
        // as long as the capacity is a power of two.
        byte_trace_piece(ring[(static_cast<u32>(head) - count + k) % SIO_BYTE_TRACE_CAPACITY]);
    }
    dbg_reply("]}\n");
}

void cmd_sio_trace_window(int id, const char* line) {
    const long long seq = dbg_json_int(line, "seq", -1);
    if (seq < 0) return dbg_reply_error(id, "missing seq");
    // Values of before and after below 0 count as 0, which leaves a window of seq alone.
    const long long before = std::max(0LL, dbg_json_int(line, "before", 8));
    const long long after = std::max(0LL, dbg_json_int(line, "after", 16));
    const SioByteTraceRecord* ring = nullptr;
    s32 head = 0;
    const u32 total = sio_byte_trace(&ring, &head);
    // Records with lower sequence numbers have been overwritten. Until total exceeds the capacity
    // none have, and oldest is 0.
    const u64 oldest = total >= SIO_BYTE_TRACE_CAPACITY ? total - SIO_BYTE_TRACE_CAPACITY : 0;
    // A before greater than seq starts the window at 0, since the subtraction would go negative
    // and wrap when cast: seq 5 with before 8 starts at 0, seq 20 with before 8 at 12. The start
    // is then raised to the oldest record still held.
    const u64 first = std::max<u64>(oldest, before > seq ? 0 : static_cast<u64>(seq - before));
    u64 last = static_cast<u64>(seq) + static_cast<u64>(after);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id, total,
              static_cast<u32>(oldest), static_cast<int>(dbg_clamp(seq, 0, INT32_MAX)));
    int emitted = 0;
    // total must be non-zero before total - 1 is taken, or it would wrap to a huge last. A window
    // that starts beyond the newest record leaves first above last, and the loop does not run.
    if (ring && total > 0) {
        if (last > u64{total} - 1) last = u64{total} - 1;
        for (u64 s = first; s <= last; ++s) {
            const SioByteTraceRecord& e = ring[s % SIO_BYTE_TRACE_CAPACITY];
            // Record s lives in slot s modulo the capacity. A slot holding another sequence number
            // is passed over, so the listing may have gaps, and emitted gives the number really
            // sent.
            if (e.seq != s) continue;
            if (emitted++) dbg_reply(",");
            byte_trace_piece(e);
        }
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

void cmd_sio_pc_trace(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
    dbg_reply("]}\n");
}

// The trace is empty, yet byte_seq is still required: a request without it gets the error reply,
// and a valid one is echoed back with no entries.
void cmd_sio_pc_window(int id, const char* line) {
    long long seq;
    if (!byte_seq(id, line, &seq)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%lld,\"entries\":[", id, seq);
    dbg_reply("],\"emitted\":0}\n");
}

void cmd_sio_ctrl_reg_trace(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
    dbg_reply("]}\n");
}

void cmd_sio_ctrl_reg_window(int id, const char* line) {
    long long seq;
    if (!byte_seq(id, line, &seq)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%lld,\"entries\":[", id, seq);
    dbg_reply("],\"emitted\":0}\n");
}

// With no records held there is nothing to drop, so the clear just acknowledges.
void cmd_sio_ctrl_reg_clear(int id, const char*) { dbg_reply_ok(id); }

void cmd_restore_trace(int id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void cmd_restore_trace_window(int id, const char* line) {
    long long seq;
    if (!byte_seq(id, line, &seq)) return;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%lld,\"entries\":[],\"emitted\":0}", id,
              seq);
}

void cmd_restore_trace_clear(int id, const char*) { dbg_reply_ok(id); }
