#pragma once
// The DSP's performance monitor unit: configuration registers read and written
// by number, and eight counter registers. Register 4 holds bits 8-9 of every
// counter's event number, register 5 the low event bytes of counters 0-3,
// register 10 those of counters 4-7.
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

#define FENRO_PMU_REG_CFG 4
#define FENRO_PMU_REG_EVTCFG 5
#define FENRO_PMU_REG_EVTCFG1 10
#define FENRO_PMU_COUNTERS 8

// Events the stand-in counts; every other event counts nothing.
#define FENRO_PMU_EVENT_CYCLES 0x003     // processor cycles
#define FENRO_PMU_EVENT_DMA_DONE 0x1A5   // DMA descriptors completed

// The register's value; 0 for a register the unit does not have.
uint32_t fenro_pmu_get(uint32_t reg);
// Writes a configuration register; a counter that changes its event keeps its
// value and counts the new event from now on. Unknown registers are ignored.
void fenro_pmu_set(uint32_t reg, uint32_t value);
// Counter register `index` (0-7); 0 for any other index.
uint32_t fenro_pmu_counter_read(uint32_t index);

// The calling thread's user status register (each thread has its own, 0 at
// its start); bits 10-12 choose what the packet counter counts.
#define FENRO_USR_PACKET_MODE_MASK 0x1C00u
uint32_t fenro_usr_get(void);
void fenro_usr_set(uint32_t value);

#ifdef __cplusplus
}
#endif
