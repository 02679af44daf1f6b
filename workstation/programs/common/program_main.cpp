/*
 * Writes every status and failure line through one path, and turns a program's exceptions into
 * exit codes. report() drops lines less severe than the atomic level, then, under one mutex,
 * either passes the line to the sink from set_report_sink or writes it to standard error. On
 * standard error it adds a syslog priority prefix when that stream is the journal. guarded_main
 * catches whatever the program body throws, reports it as one line and picks the exit code.
 */
#include "programs/common/program_main.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <new>

namespace pondrel {

namespace {

// Lower numbers are more severe; a line passes when its severity is at most this value.
std::atomic<int> shown{static_cast<int>(Severity::Info)};

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected to the
// journal; standard error is the journal when it is that stream.
bool error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    // A JOURNAL_STREAM value that is not two numbers joined by ':' counts as no journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    return fstat(2, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

std::mutex report_mutex;  // lines of several threads stay whole
std::function<void(const std::string&)> report_sink;

}  // namespace

void set_report_sink(std::function<void(const std::string& line)> sink) {
    std::lock_guard<std::mutex> lock(report_mutex);
    report_sink = std::move(sink);
}

void report(const char* program, const std::string& line, Severity severity) {
    if (static_cast<int>(severity) > shown.load()) return;
    // Checked once, at the first report() that passes the filter; later changes to standard error
    // are not seen.
    static const bool journal = error_is_journal();
    std::lock_guard<std::mutex> lock(report_mutex);
    if (report_sink) {
        // A sink gets the line without the journal priority prefix.
        report_sink(std::string(program) + ": " + line);
        return;
    }
    if (journal) std::cerr << '<' << static_cast<int>(severity) << '>';
    // endl flushes, so each line reaches the journal or terminal as soon as it is reported.
    std::cerr << program << ": " << line << std::endl;
}

void set_log_level(Severity level) { shown = static_cast<int>(level); }

Severity log_level() { return static_cast<Severity>(shown.load()); }

std::optional<Severity> parse_log_level(const std::string& text) {
    if (text == "error") return Severity::Error;
    if (text == "warning") return Severity::Warning;
    if (text == "info") return Severity::Info;
    if (text == "debug") return Severity::Debug;
    return std::nullopt;
}

int guarded_main(const char* program, const std::function<int()>& body) {
    try {
        return body();
    } catch (const Failure& failure) {
        report(program, failure.what(), Severity::Error);
        return failure.code;
    } catch (const std::bad_alloc&) {
        report(program, "out of memory", Severity::Error);
    } catch (const std::exception& e) {
        report(program, e.what(), Severity::Error);
    } catch (...) {
        report(program, "an unknown failure", Severity::Error);
    }
    return kExitInternal;
}

}  // namespace pondrel
