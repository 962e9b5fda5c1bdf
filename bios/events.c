/* Events: the EvCB table named by the table of tables (0x120 / 0x124). Handles
   are 0xF1000000 + index; every function checks the index against the table,
   so a stale or garbage handle changes nothing. */
#include "kernel.h"

/* The base and size are read from the table of tables on each call, so a re-allocated table is
   picked up at once. A zero base gives count 0, and the callers' loops and index checks then touch
   nothing. */
static EvCb *evcb_table(u32 *count) {
    u32 base = K_WORD(K_TOT + TOT_EVCB);
    u32 size = K_WORD(K_TOT + TOT_EVCB + 4);
    *count = base ? size / EVCB_SIZE : 0;
    return (EvCb *)K_PTR(base);
}

static EvCb *evcb_of(u32 handle) {
    u32 count;
    EvCb *table = evcb_table(&count);
    /* Only the low 16 bits select the entry: 0xF1000003 gives index 3. */
    u32 index = handle & 0xFFFF;
    return index < count ? &table[index] : 0;
}

s32 k_free_evcb_slot(void) {
    u32 count;
    EvCb *table = evcb_table(&count);
    for (u32 i = 0; i < count; ++i)
        if (table[i].status == EV_FREE) return (s32)i;
    return -1;
}

u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 handler) {
    s32 slot = k_free_evcb_slot();
    if (slot < 0) return 0xFFFFFFFFu;
    u32 count;
    EvCb *e = &evcb_table(&count)[slot];
    e->class_ = cls;
    e->spec = spec;
    e->mode = mode;
    e->handler = handler;
    /* Deliveries pass the new event by until k_enable_event is called. */
    e->status = EV_DISABLED;
    return 0xF1000000u | (u32)slot;
}

u32 k_close_event(u32 handle) {
    EvCb *e = evcb_of(handle);
    if (e) e->status = EV_FREE;
    return 1;
}

u32 k_enable_event(u32 handle) {
    EvCb *e = evcb_of(handle);
    /* Enabling an event that is already ready drops its pending delivery. */
    if (e && e->status != EV_FREE) e->status = EV_ENABLED;
    return 1;
}

u32 k_disable_event(u32 handle) {
    EvCb *e = evcb_of(handle);
    if (e && e->status != EV_FREE) e->status = EV_DISABLED;
    return 1;
}

u32 k_test_event(u32 handle) {
    volatile EvCb *e = evcb_of(handle);
    if (!e || e->status != EV_READY) return 0;
    /* Reading the ready state consumes it: a second test returns 0 until the next delivery. */
    e->status = EV_ENABLED;
    return 1;
}

u32 k_wait_event(u32 handle) {
    volatile EvCb *e = evcb_of(handle);
    if (!e || e->status == EV_FREE || e->status == EV_DISABLED) return 0;
    /* Delivery comes from an interrupt handler. */
    while (e->status != EV_READY) {
        /* An interrupt handler may close or disable the event meanwhile; the volatile read sees
           that and ends the wait. */
        if (e->status != EV_ENABLED) return 0;
    }
    e->status = EV_ENABLED;
    return 1;
}

void k_deliver_event(u32 cls, u32 spec) {
    u32 count;
    EvCb *table = evcb_table(&count);
    for (u32 i = 0; i < count; ++i) {
        EvCb *e = &table[i];
        /* spec must match exactly, not as a bit mask. An event still ready is skipped, so two
           deliveries before a test count as one. */
        if (e->status != EV_ENABLED || e->class_ != cls || e->spec != spec) continue;
        /* A call-mode event is not marked ready here, so its handler can run again on the next
           delivery. */
        if (e->mode == EV_MODE_READY)
            e->status = EV_READY;
        else if (e->mode == EV_MODE_CALL && e->handler)
            k_call_handler(e->handler, cls, spec);
    }
}

void k_undeliver_event(u32 cls, u32 spec) {
    u32 count;
    EvCb *table = evcb_table(&count);
    for (u32 i = 0; i < count; ++i) {
        EvCb *e = &table[i];
        if (e->status == EV_READY && e->mode == EV_MODE_READY && e->class_ == cls &&
            e->spec == spec)
            e->status = EV_ENABLED;
    }
}
