// Controller side of SIO0: digital, analog, JogCon and NeGcon pads answering
// the read command and the DualShock configuration commands byte by byte.
#include "input/sio_pad.h"

#include <cstring>

#include "input/sio_internal.h"

namespace {

constexpr u8 CMD_READ = 0x42;
constexpr u8 CMD_CONFIG = 0x43;
constexpr u8 CMD_SET_MODE = 0x44;
constexpr u8 CMD_STATUS = 0x45;
constexpr u8 CMD_ACT_46 = 0x46;
constexpr u8 CMD_ACT_47 = 0x47;
constexpr u8 CMD_ACT_4C = 0x4C;
constexpr u8 CMD_MOTOR_MAP = 0x4D;
constexpr u8 CMD_4F = 0x4F;
constexpr u8 ID_CONFIG = 0xF3;

// Indexed by pad type. The low digit counts the halfwords after 0x5A, so it must agree with the
// reply length: 0x41 has one (4 bytes in total), the others three (8 bytes).
constexpr u8 TYPE_IDS[4] = {0x41, 0x73, 0xE3, 0x23};

PadPort* pad(u32 port) { return port <= 1 ? &g_sio.pads[port] : nullptr; }

// An unknown type becomes 0, which keeps every lookup in TYPE_IDS within its four entries.
u8 sanitize_type(u32 type) { return type <= PAD_TYPE_NEGCON ? static_cast<u8>(type) : 0; }

// Leaves the negcon bytes alone; what goes is the configuration and motor state that must not
// carry over between a NeGcon and another pad.
void clear_negcon_state(PadPort& p) {
    p.config_mode = 0;
    p.mode_locked = 0;
    std::memset(p.motor_map, PAD_MOTOR_NONE, sizeof p.motor_map);
    p.motor_small = 0;
    p.motor_large = 0;
}

void apply_type(PadPort& p, u8 t) {
    const u8 old = p.type;
    if (t != old) {
        p.jog_last = 0;
        p.jog_force = 0;
    }
    if ((old == PAD_TYPE_NEGCON) != (t == PAD_TYPE_NEGCON)) clear_negcon_state(p);
    // Remembers which analog form command 0x44 returns to; switching to digital or NeGcon leaves
    // it unchanged.
    if (t == PAD_TYPE_ANALOG || t == PAD_TYPE_JOGCON) p.analog_kind = t;
    p.type = t;
    p.pending_type = PAD_NO_PENDING_TYPE;
}

void apply_pending_type(PadPort& p) {
    // The request stays pending while the pad is in configuration mode and is tried again at the
    // next idle byte.
    if (p.pending_type == PAD_NO_PENDING_TYPE || p.config_mode) return;
    const bool crosses_negcon = (p.type == PAD_TYPE_NEGCON) != (p.pending_type == PAD_TYPE_NEGCON);
    // A mode lock holds back changes such as digital to analog, but not a change to or from
    // NeGcon, which also clears the lock in apply_type.
    if (p.mode_locked && !crosses_negcon) return;
    apply_type(p, p.pending_type);
}

// The range test comes first so that the shift count is valid.
bool is_connected(s32 port) { return port >= 0 && port <= 1 && (g_sio.connected >> port) & 1; }

void set_reply(const u8 (&bytes)[8]) { std::memcpy(g_sio.reply, bytes, 8); }

void set_reply_tail(u8 a, u8 b, u8 c, u8 d) {
    g_sio.reply[4] = a;
    g_sio.reply[5] = b;
    g_sio.reply[6] = c;
    g_sio.reply[7] = d;
}

void fill_read_header(const PadPort& p, u8 id) {
    g_sio.reply[0] = id;
    g_sio.reply[1] = 0x5A;
    g_sio.reply[2] = static_cast<u8>(p.buttons);
    g_sio.reply[3] = static_cast<u8>(p.buttons >> 8);
}

void sio_jogcon_response(PadPort& p, u8 id) {
    fill_read_header(p, id);
    // The wheel's distance from centre as a signed value, sent sign-extended with the low byte
    // first: 0x70 gives -16, 0xFFF0, so bytes 0xF0 and 0xFF.
    const s8 pos = static_cast<s8>(static_cast<u8>(p.sticks[0] - 0x80));
    const u16 wide = static_cast<u16>(static_cast<s16>(pos));
    g_sio.reply[4] = static_cast<u8>(wide);
    g_sio.reply[5] = static_cast<u8>(wide >> 8);
    // Direction since the previous JogCon reply: 1 up, 2 down, 0 unchanged. Building a reply
    // therefore changes state, because jog_last moves to the new position.
    const u8 dir = pos > p.jog_last ? 1 : pos < p.jog_last ? 2 : 0;
    g_sio.reply[6] = static_cast<u8>((p.jog_force << 4) | dir);
    g_sio.reply[7] = 0;
    p.jog_last = pos;
}

// The reply to a read (also the 0x43 reply outside configuration mode).
void build_read_reply(PadPort& p, u8 id) {
    if (p.type == PAD_TYPE_JOGCON) {
        sio_jogcon_response(p, id);
        g_sio.reply_len = 8;
        return;
    }
    fill_read_header(p, id);
    // In configuration mode a digital pad also sends eight bytes, matching the three halfwords
    // announced by ID 0xF3.
    if (p.type == PAD_TYPE_DIGITAL && !p.config_mode) {
        g_sio.reply_len = 4;
        return;
    }
    // The right stick goes out before the left, unlike the order in sticks.
    g_sio.reply[4] = p.sticks[2];
    g_sio.reply[5] = p.sticks[3];
    g_sio.reply[6] = p.sticks[0];
    g_sio.reply[7] = p.sticks[1];
    g_sio.reply_len = 8;
}

// Sends the first reply byte in answer to the command itself; poll_command has already set
// reply_index to 1 for the next exchange.
bool start_reply(u8 first) {
    g_sio.pad_state = 2;
    return sio_answer(first, true);
}

// The missing acknowledge marks the end of the transfer. Ending the poll clears the command and
// reply length, so the byte to send is passed in by value.
bool end_poll_with(u8 byte) {
    sio_pad_end_poll();
    return sio_answer(byte, false);
}

// Configuration commands with the fixed replies of the legacy mode.
bool legacy_config_command(const PadPort& p, u8 c) {
    // No configuration mode is required here, and 0x44 and 0x4F fall to the default, ending the
    // poll.
    switch (c) {
    case CMD_STATUS: set_reply({0xF3, 0x5A, 0x03, p.type != PAD_TYPE_DIGITAL, 0x01, 0x02, 0x01, 0x00}); break;
    case CMD_ACT_46: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}); break;
    case CMD_ACT_47: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); break;
    case CMD_ACT_4C: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}); break;
    case CMD_MOTOR_MAP: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); break;
    default: return end_poll_with(0xFF);
    }
    g_sio.reply_len = 8;
    return start_reply(ID_CONFIG);
}

