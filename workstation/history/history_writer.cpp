/*
 * Takes completed rounds, writes each to an on-disk journal when one could be opened, and queues
 * them in memory while one background thread stores them into the history in batches. The
 * constructor requeues the journal's entries that the history does not yet count as stored, so
 * they go first. The queue and its flags are shared under mutex_, and history calls under
 * history_mutex_. A failed store makes the thread retry every second. After a success the journal
 * starts afresh once it is due and nothing unstored is left in it. finish() drains what it can and
 * says what stayed unstored.
 */
#include "history/history_writer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace pondrel {

namespace {

// Most rounds one store takes from the front of the queue; it also bounds how many late rounds a
// journal restart stores while append() waits.
constexpr std::size_t kBatch = 256;
// While storing fails, the thread sleeps this long between tries, and appends do not wake it
// sooner.
constexpr auto kRetry = std::chrono::seconds(1);
// A journal whose entries are all stored starts afresh this often, and at
// the end: it holds little more than what waits.
constexpr auto kJournalRestart = std::chrono::seconds(10);

}  // namespace

// The whole wish if it needs at most half the free space; otherwise half the free space, rounded
// down to whole 64 KiB and never below zero. For example, wanted 600,000 with 1,000,000 free gives
// 500,000 rounded down to 7 × 65,536 = 458,752.
std::int64_t reserve_that_fits(std::int64_t wanted, std::int64_t free_bytes) {
    if (wanted <= free_bytes / 2) return wanted;
    return std::max<std::int64_t>(0, free_bytes / 2 / (64 * 1024) * (64 * 1024));
}

namespace {

// A reserve of `wanted` bytes for the journal at `path` that fits its disk:
// at most half the space free (counting what the journal holds already).
std::int64_t fitting_reserve(const std::string& path, std::int64_t wanted, const Report& report) {
    // Zero or a negative reserve passes through unchecked.
    if (wanted <= 0) return wanted;
    // The folder keeps its trailing slash; a bare file name is measured in the working folder.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    struct statvfs disk {};
    // If the disk cannot be measured, the wish stands and no warning is given.
    if (statvfs(folder.c_str(), &disk) != 0) return wanted;
    std::int64_t free = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    struct stat held {};
    // The journal's own blocks, counted in 512-byte units by st_blocks, are added to free space
    // because the reserve takes them over.
    if (stat(path.c_str(), &held) == 0) free += static_cast<std::int64_t>(held.st_blocks) * 512;
    const std::int64_t fits = reserve_that_fits(wanted, free);
    if (fits == wanted) return wanted;
    report(Severity::Warning, "a journal reserve of " + std::to_string(wanted / (1024 * 1024)) + " MB does not fit the " +
                                  std::to_string(free / 1024) + " kB free beside " + path + "; reserving " +
                                  std::to_string(fits / 1024) + " kB, half of it");
    return fits;
}

}  // namespace

HistoryWriter::HistoryWriter(History& history, Report report, std::int64_t journal_reserve_bytes)
    : history_(history), report_(std::move(report)), journal_path_(history.path() + ".journal") {
    try {
        journal_reserve_bytes = fitting_reserve(journal_path_, journal_reserve_bytes, report_);
        journal_ = std::make_unique<RoundJournal>(journal_path_, journal_reserve_bytes);
        const std::string megabytes = journal_reserve_bytes >= 1024 * 1024
                                          ? std::to_string(journal_reserve_bytes / (1024 * 1024)) + " MB"
                                          : std::to_string(journal_reserve_bytes / 1024) + " kB";
        if (journal_->reserved() > 0) {
            report_(Severity::Info, "journal " + journal_path_ + " reserves " + megabytes + ": room for about " +
                                        std::to_string(journal_->reserved() / kRoundBytes) +
                                        " rounds while the history cannot take them");
        } else if (journal_reserve_bytes > 0) {
            report_(Severity::Warning, "cannot reserve " + megabytes + " for journal " + journal_path_ + ": " +
                                           journal_->reserve_error() +
                                           "; on a full disk, rounds would wait in memory only");
        }
        // The history's count of stored entries for this journal id is capped at the journal's
        // length; entries from that index on are queued with their index, so a later store can
        // advance the count.
        journal_stored_ = std::min(history_.journal_stored(journal_->id()), journal_->entries());
        const auto& held = journal_->opened_with();
        for (std::size_t i = static_cast<std::size_t>(journal_stored_); i < held.size(); ++i) {
            waiting_.push_back({held[i], static_cast<std::int64_t>(i)});
        }
        if (!waiting_.empty()) {
            report_(Severity::Info, std::to_string(waiting_.size()) + " completed rounds in journal " + journal_path_ +
                                        " are stored first");
        }
    } catch (const std::exception& e) {
        // Any failure here only warns: with no journal, rounds live in memory alone and the
        // constructor does not throw.
        journal_.reset();
        report_(Severity::Warning, std::string(e.what()) + "; rounds that wait for the history wait in memory only");
    }
    waiting_count_ = waiting_.size();
    // Started last, so the thread sees every member already set.
    thread_ = std::thread([this] { run(); });
}

