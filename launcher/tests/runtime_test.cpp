#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_app.h"

namespace talmor::rt {
namespace {

using namespace std::chrono_literals;

// Runs `task` on `rt` and waits for its result from the test's own thread.
template <class T>
T run_on(Runtime& rt, Task<T> task) {
    // std::future wants a default-constructible value: carry it in an optional.
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    auto fut = asio::co_spawn(rt.executor(), wrapped(std::move(task)), asio::use_future);
    if (fut.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
    }
    return *fut.get();
}

TEST(Runtime, SpawnedTaskRunsAndSleepSuspends) {
    Runtime rt(2, 2);
    std::promise<Clock::duration> slept;
    rt.spawn(task_of([&]() -> Task<void> {
        const auto t0 = Clock::now();
        co_await sleep(30ms);
        slept.set_value(Clock::now() - t0);
    }));
    auto fut = slept.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_GE(fut.get(), 30ms);
}

// The threads that ran `count` jobs handed out by `post`, each job holding its
// thread until `together` jobs have started or `hold` has passed: a pool of at
// least `together` threads runs that many at once on as many threads.
template <class Post>
std::set<std::thread::id> threads_running(Post post, unsigned count, unsigned together,
                                          std::chrono::milliseconds hold) {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::thread::id> ids;
    unsigned started = 0, finished = 0;
    for (unsigned i = 0; i < count; ++i) {
        post([&] {
            std::unique_lock lock(m);
            ids.insert(std::this_thread::get_id());
            ++started;
            cv.notify_all();
            cv.wait_for(lock, hold, [&] { return started >= together; });
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return finished == count; }));
    return ids;
}

TEST(Runtime, DefaultRunsTasksOnOneWorkerAndBlockingCallsOnThirtyTwoThreads) {
    Runtime rt;
    // Four tasks, each holding its thread for 50 ms unless the four run at once:
    // a second worker would take the tasks queued behind the first.
    const auto on_workers = [&](auto job) { asio::post(rt.executor(), job); };
    const auto workers = threads_running(on_workers, 4, 4, 50ms);
    EXPECT_EQ(workers.size(), 1u) << "tasks run on one worker";
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);

    // 33 blocking calls: the first 32 wait for each other, so they run on 32
    // threads at once, and the 33rd on one of them (the pool has no more).
    const auto blocking = threads_running([&](auto job) { rt.post_blocking(job); }, 33, 32, 10s);
    EXPECT_EQ(blocking.size(), 32u);
    for (const auto& id : workers)
        EXPECT_EQ(blocking.count(id), 0u) << "a worker ran a blocking call";
}

// The threads of this process now.
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// The threads of this process once those that earlier tests joined are gone.
std::size_t settled_threads() {
    std::size_t n = process_threads();
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::size_t again = process_threads();
        if (again == n) break;
        n = again;
    }
    return n;
}

TEST(Runtime, StartsBlockingThreadsOnlyAsItsJobsNeedThem) {
    // A thread started and joined first: ThreadSanitizer starts a thread of
    // its own with the process's first one.
    std::thread([] {}).join();
    const std::size_t before = settled_threads();
    Runtime rt(1, 32);
    EXPECT_EQ(process_threads(), before + 2) << "one worker and one blocking thread to begin with";
    // Three calls that wait for each other: three threads, and no more.
    const auto blocking = threads_running([&](auto job) { rt.post_blocking(job); }, 3, 3, 10s);
    EXPECT_EQ(blocking.size(), 3u);
    EXPECT_EQ(process_threads(), before + 4);
    rt.shutdown();
    // A joined thread leaves the process's list a moment after it is joined.
    const auto deadline = Clock::now() + 10s;
    while (process_threads() != before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(process_threads(), before) << "every thread ends with the runtime";
}

TEST(Runtime, RunsAsManyWorkersAndBlockingThreadsAsAsked) {
    Runtime rt(3, 2);
    const auto on_workers = [&](auto job) { asio::post(rt.executor(), job); };
    EXPECT_EQ(threads_running(on_workers, 3, 3, 10s).size(), 3u);
    EXPECT_EQ(threads_running([&](auto job) { rt.post_blocking(job); }, 3, 2, 10s).size(), 2u);
}

TEST(Ticker, NeverSkipsATickAfterAStall) {
    Runtime rt(1, 1);
    const auto period = 50ms;
    struct Seen {
        std::uint64_t n;
        Clock::time_point at;
    };
    auto [ticker_start, seen] =
        run_on(rt, task_of([&]() -> Task<std::pair<Clock::time_point, std::vector<Seen>>> {
                   Ticker ticker(co_await asio::this_coro::executor, period);
                   const auto start = ticker.deadline(0);
                   std::vector<Seen> out;
                   for (int i = 0; i < 10; ++i) {
                       if (i == 2)
                           std::this_thread::sleep_for(period * 5 + 5ms);  // the worker stalls
                       const std::uint64_t n = co_await ticker.tick();
                       out.push_back({n, Clock::now()});
                   }
                   co_return std::pair{start, out};
               }));
    ASSERT_EQ(seen.size(), 10u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].n, i) << "tick numbers run without a gap";
        EXPECT_GE(seen[i].at, ticker_start + period * i) << "tick " << i << " came early";
    }
    // The schedule stays anchored at the start: the ticks missed during the stall
    // came back to back, so the last one is due at start + 9 periods, not 9
    // periods after the stall ended (which would put it past start + 13 periods).
    EXPECT_LT(seen[9].at, ticker_start + period * 11);
}