// Configuration commands 0x44-0x4F, answered in configuration mode only.
bool config_command(const PadPort& p, u8 c) {
    if (!p.config_mode) return end_poll_with(0xFF);
    const bool jog = p.type == PAD_TYPE_JOGCON;
    switch (c) {
    // The reply is all zeros; the effect of 0x44 comes from its parameter bytes in take_parameter.
    case CMD_SET_MODE:
    case CMD_4F: set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0}); break;
    case CMD_STATUS:
        if (jog) set_reply({0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00});
        else set_reply({0xF3, 0x5A, 0x03, p.type != PAD_TYPE_DIGITAL, 0x01, 0x02, 0x01, 0x00});
        break;
    case CMD_ACT_46:
        // The JogCon tail starts as zeros and is filled in by take_parameter once the selecting
        // parameter byte arrives.
        if (jog) set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
        else set_reply({0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A});
        break;
    case CMD_ACT_47: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); break;
    case CMD_ACT_4C:
        if (jog) set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
        else set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
        break;
    case CMD_MOTOR_MAP:
        g_sio.reply[0] = 0xF3;
        g_sio.reply[1] = 0x5A;
        // Copies the old map before the parameters overwrite it, so the host reads back the
        // previous assignment while sending a new one.
        std::memcpy(g_sio.reply + 2, p.motor_map, 6);
        break;
    default: return end_poll_with(0xFF);
    }
    g_sio.reply_len = 8;
    return start_reply(ID_CONFIG);
}

