#pragma once
// Stage timer with a text progress bar, printed on the console while graph
// patches are applied.
#include <cstdint>
#include <string>

struct LogStage {
  std::string name;
  int64_t start = 0;  // steady clock, ns
  uint32_t last_done = 1;
  uint32_t last_total = 1;
  bool finished = false;
};

struct LogStageResult {
  std::string name;
  int64_t elapsed_us = 0;
};

void log_stage_start(LogStage& stage, const char* name);
void log_progress_bar(LogStage& stage, uint32_t done, uint32_t total);
LogStageResult log_stage_end(LogStage& stage);
