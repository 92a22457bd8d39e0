// Message loop start when the application holds every platform thread-local
// slot. A process of its own: the loop's slot is taken once per process, so
// this must run before any other loop has started.

#include <gtest/gtest.h>

#include <vector>

#include "common/signal.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

void raise_signal(void* user) { static_cast<zr_test::Signal*>(user)->Raise(); }

TEST(NbMessageLoopSlots, RefusesToStartWithoutASlotAndStartsOnceOneIsFree) {
  std::vector<int> taken;
  for (int slot; (slot = HAL_AllocTLS(nullptr)) >= 0;) taken.push_back(slot);
  ASSERT_FALSE(taken.empty());

  // A loop that cannot find itself on its thread would never run a task.
  EXPECT_EQ(nb_message_loop_alloc(nb_thread_params{"no_slot", 0, 0}), nullptr);

  ASSERT_EQ(HAL_FreeTLS(taken.back()), 0);
  taken.pop_back();
  nb_message_loop* loop = nb_message_loop_alloc(nb_thread_params{"slot_freed", 0, 0});
  ASSERT_NE(loop, nullptr);
  zr_test::Signal ran;
  ASSERT_NE(nb_message_loop_post_task(loop, raise_signal, &ran, nullptr), 0u);
  EXPECT_TRUE(ran.Wait());
  nb_message_loop_quit(loop, nullptr, nullptr);
  nb_message_loop_free(loop);
  for (int slot : taken) HAL_FreeTLS(slot);
}

}  // namespace
