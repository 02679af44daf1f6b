// What reads a section of a site's file: the file's list of errors, each
// with its line, and a table whose keys are read and checked once each (what
// is left unread is an unknown key). Used by the site's own sections and by
// each output's section (site_output.h); any thread, one file at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace pondrel {

// The errors of one file, each with its line (0: of the whole file).
class FileErrors {
public:
    explicit FileErrors(std::string path) : path_(std::move(path)) {}
    void add(const toml::source_region& where, const std::string& message) { add(where.begin.line, message); }
    void add(std::size_t line, const std::string& message) { found_.emplace_back(line, message); }
    bool any() const { return !found_.empty(); }
    // Throws ConfigErrors with every error in line order.
    [[noreturn]] void raise();

private:
    std::string path_;
    std::vector<std::pair<std::size_t, std::string>> found_;
};

// 'text', as messages quote a key or a value.
std::string quoted(const std::string& text);

// The keys of one table (a section), each read and checked by what it must
// be; an error names the key and its line, and the reader returns nothing.
class ConfigTable {
public:
    ConfigTable(const toml::table& table, std::string what, FileErrors& errors)
        : table_(table), what_(std::move(what)), errors_(errors) {}
    ConfigTable(const ConfigTable&) = delete;
    ConfigTable& operator=(const ConfigTable&) = delete;

    FileErrors& errors() { return errors_; }
    const std::string& what() const { return what_; }  // "[mqtt]"
    const toml::node* node(const std::string& key);
    std::size_t line() const { return table_.source().begin.line; }
    std::size_t line_of(const std::string& key) const;

    std::optional<std::string> text(const std::string& key, bool required = false);
    // true or false, unquoted.
    std::optional<bool> flag(const std::string& key);
    // A name of the site's (a line's, a meter's): a text of 1 to
    // kMaxNameBytes bytes without control characters, as it is stored,
    // published and printed.
    std::optional<std::string> name(const std::string& key);
    // Why `value` cannot be a name (" must ..."), or "".
    static std::string name_fault(const std::string& value);
    // A list of at most `most` names, each "" or a name as name() takes it.
    std::optional<std::vector<std::string>> names(const std::string& key, std::size_t most);
    std::optional<long long> whole(const std::string& key, long long low, long long high);
    std::optional<double> seconds(const std::string& key, double low, double high);
    std::optional<double> number(const std::string& key, double low, double high);
    std::optional<std::string> choice(const std::string& key, const std::vector<std::string>& choices);
    // The file the text `key` names (a password, a token, a CA), read to its
    // first line; nothing when not given, or when it is no readable regular
    // file (an error).
    struct File {
        std::string path;
        std::string first_line;
    };
    std::optional<File> file(const std::string& key);
    // An http:// or https:// url: its host, port (`default_port` when left
    // out) and the path after them ("" or "/...", without a closing slash).
    struct HttpUrl {
        std::string text;  // as written
        bool tls = false;
        std::string host;
        int port = 0;
        std::string path;
    };
    std::optional<HttpUrl> http_url(const std::string& key, int default_port, bool required = false);
    // Every key nobody asked for is an error.
    void refuse_unknown();

private:
    const toml::table& table_;
    std::string what_;
    FileErrors& errors_;
    std::set<std::string> known_;
};

// The sections a key holds, [[line]] or [[tariff.window]]: `node` (null:
// none given) as an array of tables; another kind of value is an error
// ("'line' must be sections [[line]]", `header` naming them) and gives none.
const toml::array* sections_of(const toml::node* node, const std::string& key, const std::string& header,
                               FileErrors& errors);

// The part of `address` after its scheme, plain or secure ("mqtt", "mqtts"),
// and whether it is secure; nothing for another scheme.
std::optional<std::pair<std::string, bool>> after_scheme(const std::string& address, const std::string& plain,
                                                         const std::string& secure);

// One output's section as read: its folder defines it, reads it and writes
// it back (see site_output.h); kept in SiteConfig by its section's name.
struct OutputSection {
    virtual ~OutputSection() = default;
    // Whether `other` is the same section with the same values.
    virtual bool same(const OutputSection& other) const = 0;
    // Its keys with every default filled in; never a secret, only its file.
    virtual toml::table written() const = 0;
};

// An OutputSection compared by its own operator==.
template <class Self>
struct OutputSectionOf : OutputSection {
    bool same(const OutputSection& other) const override {
        const auto* same_kind = dynamic_cast<const Self*>(&other);
        return same_kind != nullptr && static_cast<const Self&>(*this) == *same_kind;
    }
};

}  // namespace pondrel
