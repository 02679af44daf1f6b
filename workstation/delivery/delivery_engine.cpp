#include "delivery/delivery_engine.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace pondrel {

DeliveryEngine::DeliveryEngine(std::unique_ptr<Destination> destination, std::unique_ptr<Outbox> outbox, Report report,
                               std::int64_t max_pending, Timing timing)
    : destination_(std::move(destination)),
      outbox_(std::move(outbox)),
      report_(std::move(report)),
      max_pending_(max_pending),
      timing_(timing),
      name_(destination_->name()),
      alive_(std::make_shared<Alive>()) {
    alive_->engine = this;
    acknowledged_ = outbox_->acknowledged();
    destination_->when_ready([this] {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ready_ = true;
        }
        woken_.notify_one();
    });
}

DeliveryEngine::~DeliveryEngine() {
    {
        const std::lock_guard<std::mutex> lock(alive_->mutex);
        alive_->engine = nullptr;
    }
    stop();
    // Its threads end while the engine can still be told it is ready.
    destination_.reset();
}

std::function<void()> DeliveryEngine::waker() {
    return [alive = alive_] {
        const std::lock_guard<std::mutex> lock(alive->mutex);
        if (alive->engine != nullptr) alive->engine->wake();
    };
}

void DeliveryEngine::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void DeliveryEngine::stop() {
    stop_ = true;
    wake();
    // A wait for a batch's answer ends too (and drains).
    std::shared_ptr<Told> told;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        told = told_.lock();
    }
    if (told) {
        { const std::lock_guard<std::mutex> lock(told->mutex); }
        told->changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void DeliveryEngine::wake() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wake_ = true;
    }
    woken_.notify_one();
}

void DeliveryEngine::pause(std::chrono::milliseconds for_how_long) {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, for_how_long, [this] { return wake_ || stop_; });
    wake_ = false;
}

void DeliveryEngine::back_off(std::chrono::milliseconds for_how_long) {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, for_how_long, [this] { return ready_ || stop_; });
}

void DeliveryEngine::say(Severity severity, const std::string& line) {
    if (report_) report_(severity, line);
}

std::optional<std::int64_t> DeliveryEngine::keep_after() {
    if (waiting_ > max_pending_) {
        if (!overflow_said_) {
            say(Severity::Warning, std::to_string(waiting_.load()) + " stored rounds wait for " + name_ +
                                       ", more than max_pending (" + std::to_string(max_pending_) +
                                       "); retention no longer keeps them");
            overflow_said_ = true;
        }
        return std::nullopt;
    }
    overflow_said_ = false;
    return acknowledged_.load();
}

