/*
 * Polls the meters of one line on a thread of its own. The main thread queues meters to add or
 * remove under `mutex_`, and on each turn of its loop the worker moves them into `slots_`. Each
 * turn it picks the slot due soonest, polls it, hands a completed round to every output, and then
 * either schedules the next round or backs off after a failure. When the line is lost,
 * `reconnect()` reopens it with doubling waits. Finished meters leave a `MeterOutcome` and lower
 * `running_`, both under the mutex, so the main thread can read them.
 */
#include "site/line_worker.h"

#include <algorithm>

#include "modbus/modbus_master.h"
#include "site/commissioning.h"
#include "site/device_status.h"
#include "site/plausibility.h"
#include "site/round_schedule.h"

namespace pondrel {

namespace {

using Clock = std::chrono::steady_clock;

// Truncates fractional seconds to clock ticks; for example, 0.5 becomes 500 ms.
Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The shortest wait before a failing meter is tried again.
constexpr auto kFirstRetry = std::chrono::milliseconds(500);

}  // namespace

// Wraps `open_line` as a `LineOpener`, so a test can pass its own opener in its place.
LineOpener real_line_opener() {
    return [](const SerialSettings& settings) -> std::unique_ptr<ModbusLine> { return open_line(settings); };
}

LineWorker::LineWorker(LineConfig line, std::unique_ptr<ModbusLine> master, std::vector<RoundOutput*> outputs,
                       PollLimits limits, Report report, LineOpener opener, std::shared_ptr<WorkerClock> clock)
    : line_(std::move(line)),
      master_(std::move(master)),
      opener_(std::move(opener)),
      clock_(std::move(clock)),
      outputs_(std::move(outputs)),
      limits_(limits),
      report_(std::move(report)) {}

LineWorker::~LineWorker() { stop(); }

// `running_` rises at once, so `all_done()` stays false until the thread has made a slot of this
// meter and the meter has finished.
void LineWorker::add(std::unique_ptr<MeterDevice> meter, bool restored) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(meter->config().name);
    ++running_;
    added_.emplace_back(std::move(meter), restored);
}

// The name is queued in `removed_` even when the meter was still waiting in `added_`;
// `apply_changes` then finds no slot by that name.
void LineWorker::remove(const std::string& meter) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(std::remove(names_.begin(), names_.end(), meter), names_.end());
    // One added since the thread last looked goes before it ever runs.
    const auto waiting = std::remove_if(added_.begin(), added_.end(),
                                        [&](const auto& entry) { return entry.first->config().name == meter; });
    // Meters still queued never become slots, so `finish()` never counts them down; `running_` is
    // lowered here instead, once for each queued entry of that name.
    running_ -= static_cast<std::size_t>(added_.end() - waiting);
    added_.erase(waiting, added_.end());
    removed_.push_back(meter);
}

std::vector<std::string> LineWorker::meters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
}

std::vector<MeterOutcome> LineWorker::outcomes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

bool LineWorker::all_done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ == 0;
}

void LineWorker::start() { thread_ = std::thread([this] { run(); }); }

// Setting `stop_` makes the loop, the waits, `reconnect` and a running `poll_round` return.
// Calling stop before start (the destructor does) finds no joinable thread and returns at once.
void LineWorker::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Both queues are swapped out under the lock, so the main thread is never blocked while slots
// change. Removals run before additions, so a meter removed and added again by the same name keeps
// its new slot.
void LineWorker::apply_changes() {
    std::vector<std::pair<std::unique_ptr<MeterDevice>, bool>> added;
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added.swap(added_);
        removed.swap(removed_);
    }
    for (const std::string& name : removed) {
        const auto gone = std::remove_if(slots_.begin(), slots_.end(),
                                         [&](const Slot& s) { return s.meter->config().name == name; });
        // `slots_` belongs to this thread, so the lock is taken only to lower `running_`. It is
        // lowered for slots that are not yet done, because `finish()` has already counted the done
        // ones.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = gone; it != slots_.end(); ++it) {
            if (!it->done) --running_;
        }
        slots_.erase(gone, slots_.end());
    }
    for (auto& [meter, restored] : added) {
        Slot slot;
        // With no open line this attaches nullptr; the meter's reads then fail with "the line is
        // not open" until `reconnect` attaches the new line.
        meter->attach(master_.get());
        slot.meter = std::move(meter);
        slot.restored = restored;
        // An auto meter must find its word order (`find_order`) before its first round.
        slot.order_known = !slot.meter->config().word_order_auto;
        // A new slot is due at once.
        slot.due = clock_->now();
        slots_.push_back(std::move(slot));
    }
}