bool poll_idle(u8 b) {
    // Type changes are applied between polls, on both ports and for whatever byte arrives, so a
    // deferred request cannot alter a reply halfway.
    apply_pending_type(g_sio.pads[0]);
    apply_pending_type(g_sio.pads[1]);
    if (b == 0x01 && is_connected(g_sio.port_select)) {
        // Latches the port for the rest of the poll; later bytes use pad_port.
        g_sio.pad_port = g_sio.port_select;
        g_sio.pad_state = 1;
        return sio_answer(0xFF, true);
    }
    return sio_answer(0xFF, false);
}

bool poll_command(u8 c) {
    SioState& s = g_sio;
    s.command = c;
    s.reply_index = 1;
    // The pad may have been unplugged since its address byte.
    if (!is_connected(s.pad_port)) return end_poll_with(0xFF);
    PadPort& p = s.pads[s.pad_port];
    // A NeGcon keeps its own ID even if config_mode is set; the other types report 0xF3 while
    // configuring.
    const u8 id = p.type == PAD_TYPE_NEGCON ? TYPE_IDS[PAD_TYPE_NEGCON]
                  : p.config_mode           ? ID_CONFIG
                                            : TYPE_IDS[p.type];
    if (p.type == PAD_TYPE_NEGCON) {
        fill_read_header(p, id);
        s.reply[4] = p.sticks[0];
        std::memcpy(s.reply + 5, p.negcon, 3);
        // A NeGcon answers any command but a read with its ID and no acknowledge, so it never
        // reaches the configuration code below.
        if (c != CMD_READ) return end_poll_with(id);
        s.reply_len = 8;
        return start_reply(id);
    }
    if (c == CMD_READ) {
        build_read_reply(p, id);
        return start_reply(id);
    }
    if (!p.analog_capable || !g_sio_keep.dualshock) return end_poll_with(0xFF);
    if (c == CMD_CONFIG) {
        if (g_sio_keep.legacy_config) {
            set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
            s.reply_len = 8;
        } else if (p.config_mode) {
            set_reply({id, 0x5A, 0, 0, 0, 0, 0, 0});
            s.reply_len = 8;
        } else {
            // Entering configuration mode is answered like a read; the mode changes when the
            // parameter arrives, so ID 0xF3 first appears in the next poll.
            build_read_reply(p, id);
        }
        // Taken from the reply, not from id: the legacy form begins with 0xF3 even when id is
        // 0x41.
        return start_reply(s.reply[0]);
    }
    return g_sio_keep.legacy_config ? legacy_config_command(p, c) : config_command(p, c);
}