// Rounds still waiting are not stored here; only finish() drains them.
HistoryWriter::~HistoryWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HistoryWriter::append(JournalEntry entry, std::optional<int> utc_offset_s) {
    // Checked before any lock or journal write, so a refused entry leaves no trace.
    if (entry.record.size() > kMaxRecordBytes) throw std::length_error("a record of more than 1024 bytes");
    if (entry.meter.size() > kMaxMeterBytes) throw std::length_error("a meter's name of more than 255 bytes");
    entry.utc_offset_s = utc_offset_s ? *utc_offset_s : utc_offset_at(entry.saved_at);
    // An index of -1 marks a round that is in memory only.
    Pending next{std::move(entry), -1};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (journal_) {
            try {
                // Appending under mutex_ keeps journal indices in the same order as the queue.
                journal_->append(next.entry);
                next.journal_index = journal_->entries() - 1;
                say_reserve();
                // One warning per journal outage and one notice when it recovers.
                if (journal_failing_) {
                    journal_failing_ = false;
                    report_(Severity::Info, "journal " + journal_path_ + " takes rounds again");
                }
            } catch (const std::exception& e) {
                if (!journal_failing_) {
                    journal_failing_ = true;
                    report_(Severity::Warning, std::string(e.what()) + "; rounds wait in memory only");
                }
            }
        }
        // At the cap the oldest round is dropped and counted as lost; the error is said once until
        // a store succeeds after a failure.
        if (waiting_.size() >= kMaxWaiting) {
            waiting_.pop_front();
            ++lost_;
            if (!dropping_) {
                dropping_ = true;
                report_(Severity::Error, std::to_string(kMaxWaiting) + " completed rounds wait for history " +
                                             history_.path() + "; dropping the oldest");
            }
        }
        waiting_.push_back(std::move(next));
        waiting_count_ = waiting_.size();
    }
    wake_.notify_all();
}

// Warns as the journal crosses 80% of its reserve and again when it passes it.
void HistoryWriter::say_reserve() {
    const std::int64_t reserved = journal_->reserved();
    if (reserved == 0) return;
    const std::int64_t used = journal_->bytes();
    // With a 1,000-byte reserve, 800 bytes used gives 800 × 5 = 4,000 ≥ 3,200, so 80; 1,001 bytes
    // gives 100.
    const int now = used > reserved ? 100 : used * 5 >= reserved * 4 ? 80 : 0;
    // A level that did not rise is only recorded, so falling back lets the next climb be reported
    // again.
    if (now <= reserve_said_) {
        reserve_said_ = now;
        return;
    }
    reserve_said_ = now;
    // Each at most once a minute, however often the journal passes it.
    const auto at = std::chrono::steady_clock::now();
    auto& last = now == 80 ? said_80_at_ : said_full_at_;
    if (last != std::chrono::steady_clock::time_point{} && at - last < std::chrono::minutes(1)) return;
    last = at;
    if (now == 80) {
        report_(Severity::Warning, "journal " + journal_path_ + " has used 80% of its reserve: room for about " +
                                       std::to_string((reserved - used) / kRoundBytes) + " more rounds");
    } else {
        report_(Severity::Warning, "journal " + journal_path_ + "'s reserve is full: further rounds are journaled "
                                   "only while the disk has room");
    }
}

// Queued rounds are newer than stored ones, so the queue is searched from its back first; mutex_
// is released before history_mutex_ is taken.
std::optional<JournalEntry> HistoryWriter::newest(std::uint32_t data_id, const std::string& meter) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
            if (it->entry.data_id == data_id && it->entry.meter == meter) return it->entry;
        }
    }
    std::lock_guard<std::mutex> lock(history_mutex_);
    return history_.newest(data_id, meter);
}

bool HistoryWriter::store(const std::vector<Pending>& batch) {
    std::vector<JournalEntry> entries;
    // The stored count becomes one past the last journaled entry in the batch and is committed
    // together with its rounds.
    std::int64_t stored = journal_stored_;
    for (const Pending& pending : batch) {
        entries.push_back(pending.entry);
        if (pending.journal_index >= 0) stored = pending.journal_index + 1;
    }
    std::lock_guard<std::mutex> lock(history_mutex_);
    try {
        if (failing_) {
            // What a full disk left in the write-ahead log goes back first.
            history_.checkpoint();
            if (journal_) journal_->sync();
        }
        history_.append_from_journal(entries, journal_ ? journal_->id() : 0, stored);
        journal_stored_ = stored;
        return true;
    } catch (const std::exception& e) {
        // The warning and the journal sync happen once per outage, so the waiting rounds are on
        // disk from then on.
        if (!failing_) {
            report_(Severity::Warning, std::string(e.what()) + "; keeping rounds " +
                                           (journal_ ? "in journal " + journal_path_ : std::string("in memory")) +
                                           " and polling on");
            if (journal_) journal_->sync();
        }
        failing_ = true;
        return false;
    }
}

void HistoryWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (failing_) {
            // While failing, the wait ends only on the timeout or on stopping.
            wake_.wait_for(lock, kRetry, [this] { return stopping_; });
        } else {
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        }
        if (stopping_) return;
        if (waiting_.empty()) continue;
        const std::vector<Pending> batch(waiting_.begin(),
                                         waiting_.begin() + static_cast<long>(std::min(kBatch, waiting_.size())));
        // Remembered before unlocking so that recovery is reported by the store that ends the
        // failure.
        const bool was_failing = failing_;
        lock.unlock();
        const bool stored = store(batch);
        // Callbacks run without mutex_ held, so append() is not blocked by them.
        if (stored) tell_stored();
        lock.lock();
        if (!stored) continue;
        // append() only adds at the back, so the batch is still at the front.
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(batch.size()));
        waiting_count_ = waiting_.size();
        if (was_failing) {
            failing_ = false;
            dropping_ = false;
            report_(Severity::Info, "history " + history_.path() + " takes records again; " +
                                        std::to_string(waiting_.size() + batch.size()) + " rounds that waited are stored in order");
        }
        // Storing the rest while mutex_ is held blocks append(), so the journal can be emptied
        // with no round left unstored; if that store fails, the queue stays and failing_ is set.
        if (journal_due() && waiting_.size() <= kBatch) {
            // The few rounds that came meanwhile are stored too (append()
            // waits that long), so that the journal holds nothing unstored.
            const std::vector<Pending> rest(waiting_.begin(), waiting_.end());
            if (rest.empty() || store(rest)) {
                if (!rest.empty()) tell_stored();
                waiting_.clear();
                waiting_count_ = 0;
                restart_journal();
            }
        }
    }
}

// Callbacks are kept for the writer's whole life and run after every successful store.
void HistoryWriter::when_stored(std::function<void()> told) {
    const std::lock_guard<std::mutex> lock(told_mutex_);
    told_.push_back(std::move(told));
}

void HistoryWriter::tell_stored() {
    const std::lock_guard<std::mutex> lock(told_mutex_);
    for (const auto& told : told_) told();
}

bool HistoryWriter::journal_due() const {
    // A journal is due when it has entries and either ten seconds have passed since its last
    // restart or half its reserve is used.
    if (!journal_ || journal_->entries() == 0) return false;
    return std::chrono::steady_clock::now() - journal_started_ >= kJournalRestart ||
           (journal_->reserved() > 0 && journal_->bytes() * 2 >= journal_->reserved());
}

void HistoryWriter::restart_journal() {
    // Restarts only when nothing waits. The history forgets the old id after the journal is reset,
    // and a failure there only warns.
    if (!waiting_.empty() || !journal_ || journal_->entries() == 0) return;
    std::lock_guard<std::mutex> history_lock(history_mutex_);
    const std::uint64_t old = journal_->id();
    try {
        journal_->reset();
        journal_stored_ = 0;
        journal_started_ = std::chrono::steady_clock::now();
        history_.forget_journal(old);
    } catch (const std::exception& e) {
        report_(Severity::Warning, e.what());
    }
}

HistoryWriter::Unstored HistoryWriter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.empty()) {
        // The longer start timeout lets the final stores wait out other users of the history; the
        // first failure stops the draining.
        with_history([](History& history) { history.set_busy_timeout(History::kStartBusyMs); });
        while (!waiting_.empty()) {
            const std::vector<Pending> batch(waiting_.begin(),
                                             waiting_.begin() + static_cast<long>(std::min(kBatch, waiting_.size())));
            if (!store(batch)) break;
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(batch.size()));
        }
        with_history([](History& history) { history.set_busy_timeout(History::kRoundBusyMs); });
    }
    waiting_count_ = waiting_.size();
    restart_journal();
    Unstored unstored;
    unstored.lost = lost_;
    // Lost counts dropped rounds plus waiting rounds that were never journaled; journaled rounds
    // that still wait are counted as still held in the journal.
    for (const Pending& pending : waiting_) (pending.journal_index >= 0 ? unstored.in_journal : unstored.lost) += 1;
    if (journal_) journal_->sync();
    return unstored;
}

}  // namespace pondrel
