// Slot choice of the widescreen tag tables: linear probing from
// (key >> 2) & mask over `probe` slots.
#pragma once

#include "gpu/ws.h"
#include "gpu/ws_internal.h"

template <class E>
bool ws_slot_empty(const E& e) {
    if constexpr (requires { e.used; })
        return !e.used;
    else
        return e.key == 0;
}

// The slot an insertion of `key` uses: an empty one or one holding the key;
// otherwise the last probed slot at least 3 frames old, else the first.
template <class E>
E* ws_table_slot(E* table, int mask, int probe, u32 key, u32 now) {
    for (int k = 0; k < probe; ++k) {
        E& e = table[((key >> 2) + static_cast<u32>(k)) & static_cast<u32>(mask)];
        if (ws_slot_empty(e) || e.key == key) return &e;
    }
    for (int k = probe - 1; k >= 0; --k) {
        E& e = table[((key >> 2) + static_cast<u32>(k)) & static_cast<u32>(mask)];
        if (now - e.frame >= 3) return &e;
    }
    return &table[(key >> 2) & static_cast<u32>(mask)];
}

// Lookups shared by the primitive adjustments (ws_tags.cpp).
const PacketTag* gpu_ws_anchor_lookup();
int ws_packet_flag_byte(bool want_sign);
// 1 found (value = sign), -1 stale, -2 word count or hash mismatch, 0 absent.
int gpu_ws_packet_hash_lookup(const PacketHashEntry* table, int mask, u32 key, int* value);
const PacketSpanEntry* ws_span_lookup(u32 key);
const PacketXEntry* ws_packet_x_lookup(u32 key);
TagStats& ws_plugin_stats();
const UiItem* gpu_ws_ui_group_lookup();
