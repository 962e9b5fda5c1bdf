// The two emulated controllers on SIO0: setters the input layer calls every
// frame and getters for rumble and diagnostics. Setters ignore ports above 1.
#pragma once

#include "kelvane/types.h"

enum PadType : u8 {
    PAD_TYPE_DIGITAL = 0,  // id 0x41
    PAD_TYPE_ANALOG = 1,   // id 0x73
    PAD_TYPE_JOGCON = 2,   // id 0xE3
    PAD_TYPE_NEGCON = 3,   // id 0x23
};

// Active-low button word (bit clear = pressed).
void sio_pad_set_buttons(u32 port, u16 buttons);
void sio_pad_set_axes(u32 port, u8 lx, u8 ly, u8 rx, u8 ry);
void sio_pad_set_negcon(u32 port, u8 a, u8 b, u8 c);
// Requests a type, applied at the next poll; the current type cancels a request.
void sio_pad_set_type(u32 port, u32 type);
void sio_pad_set_type_now(u32 port, u32 type, u8 lx, u8 ly, u8 rx, u8 ry);
void sio_pad_set_analog(u32 port, int analog, u8 lx, u8 ly, u8 rx, u8 ry);
void sio_pad_set_connected(u32 port, int on);
void sio_pad_connect(u32 port);
void sio_pad_set_analog_capable(u32 port, int on);
// Fixed replies to the configuration commands; modes never change.
void sio_pad_set_legacy_config(int on);
// Whether the controllers answer the configuration commands 0x43-0x4F at all
// (on by default); off, every pad is a plain controller that answers reads
// only, as an analog pad without the DualShock commands. A setting made at
// start-up, kept across sio_init and not part of the snapshot.
void sio_pad_set_dualshock(int on);
void sio_pad_reset(int);
void sio_pad_set_port0_buttons(u16 buttons);
void sio_set_multitap(int on);
void sio_set_multitap_port(int port2);

// Motor bytes of a connected controller (else 0); returns the small motor.
u8 sio_pad_rumble(u32 port, u8* small, u8* large);
u16 sio_pad_buttons();
u16 sio_pad_port_buttons(u32 port);
void sio_pad_axes(u32 port, u8 out[4]);
// First two NeGcon bytes as a u16 (low byte first), the third in *third.
u16 sio_pad_negcon(u32 port, u8* third);
u32 sio_pad_type(u32 port);
int sio_pad_mode_locked(u32 port);
int sio_pad_connected(u32 port);
// The port's bit of the rumble-enable mask: whether its controller may take
// the configuration command through which the game switches analog mode and
// the motors on (sio_pad_set_analog_capable, also set by choosing the JogCon,
// by sio_pad_reset and at power-on); 0 for other ports. The pad_status
// command reports it as "connected".
int sio_pad_rumble_enabled(u32 port);
int sio_pad_legacy_config();
int sio_pad_dualshock();
int sio_multitap_requested();
int sio_multitap_available();
int sio_multitap_port();
