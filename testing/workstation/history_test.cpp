// The history's write-ahead log stays small however many rounds are stored,
// so a history fits a small disk.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "history/history.h"
#include "readings/json_text.h"
#include "readings/local_time.h"
#include "temp_folder.h"

using namespace pondrel;

namespace {

long size_of(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

}  // namespace

TEST(StoredTime, IsWrittenWithItsMillisecondsAndItsOwnOffset) {
    const struct {
        const char* saved_at;
        std::optional<int> offset_s;
        int ms;
        const char* written;
    } cases[] = {
        {"2026-12-10T16:05:00", 3600, 7, "2026-12-10T16:05:00.007+01:00"},
        {"2026-03-29T01:59:59", 3600, 999, "2026-03-29T01:59:59.999+01:00"},
        {"2026-07-01T08:00:00", -4 * 3600 - 1800, 0, "2026-07-01T08:00:00.000-04:30"},
        {"2026-07-01T08:00:00", 0, 1500, "2026-07-01T08:00:00.999+00:00"},  // never past its second
        {"not a time", 3600, 5, "not a time"},                               // the text as stored
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pondrel::iso_of_stored(c.saved_at, c.offset_s, c.ms), c.written) << c.saved_at;
    }
}

TEST(JsonText, AnyStoredTextIsAValidJsonString) {
    const struct {
        std::string text;
        const char* written;
    } cases[] = {
        {"Flat \"2\" \\ east", "\"Flat \\\"2\\\" \\\\ east\""},
        {std::string("a\nb\tc\x01\x7f", 7), "\"a\\nb\\tc\\u0001\\u007f\""},
        {"K\xc3\xbc" "che \xe6\xbc\xa2 \xf0\x9f\x98\x80", "\"K\xc3\xbc" "che \xe6\xbc\xa2 \xf0\x9f\x98\x80\""},  // as written
        {"\xff", "\"\\ufffd\""},                                  // no UTF-8 at all
        {"a\x80" "b", "\"a\\ufffdb\""},                              // a stray continuation byte
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                       // an overlong NUL
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},   // past U+10FFFF
        {"\xe6\xbc", "\"\\ufffd\\ufffd\""},                        // cut short
    };
    for (const auto& c : cases) {
        std::string out;
        pondrel::json_text::string(out, c.text);
        EXPECT_EQ(out, c.written) << c.text;
    }
}

TEST(History, TheWriteAheadLogStaysSmallWhateverIsStored) {
    const testing_support::TempFolder dir("history-test");
    const std::string path = dir / "history.db";
    {
        History history(path);
        const unsigned char record[231] = {1, 2, 3};
        auto at = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1));
        long largest = 0;
        // 3,000 rounds write about 12 MB of pages: four times the size the
        // log would reach before SQLite's own first checkpoint.
        for (int round = 0; round < 3000; ++round) {
            history.append(static_cast<std::uint32_t>(1 + round % 8), 1, at, record, sizeof record);
            at += boost::posix_time::seconds(1);
            largest = std::max(largest, size_of(path + "-wal"));
        }
        EXPECT_LE(largest, History::kWalBytes + 16 * 4096) << "the log grew to " << largest << " bytes";
    }
}