void DeliveryEngine::run() {
    std::chrono::milliseconds backoff = timing_.first_backoff;
    std::string problem;          // the destination's, as last said
    std::string outbox_problem;   // the history's, as last said
    // After stop(), what waits still goes while the destination takes it, for kDrain at most.
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    // A batch the destination calls invalid is halved until the rows it
    // refuses are found one by one: only they are passed over. The batch
    // grows back, doubling, as batches are taken.
    // A batch too large for the destination is halved, and no batch is larger
    // than the one that went from then on.
    std::size_t full = std::max<std::size_t>(1, destination_->batch_rows());
    std::size_t limit = full;
    const std::size_t at_once = std::max<std::size_t>(1, destination_->in_flight());
    long passed_over = 0;
    std::chrono::steady_clock::time_point counted_at{};
    bool last_taken = false;  // the last batch sent was taken
    for (;;) {
        if (stop_) {
            if (!drain_until) drain_until = std::chrono::steady_clock::now() + kDrain;
            if (std::chrono::steady_clock::now() >= *drain_until) break;
        }
        std::vector<History::Row> rows;
        try {
            rows = outbox_->rows_after(acknowledged_, static_cast<int>(limit * at_once));
            // Fewer rows than asked for are all that wait. Otherwise counting
            // reads every row after the cursor: while batches are taken, at
            // most once in kSaveEvery, not once a batch (small batches of a
            // long back-fill would each pay for it); while they are not
            // (what waits grows, and retention judges by it), each time.
            const auto now = std::chrono::steady_clock::now();
            if (rows.size() < limit * at_once) {
                waiting_ = static_cast<std::int64_t>(rows.size());
            } else if (!last_taken || now >= counted_at + kSaveEvery) {
                waiting_ = outbox_->waiting_after(acknowledged_);
                counted_at = now;
            }
            if (!outbox_problem.empty()) say(Severity::Info, name_ + ": the history is readable again");
            outbox_problem.clear();
        } catch (const std::exception& e) {
            if (outbox_problem != e.what()) say(Severity::Warning, name_ + ": " + e.what());
            outbox_problem = e.what();
            if (stop_) break;
            pause(timing_.idle);
            continue;
        }
        if (rows.empty()) {
            if (stop_) break;
            // The last row taken is kept once its while is over.
            std::chrono::milliseconds idle = timing_.idle;
            if (acknowledged_ > outbox_->acknowledged()) {
                const auto due = saved_at_ + kSaveEvery;
                const auto now = std::chrono::steady_clock::now();
                if (now >= due) {
                    save(outbox_problem);
                } else {
                    idle = std::min(idle, std::chrono::ceil<std::chrono::milliseconds>(due - now));
                }
            }
            pause(idle);
            continue;
        }
        // Up to in_flight() batches go at once; they are taken in order, up
        // to the first that is not: that one is answered as if sent alone,
        // and those after it go again.
        std::vector<std::vector<History::Row>> batches;
        for (std::size_t from = 0; from < rows.size(); from += limit) {
            const std::size_t to = std::min(rows.size(), from + limit);
            batches.emplace_back(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
        }
        // A destination ready from now on ends the pause after a batch it cannot take.
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ready_ = false;
        }
        const std::optional<std::vector<Destination::Answer>> told = offer(batches, drain_until);
        if (!told) {
            // Stopping, and the destination did not answer within the drain:
            // what it may have taken goes again at the next start.
            say(Severity::Warning, name_ + ": no answer before the stop; " + std::to_string(waiting_.load()) +
                                       " stored rounds wait for the next start");
            break;
        }
        const std::vector<Destination::Answer>& answers = *told;
        std::size_t taken = 0;
        while (taken < batches.size() && answers[taken].verdict == Destination::Verdict::Delivered) ++taken;
        if (taken > 0 && taken < batches.size()) {
            // The batches taken are acknowledged; the one not taken is answered below.
            limit = std::min(full, limit * 2);
            record_taken(batches[taken - 1].back().id, outbox_problem);
        }
        rows = std::move(batches[std::min(taken, batches.size() - 1)]);
        const Destination::Answer answer = answers[std::min(taken, batches.size() - 1)];
        last_taken = answer.verdict == Destination::Verdict::Delivered;
        if (answer.verdict == Destination::Verdict::Retry && stop_) {
            if (!answer.problem.empty()) {
                say(Severity::Warning, name_ + ": " + answer.problem + "; " + std::to_string(waiting_.load()) +
                                           " stored rounds wait for the next start");
            }
            break;
        }
        if (answer.verdict == Destination::Verdict::Retry) {
            if (answer.problem != problem && !answer.problem.empty()) {
                say(Severity::Warning, name_ + ": " + answer.problem + "; " + std::to_string(waiting_.load()) +
                                           " stored rounds wait and go when it takes them");
            }
            problem = answer.problem;
            back_off(backoff);
            backoff = std::min(backoff * 2, timing_.longest_backoff);
            continue;
        }
        if (answer.verdict == Destination::Verdict::TooLarge && rows.size() > 1) {
            full = limit = rows.size() / 2;
            say(Severity::Warning, name_ + ": " + answer.problem + "; sending at most " + std::to_string(full) +
                                       " rounds a batch from now on");
            continue;
        }
        if (answer.verdict == Destination::Verdict::Skip && rows.size() > 1) {
            limit = rows.size() / 2;
            continue;
        }
        if (answer.verdict == Destination::Verdict::TooLarge) {
            say(Severity::Warning, name_ + " cannot take row " + std::to_string(rows.front().id) +
                                       " even alone (" + answer.problem + "); it is passed over");
        } else if (answer.verdict == Destination::Verdict::Skip) {
            // Said at the first, the 10th, the 100th...
            ++passed_over;
            long said_at = 1;
            while (said_at < passed_over) said_at *= 10;
            if (said_at == passed_over) {
                say(Severity::Warning, name_ + " refused row " + std::to_string(rows.front().id) + " as invalid (" +
                                           answer.problem + "); it is passed over" +
                                           (passed_over > 1 ? " (" + std::to_string(passed_over) + " rows so far)"
                                                            : ""));
            }
        } else {
            limit = std::min(full, limit * 2);
            if (!problem.empty()) say(Severity::Info, name_ + " takes rounds again");
        }
        problem.clear();
        backoff = timing_.first_backoff;
        record_taken(rows.back().id, outbox_problem);
    }
    save(outbox_problem);
}