std::string LineWorker::who(const Slot& slot) const {
    const MeterConfig& c = slot.meter->config();
    return "meter " + c.name + " (line " + line_.name + ", slave " + std::to_string(c.slave) + ")";
}

// Sleeps at most 50 ms at a time, so progress is marked and `stop_` is seen often. For example, a
// 120 ms wait sleeps 50, 50 and then 20 ms.
void LineWorker::sleep_until(Clock::time_point when) {
    for (auto now = clock_->now(); !stop_ && now < when; now = clock_->now()) {
        mark_progress();
        clock_->sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), when - now));
    }
}

void LineWorker::line_state(bool up) {
    for (RoundOutput* output : outputs_) output->line_state(line_.name, up);
}

void LineWorker::run() {
    // Slots exist before the first `reconnect`, so a line opened there is attached to every meter
    // added before `start()`.
    apply_changes();
    line_state(master_ != nullptr);
    if (!master_ && !reconnect()) return;
    while (!stop_) {
        mark_progress();
        apply_changes();
        // `master_` is set here, because the code only reaches this point after a line was opened.
        if (master_->lost() && !reconnect()) break;
        Slot* next = nullptr;
        for (Slot& slot : slots_) {
            if (slot.done) continue;
            // Earliest due wins; on equal due, the slot served longest ago wins. For example, A
            // served at t=10 and B at t=5, both due now, so B goes first.
            if (next == nullptr || slot.due < next->due || (slot.due == next->due && slot.served < next->served)) {
                next = &slot;
            }
        }
        const auto now = clock_->now();
        if (next == nullptr) {
            sleep_until(now + std::chrono::milliseconds(50));
        } else if (next->due > now) {
            // Sleeps to the due time, but never more than 50 ms, so adds, removals and stop are
            // seen while waiting.
            sleep_until(std::min(next->due, now + std::chrono::milliseconds(50)));
        } else {
            poll(*next);
        }
    }
}

// Returns true once a line is open. Returns false when stopped, or when every slot has ended while
// the line stays closed.
bool LineWorker::reconnect() {
    if (master_) report_(Severity::Warning, master_->describe() + " is gone (" + lost_reason_ + "); reopening it");
    // The wait between tries doubles up to 10 s: 0.5, 1, 2, 4, 8, 10, 10 s.
    auto wait = std::chrono::milliseconds(500);
    // A single attempt (--once) gives up on a line that stays closed for its timeout.
    const auto give_up_at = clock_->now() + std::chrono::milliseconds(line_.settings.timeout_ms);
    while (!stop_) {
        sleep_until(clock_->now() + wait);
        if (stop_) break;
        // Meters added while the line is closed become slots here, and they count failed attempts
        // like the rest.
        apply_changes();
        try {
            const bool opened_before = master_ != nullptr;
            if (opened_before) {
                master_->reopen();
            } else {
                master_ = opener_(line_.settings);
                // A newly made line is attached to every slot, since the slots held nullptr or the
                // old line.
                for (Slot& slot : slots_) slot.meter->attach(master_.get());
            }
            report_(Severity::Info, master_->describe() + (opened_before ? " is back" : " is open"));
            line_state(true);
            // Every meter is due at once on the new line, whatever backoff it had built up.
            for (Slot& slot : slots_) slot.due = clock_->now();
            return true;
        } catch (const std::exception& e) {
            // Each failed opening counts as a failed round for every meter not done, and may end
            // it under `--once` or `max_failures`.
            bool any = false;
            const bool once_over = limits_.once && clock_->now() >= give_up_at;
            for (Slot& slot : slots_) {
                if (slot.done) continue;
                ++slot.failed_in_a_row;
                if (once_over) {
                    finish(slot, MeterEnd::LineClosed, "line " + line_.name + " cannot be opened: " + e.what());
                } else if (limits_.max_failures && slot.failed_in_a_row >= *limits_.max_failures) {
                    finish(slot, MeterEnd::NoAnswer, std::string("gave up: ") + e.what());
                } else {
                    any = true;
                }
            }
            // No meter is left waiting, so the loop gives up. A line with no slots at all keeps
            // trying.
            if (!any && !slots_.empty()) return false;
            wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(10));
        }
    }
    return false;
}