TEST(RuntimeDeathTest, AnExceptionThatEscapesATaskNobodyWaitsForEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto throwing = [] {
        return task_of([]() -> Task<void> {
            co_await sleep(1ms);
            throw std::runtime_error("boom");
        });
    };
    // On the worker pool, and on a strand (where the downloads of one call run).
    EXPECT_DEATH(
        {
            Runtime rt(1, 1);
            rt.spawn(throwing());
            std::this_thread::sleep_for(10s);
        },
        "fatal: a task failed: boom");
    EXPECT_DEATH(
        {
            Runtime rt(1, 1);
            spawn_on(asio::make_strand(rt.executor()), throwing());
            std::this_thread::sleep_for(10s);
        },
        "fatal: a task failed: boom");
}

TEST(Blocking, ReturnsTheValueOnTheCallersExecutor) {
    Runtime rt(1, 2);
    auto [value, same_thread_kind] = run_on(
        rt, task_of([&]() -> Task<std::pair<int, bool>> {
            const auto caller = std::this_thread::get_id();
            auto r = co_await run_blocking(
                rt, [caller] { return std::this_thread::get_id() != caller ? 42 : -1; });
            const bool back_on_worker = std::this_thread::get_id() == caller;  // one worker thread
            co_return std::pair{r.ok() ? r.value() : 0, back_on_worker};
        }));
    EXPECT_EQ(value, 42) << "the function ran on the blocking pool";
    EXPECT_TRUE(same_thread_kind);
}

TEST(Blocking, ThrowingFunctionDoesNotComplete) {
    Runtime rt(1, 1);
    auto r = run_on(rt, task_of([&]() -> Task<BlockingResult<std::monostate>> {
                        co_return co_await run_blocking(
                            rt, []() { throw std::runtime_error("disk on fire"); });
                    }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "task failed: disk on fire");
}

TEST(Blocking, StoppedPoolDoesNotComplete) {
    Runtime rt(1, 1);
    rt.stop_blocking();
    bool ran = false;
    auto r = run_on(rt, task_of([&]() -> Task<BlockingResult<int>> {
                        co_return co_await run_blocking(rt, [&ran] {
                            ran = true;
                            return 1;
                        });
                    }));
    EXPECT_FALSE(ran);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "task was cancelled: the runtime is shutting down");
}

TEST(AsyncMutex, WaiterHoldsNoThread) {
    // One worker thread: if the waiting task blocked it, nothing else could run
    // and the holder could never see the other task's work.
    Runtime rt(1, 1);
    AsyncMutex mutex;
    auto outcome =
        run_on(rt, task_of([&]() -> Task<std::string> {
                   auto held = co_await mutex.lock();
                   std::atomic<bool> waiter_got_it{false};
                   std::atomic<bool> bystander_ran{false};
                   rt.spawn(task_of([&]() -> Task<void> {
                       auto g = co_await mutex.lock();
                       waiter_got_it = true;
                   }));
                   rt.spawn(task_of([&]() -> Task<void> {
                       bystander_ran = true;
                       co_return;
                   }));
                   for (int i = 0; i < 200 && (mutex.waiting() == 0 || !bystander_ran); ++i)
                       co_await sleep(5ms);
                   std::string out;
                   out += mutex.waiting() == 1 ? "waiting " : "not-waiting ";
                   out += bystander_ran ? "bystander-ran " : "bystander-starved ";
                   out += waiter_got_it ? "stolen " : "held ";
                   held.release();
                   for (int i = 0; i < 200 && !waiter_got_it; ++i) co_await sleep(5ms);
                   out += waiter_got_it ? "handed-over" : "lost";
                   co_return out;
               }));
    EXPECT_EQ(outcome, "waiting bystander-ran held handed-over");
}

TEST(AsyncMutex, ExcludesAndServesInArrivalOrder) {
    Runtime rt(4, 1);
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::mutex order_mutex;
    std::vector<int> order;
    auto first =
        run_on(rt, task_of([&]() -> Task<AsyncMutex::Guard> { co_return co_await mutex.lock(); }));
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i) {
        done.push_back(asio::co_spawn(rt.executor(), task_of([&, i]() -> Task<void> {
                                          auto g = co_await mutex.lock();
                                          const int now = ++inside;
                                          int seen = max_inside.load();
                                          while (now > seen &&
                                                 !max_inside.compare_exchange_weak(seen, now)) {
                                          }
                                          {
                                              std::lock_guard lock(order_mutex);
                                              order.push_back(i);
                                          }
                                          co_await sleep(1ms);
                                          --inside;
                                      }),
                                      asio::use_future));
        // Queue them one after another so that the arrival order is known.
        while (mutex.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    EXPECT_FALSE(mutex.try_lock());
    first.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(RecordingApp, RecordsFromManyThreadsAndWaits) {
    testing::RecordingApp app;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&app, t] {
            for (int i = 0; i < 25; ++i) app.emit("tick", "{\"t\":" + std::to_string(t) + "}");
        });
    }
    std::thread late([&app] {
        std::this_thread::sleep_for(20ms);
        app.emit("done", "null");
        app.request_exit(0);
    });
    auto done = app.wait_for_event("done", 10s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->payload, "null");
    EXPECT_EQ(app.wait_for_exit(10s), 0);
    for (auto& th : threads) th.join();
    late.join();
    EXPECT_TRUE(app.wait_for_event("tick", 1s, 100).has_value());
    EXPECT_EQ(app.events_named("tick").size(), 100u);
    EXPECT_EQ(app.events().size(), 101u);
    EXPECT_FALSE(app.wait_for_event("never", 10ms).has_value());
}

}  // namespace
}  // namespace talmor::rt