// Parameter bytes that arrive while the reply is sent.
void take_parameter(PadPort& p, u8 i, u8 b) {
    // Index i is the reply byte about to be sent. The byte after the command has i = 1, so the
    // first meaningful parameter has i = 2.
    SioState& s = g_sio;
    const u8 c = s.command;
    // Reply bytes 4 to 7 are still unsent at i = 2, so the parameter can choose them: 0x46 with 1
    // ends in 01 01 01 14.
    if (p.type == PAD_TYPE_JOGCON && i == 2) {
        if (c == CMD_ACT_46 && b == 1) set_reply_tail(1, 1, 1, 0x14);
        else if (c == CMD_ACT_46 && b == 0) set_reply_tail(1, 2, 0, 0x0A);
        else if (c == CMD_ACT_47 && b != 0) set_reply_tail(0, 0, 0, 0);
        else if (c == CMD_ACT_4C && b == 1) s.reply[4] = 3;
        else if (c == CMD_ACT_4C && b == 0) s.reply[5] = 4;
    }
    if (c == CMD_READ && i >= 2 && i <= 7 && p.type != PAD_TYPE_NEGCON) {
        // Each parameter goes where the map sends it: 0 is the small motor, 1 the large, other
        // values are ignored. With map 00 01, the bytes FF 80 at i = 2 and 3 set small to 0xFF and
        // large to 0x80. A four-byte digital reply ends after i = 3, so later map entries get
        // nothing.
        const u8 m = p.motor_map[i - 2];
        // The upper four bits become the force, which appears in the following read because this
        // reply is already built: 0x35 gives 3.
        if (p.type == PAD_TYPE_JOGCON && m == 0) p.jog_force = static_cast<u8>(b >> 4);
        else if (m == 0) p.motor_small = b;
        else if (m == 1) p.motor_large = b;
    }
    // Stored in legacy mode too, although the reply there is fixed zeros.
    if (c == CMD_MOTOR_MAP && i >= 2 && i <= 7) p.motor_map[i - 2] = b;
    if (!g_sio_keep.legacy_config && s.pad_port >= 0) {
        if (c == CMD_CONFIG && i == 2) p.config_mode = b == 1;
        if (c == CMD_SET_MODE && i == 2) {
            // Sets the type directly, keeping motor and jog state, and drops a pending request so
            // that it cannot undo the mode the guest chose.
            p.type = b == 1 ? p.analog_kind : u8{PAD_TYPE_DIGITAL};
            p.pending_type = PAD_NO_PENDING_TYPE;
        }
        if (c == CMD_SET_MODE && i == 3) {
            // Other values leave the lock as it was.
            if (b == 2) p.mode_locked = 0;
            if (b == 3) p.mode_locked = 1;
        }
    }
}

bool poll_reply(u8 b) {
    SioState& s = g_sio;
    const u8 i = s.reply_index;
    const s32 port = s.pad_port >= 0 ? s.pad_port : s.port_select;
    // Must run before the reply byte is read, since it may patch it, and before the poll ends,
    // since that clears the command.
    if (port >= 0 && port <= 1) take_parameter(s.pads[port], i, b);
    if (i >= s.reply_len) return end_poll_with(0xFF);
    const u8 out = s.reply[i];
    s.reply_index = static_cast<u8>(i + 1);
    // The last byte goes out without an acknowledge: with length 4, indexes 1 and 2 are
    // acknowledged and 3 is not.
    if (s.reply_index == s.reply_len) return end_poll_with(out);
    return sio_answer(out, true);
}

// Does not touch the negcon bytes; sio_pad_init_ports clears them itself, while sio_pad_reset
// keeps them.
void reset_port(PadPort& p) {
    p.analog_capable = 1;
    p.type = PAD_TYPE_DIGITAL;
    p.pending_type = PAD_NO_PENDING_TYPE;
    p.analog_kind = PAD_TYPE_ANALOG;
    p.config_mode = 0;
    p.mode_locked = 0;
    p.buttons = 0xFFFF;
    std::memset(p.sticks, 0x80, sizeof p.sticks);
    std::memset(p.motor_map, PAD_MOTOR_NONE, sizeof p.motor_map);
    p.motor_small = 0;
    p.motor_large = 0;
    p.jog_last = 0;
    p.jog_force = 0;
}

}  // namespace

// A poll moves from idle (0) through the command (1) to the reply (2) and back to 0; any other
// state counts as idle.
bool sio_pad_exchange(u8 byte) {
    switch (g_sio.pad_state) {
    case 1: return poll_command(byte);
    case 2: return poll_reply(byte);
    default: return poll_idle(byte);
    }
}

// The reply bytes, the latched port and each pad's configuration mode survive; configuration mode
// has to last across polls.
void sio_pad_end_poll() {
    g_sio.pad_state = 0;
    g_sio.reply_len = 0;
    g_sio.reply_index = 0;
    g_sio.command = 0;
}

