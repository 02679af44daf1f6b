// The delivery engine against a scripted destination: rows go in storing
// order, whole; an outage is retried without losing or repeating a row; rows
// the destination calls invalid, and only they, are passed over; a restart
// goes on from the last row taken; a stop sends what waits; retention keeps
// what waits; batches in flight together are acknowledged in order; a
// destination ready again ends the pause; rounds stored by the history's
// writer are sent without waiting for the idle read; a destination that
// answers later (from another thread) is waited for, and a stop gives up
// on an answer that does not come without losing its rows.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "delivery/delivery_engine.h"
#include "history/history.h"
#include "history/history_writer.h"
#include "pondrel_data.h"
#include "temp_folder.h"

using namespace pondrel;
using namespace std::chrono_literals;

namespace {

// Answers as scripted (then "delivered"), and keeps every row it took.
class Scripted : public BlockingDestination {
public:
    std::string name() const override { return "the scripted destination"; }
    std::size_t batch_rows() const override { return 7; }
    std::size_t in_flight() const override { return at_once; }
    void when_ready(std::function<void()> call) override { ready = std::move(call); }
    Answer send(const std::vector<History::Row>& rows) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++sends;
        // With batches in flight together, the first waits (a while) for its partner.
        ++active;
        most_active = std::max(most_active, active);
        changed.notify_all();
        if (at_once > 1) changed.wait_for(lock, 5s, [&] { return most_active >= static_cast<int>(at_once); });
        --active;
        Answer answer;
        // A batch with an invalid row is refused whole, as a server refuses a request.
        if (std::any_of(rows.begin(), rows.end(), [&](const History::Row& row) { return invalid.count(row.id) > 0; })) {
            answer = {Verdict::Skip, "answers 400: unable to parse"};
        } else if (refuse_once.erase(rows.front().id) > 0) {
            answer = {Verdict::Retry, "answers 503"};
        } else if (!script.empty()) {
            answer = script.front();
            script.pop_front();
        }
        if (answer.verdict == Verdict::Delivered) {
            for (const History::Row& row : rows) taken.push_back(row.id);
        }
        changed.notify_all();
        return answer;
    }
    // Waits (generously) until `count` rows were taken.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return taken.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Answer> script;
    std::set<std::int64_t> invalid;  // rows it refuses
    std::set<std::int64_t> refuse_once;  // the batches beginning with these are refused once
    std::size_t at_once = 1;
    int active = 0;
    int most_active = 0;
    std::vector<std::int64_t> taken;
    int sends = 0;
    std::function<void()> ready;  // the engine's
};

class DeliveryEngineTest : public ::testing::Test {
protected:
    void SetUp() override { history_ = std::make_unique<History>(path_); }
    // Stores `count` rounds, one a transaction (or all in one, `together`:
    // an engine reading meanwhile sees none or all), returning their row ids.
    std::vector<std::int64_t> store(int count, bool together = false) {
        std::vector<std::int64_t> ids;
        std::vector<JournalEntry> entries;
        for (int n = 0; n < count; ++n) {
            Pondrel_Data_t data{};
            data.voltage = 230.0f + static_cast<float>(stored_);
            JournalEntry entry;
            entry.data_id = 1;
            entry.type_code = 1;
            entry.saved_at = boost::posix_time::time_from_string("2026-12-11 10:00:00") +
                             boost::posix_time::seconds(stored_);
            entry.meter = "m1";
            entry.record.resize(sizeof data);
            std::memcpy(entry.record.data(), &data, sizeof data);
            ++stored_;
            ids.push_back(stored_);
            if (together) {
                entries.push_back(entry);
            } else {
                history_->append_from_journal({entry}, 1, stored_);
            }
        }
        if (!entries.empty()) history_->append_from_journal(entries, 1, stored_);
        return ids;
    }
    std::unique_ptr<DeliveryEngine> engine(Scripted*& destination, std::int64_t max_pending = 1000,
                                           DeliveryEngine::Timing timing = {1ms, 4ms, 5ms}) {
        auto scripted = std::make_unique<Scripted>();
        destination = scripted.get();
        return std::make_unique<DeliveryEngine>(std::move(scripted), std::make_unique<Outbox>(path_, "scripted"),
                                                [this](Severity, const std::string& line) {
                                                    std::lock_guard<std::mutex> lock(said_mutex_);
                                                    said_.push_back(line);
                                                },
                                                max_pending, timing);
    }
    std::vector<std::string> said() {
        std::lock_guard<std::mutex> lock(said_mutex_);
        return said_;
    }

