/*
 * Turns CLI11 parsing into the programs' own one-line UsageError messages. set_up_command_line
 * must run before parse_command_line: it installs the help layout, the --help and --version flags,
 * last-value-wins and allow_extras. parse_command_line depends on allow_extras, because it then
 * reports leftover arguments itself instead of letting CLI11 refuse them. Each validator returns
 * "" to accept, or refusal text that parse_command_line prints after "bad value for ".
 * whole_number_of applies the same whole-number rule to text read outside CLI11.
 */
#include "programs/common/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

namespace pondrel {

namespace {

// The shared refusal shape: refusal("fast", "a whole number from 50 to 4000000") gives "'fast' (a
// whole number from 50 to 4000000)".
std::string refusal(const std::string& text, const std::string& what) { return "'" + text + "' (" + what + ")"; }

// "--rounds: 1 required N missing" and the like: the option's name.
std::string option_of(const std::string& message) { return message.substr(0, message.find(':')); }

// Options' names fill 23 columns, the section is titled "options", and required options carry no
// tag.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        column_width(23);
        label("OPTIONS", "options");
        label("REQUIRED", "");
    }
    // No usage line, because set_up_command_line already starts the description with "usage: ".
    std::string make_usage(const CLI::App*, std::string) const override { return ""; }
    std::string make_option_opts(const CLI::Option* option) const override {
        // A flag that takes no value (type size 0) shows nothing after its name; any other option
        // shows " " and its type name.
        return option->get_type_size() == 0 ? "" : " " + option->get_type_name();
    }
    // Descriptions wrapped to fit 80 columns beside the options' column.
    std::string make_option_desc(const CLI::Option* option) const override {
        // With the 23-column setting the descriptions get 57 columns.
        const std::size_t width = 80 - get_column_width();
        std::string wrapped;
        std::size_t line = 0;
        std::istringstream words(option->get_description());
        std::string word;
        while (words >> word) {
            // Greedy wrap: with width 57 and 50 columns used, a 7-letter word needs 50 + 1 + 7 =
            // 58 > 57 and starts a new line. The first word on a line is placed even if it is
            // longer than the width.
            if (line > 0 && line + 1 + word.size() > width) {
                wrapped += '\n';
                line = 0;
            } else if (line > 0) {
                wrapped += ' ';
                ++line;
            }
            wrapped += word;
            line += word.size();
        }
        return wrapped;
    }
};

std::optional<long long> parse_whole(const std::string& text) {
    // strtoll would skip a leading space, accept a '+', and read "" as 0 with end already at '\0',
    // so these are refused before it runs.
    if (text.empty() || text[0] == ' ' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    // Cleared so that an ERANGE seen afterwards can only come from this call, e.g.
    // "99999999999999999999".
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Trailing text such as "12abc" leaves end on the 'a' and is refused.
    if (*end != '\0' || errno != 0) return std::nullopt;
    return value;
}

}  // namespace

void set_up_command_line(CLI::App& app, const std::string& usage, const std::string& description,
                         const std::string& footer, const std::string& version) {
    app.description("usage: " + usage + "\n" + description);
    app.footer(footer);
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", version, "the program's version");
    // Leftover arguments reach parse_command_line's own "unknown option" and "unexpected argument"
    // messages.
    app.allow_extras();
    app.option_defaults()->always_capture_default(false);
    // As with getopt, an option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

bool parse_command_line(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return false;
    } catch (const CLI::CallForVersion& e) {
        // what() holds the version text given to set_version_flag.
        std::cout << e.what() << "\n";
        return false;
    } catch (const CLI::ValidationError& e) {
        throw UsageError(std::string("bad value for ") + e.what());
    } catch (const CLI::ArgumentMismatch& e) {
        // The mismatch message begins with the option's name and a colon; with no colon, option_of
        // keeps the whole message.
        throw UsageError("option " + option_of(e.what()) + " needs a value");
    } catch (const CLI::ExcludesError& e) {
        const std::string message = e.what();
        const std::size_t at = message.find(" excludes ");
        // The 10 is the length of " excludes ": "--a excludes --b" becomes "--a and --b exclude
        // each other".
        throw UsageError(message.substr(0, at) + " and " + message.substr(at + 10) + " exclude each other");
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
        const std::string& first = extra.front();
        // A lone "-" is reported as an unexpected argument, not as an unknown option.
        if (first.size() > 1 && first[0] == '-') throw UsageError("unknown option '" + first + "' (see --help)");
        throw UsageError("unexpected argument '" + first + "'");
    }
    return true;
}

long long whole_number_of(const std::string& text, const std::string& option, long long low, long long high) {
    const auto value = parse_whole(text);
    if (!value || *value < low || *value > high) {
        throw UsageError("bad value for " + option + ": " +
                         refusal(text, "a whole number from " + std::to_string(low) + " to " + std::to_string(high)));
    }
    return *value;
}

CLI::Validator whole_number(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            const auto value = parse_whole(text);
            if (value && *value >= low && *value <= high) return "";
            return refusal(text, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        },
        "");
}

CLI::Validator seconds_up_to(double high) {
    return CLI::Validator(
        [high](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod would read "" as 0 and accept "inf", "nan" or "1e3"; the empty check and
            // isfinite refuse the first three, and the range check refuses negatives.
            if (!text.empty() && *end == '\0' && std::isfinite(value) && value >= 0 && value <= high) return "";
            char limit[32];
            // %g keeps the limit short: 3600 prints "3600" and 0.5 prints "0.5".
            std::snprintf(limit, sizeof limit, "%g", high);
            return refusal(text, std::string("seconds, from 0 to ") + limit);
        },
        "");
}

CLI::Validator one_of(const std::vector<std::string>& choices, const std::string& what) {
    return CLI::Validator(
        [choices, what](std::string& text) -> std::string {
            for (const std::string& choice : choices) {
                // Exact, case-sensitive comparison, so "n" does not match "N".
                if (text == choice) return "";
            }
            return refusal(text, what);
        },
        "");
}

CLI::Validator non_empty(const std::string& what) {
    // The refusal is `what` alone, without refusal()'s quoted text, since the refused text is
    // empty.
    return CLI::Validator([what](std::string& text) -> std::string { return text.empty() ? what : ""; }, "");
}

}  // namespace pondrel
