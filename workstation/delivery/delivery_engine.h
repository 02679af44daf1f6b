// Durable delivery of stored rounds to one destination, with the history as
// its outbox: rows go in storing order, a batch at a time, after they are
// stored (up to the destination's in_flight() batches at once, taken in
// order); the last row the destination took is kept in the history's
// `published` table (at most kSaveEvery after it was taken, and at a stop),
// so that an outage or a restart loses nothing and sends again at most the
// batches of that while and the one in flight. A destination that cannot take
// a batch is retried with backoff (1 s doubling to 30 s, by default), each
// change of its state said once; a batch it calls invalid is halved until
// the rows it refuses are found, and only they are passed over (said at the
// first, the 10th, the 100th...). A batch the destination calls too large is
// halved until it is taken, and batches stay at most the size that went from
// then on (each change said); a single round too large is passed over, said.
// Retention keeps the rows it has not taken, unless more than `max_pending` wait.
// Threads: its own thread reads the outbox and sends; wake(), waiting() and
// keep_after() and write() from any thread; start() and stop() from the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "delivery/destination.h"
#include "history/outbox.h"
#include "report/report.h"

namespace pondrel {

// A completed round is sent from the outbox once stored: the history's
// writer wakes the engine then (waker()).
class DeliveryEngine {
public:
    struct Timing {
        std::chrono::milliseconds first_backoff{1000};
        std::chrono::milliseconds longest_backoff{30000};
        // How often the outbox is read when nothing wakes the engine.
        std::chrono::milliseconds idle{1000};
    };

    DeliveryEngine(std::unique_ptr<Destination> destination, std::unique_ptr<Outbox> outbox, Report report,
                   std::int64_t max_pending, Timing timing);
    ~DeliveryEngine();
    DeliveryEngine(const DeliveryEngine&) = delete;
    DeliveryEngine& operator=(const DeliveryEngine&) = delete;

    // After stop(), what waits goes on while the destination takes it, this long at most.
    static constexpr std::chrono::seconds kDrain{5};
    // How late the last row taken may be kept: one write for the batches of
    // this while, rather than one for each (the lines' writes of rounds wait
    // for it).
    static constexpr std::chrono::milliseconds kSaveEvery{250};

    void start();
    // Sends what waits while the destination takes it (kDrain at most), then ends.
    void stop();
    // A round was stored: look at the outbox now.
    void wake();
    // What wakes the engine while it lives and does nothing after: for the
    // history's writer to call when rounds are stored (any thread).
    std::function<void()> waker();

    // Stored rounds the destination has not taken.
    std::int64_t waiting() const { return waiting_; }
    // The last row the destination took, when retention must keep the rows
    // after it: not when more than max_pending wait (said once).
    std::optional<std::int64_t> keep_after();
    const std::string& name() const { return name_; }

private:
    void run();
    // Waits `for_how_long` or until woken or stopped.
    void pause(std::chrono::milliseconds for_how_long);
    // Waits out a backoff: ends early when stopped or when the destination is ready again.
    void back_off(std::chrono::milliseconds for_how_long);
    void say(Severity severity, const std::string& line);
    // The answers of one offer of batches.
    struct Told {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<Destination::Answer>> answers;
        std::size_t count = 0;  // answered
    };
    // Offers `batches` together and waits for their answers; once stopping,
    // only until the drain ends (`drain_until`, set when first needed):
    // nothing when they were not all answered by then.
    std::optional<std::vector<Destination::Answer>> offer(const std::vector<std::vector<History::Row>>& batches,
                                                          std::optional<std::chrono::steady_clock::time_point>& drain_until);
    // `id` is the last row taken: kept in the history when kSaveEvery has
    // passed since the last time.
    void record_taken(std::int64_t id, std::string& outbox_problem);
    // Keeps the last row taken in the history, if it is not; false (said
    // once) when the history cannot keep it.
    bool save(std::string& outbox_problem);

    std::unique_ptr<Destination> destination_;
    const std::unique_ptr<Outbox> outbox_;
    const Report report_;
    const std::int64_t max_pending_;
    const Timing timing_;
    const std::string name_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> waiting_{0};
    std::atomic<std::int64_t> acknowledged_{0};  // the last row taken
    std::chrono::steady_clock::time_point saved_at_{};  // when it was last kept (the engine's thread)
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wake_ = false;
    bool ready_ = false;  // the destination said it can take rows again
    std::weak_ptr<Told> told_;  // the answers waited for, for stop() to wake the wait
    bool overflow_said_ = false;
    // This engine while it lives, for waker()'s callers.
    struct Alive {
        std::mutex mutex;
        DeliveryEngine* engine;
    };
    std::shared_ptr<Alive> alive_;
};

}  // namespace pondrel
