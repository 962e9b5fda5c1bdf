// Kernel tables built for the host: the executive the boot code sets up (table
// of tables, TCB 0 current), events and threads on those tables, the heaps.
#include "bios_host_support.h"

#include <gtest/gtest.h>

using bios_test::GuestRam;
using bios_test::HandlerCall;
using bios_test::handler_calls;

namespace {

// Guest address of the table of tables. Its entries are read as word pairs: the block's address at
// the slot and its size in bytes at slot + 4.
constexpr u32 kTot = 0x100;

// The ram member is constructed before SetUp runs, so k_host_ram already points at zeroed RAM when
// the kernel builds its tables. Googletest makes a new fixture for each test, which also empties
// the handler call list.
struct Executive : ::testing::Test {
    GuestRam ram;
    void SetUp() override { ASSERT_TRUE(k_setup_executive(4, 16)); }
    u32 tot(u32 slot) const { return ram.word(kTot + slot); }
    // Event blocks are 0x1C bytes: class at 0, status at 4, spec at 8, mode at 0xC. GuestRam::word
    // masks the address, so the table's pointers can be used with their segment bits.
    u32 evcb(u32 index, u32 field) const { return ram.word(tot(TOT_EVCB) + index * 0x1C + field); }
    u32 tcb(u32 index, u32 field) const { return ram.word(tot(TOT_TCB) + index * 0xC0 + field); }
};

TEST_F(Executive, TableOfTablesNamesTheBlocksInTheKernelHeap) {
    EXPECT_EQ(tot(TOT_EXCB + 4), 0x20u);
    EXPECT_EQ(tot(TOT_PCB + 4), 4u);
    EXPECT_EQ(tot(TOT_TCB + 4), 4u * 0xC0);
    EXPECT_EQ(tot(TOT_EVCB + 4), 16u * 0x1C);
    for (u32 slot : {TOT_EXCB, TOT_PCB, TOT_TCB, TOT_EVCB}) {
        EXPECT_GE(tot(slot) & 0x1FFFFFFF, 0xE000u) << slot;
        EXPECT_LT(tot(slot) & 0x1FFFFFFF, 0x10000u) << slot;
    }
    // The current thread is TCB 0, in use; the others are free.
    EXPECT_EQ(ram.word(tot(TOT_PCB)), tot(TOT_TCB));
    EXPECT_EQ(tcb(0, 0), u32{TCB_USED});
    for (u32 i = 1; i < 4; ++i) EXPECT_EQ(tcb(i, 0), u32{TCB_FREE});
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(evcb(i, 4), 0u);
    for (u32 p = 0; p < 4; ++p) EXPECT_EQ(ram.word(tot(TOT_EXCB) + p * 8), 0u);
}

TEST_F(Executive, TooManyBlocksForTheKernelHeapAreRefused) {
    // 41 * 0xC0 = 0x1EC0 and 16 * 0x1C = 0x1C0 make 0x2080 bytes, more than the 0x2000 between
    // 0xE000 and 0x10000.
    EXPECT_FALSE(k_setup_executive(41, 16));  // 41 TCBs (0x1EC0 bytes) and 16 EvCBs
    EXPECT_FALSE(k_setup_executive(0, 16));
    EXPECT_TRUE(k_setup_executive(8, 0x20));
    EXPECT_EQ(tot(TOT_TCB + 4), 8u * 0xC0);
}

TEST_F(Executive, EventLifecycle) {
    const u32 h = k_open_event(0xF2000003, 2, EV_MODE_READY, 0);
    EXPECT_EQ(h, 0xF1000000u);
    EXPECT_EQ(evcb(0, 0), 0xF2000003u);
    EXPECT_EQ(evcb(0, 4), u32{EV_DISABLED});
    EXPECT_EQ(evcb(0, 8), 2u);
    EXPECT_EQ(evcb(0, 0xC), u32{EV_MODE_READY});

    k_deliver_event(0xF2000003, 2);  // disabled: ignored
    EXPECT_EQ(k_test_event(h), 0u);
    k_enable_event(h);
    EXPECT_EQ(evcb(0, 4), u32{EV_ENABLED});
    k_deliver_event(0xF2000003, 1);  // other spec
    EXPECT_EQ(k_test_event(h), 0u);
    k_deliver_event(0xF2000003, 2);
    EXPECT_EQ(evcb(0, 4), u32{EV_READY});
    // k_wait_event is called here only while the event is ready or disabled, the cases in which it
    // returns without waiting.
    EXPECT_EQ(k_wait_event(h), 1u);  // ready: returns at once, back to enabled
    EXPECT_EQ(evcb(0, 4), u32{EV_ENABLED});
    k_deliver_event(0xF2000003, 2);
    k_undeliver_event(0xF2000003, 2);
    EXPECT_EQ(k_test_event(h), 0u);
    k_deliver_event(0xF2000003, 2);
    EXPECT_EQ(k_test_event(h), 1u);
    EXPECT_EQ(k_test_event(h), 0u);
    k_disable_event(h);
    EXPECT_EQ(k_wait_event(h), 0u);  // disabled: no wait
    EXPECT_EQ(k_close_event(h), 1u);
    EXPECT_EQ(evcb(0, 4), 0u);
    // The return value is 1 for a closed event too, so only the status word shows that nothing was
    // enabled.
    EXPECT_EQ(k_enable_event(h), 1u);  // closed stays closed
    EXPECT_EQ(evcb(0, 4), 0u);
}

TEST_F(Executive, HandlerEventsCallInTableOrderAndNeverBecomeReady) {
    const u32 a = k_open_event(0xF0000011, 4, EV_MODE_CALL, 0x80012340);
    const u32 b = k_open_event(0xF0000011, 4, EV_MODE_CALL, 0x80012380);
    // A call-mode event with handler 0 is enabled like the others, but its delivery must record no
    // call.
    const u32 none = k_open_event(0xF0000011, 4, EV_MODE_CALL, 0);
    for (u32 h : {a, b, none}) k_enable_event(h);
    k_deliver_event(0xF0000011, 4);
    const std::vector<HandlerCall> want = {{0x80012340, 0xF0000011, 4},
                                           {0x80012380, 0xF0000011, 4}};
    EXPECT_EQ(handler_calls(), want);
    EXPECT_EQ(k_test_event(a), 0u);
    EXPECT_EQ(evcb(0, 4), u32{EV_ENABLED});
}

TEST_F(Executive, OpenEventTakesTheFirstFreeBlockAndFailsWhenFull) {
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(k_open_event(0xF3000000, i, EV_MODE_READY, 0), 0xF1000000u + i);
    EXPECT_EQ(k_open_event(0xF3000000, 99, EV_MODE_READY, 0), 0xFFFFFFFFu);
    EXPECT_EQ(k_free_evcb_slot(), -1);
    // With all 16 blocks taken, closing handle 0xF1000005 leaves block 5 as the only free one, so
    // the next open must return that same handle.
    k_close_event(0xF1000005);
    EXPECT_EQ(k_open_event(0xF3000000, 99, EV_MODE_READY, 0), 0xF1000005u);
}

TEST_F(Executive, HandlesOutsideTheTableChangeNothing) {
    const u32 h = k_open_event(0xF3000000, 1, EV_MODE_READY, 0);
    const std::vector<u8> before = ram.bytes;
    // 0xF1000010 is index 16, the first past the 16 event blocks, and is also beyond the 4 TCBs.
    for (u32 bad : {0xF1000010u, 0xF100FFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(k_enable_event(bad), 1u);
        EXPECT_EQ(k_disable_event(bad), 1u);
        EXPECT_EQ(k_close_event(bad), 1u);
        EXPECT_EQ(k_test_event(bad), 0u);
        EXPECT_EQ(k_wait_event(bad), 0u);
        EXPECT_EQ(k_close_thread(bad), 1u);
        EXPECT_EQ(k_tcb_address(bad), 0u);
    }
    // Enable, disable and close return 1 even for these handles, so comparing the whole RAM image
    // is what proves that no table was touched.
    EXPECT_EQ(ram.bytes, before);
    EXPECT_EQ(h, 0xF1000000u);
}

TEST_F(Executive, ThreadsOpenWithPcStackAndGpAndAddressByHandle) {
    const u32 h = k_open_thread(0x80012000, 0x801F0000, 0x80018000);
    EXPECT_EQ(h, 0xFF000001u);  // TCB 0 is the boot thread
    EXPECT_EQ(tcb(1, TCB_STATUS), u32{TCB_USED});
    EXPECT_EQ(tcb(1, TCB_MODE), 0x1000u);
    EXPECT_EQ(tcb(1, TCB_EPC), 0x80012000u);
    EXPECT_EQ(tcb(1, TCB_REG(29)), 0x801F0000u);
    EXPECT_EQ(tcb(1, TCB_REG(30)), 0x801F0000u);
    EXPECT_EQ(tcb(1, TCB_REG(28)), 0x80018000u);
    // Resumed through ReturnFromException, it runs with interrupts on.
    EXPECT_EQ(tcb(1, TCB_SR) & 0x404, 0x404u);
    EXPECT_EQ(k_tcb_address(h), tot(TOT_TCB) + 0xC0);
    EXPECT_EQ(k_open_thread(1, 2, 3), 0xFF000002u);
    EXPECT_EQ(k_open_thread(1, 2, 3), 0xFF000003u);
    EXPECT_EQ(k_open_thread(1, 2, 3), 0xFFFFFFFFu);
    EXPECT_EQ(k_close_thread(h), 1u);
    EXPECT_EQ(tcb(1, TCB_STATUS), u32{TCB_FREE});
    EXPECT_EQ(k_free_tcb_slot(), 1);
    EXPECT_EQ(reinterpret_cast<u8*>(k_current_tcb()), &ram.bytes[tot(TOT_TCB) & 0x1FFFFF]);
}

TEST(KernelHeap, FirstFitWithSplitAndMerge) {
    GuestRam ram;
    k_init_heap(0x80100000, 0x100);
    EXPECT_EQ(k_malloc(0), 0u);
    const u32 a = k_malloc(10);  // rounded to 12
    const u32 b = k_malloc(16);
    EXPECT_EQ(a, 0x80100004u);
    // Each block has a 4-byte header before it: a starts at base + 4, and b at 0x80100004 + 12 + 4
    // = 0x80100014.
    EXPECT_EQ(b, a + 12 + 4);
    EXPECT_EQ(k_malloc(0x100), 0u);
    k_free(a);
    EXPECT_EQ(k_malloc(8), a);    // first fit reuses the freed block
    k_free(a);
    k_free(b);
    // This needs both frees merged with the tail: b and the tail alone span 0xF0 bytes from
    // 0x80100010, header included, which leaves only 0xEC.
    EXPECT_EQ(k_malloc(0xF0), a);  // the free blocks merged into one
    k_init_heap(0x80100000, 0x100);
    const u32 c = k_calloc(4, 4);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(ram.bytes[(c & 0x1FFFFF) + i], 0);
    ram.bytes[c & 0x1FFFFF] = 0x5A;
    const u32 d = k_realloc(c, 32);
    EXPECT_NE(d, c);
    EXPECT_EQ(ram.bytes[d & 0x1FFFFF], 0x5A);
    // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits.
    EXPECT_EQ(k_calloc(0x10000, 0x10000), 0u);  // product overflows
}

}  // namespace
