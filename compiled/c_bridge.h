/* C entry points of machine-core services whose own declarations have C++
 * linkage; compiled units call these names. Included by compiled_services.h
 * and, inside a namespace, by the bridge that defines them. */
#ifdef __cplusplus
extern "C" {
#endif

void cpu_fetch(CpuContext* ctx, u32 pc);
u32 mem_load32_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load16_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load8_timed(CpuContext* ctx, u32 address, u32 rt, u32 mask);
u32 mem_load32_cop2(CpuContext* ctx, u32 address);
int mem_load_delay_enabled(void);
u32 cpu_mult_latency(u32 rs);
u32 cpu_multu_latency(u32 rs);
void cpu_muldiv_begin(CpuContext* ctx, u32 cycles);
void cpu_muldiv_wait(CpuContext* ctx);
void cpu_gte_wait(CpuContext* ctx);
void cpu_gte_move_wait(CpuContext* ctx, u32 rt);
void clock_add_scaled(u32 n);
void clock_add_batched(u32 n);
void clock_commit_pending(void);
void clock_run_events(void);
/* The runtime's own per-instruction charge (outside compiled code). */
void clock_add_cycles_runtime(u32 n);

#ifdef __cplusplus
}
#endif
