// Trace hooks of the machine core that devices call at their events. Nothing
// in the program listens to them; a diagnostic tool or a test may install a
// listener, which then receives every call.
#pragma once

#include "kelvane/types.h"

// --- SIO0 port ------------------------------------------------------------------
// Event codes of the SIO port's trace hook.
enum SioTraceEvent : u8 {
    SIO_TRACE_DATA_WRITE = 1,       // byte: the byte written
    SIO_TRACE_DATA_READ = 2,        // byte: the byte read
    SIO_TRACE_STATUS_CHANGE = 3,    // a status read saw a new value (the status argument)
    SIO_TRACE_CONTROL_WRITE = 4,    // control: the value written
    SIO_TRACE_MODE_WRITE = 5,       // byte, extra: low and high byte of the value written
    SIO_TRACE_BAUD_WRITE = 6,       // byte, extra: low and high byte of the value written
    SIO_TRACE_BYTE_STARTED = 7,     // byte: the byte shifting; extra: 1 when it came from the buffer
    SIO_TRACE_BYTE_BUFFERED = 8,    // byte: the byte waiting behind the shifting one
    SIO_TRACE_BYTE_DROPPED = 9,     // byte: the byte lost
    SIO_TRACE_BYTE_COMPLETED = 10,  // byte: the byte sent; extra: the device's answer
    SIO_TRACE_ACK = 11,             // extra: SIO_TRACE_ACK_* bits
    SIO_TRACE_SELECT = 12,          // select line rising
    SIO_TRACE_DESELECT = 13,        // select line falling
    SIO_TRACE_RESET = 14,           // extra: 0 control reset, 1 module reset
};
inline constexpr u8 SIO_TRACE_ACK_IRQ = 1u << 0;     // the acknowledge raised the interrupt
inline constexpr u8 SIO_TRACE_ACK_LEGACY = 1u << 1;  // the access-counted acknowledge

// Engine bits of the trace hook's `engine` argument.
inline constexpr u8 SIO_TRACE_SHIFTING = 1u << 0;
inline constexpr u8 SIO_TRACE_BUFFERED = 1u << 1;
inline constexpr u8 SIO_TRACE_ACK_PENDING = 1u << 2;
inline constexpr u8 SIO_TRACE_TIMING = 1u << 3;

using SioTraceListener = void (*)(u8 event, u8 byte, u8 extra, u16 control, u16 status, u8 device, u8 engine);

// The installed listener; null while nothing listens. The port tests it before
// it gathers the hook's arguments, so a port nobody listens to pays one load
// and a branch per event.
extern SioTraceListener sio_trace_listener;
void sio_trace_set_listener(SioTraceListener listener);

// The SIO port's trace hook: the event, its byte and extra value, then the
// control and status registers, the device (0 none, 1 controller, 2 card) and
// the engine bits. Does nothing while nothing listens.
inline void sio_trace_noop(u8 event, u8 byte, u8 extra, u16 control, u16 status, u8 device, u8 engine) {
    if (const SioTraceListener listener = sio_trace_listener)
        listener(event, byte, extra, control, status, device, engine);
}
