// The outputs a site's configuration names by its sections ([mqtt],
// [influxdb], [prometheus], [web]...), plugged in by registration: each
// output's folder owns its section (its keys, their checks, how it is written
// back) and its maker, and its kind is one line of the program's registry;
// the site reads, checks and runs whatever the file names and knows no output
// by name. (The registry: output_registry.h of pondrel-host.)
//
// The lifecycle, all on the site's main thread but write() and the other
// RoundOutput calls (on the lines' threads): made (OutputKind::make), told
// the site (set_site(), again after each reload), start(), completed rounds,
// reload() at each SIGHUP, finish() once the history has its last rounds,
// destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "report/report.h"
#include "site/outputs.h"
#include "site/site_config.h"

namespace prometheus {
class Collectable;
}

namespace pondrel {

class ServedAddresses;
class MeterStates;

class SiteOutput : public RoundOutput {
public:
    // An output that reads rounds elsewhere (the site's tracker) takes none here.
    void write(const CompletedRound& /*round*/) override {}
    // The meters and lines configured (also after a reload).
    virtual void set_site(const SiteConfig& /*config*/, const std::vector<MeterIdentity>& /*meters*/) {}
    // Before the first round is polled.
    virtual void start() {}
    // A SIGHUP: what it reads besides the site's file is read again.
    virtual void reload() {}
    // After the last round was stored: sends what it can in a short while.
    virtual void finish() {}
    // The newest stored row it still needs (rows after it are kept from
    // pruning); nothing when it needs none.
    virtual std::optional<std::int64_t> keep_after() { return std::nullopt; }
    // What it adds to the service's status line ("3 Modbus clients"); ""
    // for nothing. Main thread.
    virtual std::string status() { return ""; }
};

// What an output cannot be made without, said in one line; `history` when
// the history is at fault (another exit code than a setting's).
struct OutputError : std::runtime_error {
    OutputError(const std::string& what, bool history_at_fault)
        : std::runtime_error(what), history(history_at_fault) {}
    bool history;
};

// A figure for /metrics of what waits for an output.
struct PendingFigure {
    std::string family;
    std::string help;
    std::function<double()> count;
};

// What an output is made with.
struct OutputSetup {
    const SiteConfig& config;
    Report report;
    // Completed rounds that wait for the history (0 without one).
    std::function<double()> history_waiting;
    // Registers what is called (on the history's writer thread) each time
    // rounds are stored; nothing is called without a history.
    std::function<void(std::function<void()>)> when_stored;
    // Filled by the outputs made before the figures are served.
    std::vector<PendingFigure>& pending;
    // The site's HTTP addresses, shared by the outputs that serve on one.
    ServedAddresses& servers;
    // Where each meter stands (its last whole round, whether it is fresh).
    const MeterStates& states;
    // Filled by the outputs made before the figures: their own figures for
    // /metrics, collected at each scrape.
    std::vector<std::shared_ptr<prometheus::Collectable>>& figures;
};

// A kind of output: its section, how the section is read (its keys and
// checks) and how the output is made. `make` returns nothing when the
// configuration has no such section (or the output cannot work without a
// history and says so), and throws OutputError. `check`, when given, is what
// --check tries beyond the site's file (a file the section names, read as the
// run reads it); it throws std::exception naming the fault.
struct OutputKind {
    const char* section;
    std::shared_ptr<const OutputSection> (*read)(ConfigTable& table, const SiteConfig& site);
    std::unique_ptr<SiteOutput> (*make)(OutputSetup& setup);
    void (*check)(const SiteConfig& config) = nullptr;
    // The program's option that serves this output where its value says,
    // over the file's section (which it moves, its other keys kept), if the
    // kind has one.
    struct Flag {
        const char* name;       // "--metrics"
        const char* type_name;  // "HOST:PORT", as the help shows it
        const char* form;       // "HOST:PORT or :PORT", as a refusal says it
        const char* help;
        // The section the value makes over the file's own (nullptr: none);
        // throws std::invalid_argument naming what is wrong with the value.
        std::shared_ptr<const OutputSection> (*section)(const std::string& value, const OutputSection* file);
    };
    const Flag* flag = nullptr;
};

// The readers of these kinds' sections (read_site_config).
std::vector<SectionReader> section_readers(const std::vector<OutputKind>& kinds);

// Whether two configurations' `section` are alike (both absent, or the same values).
bool same_section(const SiteConfig& a, const SiteConfig& b, const std::string& section);

// Warns once, naming the mode, when others than its owner can read the
// secret `path`; it is used all the same.
void warn_if_others_can_read(const std::string& path, const std::string& what, const Report& report);

}  // namespace pondrel