void sio_pad_init_ports() {
    for (PadPort& p : g_sio.pads) {
        reset_port(p);
        std::memset(p.negcon, 0, sizeof p.negcon);
    }
    // Both ports start unplugged here, whereas sio_pad_reset leaves both connected.
    g_sio.connected = 0;
    sio_pad_end_poll();
    g_sio.pad_port = 0;
}

// A reply copies the buttons when the command byte arrives, so a change during the reply shows in
// the next poll.
void sio_pad_set_buttons(u32 port, u16 buttons) {
    if (PadPort* p = pad(port)) p->buttons = buttons;
}

void sio_pad_set_axes(u32 port, u8 lx, u8 ly, u8 rx, u8 ry) {
    if (PadPort* p = pad(port)) {
        p->sticks[0] = lx;
        p->sticks[1] = ly;
        p->sticks[2] = rx;
        p->sticks[3] = ry;
    }
}

void sio_pad_set_negcon(u32 port, u8 a, u8 b, u8 c) {
    if (PadPort* p = pad(port)) {
        p->negcon[0] = a;
        p->negcon[1] = b;
        p->negcon[2] = c;
    }
}

void sio_pad_set_type(u32 port, u32 type) {
    PadPort* p = pad(port);
    if (!p) return;
    const u8 t = sanitize_type(type);
    // Takes effect at once, though the type change waits; without it poll_command would refuse the
    // JogCon's configuration commands.
    if (t == PAD_TYPE_JOGCON) p->analog_capable = 1;
    // Asking for the current type cancels an earlier pending request.
    p->pending_type = t == p->type ? PAD_NO_PENDING_TYPE : t;
}

void sio_pad_set_type_now(u32 port, u32 type, u8 lx, u8 ly, u8 rx, u8 ry) {
    PadPort* p = pad(port);
    if (!p) return;
    const u8 t = sanitize_type(type);
    if (t == PAD_TYPE_JOGCON) p->analog_capable = 1;
    // Ignores the mode lock and configuration mode, and does not wait for a running poll to end.
    apply_type(*p, t);
    sio_pad_set_axes(port, lx, ly, rx, ry);
}

void sio_pad_set_analog(u32 port, int analog, u8 lx, u8 ly, u8 rx, u8 ry) {
    PadPort* p = pad(port);
    if (!p) return;
    const u8 t = analog ? PAD_TYPE_ANALOG : PAD_TYPE_DIGITAL;
    if (t != p->type) {
        p->jog_last = 0;
        p->jog_force = 0;
    }
    // The new type is never NeGcon here, so leaving NeGcon is the one crossing to handle.
    if (p->type == PAD_TYPE_NEGCON) clear_negcon_state(*p);
    if (analog) p->analog_kind = PAD_TYPE_ANALOG;
    p->type = t;
    p->pending_type = PAD_NO_PENDING_TYPE;
    sio_pad_set_axes(port, lx, ly, rx, ry);
}

void sio_pad_set_connected(u32 port, int on) {
    PadPort* p = pad(port);
    if (!p) return;
    if (on) {
        g_sio.connected = static_cast<u8>(g_sio.connected | (1u << port));
        return;
    }
    // Unplugging stops the motors and jog force, but type, lock, motor map and buttons stay for
    // the next connection.
    g_sio.connected = static_cast<u8>(g_sio.connected & ~(1u << port));
    p->motor_small = 0;
    p->motor_large = 0;
    p->jog_last = 0;
    p->jog_force = 0;
}

void sio_pad_connect(u32 port) { sio_pad_set_connected(port, 1); }

void sio_pad_set_analog_capable(u32 port, int on) {
    PadPort* p = pad(port);
    if (!p) return;
    p->analog_capable = on ? 1 : 0;
    if (!on) {
        p->motor_small = 0;
        p->motor_large = 0;
        // Configuration commands are now refused, so a pad left in this mode could not leave it
        // and its pending type would never apply.
        p->config_mode = 0;
    }
}