    const testing_support::TempFolder folder_{"delivery-test"};
    const std::string path_ = folder_ / "history.db";
    std::unique_ptr<History> history_;
    int stored_ = 0;
    std::mutex said_mutex_;
    std::vector<std::string> said_;
};

}  // namespace

TEST_F(DeliveryEngineTest, AnOutageLosesAndRepeatsNothingAndIsSaidOnceEachWay) {
    Scripted* destination = nullptr;
    auto sender = engine(destination);
    // Three refusals of one kind, then two of another, then it takes them.
    for (int n = 0; n < 3; ++n) destination->script.push_back({Destination::Verdict::Retry, "cannot be reached"});
    for (int n = 0; n < 2; ++n) destination->script.push_back({Destination::Verdict::Retry, "answers 503"});
    const std::vector<std::int64_t> ids = store(20);
    sender->start();
    ASSERT_TRUE(destination->wait_for(20));
    EXPECT_EQ(destination->taken, ids);
    const auto more = store(5);
    sender->wake();
    ASSERT_TRUE(destination->wait_for(25));
    sender->stop();
    std::vector<std::int64_t> all = ids;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(destination->taken, all);
    const auto lines = said();
    ASSERT_EQ(lines.size(), 3u) << lines.front();
    EXPECT_EQ(lines[0].rfind("the scripted destination: cannot be reached; ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("the scripted destination: answers 503; ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "the scripted destination takes rounds again");
    EXPECT_EQ(sender->waiting(), 0);
}

TEST_F(DeliveryEngineTest, OnlyTheRowsRefusedAsInvalidArePassedOverAndARestartGoesOnFromTheLastTaken) {
    Scripted* destination = nullptr;
    {
        auto sender = engine(destination);
        // Rows stored before a destination was first configured are not sent: these are after.
        const std::vector<std::int64_t> ids = store(30);
        destination->invalid = {3, 4, 20};
        sender->start();
        ASSERT_TRUE(destination->wait_for(27));
        sender->stop();
        std::vector<std::int64_t> valid;
        for (const std::int64_t id : ids) {
            if (destination->invalid.count(id) == 0) valid.push_back(id);
        }
        EXPECT_EQ(destination->taken, valid);
        // The first said, the next two only counted.
        const auto lines = said();
        ASSERT_EQ(lines.size(), 1u) << lines.back();
        EXPECT_EQ(lines[0], "the scripted destination refused row 3 as invalid (answers 400: unable to parse); it "
                            "is passed over");
        EXPECT_EQ(sender->waiting(), 0);
    }

    // Rows stored while it was away go at the next start, and only they.
    const std::vector<std::int64_t> later = store(4);
    auto again = engine(destination);
    again->start();
    ASSERT_TRUE(destination->wait_for(4));
    again->stop();
    EXPECT_EQ(destination->taken, later);
}

TEST_F(DeliveryEngineTest, AStopSendsWhatWaitsAndRetentionKeepsItUnlessTooMuchWaits) {
    Scripted* destination = nullptr;
    auto sender = engine(destination, 10);
    // Nothing taken yet: the rows after the last taken are kept.
    store(8);
    EXPECT_EQ(sender->keep_after(), std::optional<std::int64_t>(0));
    destination->script.assign(1000000, {Destination::Verdict::Retry, "answers 500"});
    sender->start();
    {
        std::unique_lock<std::mutex> lock(destination->mutex);
        ASSERT_TRUE(destination->changed.wait_for(lock, 20s, [&] { return destination->sends >= 3; }));
    }
    store(5);
    sender->wake();
    // 13 wait, more than max_pending: retention lets them go, said once.
    for (int tries = 0; tries < 2; ++tries) {
        std::unique_lock<std::mutex> lock(destination->mutex);
        const int sends = destination->sends;
        ASSERT_TRUE(destination->changed.wait_for(lock, 20s, [&] { return destination->sends > sends; }));
    }
    EXPECT_EQ(sender->keep_after(), std::nullopt);
    EXPECT_EQ(sender->keep_after(), std::nullopt);
    // The destination takes rows again; once it took a batch (a stop just
    // after a refused one ends without the drain, as the destination is down),
    // a stop sends the rest.
    {
        std::unique_lock<std::mutex> lock(destination->mutex);
        destination->script.clear();
        sender->wake();
        ASSERT_TRUE(destination->changed.wait_for(lock, 20s, [&] { return !destination->taken.empty(); }));
    }
    sender->stop();
    EXPECT_EQ(destination->taken.size(), 13u);
    int overflow = 0;
    for (const std::string& line : said()) overflow += line.find("more than max_pending (10)") != std::string::npos;
    EXPECT_EQ(overflow, 1);
}

TEST_F(DeliveryEngineTest, BatchesInFlightTogetherAreAcknowledgedInOrderAndThoseAfterOneNotTakenGoAgain) {
    Scripted* destination = nullptr;
    auto sender = engine(destination);
    destination->at_once = 2;
    // Four batches of 7: the first is refused once while the second, beside it, is taken.
    const std::vector<std::int64_t> ids = store(28);
    destination->refuse_once = {1};
    sender->start();
    ASSERT_TRUE(destination->wait_for(35));
    sender->stop();
    EXPECT_EQ(destination->most_active, 2);
    // Every row taken; the second batch twice (it went again after the first), no other.
    EXPECT_EQ(std::set<std::int64_t>(destination->taken.begin(), destination->taken.end()),
              std::set<std::int64_t>(ids.begin(), ids.end()));
    EXPECT_EQ(destination->taken.size(), 35u);
    EXPECT_EQ(std::count(destination->taken.begin(), destination->taken.end(), 8), 2);
    EXPECT_EQ(std::count(destination->taken.begin(), destination->taken.end(), 15), 1);
    EXPECT_EQ(Outbox(path_, "scripted").acknowledged(), 28);
    EXPECT_EQ(sender->waiting(), 0);
}

TEST_F(DeliveryEngineTest, ADestinationReadyAgainEndsThePauseAndWhatItSaysItselfIsNotSaidAgain) {
    Scripted* destination = nullptr;
    // A pause far longer than the test may take: only the destination's word ends it.
    auto sender = engine(destination, 1000, {24h, 24h, 5ms});
    destination->script = {{Destination::Verdict::Retry, ""}, {Destination::Verdict::Retry, ""}};
    const std::vector<std::int64_t> ids = store(3);
    sender->start();
    for (int refused = 1; refused <= 2; ++refused) {
        {
            std::unique_lock<std::mutex> lock(destination->mutex);
            ASSERT_TRUE(destination->changed.wait_for(lock, 20s, [&] { return destination->sends >= refused; }));
        }
        destination->ready();
    }
    ASSERT_TRUE(destination->wait_for(3));
    sender->stop();
    EXPECT_EQ(destination->taken, ids);
    EXPECT_EQ(destination->sends, 3);
    EXPECT_TRUE(said().empty()) << said().front();
}

TEST_F(DeliveryEngineTest, RoundsAreSentWhenTheWriterHasStoredThemNotAtTheNextIdleRead) {
    Scripted* destination = nullptr;
    // The outbox read when idle once an hour: only the writer's word brings a round sooner.
    auto sender = engine(destination, 1000, {1ms, 4ms, std::chrono::hours(1)});
    HistoryWriter writer(*history_, [](Severity, const std::string&) {});
    writer.when_stored(sender->waker());
    sender->start();
    const auto round = [](int n) {
        Pondrel_Data_t data{};
        data.voltage = 230.0f + static_cast<float>(n);
        JournalEntry entry;
        entry.data_id = 1;
        entry.type_code = 1;
        entry.saved_at = boost::posix_time::time_from_string("2026-12-11 10:00:00") + boost::posix_time::seconds(n);
        entry.meter = "m1";
        entry.record.resize(sizeof data);
        std::memcpy(entry.record.data(), &data, sizeof data);
        return entry;
    };
    for (int n = 1; n <= 3; ++n) {
        writer.append(round(n), 0);
        ASSERT_TRUE(destination->wait_for(static_cast<std::size_t>(n))) << "round " << n;
    }
    // An engine gone is not woken: the writer's word reaches nothing.
    sender.reset();
    writer.append(round(4), 0);
    writer.finish();
}

namespace {

// Answers a batch later, from another thread, as a broker's acknowledgements come.
class Later : public Destination {
public:
    struct Offer {
        std::vector<History::Row> rows;
        Answered answered;
    };
    std::string name() const override { return "the later destination"; }
    std::size_t batch_rows() const override { return 7; }
    void offer(std::vector<History::Row> rows, Answered answered) override {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            offers.push_back({std::move(rows), std::move(answered)});
        }
        changed.notify_all();
    }
    // The next batch offered (waits generously for it).
    std::optional<Offer> next() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 20s, [&] { return !offers.empty(); })) return std::nullopt;
        Offer offer = std::move(offers.front());
        offers.pop_front();
        return offer;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Offer> offers;
};

