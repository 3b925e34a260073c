#include "backend/transport/process_settings.h"

#include "platform/sedu_timer.h"

void sleepMicroseconds(uint64_t us) { Sedu_timer_sleep(us); }