void sio_pad_set_legacy_config(int on) {
    g_sio_keep.legacy_config = on ? 1 : 0;
    // Cleared for either setting: in legacy mode 0x43 no longer changes config_mode, so the guest
    // could not end it.
    g_sio.pads[0].config_mode = 0;
    g_sio.pads[1].config_mode = 0;
}

void sio_pad_set_dualshock(int on) {
    g_sio_keep.dualshock = on ? 1 : 0;
    if (on) return;
    g_sio.pads[0].config_mode = 0;
    g_sio.pads[1].config_mode = 0;
}

void sio_pad_reset(int) {
    sio_pad_end_poll();
    g_sio.port_select = 0;
    g_sio.pad_port = 0;
    std::memset(g_sio.reply, 0, sizeof g_sio.reply);
    if (g_sio.device == SIO_DEVICE_PAD) g_sio.device = SIO_DEVICE_NONE;
    for (PadPort& p : g_sio.pads) {
        const s8 jog_last = p.jog_last;
        const u8 jog_force = p.jog_force;
        const bool was_digital = p.type == PAD_TYPE_DIGITAL;
        reset_port(p);
        // The reset makes the pad digital, so for a pad already digital the type is unchanged and
        // the jog state is kept, as in apply_type.
        if (was_digital) {
            p.jog_last = jog_last;
            p.jog_force = jog_force;
        }
    }
    g_sio.connected = 0x03;
}

void sio_pad_set_port0_buttons(u16 buttons) { g_sio.pads[0].buttons = buttons; }
// Records the request for sio_multitap_requested; the exchange code does not consult it.
void sio_set_multitap(int on) { g_sio_keep.multitap_requested = on ? 1 : 0; }
void sio_set_multitap_port(int) {}

// An unplugged or out-of-range port reads as zero. Either output may be null, and the small
// motor's value is also returned.
u8 sio_pad_rumble(u32 port, u8* small, u8* large) {
    const PadPort* p = pad(port);
    const bool live = p && is_connected(static_cast<s32>(port));
    const u8 s = live ? p->motor_small : 0;
    const u8 l = live ? p->motor_large : 0;
    if (small) *small = s;
    if (large) *large = l;
    return s;
}

u16 sio_pad_buttons() { return g_sio.pads[0].buttons; }

u16 sio_pad_port_buttons(u32 port) {
    const PadPort* p = pad(port);
    return p ? p->buttons : 0xFFFF;
}

// A port above 1 reads as centred sticks, 0x80 each.
void sio_pad_axes(u32 port, u8 out[4]) {
    const PadPort* p = pad(port);
    if (p) std::memcpy(out, p->sticks, 4);
    else std::memset(out, 0x80, 4);
}

u16 sio_pad_negcon(u32 port, u8* third) {
    const PadPort* p = pad(port);
    if (third) *third = p ? p->negcon[2] : 0;
    // The first value is the low byte: 0x12 and 0x34 give 0x3412.
    return p ? static_cast<u16>(p->negcon[0] | (p->negcon[1] << 8)) : 0;
}

u32 sio_pad_type(u32 port) { return port <= 1 ? g_sio.pads[port].type : 0; }
int sio_pad_mode_locked(u32 port) { return port <= 1 ? g_sio.pads[port].mode_locked : 0; }
int sio_pad_connected(u32 port) { return port <= 1 ? (g_sio.connected >> port) & 1 : 0; }
int sio_pad_rumble_enabled(u32 port) { return port <= 1 ? g_sio.pads[port].analog_capable : 0; }
int sio_pad_legacy_config() { return g_sio_keep.legacy_config; }
int sio_pad_dualshock() { return g_sio_keep.dualshock; }
int sio_multitap_requested() { return g_sio_keep.multitap_requested; }
int sio_multitap_available() { return 0; }
int sio_multitap_port() { return 0; }
