// The history's writer and its journal: the journal starts afresh whenever
// the history has taken what it holds, however fast rounds come, its
// warnings are each said at most once a minute, and a reserve that does not
// fit the disk is reduced to one that does.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "history/history_writer.h"
#include "temp_folder.h"

using namespace pondrel;

TEST(HistoryWriter, TheJournalStartsAfreshWheneverTheHistoryHasTakenWhatItHolds) {
    const testing_support::TempFolder folder("history-writer");
    History history(folder / "history.db");
    std::mutex mutex;
    std::vector<std::string> said;
    constexpr std::int64_t kReserve = 64 * 1024;  // about 200 rounds
    HistoryWriter writer(history,
                         [&](Severity, const std::string& line) {
                             std::lock_guard<std::mutex> lock(mutex);
                             said.push_back(line);
                         },
                         kReserve);
    // Rounds as fast as they can come: far more than the reserve holds, and
    // never a moment with nothing waiting.
    for (int n = 0; n < 5000; ++n) {
        JournalEntry entry;
        entry.data_id = 1;
        entry.type_code = 1;
        entry.saved_at = boost::posix_time::ptime(boost::gregorian::date(2026, 12, 1)) + boost::posix_time::seconds(n);
        entry.meter = "m1";
        entry.record.assign(231, static_cast<unsigned char>(n));
        writer.append(entry);
    }
    // Once the history has them all, the journal holds none: back within its reserve.
    const std::string journal = writer.journal_path();
    const auto size = [&] {
        struct stat info {};
        ::stat(journal.c_str(), &info);
        return static_cast<std::int64_t>(info.st_size);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((writer.waiting() > 0 || size() > kReserve) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(writer.waiting(), 0u);
    EXPECT_LE(size(), kReserve);
    EXPECT_EQ(writer.finish().in_journal, 0u);
    // What it said of its reserve, at most once each.
    std::lock_guard<std::mutex> lock(mutex);
    int most_used = 0, full = 0;
    for (const std::string& line : said) {
        most_used += line.find("has used 80% of its reserve") != std::string::npos;
        full += line.find("reserve is full") != std::string::npos;
    }
    EXPECT_LE(most_used, 1);
    EXPECT_LE(full, 1);
}

TEST(HistoryWriter, AReserveThatDoesNotFitTheDiskIsHalfItsFreeSpace) {
    const struct {
        std::int64_t wanted, free_bytes, reserved;
    } cases[] = {
        {4 << 20, 100 << 20, 4 << 20},   // fits
        {4 << 20, 8 << 20, 4 << 20},     // just: half the free space
        {4 << 20, 2 << 20, 1 << 20},     // a 2 MB disk: 1 MB
        {4 << 20, 100 * 1024, 0},        // less than a step
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wanted) + " of " + std::to_string(c.free_bytes));
        EXPECT_EQ(reserve_that_fits(c.wanted, c.free_bytes), c.reserved);
    }
}
