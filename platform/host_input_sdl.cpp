// Host input on SDL2 (2.26). SDL2 differs from the SDL3 shape of the layer in
// a few places, all bridged here:
//   - SDL2 opens joysticks by device index; calls by instance id look the
//     index up among the connected devices first;
//   - SDL2 has 21 controller buttons (numbered as SDL3's first 21) and labels
//     Nintendo face buttons by their print unless told to report position;
//   - event stamps are milliseconds, scaled to nanoseconds as the window
//     side's tick clock is, so stamps and "now" compare;
//   - a controller-added event names a device index, not an instance id.
#include "platform/host_input.h"

#include "platform/host_sdl_lib.h"

#include <algorithm>
#include <cstring>

namespace {

// Fills the HostInputOps table with calls into SDL2 and converts between its types and the host
// layer's, keeping no state of its own. Handles are SDL_GameController pointers cast back and
// forth, while calls by instance id mostly go through device_index to find the index SDL2 wants.
// Events run from sdl_poll through translate, which either rewrites an SDL event as a HostEvent or
// rejects it. Buttons, axes, scancodes and modifier bits cross over without a mapping table, so
// these assertions stop the build if the numberings ever differ.
static_assert(int{SDL_CONTROLLER_BUTTON_MAX} == 21 &&
                  int{SDL_CONTROLLER_BUTTON_TOUCHPAD} == int{HOST_GAMEPAD_BUTTON_TOUCHPAD} &&
                  int{SDL_CONTROLLER_BUTTON_PADDLE4} == int{HOST_GAMEPAD_BUTTON_LEFT_PADDLE2},
              "SDL2's controller buttons are SDL3's first 21");
static_assert(int{SDL_CONTROLLER_AXIS_MAX} == int{HOST_GAMEPAD_AXIS_COUNT} &&
                  int{SDL_CONTROLLER_AXIS_TRIGGERRIGHT} == int{HOST_GAMEPAD_AXIS_RIGHT_TRIGGER},
              "SDL2's controller axes are SDL3's");
// sdl_keyboard_state hands out SDL's own array, so its length has to match what callers index by.
static_assert(SDL_NUM_SCANCODES == HOST_NUM_SCANCODES);
// Modifier bits are passed on as they are, both in sdl_mod_state and in key events; these three
// are spot checks of the shared layout.
static_assert(KMOD_LCTRL == HOST_KMOD_LCTRL && KMOD_RALT == HOST_KMOD_RALT && KMOD_NUM == HOST_KMOD_NUM);

SDL_GameController* controller(HostGamepad* g) { return reinterpret_cast<SDL_GameController*>(g); }
HostGamepad* handle(SDL_GameController* c) { return reinterpret_cast<HostGamepad*>(c); }

// Device indices shift as controllers come and go, so the index is searched for on each call and
// must not be stored. Returns -1 when no connected device has the id; a negative count from SDL
// simply skips the loop.
int device_index(HostJoystickId id) {
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
    return -1;
}

HostGuid to_host(SDL_JoystickGUID g) {
    HostGuid out;
    std::memcpy(out.data, g.data, sizeof out.data);
    return out;
}

bool sdl_init() {
    // SDL3 numbers face buttons by position; so must we.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    // SDL counts initialisations per subsystem, so this adds to a start made elsewhere rather than
    // repeating it. SDL reports success as 0.
    return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) == 0;
}

void sdl_quit() {
    // The flags must match those in sdl_init, since each quit takes back one initialisation of
    // each subsystem named.
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS);
}

int sdl_get_joysticks(HostJoystickId* out, int capacity) {
    // SDL reports an error as a negative count, treated here as no joysticks.
    const int n = std::max(SDL_NumJoysticks(), 0);
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        // A device may vanish between the count and this query, and SDL then answers -1. Skipping
        // it leaves no gap in the output, because count advances only for valid ids.
        if (id < 0) continue;
        // Ids beyond the capacity are still counted but not stored: five devices with room for
        // four return 5.
        if (count < capacity) out[count] = id;
        ++count;
    }
    return count;
}

bool sdl_is_gamepad(HostJoystickId id) {
    const int index = device_index(id);
    return index >= 0 && SDL_IsGameController(index);
}

HostGuid sdl_guid_for_id(HostJoystickId id) {
    const int index = device_index(id);
    return index >= 0 ? to_host(SDL_JoystickGetDeviceGUID(index)) : HostGuid{};
}

