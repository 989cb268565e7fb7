// The topic handler's worker: tasks run one at a time, in the order they were queued, and the
// worker stops cleanly however the handler is destroyed. No broker is needed: the handler is
// never connected.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "counter.h"
#include "mqtt_used.h"
#include "output_capture.h"
#include "test_peer.h"

struct WorkerQueueProbe {
    static void post(MqttTopicsHandler& handler, std::function<void()> task) {
        handler.post_task(std::move(task));
    }
    static bool stopping(const MqttTopicsHandler& handler) { return handler.worker_.stopping(); }
};

namespace {

using namespace std::chrono_literals;
using test_support::kPatience;

// Never dialled: the tests below do not connect.
const char kNoBroker[] = "tcp://127.0.0.1:1";

using test_support::Counter;

TEST(WorkerQueue, TasksFromTwoThreadsRunOneAtATimeInTheOrderTheyWereQueued) {
    constexpr int kPerThread = 200;

    // The posting threads number their tasks under one lock, so the numbers give the order in
    // which the tasks entered the queue.
    std::mutex numbering;
    int next_number = 0;
    std::vector<int> ran;  // written by the worker only
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Counter done;
    // Last, so that it is gone (and its worker stopped) before what its tasks use.
    MqttTopicsHandler handler(kNoBroker, test_support::unique_client_id("worker"));

    auto poster = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            std::lock_guard<std::mutex> lock(numbering);
            const int number = next_number++;
            WorkerQueueProbe::post(handler, [&, number] {
                if (running.fetch_add(1) != 0) {
                    overlapped = true;
                }
                ran.push_back(number);
                std::this_thread::yield();
                running.fetch_sub(1);
                done.add();
            });
        }
    };
    std::thread first(poster);
    std::thread second(poster);
    first.join();
    second.join();

    ASSERT_TRUE(done.wait_for(2 * kPerThread));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(ran.size(), 2u * kPerThread);
    for (int i = 0; i < 2 * kPerThread; ++i) {
        ASSERT_EQ(ran[i], i) << "task " << i << " ran out of order";
    }
}

TEST(WorkerQueue, TaskPostedByATaskRunsAfterItHasReturned) {
    std::atomic<bool> outer_returned{false};
    std::atomic<bool> inner_saw_outer_returned{false};
    Counter done;
    MqttTopicsHandler handler(kNoBroker, test_support::unique_client_id("worker"));

    WorkerQueueProbe::post(handler, [&] {
        WorkerQueueProbe::post(handler, [&] {
            inner_saw_outer_returned = outer_returned.load();
            done.add();
        });
        std::this_thread::sleep_for(20ms);  // give a wrongly eager worker the chance to start it
        outer_returned = true;
    });

    ASSERT_TRUE(done.wait_for(1));
    EXPECT_TRUE(inner_saw_outer_returned);
}

TEST(WorkerQueue, EmptyTaskIsSkipped) {
    Counter done;
    MqttTopicsHandler handler(kNoBroker, test_support::unique_client_id("worker"));
    WorkerQueueProbe::post(handler, std::function<void()>());
    WorkerQueueProbe::post(handler, [&] { done.add(); });
    EXPECT_TRUE(done.wait_for(1));
}

TEST(WorkerQueue, DestroyingAFreshHandlerStopsTheWaitingWorker) {
    // Over and over, so that destruction also meets a worker that has just found the queue
    // empty and is about to wait: a lost wake-up would hang here.
    test_support::OutputCapture capture;
    for (int i = 0; i < 200; ++i) {
        auto handler = std::make_unique<MqttTopicsHandler>(
            kNoBroker, test_support::unique_client_id("worker"));
        handler.reset();
    }
    EXPECT_TRUE(capture.out.lines().empty());  // never connected: no disconnect lines
    EXPECT_TRUE(capture.err.lines().empty());
}

