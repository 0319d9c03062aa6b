/*
 * Checks the two dispatchers that carry work to the UI thread. Invoke hands a task from another
 * thread to the one serving the dispatcher and blocks until it has run, or returns false once the
 * invokes are closed. ManualDispatcher runs only when a test drives it and keeps virtual time,
 * while LoopDispatcher blocks in Run until Quit gives it an exit code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LoopDispatcher.h"
#include "ManualDispatcher.h"

namespace qzn {
namespace {

TEST(Dispatcher, InvokeFromAnotherThreadRunsOnTheUiThreadAndWaits) {
    ManualDispatcher d;
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_TRUE(d.Invoke([&] { ranOn = std::this_thread::get_id(); }));
        returned = true;
    });
    ASSERT_TRUE(d.RunUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Dispatcher, ClosingReleasesWaitingInvokersWithoutRunningThem) {
    ManualDispatcher d;
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    // Whether the worker is already waiting or not yet queued when the channel
    // closes, it must come back with false and the task must never run.
    std::thread worker([&] { result = d.Invoke([&] { ran = true; }) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d.CloseInvokes();
    worker.join();
    // Serving after the close shows that a task queued earlier was dropped, not just delayed.
    d.ServeInvokes();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran.load());
    std::thread late([&] { result = d.Invoke([&] { ran = true; }) ? 1 : 0; });
    late.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran.load());
}

TEST(Dispatcher, ManualTimersFireInVirtualTimeOrder) {
    ManualDispatcher d;
    std::vector<int> fired;
    d.SetTimer(1, 500, [&] { fired.push_back(1); });
    d.SetTimer(2, 200, [&] { fired.push_back(2); });
    d.AdvanceTime(1000);
    // Timer 2 fires at 200, 400, 600, 800 and 1000, timer 1 at 500 and 1000. At the tie on 1000,
    // timer 1 comes first.
    EXPECT_EQ(fired, (std::vector<int>{2, 2, 1, 2, 2, 1, 2}));
    d.KillTimer(2);
    fired.clear();
    d.AdvanceTime(500);
    EXPECT_EQ(fired, (std::vector<int>{1}));
}

TEST(Dispatcher, LoopRunsPostsAndTimersUntilQuit) {
    LoopDispatcher loop;
    int ticks = 0;
    std::thread poster([&] {
        loop.Post([&] {
            loop.SetTimer(7, 1, [&] {
                if (++ticks == 3) loop.Quit(5);
            });
        });
    });
    EXPECT_EQ(loop.Run(), 5);
    poster.join();
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace qzn