HostGamepad* sdl_open_gamepad(HostJoystickId id) {
    const int index = device_index(id);
    // SDL counts opens of the same controller and returns the same pointer, so each successful
    // open needs its own close. A failed open stays null through the cast.
    return index >= 0 ? handle(SDL_GameControllerOpen(index)) : nullptr;
}

void sdl_close_gamepad(HostGamepad* g) { SDL_GameControllerClose(controller(g)); }

HostGamepad* sdl_gamepad_from_id(HostJoystickId id) { return handle(SDL_GameControllerFromInstanceID(id)); }

bool sdl_gamepad_connected(HostGamepad* g) { return SDL_GameControllerGetAttached(controller(g)); }

HostJoystickId sdl_gamepad_id(HostGamepad* g) {
    // The joystick belongs to the controller and is only borrowed here, so it must not be closed
    // separately.
    SDL_Joystick* j = SDL_GameControllerGetJoystick(controller(g));
    return j ? SDL_JoystickInstanceID(j) : HOST_JOYSTICK_NONE;
}

HostGuid sdl_gamepad_guid(HostGamepad* g) {
    SDL_Joystick* j = SDL_GameControllerGetJoystick(controller(g));
    return j ? to_host(SDL_JoystickGetGUID(j)) : HostGuid{};
}

const char* sdl_gamepad_name(HostGamepad* g) { return SDL_GameControllerName(controller(g)); }

bool sdl_rumble(HostGamepad* g, u16 low, u16 high, u32 ms) {
    // SDL returns 0 on success and -1 where rumble is not supported, so the comparison turns its
    // result into true for success.
    return SDL_GameControllerRumble(controller(g), low, high, ms) == 0;
}

bool sdl_has_axis(HostGamepad* g, int axis) {
    return SDL_GameControllerHasAxis(controller(g), static_cast<SDL_GameControllerAxis>(axis));
}

bool sdl_button(HostGamepad* g, int button) {
    if (button >= SDL_CONTROLLER_BUTTON_MAX) return false;  // SDL3's MISC2..MISC6
    return SDL_GameControllerGetButton(controller(g), static_cast<SDL_GameControllerButton>(button)) != 0;
}

s16 sdl_axis(HostGamepad* g, int axis) {
    return SDL_GameControllerGetAxis(controller(g), static_cast<SDL_GameControllerAxis>(axis));
}

// The array belongs to SDL and must not be freed. Its contents change as events are pumped, so a
// caller that compares two moments needs its own copy.
const u8* sdl_keyboard_state() { return SDL_GetKeyboardState(nullptr); }

u16 sdl_mod_state() { return static_cast<u16>(SDL_GetModState()); }

// SDL2's mouse positions are whole numbers.
u32 sdl_mouse_from(Uint32 (*state)(int*, int*), float* x, float* y) {
    // SDL writes ints, so they land in locals first; this also lets the caller pass null for
    // either coordinate.
    int ix = 0, iy = 0;
    const u32 buttons = state(&ix, &iy);
    if (x) *x = static_cast<float>(ix);
    if (y) *y = static_cast<float>(iy);
    return buttons;
}
// Position relative to the focused window, where sdl_global_mouse below gives desktop coordinates.
u32 sdl_mouse(float* x, float* y) { return sdl_mouse_from(SDL_GetMouseState, x, y); }
u32 sdl_global_mouse(float* x, float* y) { return sdl_mouse_from(SDL_GetGlobalMouseState, x, y); }

// SDL2 stamps events with SDL_GetTicks.
constexpr u64 NS_PER_MS = 1000000;

void sdl_pump() { SDL_PumpEvents(); }

