#pragma once
// Load-time set-up of the DMA mappings: chooses the second-generation mapping
// call when the platform offers both Sedu_mmap2 and Sedu_munmap2. Runs once at
// load; tests call it again after changing which optional calls are present.
void nn_dma_probe_platform();
