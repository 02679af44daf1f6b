// The history end to end: pondrel-history's export of what pondrel-host
// stored, a database of another program refused untouched, old rows
// deleted but never the newest, and names read back whole from every file.
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "energy/site_calendar.h"
#include "host_program_fixture.h"
#include "sqlite_value.h"

using namespace host_programs;

namespace {

// Adds nothing to HostProgramTest; the tests below use its history_ path, its dir_ folder and its
// helpers that run the host and the history tool and read the history's rows.
class HistoryTest : public HostProgramTest {};

// A history's PRAGMA `name`, or -1 when it cannot be read.
int pragma_of(const std::string& path, const std::string& name) {
    return static_cast<int>(testing_support::sqlite_value(path, "PRAGMA " + name));
}

// A program's standard output whole again, a line each.
std::string text_of(const std::vector<std::string>& lines) {
    // The tool's stdout arrives split into lines, and a multi-line JSON report has to be parsed as
    // one document, so the lines are joined again.
    std::string text;
    // Each line gets its newline back, the last one too: {"[", "]"} becomes "[\n]\n", and an empty
    // vector gives an empty string.
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace

TEST_F(HistoryTest, HistoryExportGivesTheStoredRecordsExactly) {
    // Five rounds at interval 0 fill the history quickly; every later expectation compares against
    // the rows these rounds stored.
    ASSERT_EQ(run_program(host_args({"--rounds", "5", "--interval", "0"}), 30s).code, 0);
    const auto rows = history_rows(history_);
    // One row per round, so exactly five; the CSV and JSON exports are checked row by row against
    // these.
    ASSERT_EQ(rows.size(), 5u);

    const auto csv = run_program({kHistoryTool, "export", "--history", history_, "--format", "csv"}, 30s);
    ASSERT_EQ(csv.code, 0) << csv.errors;
    // The CSV's header line plus one line per stored row: 1 + 5 = 6.
    ASSERT_EQ(csv.lines.size(), 6u);
    // rfind(prefix, 0) == 0 is a prefix test: it searches only from position 0, so it matches only
    // if the header starts with these columns.
    EXPECT_EQ(csv.lines[0].rfind("data_id,saved_at,voltage_V,current1_A,current2_A,", 0), 0u);
    EXPECT_NE(csv.lines[0].find(",power18_W,energy1_kWh,"), std::string::npos);
    // ",energy18_kWh,meter" is 19 characters, so this checks the header ends with the last energy
    // column followed by the meter column.
    EXPECT_EQ(csv.lines[0].substr(csv.lines[0].size() - 19), ",energy18_kWh,meter");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> fields;
        // The split is on every comma with no CSV quoting, which works here only because none of
        // these rows' fields holds a comma.
        std::stringstream line(csv.lines[i + 1]);
        for (std::string field; std::getline(line, field, ',');) fields.push_back(field);
        // 58 = data_id + saved_at + 55 values + meter, matching the 55 floats decoded from the
        // blob below.
        ASSERT_EQ(fields.size(), 58u);
        EXPECT_EQ(fields[57], rows[i].meter);
        EXPECT_EQ(fields[0], std::to_string(rows[i].data_id));
        // The stored time is the 19-character local time "YYYY-MM-DDTHH:MM:SS"; the export must
        // begin with exactly that text.
        EXPECT_EQ(fields[1].substr(0, 19), rows[i].saved_at);  // then the UTC offset
        // 25 = 19 + 6, the six being a sign and "HH:MM" of the UTC offset the export appends.
        EXPECT_TRUE(fields[1].size() == 25 && (fields[1][19] == '+' || fields[1][19] == '-')) << fields[1];
        // The blob, decoded here on its own: 55 little-endian floats from byte 4.
        for (std::size_t v = 0; v < 55; ++v) {
            std::uint32_t stored_bits = 0;
            // Little-endian assembly: b runs from 3 down to 0 and each step shifts the bits so far
            // up a byte, so byte 4 + 4v + 3 ends up most significant; for v = 0 the bytes read are
            // 4 to 7.
            for (int b = 3; b >= 0; --b) stored_bits = (stored_bits << 8) | rows[i].record[4 + v * 4 + static_cast<std::size_t>(b)];
            // A field strtof cannot parse yields 0.0f, and its bit pattern then differs from a
            // nonzero stored float, failing the comparison below.
            const float exported = std::strtof(fields[2 + v].c_str(), nullptr);
            std::uint32_t exported_bits = 0;
            // memcpy reads the float's bits without breaking aliasing rules; comparing bits rather
            // than values demands an exact round trip and tells -0 from 0.
            std::memcpy(&exported_bits, &exported, 4);
            // Column v + 2 is reported because the first two CSV columns are data_id and saved_at.
            EXPECT_EQ(exported_bits, stored_bits) << "column " << v + 2 << ": " << fields[2 + v];
        }
    }

    // All five rows belong to data id 1, so the filter must keep every one of them.
    const auto jsonl = run_program({kHistoryTool, "export", "--history", history_, "--format", "jsonl", "--data-id", "1"}, 30s);
    ASSERT_EQ(jsonl.code, 0) << jsonl.errors;
    const auto objects = json_lines(jsonl.lines);
    ASSERT_EQ(objects.size(), 5u);
    // record_of decodes the stored blob independently; energy18_kWh is index 17 of the zero-based
    // energy array.
    EXPECT_EQ(objects[4]["voltage_V"].asFloat(), record_of(rows[4]).voltage);
    EXPECT_EQ(objects[4]["energy18_kWh"].asFloat(), record_of(rows[4]).energy[17]);

    const auto list = run_program({kHistoryTool, "list", "--history", history_}, 30s);
    ASSERT_EQ(list.code, 0) << list.errors;
    // A header and one series: every row of this run comes from the same meter and data id.
    ASSERT_EQ(list.lines.size(), 2u);
    // The series line starts with data id 1, the meter name and 5, the number of rows stored for
    // it.
    EXPECT_EQ(list.lines[1].rfind("1,simulated meter slave 1,5,", 0), 0u) << list.lines[1];
    // A selection that names no series is refused with what there is, not
    // answered with an empty export.
    const struct {
        std::vector<std::string> selection;
        const char* says;
    } missing[] = {
        {{"--data-id", "2"}, "holds no data id 2; it holds data ids 1"},
        {{"--meter", "simulated meter slave 2"}, "holds no meter 'simulated meter slave 2'; it holds meters "
                                                 "'simulated meter slave 1'"},
        {{"--meter", "simulated meter slave 1", "--data-id", "3"}, "holds no meter 'simulated meter slave 1' with "
                                                                   "data id 3"},
    };
    for (const auto& c : missing) {
        std::vector<std::string> args = {kHistoryTool, "export", "--history", history_};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        const auto run = run_program(args, 30s);
        // Exit code 2 with no stdout: the refusal must not also print a CSV header.
        EXPECT_EQ(run.code, 2) << c.says;
        EXPECT_TRUE(run.lines.empty()) << c.says;
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
}

TEST_F(HistoryTest, ADatabaseOfAnotherProgramIsRefusedUntouched) {
    const std::string foreign = dir_ + "/notes.db";
    // A valid SQLite database with a different schema, so it can only be refused on content, never
    // on being unreadable.
    execute_sql(foreign, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes (text) VALUES ('x')");
    // Its bytes are kept so that, after both programs have been refused, any write to it shows as
    // a difference.
    const std::string before = bytes_of(foreign);
    // The host is pointed at it for one round; exit 6 is the refusal, and only then does it fail
    // to poll.
    const auto host = run_program({kHost, "--history", foreign, "--rounds", "1"}, 30s);
    EXPECT_EQ(host.code, 6);
    EXPECT_NE(host.errors.find("is not a pondrel history"), std::string::npos) << host.errors;
    const auto tool = run_program({kHistoryTool, "export", "--history", foreign}, 30s);
    EXPECT_EQ(tool.code, 6);
    EXPECT_NE(tool.errors.find("is not a pondrel history"), std::string::npos) << tool.errors;
    EXPECT_EQ(bytes_of(foreign), before);
    // No write-ahead log beside it either, so opening it left no trace on disk.
    EXPECT_FALSE(std::filesystem::exists(foreign + "-wal"));

    // A history identifies itself.
    ASSERT_EQ(run_program(host_args({"--rounds", "1"}), 30s).code, 0);
    // The older-history test below writes this same value in decimal, 1347306578, into its
    // hand-made history.
    EXPECT_EQ(pragma_of(history_, "application_id"), 0x504E4452);
}

TEST_F(HistoryTest, OldRowsGoButNeverTheNewest) {
    // One round gives one row of data id 1 with a current time.
    ASSERT_EQ(run_program(host_args({"--rounds", "1"}), 30s).code, 0);
    // Rows from long ago, of this device and of another.
    execute_sql(history_,
                "INSERT INTO history (data_id, type_code, saved_at, record) SELECT 1, 5156, '2001-01-01T00:00:00', record "
                "FROM history; INSERT INTO history (data_id, type_code, saved_at, record) SELECT 2, 5156, "
                "'2001-01-01T00:00:00', record FROM history WHERE id = 1");
    ASSERT_EQ(history_rows(history_).size(), 3u);
    // This round adds a fourth row; keep-days 30 removes data id 1's 2001 row but spares data id
    // 2's, since it is that series' newest: 4 - 1 = 3.
    const auto run = run_program(host_args({"--rounds", "1", "--keep-days", "30"}), 30s);
    ASSERT_EQ(run.code, 0) << run.errors;
    const auto rows = history_rows(history_);
    // Data id 1 loses its old row and keeps its recent ones; data id 2 is
    // another device, whose old row is its newest anyway.
    ASSERT_EQ(rows.size(), 3u);
    int old_of_1 = 0;
    int of_2 = 0;
    for (const Row& row : rows) {
        // rfind("2001", 0) == 0 picks out the rows whose saved_at starts with the planted year.
        old_of_1 += row.data_id == 1 && row.saved_at.rfind("2001", 0) == 0 ? 1 : 0;
        of_2 += row.data_id == 2 ? 1 : 0;
    }
    EXPECT_EQ(old_of_1, 0);
    EXPECT_EQ(of_2, 1);
    // The host states the count on stderr, exactly one row here.
    EXPECT_NE(run.errors.find("deleted 1 rows older than 30 days"), std::string::npos) << run.errors;
}

TEST_F(HistoryTest, TamperedRowsOddFilesAndReadOnlyFoldersAreReadSafely) {
    // Two real rows first, which become CSV rows 1 and 2 after the header.
    ASSERT_EQ(run_program(host_args({"--rounds", "2", "--interval", "0"}), 30s).code, 0);
    // Rows another hand changed: texts that would break a line or a field,
    // a time that is none, ids beyond a data id's range.
    execute_sql(history_,
                "INSERT INTO history (data_id, type_code, saved_at, record) VALUES"
                " (1, 0, 'a,\"b' || char(10) || 'c', x'00'), (1, 0, '', x'00'),"
                " (1099511627776, 0, '2026-01-02T03:04:05', x'00'), (-1, 0, '2026-01-02T03:04:05', x'00')");
    // The path is single-quoted because the command is run by bash as one string.
    const std::string tool = std::string(kHistoryTool) + " export --history '" + history_ + "'";
    // Python's csv module parses the export as a spreadsheet would, and prints the row count, the
    // set of row lengths, whether row 3's time came back exactly, and the data ids of rows 5 and
    // 6.
    const auto csv = run_program(
        {"bash", "-c",
         tool + " | /usr/bin/python3 -c 'import csv,sys; rows=list(csv.reader(sys.stdin)); "
                "print(len(rows), set(len(r) for r in rows), rows[3][1] == \"a,\\\"b\\nc\", rows[5][0], rows[6][0])'"},
        30s);
    ASSERT_EQ(csv.code, 0) << csv.errors;
    ASSERT_EQ(csv.lines.size(), 1u) << csv.errors;
    // 7 = header + 2 real + 4 tampered rows, all 58 fields wide; the quoted time survives and the
    // out-of-range ids are exported as stored.
    EXPECT_EQ(csv.lines[0], "7 {58} True 1099511627776 -1");
    // Each tampered row is named on stderr by its position, yet still exported rather than
    // dropped.
    for (const char* says : {"row 3: its stored time \"a,\\\"b\\nc\" is not a time", "row 4: its stored time \"\" is not a time",
                             "row 5: its data id 1099511627776 is out of range", "row 6: its data id -1 is out of range"}) {
        EXPECT_NE(csv.errors.find(says), std::string::npos) << says << "\n" << csv.errors;
    }
    // [2:4] takes the third and fourth JSON objects, the two tampered times, which must come back
    // verbatim.
    const auto jsonl = run_program(
        {"bash", "-c", tool + " --format jsonl | /usr/bin/python3 -c 'import json,sys; print([json.loads(l)[\"saved_at\"] for l in sys.stdin][2:4])'"},
        30s);
    ASSERT_EQ(jsonl.code, 0) << jsonl.errors;
    EXPECT_EQ(jsonl.lines, std::vector<std::string>{"['a,\"b\\nc', '']"});
    const auto list = run_program({kHistoryTool, "list", "--history", history_}, 30s);
    // list must also get through the tampered rows and exit 0.
    EXPECT_EQ(list.code, 0) << list.errors;

    // Reading leaves nothing beside the history, in a folder it may not write too.
    const std::string shelf = dir_ + "/shelf";
    std::filesystem::create_directory(shelf);
    std::filesystem::copy_file(history_, shelf + "/history.db");
    // Read and search only, no write: SQLite cannot create a -wal or -shm file beside the copy.
    std::filesystem::permissions(shelf, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto shelved = run_program({kHistoryTool, "list", "--history", shelf + "/history.db"}, 30s);
    // Write permission comes back at once, before the checks, so no failing expectation leaves the
    // folder unwritable.
    std::filesystem::permissions(shelf, std::filesystem::perms::owner_all);
    EXPECT_EQ(shelved.code, 0) << shelved.errors;
    // Same output as from the writable original: no write is needed to read the history.
    EXPECT_EQ(shelved.lines, list.lines);
    // Neither folder may hold a write-ahead log or shared-memory file after these reads.
    for (const std::string& folder : {dir_, shelf}) {
        for (const char* beside : {"/history.db-wal", "/history.db-shm"}) {
            EXPECT_FALSE(std::filesystem::exists(folder + beside)) << folder + beside;
        }
    }

    // A damaged page is met where it is read: a read that meets it ends with
    // one line, one that does not answers. A report reads the hours, and
    // rows only where a series' newest hour has rows of its data id after
    // it (the changed rows above, taken away here).
    const std::string damaged = dir_ + "/damaged.db";
    std::filesystem::copy_file(history_, damaged);
    // The tampered rows go so the remaining rows can be read; journal_mode DELETE leaves every
    // page in the main file, so the bytes overwritten next are the ones SQLite reads.
    execute_sql(damaged, "DELETE FROM history WHERE type_code = 0; PRAGMA journal_mode=DELETE");
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // Every seventh byte of the second 4096-byte block is overwritten: 4096, 4103, … up to
        // 8191.
        for (std::streamoff at = 4096; at < 2 * 4096; at += 7) {  // the rows' first page
            file.seekp(at);
            file.put('\x5a');
        }
    }
    for (const char* command : {"list", "export"}) {
        const auto read = run_program({kHistoryTool, command, "--history", damaged}, 30s);
        // Both commands meet the damaged page and must stop with exit 6 and exactly one line of
        // stderr.
        EXPECT_EQ(read.code, 6) << command;
        EXPECT_EQ(read.errors, "pondrel-history: cannot read history " + damaged + ": database disk image is malformed\n");
    }
    // A report reads hourly data rather than these rows, so it does not meet the damage and still
    // succeeds.
    EXPECT_EQ(run_program({kHistoryTool, "report", "--history", damaged, "--format", "json"}, 30s).code, 0);

    // A FIFO is refused at once; offsets beyond the world's are refused.
    const std::string fifo = dir_ + "/fifo.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A shorter timeout: opening a FIFO for reading would block, so the tool must refuse it before
    // opening.
    const auto fifo_run = run_program({kHistoryTool, "list", "--history", fifo}, 10s);
    EXPECT_EQ(fifo_run.code, 6);
    EXPECT_NE(fifo_run.errors.find("history " + fifo + " is not a regular file"), std::string::npos) << fifo_run.errors;
    // Offsets of ±14:00 are accepted; +99:99, -14:30 (beyond -14:00) and +05:60 (sixty minutes)
    // are refused with exit 2.
    for (const auto& [since, code] : std::vector<std::pair<std::string, int>>{
             {"2026-01-01T00:00+14:00", 0}, {"2026-01-01T00:00-14:00", 0}, {"2026-01-01T00:00+99:99", 2},
             {"2026-01-01T00:00-14:30", 2}, {"2026-01-01T00:00+05:60", 2}}) {
        EXPECT_EQ(run_program({kHistoryTool, "export", "--history", history_, "--since", since}, 30s).code, code) << since;
    }
}

TEST_F(HistoryTest, EachMeterIsItsOwnSeriesAndTimesKeepTheirOffset) {
    // Two meters, both with the default data id, polled one after the other
    // into one history, the second from a machine set to Tokyo time.
    Meter a({"--link", dir_ + "/meter-a"});
    Meter b({"--link", dir_ + "/meter-b", "--word-order", "ABCD"});
    // Meter a alone gives two rows of data id 1 for its series.
    ASSERT_EQ(run_program(host_args({"--device", dir_ + "/meter-a", "--rounds", "2", "--interval", "0"}), 30s).code, 0);
    // TZ is set only for this host process, so its stored times carry Tokyo's offset.
    const auto tokyo = run_program({"env", "TZ=Asia/Tokyo", kHost, "--history", history_, "--device",
                                    dir_ + "/meter-b", "--rounds", "1"},
                                   30s);
    ASSERT_EQ(tokyo.code, 0) << tokyo.errors;
    // Meter b had no rows: nothing of meter a's is restored into it.
    EXPECT_EQ(tokyo.errors.find("restored"), std::string::npos) << tokyo.errors;
    const auto again = run_program(host_args({"--device", dir_ + "/meter-a", "--rounds", "1"}), 30s);
    // Run again on meter a, the host finds that series' own newest row and restores it.
    EXPECT_NE(again.errors.find("restored the newest record of data id 1"), std::string::npos) << again.errors;

    const auto list = run_program({kHistoryTool, "list", "--history", history_}, 30s);
    ASSERT_EQ(list.code, 0) << list.errors;
    // A header and two series, kept apart by meter though their data id is the same.
    ASSERT_EQ(list.lines.size(), 3u) << list.errors;
    // Meter a has 2 + 1 = 3 rows, meter b the single Tokyo row.
    EXPECT_EQ(list.lines[1].rfind("1," + dir_ + "/meter-a slave 1,3,", 0), 0u) << list.lines[1];
    EXPECT_EQ(list.lines[2].rfind("1," + dir_ + "/meter-b slave 1,1,", 0), 0u) << list.lines[2];

    // The same rows give the same times whatever the exporting shell's zone;
    // the Tokyo row keeps +09:00.
    std::vector<std::string> exports;
    // Exported under two different zones, the stored offsets must make the text identical.
    for (const char* zone : {"TZ=UTC", "TZ=America/New_York"}) {
        const auto run = run_program({"env", zone, kHistoryTool, "export", "--history", history_, "--format", "jsonl",
                                      "--meter", dir_ + "/meter-b slave 1"},
                                     30s);
        ASSERT_EQ(run.code, 0) << run.errors;
        ASSERT_EQ(run.lines.size(), 1u);
        exports.push_back(run.lines[0]);
    }
    EXPECT_EQ(exports[0], exports[1]);
    const auto row = json_lines(exports)[0];
    // substr(19) skips the 19-character local time, leaving only the offset.
    EXPECT_EQ(row["saved_at"].asString().substr(19), "+09:00");
    EXPECT_EQ(row["meter"].asString(), dir_ + "/meter-b slave 1");
}

TEST_F(HistoryTest, AnOlderHistoryIsMigratedInPlaceKeepingEveryRow) {
    // A history as the previous schema wrote it: no meter, no offset.
    execute_sql(history_,
                "PRAGMA application_id=1347306578; PRAGMA user_version=1;"
                "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
                " type_code INTEGER NOT NULL, saved_at TEXT NOT NULL, record BLOB NOT NULL);"
                "INSERT INTO history (data_id, type_code, saved_at, record) VALUES"
                " (1, 5156, '2026-01-02T03:04:05', x'00'), (1, 5156, '2026-01-02T03:04:06', x'00')");
    // A host round has to migrate the table before it can store its own row.
    ASSERT_EQ(run_program(host_args({"--rounds", "1"}), 30s).code, 0);
    const auto rows = history_rows(history_);
    ASSERT_EQ(rows.size(), 3u);
    // The migration keeps old rows' saved_at text as it was, with no offset added to the stored
    // value.
    EXPECT_EQ(rows[0].saved_at, "2026-01-02T03:04:05");
    // Only the new row gets a meter name, the one this round polled.
    EXPECT_EQ(rows[2].meter, "simulated meter slave 1");
    const auto run = run_program({"env", "TZ=UTC", kHistoryTool, "export", "--history", history_}, 30s);
    ASSERT_EQ(run.code, 0) << run.errors;
    // 28 = "1," + 25 time characters + ","; under TZ=UTC the offset-less row is shown as +00:00.
    EXPECT_EQ(run.lines[1].substr(0, 28), "1,2026-01-02T03:04:05+00:00,");
    // The tool warns once, with the count and the first row, instead of once per row.
    EXPECT_NE(run.errors.find("2 rows (the first: row 1) were stored without their UTC offset"), std::string::npos)
        << run.errors;
    // The migration brings user_version from 1 to 6.
    EXPECT_EQ(pragma_of(history_, "user_version"), 6);
}

TEST_F(HistoryTest, ReadingsOnStandardOutputAreTheExportsRowOfTheSameRound) {
    // The readings format prints one JSON line per round on stdout, beside what the host stores.
    const auto run = run_program(host_args({"--rounds", "2", "--interval", "0", "--format", "readings"}), 30s);
    ASSERT_EQ(run.code, 0) << run.errors;
    const auto printed = json_lines(run.lines);
    const auto exported = json_lines(
        run_program({kHistoryTool, "export", "--history", history_, "--format", "jsonl"}, 30s).lines);
    ASSERT_EQ(printed.size(), 2u);
    ASSERT_EQ(exported.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(printed[r]["meter"], exported[r]["meter"]);
        EXPECT_EQ(printed[r]["data_id"].asInt(), exported[r]["data_id"].asInt());
        // The printed "time" must be the very string stored and exported as saved_at, offset
        // included.
        EXPECT_EQ(printed[r]["time"].asString(), exported[r]["saved_at"].asString());
        EXPECT_EQ(printed[r]["voltage_V"].asFloat(), exported[r]["voltage_V"].asFloat());
        // Printed readings hold arrays, the export flat columns: index n matches column n + 1, so
        // n = 0 is current1_A.
        for (Json::ArrayIndex n = 0; n < 18; ++n) {
            const std::string c = std::to_string(n + 1);
            EXPECT_EQ(printed[r]["current_A"][n].asFloat(), exported[r]["current" + c + "_A"].asFloat()) << n;
            EXPECT_EQ(printed[r]["power_W"][n].asFloat(), exported[r]["power" + c + "_W"].asFloat()) << n;
            EXPECT_EQ(printed[r]["energy_kWh"][n].asFloat(), exported[r]["energy" + c + "_kWh"].asFloat()) << n;
        }
    }
}

TEST_F(HistoryTest, AReportOfRowsStoredOverRestartsHoldsTheCountersRise) {
    // Two runs polling one simulated meter, a restart between them.
    Meter meter({});
    ASSERT_FALSE(meter.path.empty());
    // Two separate host processes on one simulated meter: the restart falls between row 40 and row
    // 41.
    ASSERT_EQ(run_program(host_args({"--device", meter.path, "--rounds", "40", "--interval", "0"}), 30s).code, 0);
    ASSERT_EQ(run_program(host_args({"--device", meter.path, "--rounds", "40", "--interval", "0"}), 30s).code, 0);
    const auto rows = history_rows(history_);
    ASSERT_EQ(rows.size(), 80u);
    // The first and last stored records bound the whole rise of every energy counter.
    const Pondrel_Data_t first = record_of(rows.front());
    const Pondrel_Data_t last = record_of(rows.back());

    const auto report = run_program({kHistoryTool, "report", "--history", history_, "--period", "year"}, 30s);
    ASSERT_EQ(report.code, 0) << report.errors;
    Json::Value periods;
    const std::string text = text_of(report.lines);
    ASSERT_TRUE(Json::Reader().parse(text, periods)) << text;
    ASSERT_EQ(periods.size(), 1u) << text;
    const Json::Value& year = periods[0];
    EXPECT_EQ(year["meter"].asString(), rows.front().meter);
    // No site file is given, so there is no tariff and the cost is null.
    EXPECT_TRUE(year["cost"].isNull());
    EXPECT_GT(year["peak_demand_kW"].asDouble(), 0.0);
    ASSERT_EQ(year["energy_kWh"].size(), 18u);
    // For each circuit the year's energy must equal last minus first counter reading, so the
    // restart loses or doubles nothing.
    for (Json::ArrayIndex n = 0; n < 18; ++n) {
        EXPECT_NEAR(year["energy_kWh"][n].asDouble(),
                    static_cast<double>(last.energy[n]) - static_cast<double>(first.energy[n]), 2e-6)
            << "circuit " << n + 1;
    }

    // Every period of the calendar's table cuts the same rounds into periods
    // end to end that add up to the same rise.
    for (const PeriodKind& kind : kPeriods) {
        SCOPED_TRACE(kind.name);
        const auto cut = run_program({kHistoryTool, "report", "--history", history_, "--period", kind.name}, 30s);
        ASSERT_EQ(cut.code, 0) << cut.errors;
        const std::string cut_text = text_of(cut.lines);
        Json::Value cut_rows;
        ASSERT_TRUE(Json::Reader().parse(cut_text, cut_rows)) << cut_text;
        ASSERT_GE(cut_rows.size(), 1u) << cut_text;
        double rise = 0;
        for (Json::ArrayIndex r = 0; r < cut_rows.size(); ++r) {
            if (r > 0) {
                // Adjacent periods must abut: each period_start equals the previous period_end,
                // with no gap or overlap.
                EXPECT_EQ(cut_rows[r]["period_start"], cut_rows[r - 1]["period_end"]) << cut_text;
            }
            // Only circuit 5 (index 4) is summed over the periods and compared with the year's
            // total.
            rise += cut_rows[r]["energy_kWh"][4].asDouble();
        }
        EXPECT_NEAR(rise, year["energy_kWh"][4].asDouble(), 1e-6);
    }

    // Beside the year before, which holds nothing: the whole rise is the difference.
    const auto compared =
        run_program({kHistoryTool, "report", "--history", history_, "--period", "year", "--compare", "previous"}, 30s);
    ASSERT_EQ(compared.code, 0) << compared.errors;
    const std::string compared_text = text_of(compared.lines);
    Json::Value beside;
    ASSERT_TRUE(Json::Reader().parse(compared_text, beside)) << compared_text;
    ASSERT_EQ(beside.size(), 1u) << compared_text;
    // The comparison block sits beside the year, describing the year before it.
    const Json::Value& before = beside[0]["compared"];
    // The previous year ends where this year starts.
    EXPECT_EQ(before["period_end"].asString(), year["period_start"].asString()) << compared_text;
    // No rows fall in the year before, so its coverage and energy are 0 and the difference is the
    // whole rise.
    EXPECT_EQ(before["coverage"].asDouble(), 0.0);
    for (Json::ArrayIndex n = 0; n < 18; ++n) {
        EXPECT_EQ(before["energy_kWh"][n].asDouble(), 0.0);
        EXPECT_EQ(before["difference_kWh"][n].asDouble(), year["energy_kWh"][n].asDouble());
    }

    // What is not there is named with what is.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--meter", "nope"}, 2, "pondrel-history: no meter 'nope'; the meters are '" + rows.front().meter + "'"},
        {{"--group", "Flat 2"}, 2, "pondrel-history: no group 'Flat 2'; the groups are none (groups come from the site file: --config)"},
        {{"--period", "fortnight"}, 2, "pondrel-history: bad value for --period: 'fortnight' (hour, day, week, month or year)"},
        {{"--since", "yesterday"}, 2, "pondrel-history: bad value for --since: 'yesterday'"},
        {{"--format", "xml"}, 2, "pondrel-history: bad value for --format: 'xml' (table, json or csv)"},
        {{"--compare", "last"}, 2, "pondrel-history: bad value for --compare: 'last' (previous or year)"},
        {{"--period", "hour", "--since", "1970-01-01", "--until", "9999-01-01"}, 2,
         "pondrel-history: the range holds more than 1000000 hours of 1"},
        {{"--since", "1900-01-01"}, 2, "pondrel-history: bad value for --since: '1900-01-01' (today, YYYY-MM-DD"},
        {{"--config", dir_ + "/none.toml"}, 4, "pondrel-history: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kHistoryTool, "report", "--history", history_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_program(args, 30s);
        EXPECT_EQ(run.code, c.code) << c.args[0];
        // Each message is checked as a prefix of stderr, so any further detail the tool adds is
        // allowed.
        EXPECT_EQ(run.errors.rfind(c.says, 0), 0u) << run.errors;
        EXPECT_TRUE(run.lines.empty()) << c.args[0];
    }
}

TEST_F(HistoryTest, ABillReadsBackInASpreadsheetWithEitherSeparatorAndAddsUpToTheCent) {
    Meter meter({});
    ASSERT_FALSE(meter.path.empty());
    // The days around today (UTC): the rounds are within them whenever the test runs.
    const std::time_t now = std::time(nullptr);
    // Turns a day offset from now into a UTC date "YYYY-MM-DD", e.g. day(-1) is yesterday; the 11
    // characters with NUL fit in text[16].
    const auto day = [&](int offset) {
        const std::time_t at = now + offset * 86400;
        std::tm utc{};
        gmtime_r(&at, &utc);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
        return std::string(text);
    };
    // The circuit name holds a semicolon, quotes and a formula; group Flat 1 takes circuits 1, 2,
    // 3 and 7; the one tariff window covers the whole day at 0.2093.
    const std::string site = file(
        "flats.toml",
        "[history]\nfile = \"" + history_ + "\"\n[site]\nname = \"flats\"\ntime_zone = \"UTC\"\n[[line]]\nname = \"bus\"\ndevice = \"" +
            meter.path + "\"\n[[meter]]\nname = \"m1\"\nline = \"bus\"\nslave = 1\ninterval = 0\n"
            "circuits = [\"Kitchen; \\\"=SUM(A1)\\\"\"]\n"
            "[[group]]\nname = \"Flat 1\"\ncircuits = [\"m1:1-3\", \"m1:7\"]\n"
            "[[tariff]]\nname = \"home\"\ncurrency = \"EUR\"\nprice_per_kWh = 0.3157\ndemand_price_per_kW = 11.5\n"
            "[[tariff.window]]\nfrom = \"00:00\"\nto = \"24:00\"\nprice_per_kWh = 0.2093\n");
    // Thirty rounds at interval 0 fill the history the site file names; the timeout is longer to
    // allow for them.
    ASSERT_EQ(run_program({kHost, "--config", site, "--rounds", "30"}, 60s).code, 0);

    // Yesterday to two days ahead covers the rounds wherever in the UTC day the test runs.
    const std::vector<std::string> span = {"--since", day(-1), "--until", day(2)};
    // Called at once, so json_run holds the result of this one run.
    const auto json_run = [&] {
        std::vector<std::string> args = {kHistoryTool, "bill", "--config", site, "--format", "json"};
        args.insert(args.end(), span.begin(), span.end());
        return run_program(args, 30s);
    }();
    ASSERT_EQ(json_run.code, 0) << json_run.errors;
    const std::string text = text_of(json_run.lines);
    Json::Value bill;
    ASSERT_TRUE(Json::Reader().parse(text, bill)) << text;
    // The group's account comes first, then the meter's.
    ASSERT_EQ(bill["accounts"].size(), 2u) << text;
    const Json::Value& flat = bill["accounts"][0];
    const Json::Value& m1 = bill["accounts"][1];
    EXPECT_EQ(flat["group"].asString(), "Flat 1");
    EXPECT_EQ(m1["meter"].asString(), "m1");
    // "m1:1-3" and "m1:7" give four circuits; the meter account lists all 18.
    ASSERT_EQ(flat["circuits"].size(), 4u);
    ASSERT_EQ(m1["circuits"].size(), 18u);
    // The group's readings are its circuits' on the meter; the money is in cents.
    EXPECT_EQ(flat["circuits"][3]["circuit"].asInt(), 7);
    // Circuit 7 is index 6 on the meter: the group's reading is taken from it, not computed apart.
    EXPECT_EQ(flat["circuits"][3]["reading_end_kWh"], m1["circuits"][6]["reading_end_kWh"]);
    ASSERT_EQ(m1["bands"].size(), 1u) << text;
    // The window's price replaces the tariff's 0.3157 for all energy, being the only band.
    EXPECT_EQ(m1["bands"][0]["price_per_kWh"].asDouble(), 0.2093);
    ASSERT_EQ(m1["demand"].size(), 1u) << text;
    EXPECT_GT(m1["demand"][0]["peak_kW"].asDouble(), 0.0);
    // Money compared in whole cents, e.g. 3.14 becomes 314, so sums are exact integers and float
    // noise does not matter.
    const auto cents = [](const Json::Value& v) { return std::llround(v.asDouble() * 100); };
    // The meter total must be the energy and demand charges added in cents, with nothing lost in
    // rounding.
    EXPECT_EQ(cents(m1["total"]), cents(m1["energy_charge"]) + cents(m1["demand_charge"]));
    EXPECT_EQ(cents(bill["meters_total"]), cents(m1["total"]));
    EXPECT_EQ(cents(bill["groups_total"]), cents(flat["total"]));
    EXPECT_GT(cents(m1["total"]), 0);

    // The CSV, saved under the site's and the span's name, read as a spreadsheet reads it.
    struct Style {
        std::vector<std::string> args;
        // comma is "0" or "1", passed to the spreadsheet reader to say whether numbers use a
        // decimal comma.
        std::string separator, comma;
    };
    for (const Style& style : {Style{{}, ",", "0"}, Style{{"--separator", ";", "--decimal-comma"}, ";", "1"}}) {
        SCOPED_TRACE(style.separator);
        std::vector<std::string> args = {kHistoryTool, "bill", "--config", site, "--format", "csv", "--save", dir_};
        args.insert(args.end(), span.begin(), span.end());
        args.insert(args.end(), style.args.begin(), style.args.end());
        const auto saved = run_program(args, 30s);
        ASSERT_EQ(saved.code, 0) << saved.errors;
        // The saved file is named after the site and both days of the span, and stdout holds only
        // its path.
        const std::string path = dir_ + "/flats-" + day(-1) + "_" + day(2) + ".csv";
        ASSERT_EQ(saved.lines, std::vector<std::string>{path});
        // The reader script parses the CSV with the given separator and decimal style and prints
        // totals in cents as JSON.
        const auto sheet = run_program({"/usr/bin/python3", PONDREL_BILL_SPREADSHEET, path, style.separator, style.comma}, 60s);
        ASSERT_EQ(sheet.code, 0) << sheet.errors;
        Json::Value read;
        ASSERT_TRUE(Json::Reader().parse(sheet.lines.at(0), read)) << sheet.lines.at(0);
        EXPECT_EQ(read["totals"]["meter m1"].asInt64(), cents(m1["total"]));
        EXPECT_EQ(read["totals"]["group Flat 1"].asInt64(), cents(flat["total"]));
        EXPECT_EQ(read["totals"]["site meters"].asInt64(), cents(m1["total"]));
        // A circuit's name is text, never a formula.
        EXPECT_NE(bytes_of(path).find("\"Kitchen; \"\"=SUM(A1)\"\"\""), std::string::npos);
    }

    // What the bill cannot be is said in one line.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--month", "2026-13"}, 2, "pondrel-history: the month must be YYYY-MM, not '2026-13'"},
        {{"--month", "2026-10", "--since", "2026-10-01"}, 2, "pondrel-history: bill takes --month, or --period"},
        {{"--since", "2026-10-02", "--until", "2026-10-01"}, 2, "pondrel-history: --until must be a later day"},
        {{"--since", "2026-02-30", "--until", "2026-03-01"}, 2, "pondrel-history: --since must be a day YYYY-MM-DD"},
        {{"--period", "hour", "--since", "2026-10-01"}, 2, "pondrel-history: --period must be day, week, month or year, not 'hour'"},
        {{"--month", "2026-10", "--separator", ";;"}, 2, "pondrel-history: bad value for --separator"},
        {{"--month", "2026-10", "--decimal-comma"}, 2, "pondrel-history: --decimal-comma needs another separator"},
        {{"--month", "2026-10", "--save", dir_ + "/none"}, 7, "pondrel-history: cannot write " + dir_ + "/none/flats-2026-10.json"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kHistoryTool, "bill", "--config", site};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_program(args, 30s);
        EXPECT_EQ(run.code, c.code) << c.args[0] << ": " << run.errors;
        EXPECT_EQ(run.errors.rfind(c.says, 0), 0u) << run.errors;
        EXPECT_TRUE(run.lines.empty()) << c.args[0];
    }
    // Without --config the bill cannot be built, and the error is exactly one line.
    EXPECT_EQ(run_program({kHistoryTool, "bill", "--month", "2026-10", "--history", history_}, 30s).errors,
              "pondrel-history: bill needs the site file: --config SITE.toml\n");
}

TEST_F(HistoryTest, AMeterNameASpreadsheetWouldRunIsExportedAsText) {
    Meter meter({});
    ASSERT_FALSE(meter.path.empty());
    // The TOML escapes give the meter the name =1+1, "x" — a leading '=', a comma and quotes.
    const std::string site = file("site.toml", "[history]\nfile = \"" + history_ + "\"\n[[line]]\nname = \"bus\"\ndevice = \"" +
                                                   meter.path + "\"\n[[meter]]\nname = \"=1+1, \\\"x\\\"\"\nline = \"bus\"\nslave = 1\n");
    ASSERT_EQ(run_program({kHost, "--config", site, "--rounds", "1"}, 30s).code, 0);
    const auto exported = run_program({kHistoryTool, "export", "--history", history_}, 30s);
    ASSERT_EQ(exported.code, 0) << exported.errors;
    ASSERT_EQ(exported.lines.size(), 2u);
    const std::string& row = exported.lines[1];
    // Last 15 characters: the field quoted, its quotes doubled, and an apostrophe before '=' so a
    // spreadsheet takes it as text.
    EXPECT_EQ(row.substr(row.size() - 15), ",\"'=1+1, \"\"x\"\"\"") << row;
    const auto list = run_program({kHistoryTool, "list", "--history", history_}, 30s);
    ASSERT_EQ(list.lines.size(), 2u);
    // list quotes and prefixes the name the same way, followed by the row count 1.
    EXPECT_EQ(list.lines[1].rfind("1,\"'=1+1, \"\"x\"\"\",1,", 0), 0u) << list.lines[1];
}

TEST_F(HistoryTest, AHostileNameReadsBackWholeFromEveryFileAndNeverAsAFormula) {
    Meter meter({});
    ASSERT_FALSE(meter.path.empty());
    // Quotes, commas, a semicolon, a spreadsheet's command and text beyond ASCII.
    const std::string name = "=cmd|' /C calc'!A0, \"x\";\xc3\xbc\xe2\x82\xac";
    const std::string site = file("site.toml", "[history]\nfile = \"" + history_ + "\"\n[[line]]\nname = \"bus\"\ndevice = \"" +
                                                   meter.path + "\"\n[[meter]]\nname = \"=cmd|' /C calc'!A0, \\\"x\\\";\xc3\xbc\xe2\x82\xac\"\n"
                                                   "line = \"bus\"\nslave = 1\n");
    // Two rounds, so each reader below has more than one row to check.
    ASSERT_EQ(run_program({kHost, "--config", site, "--rounds", "2"}, 30s).code, 0);
    // What Python makes of COMMAND's output: `reading` (of sys.stdin and the
    // field named sys.argv[1]) as JSON.
    const auto read_back = [&](const std::string& command, const std::string& reading, const std::string& field) {
        // The Python expression sees stdin and the field as sys.argv[1]; the field is
        // single-quoted so bash passes it as one argument.
        const auto read = run_program({"bash", "-c",
                                       command + " | /usr/bin/python3 -c 'import csv,json,sys; print(json.dumps(" +
                                           reading + "))' '" + field + "'"},
                                      30s);
        Json::Value values;
        EXPECT_EQ(read.code, 0) << read.errors;
        // If Python printed nothing, values stays null, and each_is then fails on its empty size.
        EXPECT_TRUE(!read.lines.empty() && Json::Reader().parse(read.lines[0], values)) << read.errors;
        return values;
    };
    // Each file read as a spreadsheet's import reads it: COLUMN's field of every row.
    const auto column = [&](const std::string& command, const std::string& column_name) {
        // DictReader keys each row by the header, so the column is found by name wherever it sits.
        return read_back(command, "[r[sys.argv[1]] for r in csv.DictReader(sys.stdin)]", column_name);
    };
    // And each JSON a line, read by a parser: KEY's value of every line.
    const auto key = [&](const std::string& command, const std::string& key_name) {
        // Blank lines are skipped so a trailing newline does not fail json.loads.
        return read_back(command, "[json.loads(l)[sys.argv[1]] for l in sys.stdin if l.strip()]", key_name);
    };
    const auto each_is = [](const Json::Value& values, const std::string& expected, const char* where) {
        // An ASSERT inside the lambda ends only the lambda, so later checks still run when one
        // reader returns nothing.
        ASSERT_GT(values.size(), 0u) << where;
        for (const Json::Value& value : values) EXPECT_EQ(value.asString(), expected) << where;
    };
    // In CSV the name comes back with one apostrophe in front, in JSON below unchanged.
    each_is(column(std::string(kHistoryTool) + " export --history '" + history_ + "'", "meter"), "'" + name, "export");
    each_is(key(std::string(kHistoryTool) + " export --history '" + history_ + "' --format jsonl", "meter"), name,
            "export as JSON");
    each_is(column(std::string(kHistoryTool) + " list --history '" + history_ + "'", "meter"), "'" + name, "list");
    // The report's CSV calls the column "name" but prefixes it the same way.
    each_is(column(std::string(kHistoryTool) + " report --history '" + history_ + "' --period year --format csv", "name"),
            "'" + name, "report");

    // A name another hand stored, with a tab first and a control character:
    // text still, and the same text back.
    execute_sql(history_, "UPDATE history SET meter = char(9) || '@SUM(1)' || char(7) || '\xc3\xbc'");
    // The C++ spelling of the text the UPDATE stored, \t and \a being char(9) and char(7).
    const std::string stored = "\t@SUM(1)\a\xc3\xbc";
    // A leading tab and '@' still get the apostrophe, and the control character comes back intact.
    each_is(column(std::string(kHistoryTool) + " export --history '" + history_ + "'", "meter"), "'" + stored,
            "export of a stored name");
    each_is(key(std::string(kHistoryTool) + " export --history '" + history_ + "' --format jsonl", "meter"), stored,
            "export as JSON of a stored name");
    each_is(column(std::string(kHistoryTool) + " list --history '" + history_ + "'", "meter"), "'" + stored,
            "list of a stored name");
}