void LineWorker::finish(Slot& slot, MeterEnd end, const std::string& message) {
    // Makes a second call do nothing, so each meter leaves exactly one outcome and lowers
    // `running_` once.
    if (slot.done) return;
    slot.done = true;
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back({slot.meter->config().name, end, message});
    --running_;
}

// The single order of an auto meter, before its first round. False when the
// meter did not answer (a failed round) or the meter is done.
bool LineWorker::find_order(Slot& slot) {
    // `find_word_order` talks to `master_` itself, not through the meter, so the slave is set here
    // first.
    master_->set_slave(slot.meter->config().slave);
    const OrderFinding found = find_word_order(*master_);
    if (!found.answered) {
        failed(slot, found.error, found.fault);
        return false;
    }
    // Zero or several fitting orders end the meter for good; it is not tried again.
    if (found.plausible.size() != 1) {
        finish(slot, MeterEnd::NoWordOrder, no_single_order(found));
        return false;
    }
    slot.meter->set_word_order(found.plausible[0]);
    slot.order_known = true;
    report_(Severity::Info, (limits_.round_status ? "" : who(slot) + ": ") + order_found(found));
    return true;
}

void LineWorker::poll(Slot& slot) {
    ++slot.polls;
    // Stamped before the request, so the tie-break in `run` uses when a meter's turn began.
    slot.served = clock_->now();
    if (!slot.order_known && !find_order(slot)) {
        // An attempt that found no order still counts as an attempt for the outputs.
        for (RoundOutput* output : outputs_) output->after_attempt();
        return;
    }
    const auto began = clock_->now();
    // `stop_` lets a round end early; such a round is not completed and, with `stop_` set, not
    // counted as a failure.
    const RoundResult result = slot.meter->poll_round(&stop_);
    // `take_round()` can still give nothing when the driver stored no record during the round. The
    // round then counts as completed, but no output writes it.
    std::optional<CompletedRound> round = result.completed ? slot.meter->take_round() : std::nullopt;
    if (round) round->duration_s = std::chrono::duration<double>(clock_->now() - began).count();
    // Each output has its own try, so one that throws does not keep the round from the rest. An
    // output whose `write` throws misses its `after_attempt` for this round.
    for (RoundOutput* output : outputs_) {
        try {
            if (round) output->write(*round);
            output->after_attempt();
        } catch (const std::exception& e) {
            report_(Severity::Error, e.what());
        }
    }
    // What the meter said is stored and shown; readings it cannot have
    // measured are said once, and counted.
    std::optional<std::string> doubt;
    if (round) {
        doubt = implausible_readings(round->record, slot.meter->config().word_order);
        if (doubt) {
            // Outputs count every implausible round, but the warning is said only when readings
            // turn implausible. Under `--once` no warning is said, because the outcome carries the
            // message.
            for (RoundOutput* output : outputs_) output->implausible(slot.meter->identity());
            if (!slot.implausible && !limits_.once) {
                report_(Severity::Warning, (limits_.round_status ? "" : who(slot) + ": ") + *doubt);
            }
        } else if (slot.implausible) {
            report_(Severity::Info, (limits_.round_status ? "readings" : who(slot) + ": readings") + std::string(" plausible again"));
        }
        slot.implausible = doubt.has_value();
    }
    if (result.completed) {
        ++slot.completed;
        slot.failed_in_a_row = 0;
        slot.restored = false;
        // A zero wait makes the next failure start its backoff from the first step.
        slot.wait = Clock::duration::zero();
        if (slot.failing) {
            slot.failing = false;
            if (!limits_.round_status) report_(Severity::Info, who(slot) + " answers again");
        }
        if (limits_.round_status) round_line(slot, Severity::Info, "complete, data " + data_status(slot.meter->device()));
        const auto period = seconds(slot.meter->config().interval_s);
        // The next start is worked out from the previous due time plus one period, not from the
        // time the round ended.
        slot.due = next_start(slot.due + period, period, clock_->now());
        if (limits_.once && doubt) {
            finish(slot, MeterEnd::Implausible, *doubt);
        } else if (limits_.once || (limits_.rounds && slot.completed >= *limits_.rounds)) {
            finish(slot, MeterEnd::Done, "");
        }
    } else if (!stop_) {
        failed(slot, result.error, master_->fault());
    }
}

