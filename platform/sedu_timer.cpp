#include "platform/sedu_timer.h"

#include "platform/fenro_signal.h"

// A sleep is a timed wait on a signal that nobody sets: the signal stand-in
// already keeps real and virtual deadlines, and a test that waits for idle
// sleepers (test_signal.h) sees sleeping threads too.

extern "C" int Sedu_timer_sleep(uint64_t us) {
  if (us == 0) return 0;
  fenro_signal s;
  fenro_signal_init(&s);
  uint32_t got = 0;
  fenro_signal_wait_timed(&s, 1, us, &got);
  fenro_signal_destroy(&s);
  return 0;
}
