/*
 * Serves the report page and its API: streamed reports, bills, groups and periods. serve_reports()
 * makes one Reports object shared by every handler; it holds the history path, the settings
 * holder, a read-only History opened lazily under one mutex, and a count of heavy reports. A
 * report is written in slices of periods: the handler builds the first so that an immediate
 * failure gets its status, response.stream builds the rest, and response.finished frees any heavy
 * slot. Bills are built whole under the same mutex.
 */
#include "web/report_pages.h"

#include "web/http_message.h"

#include <atomic>
#include <ctime>
#include <stdexcept>


#include "energy/bill.h"
#include "energy/report_request.h"
#include "history/history.h"
#include "readings/local_time.h"
#include "readings/json_text.h"
#include "web/web_assets.h"

namespace pondrel {

// The snapshot is built outside the lock, and only the pointer swap is locked; readers still
// holding the old snapshot keep it until they are done.
void ReportSettings::set(Settings settings) {
    auto next = std::make_shared<const Settings>(std::move(settings));
    const std::lock_guard<std::mutex> lock(mutex_);
    settings_ = std::move(next);
}

std::shared_ptr<const ReportSettings::Settings> ReportSettings::get() const {
    // Handlers take the snapshot once per request, so every slice of a report is built from the
    // same settings even if set() runs meanwhile.
    const std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

namespace {

// The message is escaped by json_text::string, so any text yields valid JSON such as
// {"error":"format must be json or csv"}.
void answer_error(HttpResponse& response, int status, const std::string& message) {
    std::string body = "{\"error\":";
    json_text::string(body, message);
    body += "}";
    response.status = status;
    response.set_content(body, "application/json");
}


std::string listed(const std::vector<std::string>& names) {
    std::string text;
    // For example, {"a","b"} gives "a, b"; an empty list gives "none".
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

// A report is written a slice of this many periods at a time.
constexpr std::size_t kSlicePeriods = 168;
// A report of more rows than this is heavy; at most kHeavyAtOnce of them are
// written at once, others are answered 503 with Retry-After.
constexpr std::size_t kHeavyRows = 2000;
constexpr int kHeavyAtOnce = 2;

// One reader of the history for every report, opened at the first.
struct Reports {
    std::optional<std::string> history_file;
    std::shared_ptr<ReportSettings> settings;
    std::mutex mutex;
    std::unique_ptr<History> history;
    std::atomic<int> heavy{0};  // heavy reports being written

    // The rows of `ask`'s periods from `from` on, a slice's worth.
    std::vector<ReportRow> slice(const ReportSetup& setup, const SiteZone& zone, ReportAsk ask,
                                 const std::vector<std::int64_t>& starts, std::size_t from) {
        // Each slice runs from starts[from] to the next slice's first start, and the last slice
        // keeps ask's own until. With 400 periods the slices are 0–167, 168–335 and 336–399.
        ask.since = starts[from];
        if (from + kSlicePeriods < starts.size()) ask.until = starts[from + kSlicePeriods];
        // The one mutex serializes all history reads across serving threads, and it is held for
        // the whole slice.
        const std::lock_guard<std::mutex> lock(mutex);
        try {
            if (!history) history = std::make_unique<History>(*history_file, History::Access::ReadOnly);
            return make_report(*history, setup, zone, ask);
        } catch (const std::length_error&) {
            // A length_error keeps the reader open and is answered 400 by the handlers.
            throw;
        } catch (const std::exception&) {
            history.reset();  // opened again at the next report
            throw;
        }
    }
};

// A report being written, a slice at a time, from the serving thread.
struct ReportStream {
    std::shared_ptr<const ReportSettings::Settings> settings;
    SiteZone zone;
    ReportAsk ask;
    std::vector<std::int64_t> starts;
    bool json = true;
    std::size_t next = 0;        // the first period not yet written
    std::string pending;         // written at the next call
    bool any = false;            // rows were written
    bool done = false;
};

// Validates the parameters, bounds the range through report_ask, admits or refuses a heavy report,
// builds the first slice, and then hands the rest to response.stream.
void report_answer(Reports& reports, const HttpRequest& request, HttpResponse& response) {
    if (!reports.history_file) return answer_error(response, 404, "this site keeps no history");
    // An unknown parameter is refused rather than ignored, and the refusal lists the accepted
    // names.
    for (const auto& [key, value] : request.params) {
        if (key != "period" && key != "since" && key != "until" && key != "meter" && key != "group" && key != "format" &&
            key != "compare") {
            return answer_error(response, 400,
                                "unknown parameter " + key + " (period, since, until, meter, group, format, compare)");
        }
    }
    const std::shared_ptr<const ReportSettings::Settings> settings = reports.settings->get();
    const std::string format = request.has_param("format") ? request.get_param_value("format") : "json";
    if (format != "json" && format != "csv") return answer_error(response, 400, "format must be json or csv");
    ReportRequest asked;
    const auto param = [&](const char* key) {
        return request.has_param(key) ? std::optional<std::string>(request.get_param_value(key)) : std::nullopt;
    };
    asked.period = param("period");
    asked.since = param("since");
    asked.until = param("until");
    asked.compare = param("compare");
    for (std::size_t i = 0; i < request.get_param_value_count("meter"); ++i) {
        asked.meters.push_back(request.get_param_value("meter", i));
    }
    for (std::size_t i = 0; i < request.get_param_value_count("group"); ++i) {
        asked.groups.push_back(request.get_param_value("group", i));
    }
    try {
        const SiteZone zone(settings->time_zone);
        // With nothing asked, the range defaults to the present period, taken at the current
        // wall-clock time.
        const auto bounded = report_ask(asked, settings->setup, zone, ReportDefault::PresentPeriod, std::nullopt,
                                        static_cast<std::int64_t>(std::time(nullptr)));
        if (const auto* refusal = std::get_if<ReportRefusal>(&bounded)) {
            switch (refusal->kind) {
            case ReportRefusal::Kind::BadValue:
                return answer_error(response, 400, refusal->field + " must be " + refusal->expected);
            case ReportRefusal::Kind::NoSuchMeter:
            case ReportRefusal::Kind::NoSuchGroup:
                return answer_error(response, 404, "no " + refusal->field + " named " + refusal->value + "; the " +
                                                       refusal->field + "s are " + listed(refusal->known));
            case ReportRefusal::Kind::EmptyRange:
                return answer_error(response, 400, "since must come before until");
            }
        }
        const ReportAsk ask = std::get<ReportAsk>(bounded);
        const std::size_t meters = settings->setup.meters.size(), groups = settings->setup.groups.size();
        // The rows as the command line bounds them: periods times meters and groups.
        auto stream = std::make_shared<ReportStream>(ReportStream{settings, zone, ask, {}, format == "json", 0, {},
                                                                  false, false});
        stream->starts = report_periods(settings->setup, zone, ask);
        // With no meter or group asked, every meter and group counts. For example, 500 periods ×
        // (3 meters + 2 groups) = 2500 rows, which is over 2000 and so heavy.
        const std::size_t entities = ask.meters.empty() && ask.groups.empty() ? meters + groups
                                                                              : ask.meters.size() + ask.groups.size();
        const bool heavy = stream->starts.size() * entities > kHeavyRows;
        // The counter is raised first and then compared: a third heavy report sees 3 > 2, takes
        // its increment back and gets 503.
        if (heavy && ++reports.heavy > kHeavyAtOnce) {
            --reports.heavy;
            response.set_header("Retry-After", "10");
            return answer_error(response, 503, "two long reports are being written; try again later");
        }
        // The first slice now, so that what fails at once is answered with its status.
        try {
            std::vector<ReportRow> first;
            // With no periods, the history is not read at all, and the stream goes straight to its
            // closing.
            if (!stream->starts.empty()) first = reports.slice(settings->setup, zone, ask, stream->starts, 0);
            // next may pass starts.size(); the stream compares with < and >=, so no slice is read
            // past the end.
            stream->next = kSlicePeriods;
            stream->any = !first.empty();
            // JSON opens with "[". The last argument is true for the first rows and !any
            // afterwards, and CSV gains compare columns when a comparison is asked.
            stream->pending = stream->json ? "[" + report_json_rows(first, zone, true)
                                           : report_csv_header(ask.compare != Compare::None) + report_csv_rows(first, zone, ask.compare != Compare::None);
        } catch (...) {
            // response.finished is not set yet, so a heavy slot must be freed here, or it would
            // stay taken forever.
            if (heavy) --reports.heavy;
            throw;
        }
        if (!stream->json) {
            // Named after the site, the period and its first day: "flats-month-2026-10-01.csv".
            const std::string name = safe_file_name(settings->site_name + "-" + period_name(ask.period) + "-" +
                                                        zone.local_date(stream->starts.empty() ? ask.since : stream->starts[0]),
                                                    "csv");
            response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        }
        Reports* const all = &reports;
        response.content_type = stream->json ? "application/json" : "text/csv; charset=utf-8";
        // Each call yields the next piece: a new slice is read only once the pending text has been
        // sent, and `last` turns true with the closing piece.
        response.stream = [all, stream](std::string& piece, bool& last) {
            if (stream->pending.empty() && stream->next < stream->starts.size()) {
                try {
                    const std::vector<ReportRow> rows =
                        all->slice(stream->settings->setup, stream->zone, stream->ask, stream->starts, stream->next);
                    stream->next += kSlicePeriods;
                    stream->pending = stream->json ? report_json_rows(rows, stream->zone, !stream->any)
                                                   : report_csv_rows(rows, stream->zone, stream->ask.compare != Compare::None);
                    stream->any = stream->any || !rows.empty();
                } catch (const std::exception&) {
                    // Cut short, never ended as if whole: the client sees an incomplete answer.
                    return false;
                }
            }
            if (stream->pending.empty() && stream->next >= stream->starts.size() && !stream->done) {
                // The closing is written exactly once, because done is set with it: "\n]\n" after
                // rows, "]\n" after a bare "[", and nothing for CSV.
                stream->pending = stream->json ? (stream->any ? "\n]\n" : "]\n") : "";
                stream->done = true;
            }
            // Clearing after the move leaves pending definitely empty, which the next call relies
            // on.
            piece = std::move(stream->pending);
            stream->pending.clear();
            last = stream->done;
            return true;
        };
        // Each heavy report frees its own slot when the response ends.
        response.finished = [all, heavy] {
            if (heavy) --all->heavy;
        };
    } catch (const std::length_error& e) {
        // A length_error becomes 400, while any other failure of zone, bounds or history becomes
        // 503.
        return answer_error(response, 400, e.what());
    } catch (const std::exception& e) {
        return answer_error(response, 503, e.what());
    }
}

// A bill is one period's rows: written at once, under the reports' lock.
void bill_answer(Reports& reports, const HttpRequest& request, HttpResponse& response) {
    if (!reports.history_file) return answer_error(response, 404, "this site keeps no history");
    for (const auto& [key, value] : request.params) {
        if (key != "month" && key != "period" && key != "since" && key != "until" && key != "format" &&
            key != "separator" && key != "decimal_comma") {
            return answer_error(response, 400,
                                "unknown parameter " + key +
                                    " (month, period, since, until, format, separator, decimal_comma)");
        }
    }
    const auto param = [&](const char* key) -> std::optional<std::string> {
        if (!request.has_param(key)) return std::nullopt;
        return request.get_param_value(key);
    };
    const std::shared_ptr<const ReportSettings::Settings> settings = reports.settings->get();
    const std::string format = param("format").value_or("json");
    if (format != "json" && format != "csv") return answer_error(response, 400, "format must be json or csv");
    const std::string separator = param("separator").value_or(",");
    // The separator must be a single character and not a quote, CR or LF.
    if (separator.size() != 1 || separator == "\"" || separator == "\r" || separator == "\n") {
        return answer_error(response, 400, "separator must be one character, not a quote or a line end");
    }
    const std::string comma = param("decimal_comma").value_or("0");
    if (comma != "0" && comma != "1") return answer_error(response, 400, "decimal_comma must be 0 or 1");
    // A decimal comma with a comma separator would make numbers and fields indistinguishable.
    if (comma == "1" && separator == ",") {
        return answer_error(response, 400, "decimal_comma needs another separator than , (separator=;)");
    }
    try {
        const SiteZone zone(settings->time_zone);
        BillSpan span;
        try {
            const auto month = param("month"), period = param("period"), since = param("since"), until = param("until");
            // Accepted: month alone; period with since and no until; or since with until and no
            // period. For example, month together with since gives 400.
            if (month ? (period || since || until) : period ? (!since || until) : (!since || !until)) {
                return answer_error(response, 400, "a bill takes month, or period with since, or since with until");
            }
            if (month) {
                span = bill_month(zone, *month);
            } else if (period) {
                const std::optional<Period> named = bill_period_named(*period);
                if (!named) return answer_error(response, 400, "period must be " + bill_period_names());
                span = bill_period(zone, *named, *since);
            } else {
                span = bill_days(zone, *since, *until);
            }
        } catch (const std::invalid_argument& e) {
            // invalid_argument from the span parsing is the client's mistake, so it gets 400;
            // later failures get 503.
            return answer_error(response, 400, e.what());
        }
        Bill bill;
        {
            // The same mutex and lazily opened reader as reports; the whole bill is built while
            // the lock is held.
            const std::lock_guard<std::mutex> lock(reports.mutex);
            try {
                if (!reports.history) {
                    reports.history = std::make_unique<History>(*reports.history_file, History::Access::ReadOnly);
                }
                bill = make_bill(*reports.history, settings->setup, zone, span, settings->site_name);
            } catch (const std::exception&) {
                reports.history.reset();  // opened again at the next report
                throw;
            }
        }
        if (format == "json") return response.set_content(bill_json(bill, zone), "application/json");
        response.set_header("Content-Disposition", "attachment; filename=\"" + bill_file_name(bill, "csv") + "\"");
        // The separator character and the decimal-comma choice are passed to the CSV writer.
        response.set_content(bill_csv(bill, zone, {separator[0], comma == "1"}), "text/csv; charset=utf-8");
    } catch (const std::exception& e) {
        return answer_error(response, 503, e.what());
    }
}

// Each group with the circuits in force now, for the page to sum their power.
void groups_answer(Reports& reports, HttpResponse& response) {
    const std::shared_ptr<const ReportSettings::Settings> settings = reports.settings->get();
    std::string out = "{\"groups\":[";
    try {
        // On any failure the partly built text is dropped, and only the error is answered.
        const SiteZone zone(settings->time_zone);
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        for (std::size_t g = 0; g < settings->setup.groups.size(); ++g) {
            const ReportGroup& group = settings->setup.groups[g];
            out += g ? ",{\"name\":" : "{\"name\":";
            json_text::string(out, group.name);
            out += ",\"circuits\":[";
            bool first = true;
            // The window is the single second [now, now+1), giving the circuits in force at this
            // moment.
            for (const auto& [meter, circuit] : group_circuits_during(group, zone, now, now + 1)) {
                out += first ? "{\"meter\":" : ",{\"meter\":";
                // .at() throws on a meter index outside the setup, and the catch below answers
                // that with 503.
                json_text::string(out, settings->setup.meters.at(meter).name);
                // Circuits are held zero-based and shown one-based.
                out += ",\"circuit\":" + std::to_string(circuit + 1) + "}";
                first = false;
            }
            out += "]}";
        }
    } catch (const std::exception& e) {
        return answer_error(response, 503, e.what());
    }
    response.set_content(out + "]}", "application/json");
}

// The periods reports are given in, shortest first, each with its calendar
// rule, from which the page makes its choices and steps:
// {"periods":[{"period":"day","present":"today","unit":"day","count":1},...]}.
void periods_answer(HttpResponse& response) {
    std::string out = "{\"periods\":[";
    for (const PeriodKind& kind : kPeriods) {
        // A trailing '[' marks the first entry, so no comma goes before it.
        out += out.back() == '[' ? "{\"period\":" : ",{\"period\":";
        json_text::string(out, kind.name);
        out += ",\"present\":";
        json_text::string(out, kind.present);
        out += ",\"unit\":\"" + std::string(calendar_unit_name(kind.unit)) +
               "\",\"count\":" + std::to_string(kind.count) + "}";
    }
    response.set_content(out + "]}", "application/json");
}

}  // namespace

void serve_reports(HttpRoutes& server, std::optional<std::string> history_file,
                   std::shared_ptr<ReportSettings> settings) {
    // One Reports object per call, shared by every route below through the captured shared_ptr.
    auto reports = std::make_shared<Reports>();
    reports->history_file = std::move(history_file);
    reports->settings = std::move(settings);
    server.get("/report", [](const HttpRequest&, HttpResponse& response) {
        const WebAsset* found = find_web_asset("report.html");
        // The report page may load only its own origin's resources and be framed only by its own
        // origin.
        response.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'self'");
        response.set_content(found->text, found->type);
    });
    server.get("/api/v1/report", [reports](const HttpRequest& request, HttpResponse& response) {
        report_answer(*reports, request, response);
    });
    server.get("/api/v1/bill", [reports](const HttpRequest& request, HttpResponse& response) {
        bill_answer(*reports, request, response);
    });
    server.get("/api/v1/groups", [reports](const HttpRequest&, HttpResponse& response) {
        groups_answer(*reports, response);
    });
    server.get("/api/v1/periods", [](const HttpRequest&, HttpResponse& response) { periods_answer(response); });
}

}  // namespace pondrel