std::vector<std::int64_t> ids_of(const std::vector<History::Row>& rows) {
    std::vector<std::int64_t> ids;
    for (const History::Row& row : rows) ids.push_back(row.id);
    return ids;
}

}  // namespace

TEST_F(DeliveryEngineTest, ALaterAnswerIsWaitedForAndAStopGivesUpOnOneThatDoesNotComeWithoutLosingItsRows) {
    auto later = std::make_unique<Later>();
    Later* destination = later.get();
    auto sender = std::make_unique<DeliveryEngine>(std::move(later), std::make_unique<Outbox>(path_, "later"),
                                                   [this](Severity, const std::string& line) {
                                                       std::lock_guard<std::mutex> lock(said_mutex_);
                                                       said_.push_back(line);
                                                   },
                                                   1000, DeliveryEngine::Timing{1ms, 4ms, 5ms});
    const std::vector<std::int64_t> first = store(3);
    sender->start();
    // Turned back from another thread: offered again; then taken from another thread.
    for (const Destination::Verdict verdict : {Destination::Verdict::Retry, Destination::Verdict::Delivered}) {
        std::optional<Later::Offer> offer = destination->next();
        ASSERT_TRUE(offer);
        EXPECT_EQ(ids_of(offer->rows), first);
        std::thread([&] { offer->answered({verdict, verdict == Destination::Verdict::Retry ? "no acknowledgement" : ""}); })
            .join();
    }
    const std::vector<std::int64_t> second = store(2, true);  // offered as one batch
    sender->wake();
    std::optional<Later::Offer> unanswered = destination->next();
    ASSERT_TRUE(unanswered);
    EXPECT_EQ(ids_of(unanswered->rows), second);
    // Never answered: the stop waits out the drain, no longer.
    sender->stop();
    EXPECT_EQ(Outbox(path_, "later").acknowledged(), 3);
    const std::vector<std::string> lines = said();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("no answer before the stop; 2 stored rounds wait for the next start") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    // Told after the engine gave up, and after it is gone: nothing happens.
    unanswered->answered({Destination::Verdict::Delivered, ""});
    sender.reset();
    unanswered->answered({Destination::Verdict::Delivered, ""});
    // The next start offers them again.
    auto again = std::make_unique<Later>();
    Later* restarted = again.get();
    DeliveryEngine next(std::move(again), std::make_unique<Outbox>(path_, "later"), nullptr, 1000,
                        DeliveryEngine::Timing{1ms, 4ms, 5ms});
    next.start();
    std::optional<Later::Offer> offer = restarted->next();
    ASSERT_TRUE(offer);
    EXPECT_EQ(ids_of(offer->rows), second);
    offer->answered({Destination::Verdict::Delivered, ""});
    next.stop();
    EXPECT_EQ(Outbox(path_, "later").acknowledged(), 5);
}