TEST(WorkerQueue, DestructionLetsTheRunningTaskFinishAndDropsTheQueuedOnes) {
    auto handler =
        std::make_unique<MqttTopicsHandler>(kNoBroker, test_support::unique_client_id("worker"));
    Counter started;
    std::atomic<bool> running_task_finished{false};
    std::atomic<int> queued_tasks_run{0};
    auto queued_state = std::make_shared<int>(0);
    std::weak_ptr<int> queued_state_alive = queued_state;

    MqttTopicsHandler& h = *handler;
    WorkerQueueProbe::post(h, [&] {
        started.add();
        // Keeps running until the destructor has asked the worker to stop.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!WorkerQueueProbe::stopping(h) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        running_task_finished = true;
    });
    for (int i = 0; i < 10; ++i) {
        WorkerQueueProbe::post(h, [&, queued_state] { ++queued_tasks_run; });
    }
    queued_state.reset();
    ASSERT_TRUE(started.wait_for(1));

    handler.reset();

    EXPECT_TRUE(running_task_finished);
    EXPECT_EQ(queued_tasks_run, 0);
    EXPECT_TRUE(queued_state_alive.expired()) << "the queued tasks were not destroyed";
}

// Holds the worker in a task of its own until released, so that requests pile up behind it. The
// task's state is shared: the task still uses it after the holder has let go.
class HeldWorker {
  public:
    explicit HeldWorker(MqttTopicsHandler& handler) : state_(std::make_shared<State>()) {
        WorkerQueueProbe::post(handler, [state = state_] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [this] { return state_->holding; });
    }
    ~HeldWorker() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

std::size_t lines_starting(const test_support::LineCollector& collector, const std::string& start) {
    std::size_t n = 0;
    for (const auto& line : collector.lines()) {
        n += line.rfind(start, 0) == 0 ? 1 : 0;
    }
    return n;
}

// What the worker applies is the latest wish for each topic: requests that pile up while it is
// busy fold into at most one change per topic, and a subscription taken back before it was made
// costs nothing.
TEST(WorkerQueue, RequestsThatPileUpFoldIntoOneChangePerTopic) {
    test_support::OutputCapture capture;
    MqttTopicsHandler handler(kNoBroker, test_support::unique_client_id("gw"));
    {
        HeldWorker held(handler);
        for (int round = 0; round < 500; ++round) {
            for (int t = 0; t < 20; ++t) {
                const std::string topic = "churn/" + std::to_string(t);
                handler.AddSubscription(topic, [](const std::string&, const json&) {});
                handler.RemoveSubscription(topic);
            }
        }
        for (int t = 0; t < 5; ++t) {
            handler.AddSubscription("kept/" + std::to_string(t), [](const json&) {});
        }
        handler.AddSubscription("withdrawn/t", [](const json&) {});
        handler.RemoveSubscription("withdrawn/t");
    }
    ASSERT_TRUE(capture.out.wait_for_line("工作线程：正在执行订阅主题: kept/4"));
    std::this_thread::sleep_for(100ms);  // anything else would follow at once
    EXPECT_EQ(lines_starting(capture.out, "工作线程：正在执行订阅主题: "), 5u);
    EXPECT_EQ(lines_starting(capture.out, "工作线程：已取消订阅主题: "), 0u);
    // Each of the 10,000 requests still has its warning line where the record says so.
    EXPECT_EQ(lines_starting(capture.err, "警告：主题 "), 0u);
}

TEST(WorkerQueue, ARemovalAfterTheSubscriptionWasAppliedIsCarriedOut) {
    test_support::OutputCapture capture;
    MqttTopicsHandler handler(kNoBroker, test_support::unique_client_id("gw"));
    handler.AddSubscription("a/t", [](const json&) {});
    ASSERT_TRUE(capture.out.wait_for_line("工作线程：正在执行订阅主题: a/t"));
    {
        HeldWorker held(handler);
        handler.RemoveSubscription("a/t");
        handler.AddSubscription("a/t", [](const json&) {});
        handler.RemoveSubscription("a/t");  // the latest wish: unsubscribed
    }
    ASSERT_TRUE(capture.out.wait_for_line("工作线程：已取消订阅主题: a/t"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines_starting(capture.out, "工作线程：正在执行订阅主题: "), 1u);
    EXPECT_EQ(lines_starting(capture.out, "工作线程：已取消订阅主题: "), 1u);
}

}  // namespace