std::optional<std::vector<Destination::Answer>> DeliveryEngine::offer(
    const std::vector<std::vector<History::Row>>& batches,
    std::optional<std::chrono::steady_clock::time_point>& drain_until) {
    // Shared with the answers' callers: one that answers after the engine
    // gave up waiting finds it still there.
    const auto told = std::make_shared<Told>();
    told->answers.resize(batches.size());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        told_ = told;
    }
    const auto offer_one = [&](std::size_t i) {
        destination_->offer(batches[i], [told, i](const Destination::Answer& answer) {
            {
                const std::lock_guard<std::mutex> lock(told->mutex);
                if (told->answers[i]) return;  // told once
                told->answers[i] = answer;
                ++told->count;
            }
            told->changed.notify_all();
        });
    };
    {
        // Batches after the first are offered on threads of their own: a
        // blocking destination sends them at once.
        std::vector<std::thread> senders;
        for (std::size_t i = 1; i < batches.size(); ++i) senders.emplace_back(offer_one, i);
        offer_one(0);
        for (std::thread& sender : senders) sender.join();
    }
    std::unique_lock<std::mutex> lock(told->mutex);
    for (;;) {
        if (told->count == batches.size()) break;
        if (stop_) {
            if (!drain_until) drain_until = std::chrono::steady_clock::now() + kDrain;
            if (!told->changed.wait_until(lock, *drain_until, [&] { return told->count == batches.size(); })) {
                return std::nullopt;
            }
            break;
        }
        // stop() wakes this wait.
        told->changed.wait(lock, [&] { return told->count == batches.size() || stop_; });
    }
    std::vector<Destination::Answer> answers;
    for (const auto& answer : told->answers) answers.push_back(*answer);
    return answers;
}

void DeliveryEngine::record_taken(std::int64_t id, std::string& outbox_problem) {
    acknowledged_ = id;
    if (std::chrono::steady_clock::now() >= saved_at_ + kSaveEvery) save(outbox_problem);
}

bool DeliveryEngine::save(std::string& outbox_problem) {
    const std::int64_t taken = acknowledged_;
    if (taken <= outbox_->acknowledged()) return true;
    try {
        outbox_->acknowledge(taken);
        saved_at_ = std::chrono::steady_clock::now();
        return true;
    } catch (const std::exception& e) {
        // Not kept: after a restart the batches since go again, and overwrite themselves.
        if (outbox_problem != e.what()) say(Severity::Warning, name_ + ": " + e.what());
        outbox_problem = e.what();
        saved_at_ = std::chrono::steady_clock::now();
        return false;
    }
}

}  // namespace pondrel