// Returns false for events the layer has no record for. The output may already have been
// overwritten by then, so it is meaningful only after true.
bool translate(const SDL_Event& e, HostEvent* out) {
    *out = HostEvent{};
    // Widened to 64 bits before the multiplication, since a 32-bit product would overflow after
    // about 4.29 seconds. A stamp of 1500 ms becomes 1500000000 ns.
    out->timestamp_ns = u64{e.common.timestamp} * NS_PER_MS;
    switch (e.type) {
        case SDL_QUIT:
            out->type = HostEventType::Quit;
            return true;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            out->type = e.type == SDL_KEYDOWN ? HostEventType::KeyDown : HostEventType::KeyUp;
            // The values follow the field order of HostKeyboardEvent, so reordering that struct
            // means changing this list too. The same holds for the button and motion records
            // below.
            out->key = {e.key.windowID, e.key.keysym.sym, static_cast<s32>(e.key.keysym.scancode),
                        e.key.keysym.mod, e.type == SDL_KEYDOWN, e.key.repeat != 0};
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            out->type = e.type == SDL_MOUSEBUTTONDOWN ? HostEventType::MouseButtonDown : HostEventType::MouseButtonUp;
            out->button = {e.button.windowID, e.button.which, e.button.button, e.type == SDL_MOUSEBUTTONDOWN,
                           e.button.clicks, static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
            return true;
        case SDL_MOUSEMOTION:
            out->type = HostEventType::MouseMotion;
            out->motion = {e.motion.windowID,          e.motion.which,
                           e.motion.state,             static_cast<float>(e.motion.x),
                           static_cast<float>(e.motion.y), static_cast<float>(e.motion.xrel),
                           static_cast<float>(e.motion.yrel)};
            return true;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_HIDDEN: out->type = HostEventType::WindowHidden; break;
                case SDL_WINDOWEVENT_MINIMIZED: out->type = HostEventType::WindowMinimized; break;
                case SDL_WINDOWEVENT_FOCUS_LOST: out->type = HostEventType::WindowFocusLost; break;
                // Other window events, such as moves and resizes, are rejected before a window
                // record is written.
                default: return false;
            }
            out->window = {e.window.windowID};
            return true;
        case SDL_CONTROLLERDEVICEADDED: {
            // SDL2 names the device index here; by the time the event is
            // read the device may be gone again.
            const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(e.cdevice.which);
            // Rejecting the event makes sdl_poll go on to the next one, so callers do not see an
            // added event without a usable id.
            if (id < 0) return false;
            out->type = HostEventType::GamepadAdded;
            out->gdevice = {id};
            return true;
        }
        case SDL_CONTROLLERDEVICEREMOVED:
            out->type = HostEventType::GamepadRemoved;
            // Unlike the added event, SDL2's removed event already carries the instance id, so no
            // lookup is needed; the device has left the index list by now anyway.
            out->gdevice = {e.cdevice.which};
            return true;
        default:
            return false;
    }
}

// Only the quit event has an SDL2 counterpart the layer may synthesise.
bool sdl_push(const HostEvent* event) {
    // Refused before SDL is called, so the queue is left untouched.
    if (event->type != HostEventType::Quit) return false;
    SDL_Event e{};
    e.type = SDL_QUIT;
    e.quit.timestamp = SDL_GetTicks();
    // SDL answers 1 when the event was queued, 0 when a filter dropped it and a negative number on
    // error; only the first counts as success.
    return SDL_PushEvent(&e) == 1;
}

bool sdl_poll(HostEvent* out) {
    SDL_Event e;
    // Rejected events do not end the poll. With a resize followed by a key press in the queue, one
    // call drops the resize and returns the key press, so false means the queue ran empty.
    while (SDL_PollEvent(&e))
        if (translate(e, out)) return true;
    return false;
}

// Designated initialisers must keep the order in which HostInputOps declares its slots, and a slot
// left out would silently be null. The two lambdas capture nothing, which is what lets them
// convert to plain function pointers.
constexpr HostInputOps SDL_OPS = {
    .name = "sdl2",
    .init = sdl_init,
    .quit = sdl_quit,
    .get_joysticks = sdl_get_joysticks,
    .is_gamepad = sdl_is_gamepad,
    .get_joystick_guid_for_id = sdl_guid_for_id,
    .open_gamepad = sdl_open_gamepad,
    .close_gamepad = sdl_close_gamepad,
    .get_gamepad_from_id = sdl_gamepad_from_id,
    .gamepad_connected = sdl_gamepad_connected,
    .get_gamepad_id = sdl_gamepad_id,
    .get_gamepad_guid = sdl_gamepad_guid,
    .get_gamepad_name = sdl_gamepad_name,
    .rumble_gamepad = sdl_rumble,
    .gamepad_has_axis = sdl_has_axis,
    .get_gamepad_button = sdl_button,
    .get_gamepad_axis = sdl_axis,
    .get_keyboard_state = sdl_keyboard_state,
    .get_mod_state = sdl_mod_state,
    .get_mouse_state = sdl_mouse,
    .get_global_mouse_state = sdl_global_mouse,
    .pump_events = sdl_pump,
    .poll_event = sdl_poll,
    .push_event = sdl_push,
    .flush_mouse_motion = [] { SDL_FlushEvent(SDL_MOUSEMOTION); },
    .update_gamepads = [] { SDL_GameControllerUpdate(); },
};

}  // namespace

// The table has static storage, so the pointer stays valid for the whole run.
const HostInputOps* host_input_sdl_ops() { return &SDL_OPS; }