void LineWorker::round_line(Slot& slot, Severity severity, const std::string& state) {
    // The same state as the round before is said only at debug.
    report_(state == slot.last_state ? Severity::Debug : severity, "round " + std::to_string(slot.polls) + " " + state);
    slot.last_state = state;
}

void LineWorker::failed(Slot& slot, const std::string& error, LineFault fault) {
    ++slot.failed_in_a_row;
    // Any fault not listed is reported as a Mismatch.
    const RoundFailure why = fault == LineFault::NoAnswer    ? RoundFailure::Timeout
                             : fault == LineFault::BadCrc    ? RoundFailure::Crc
                             : fault == LineFault::Exception ? RoundFailure::Exception
                             : fault == LineFault::Lost      ? RoundFailure::LineLost
                             : fault == LineFault::Flood     ? RoundFailure::Flood
                                                             : RoundFailure::Mismatch;
    for (RoundOutput* output : outputs_) output->failed(slot.meter->identity(), why);
    // A lost line tells the outputs it is down and keeps the error for reconnect's warning. The
    // next turn of `run` sees `lost()` and reopens the line.
    if (fault == LineFault::Lost) line_state(false);
    SerialSettings settings = line_.settings;
    settings.slave = slot.meter->config().slave;
    const std::string causes = likely_causes(fault, error, settings);
    if (fault == LineFault::Lost) lost_reason_ = error;
    // Under `--once` any failed round ends the meter.
    if (limits_.once) {
        finish(slot, MeterEnd::NoAnswer, "the round failed: " + causes);
        return;
    }
    if (limits_.max_failures && slot.failed_in_a_row >= *limits_.max_failures) {
        finish(slot, MeterEnd::NoAnswer,
               "gave up after " + std::to_string(slot.failed_in_a_row) + " failed rounds in a row: " + causes);
        return;
    }
    // A lone meter gets a line every round. Otherwise only the first failure of a run of failures
    // is said.
    if (limits_.round_status) {
        round_line(slot, Severity::Warning,
                   "failed (" + (error.empty() ? std::string("incomplete") : error) + "), data " +
                       (slot.restored ? "restored, no round yet" : data_status(slot.meter->device())));
    } else if (!slot.failing) {
        report_(Severity::Warning, who(slot) + " is failing: " + causes);
    }
    slot.failing = true;
    // Tried again after its interval, doubling while it fails, at most retry_max.
    const MeterConfig& c = slot.meter->config();
    const auto interval = seconds(c.interval_s);
    const auto longest = std::max(seconds(c.retry_max_s), interval);
    const auto first = std::max<Clock::duration>(interval, kFirstRetry);
    // Example: interval 2 s and retry_max 30 s give waits of 2, 4, 8, 16 and then 30 s. Interval
    // 0.2 s and retry_max 1 s give 0.5 s, then 1 s, then 1 s.
    slot.wait = std::min(slot.wait == Clock::duration::zero() ? first : slot.wait * 2, longest);
    slot.due = clock_->now() + slot.wait;
}

}  // namespace pondrel
