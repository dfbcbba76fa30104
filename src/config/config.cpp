#include "config/config.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tolvi::config {
namespace {

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

Result<std::string> toml_integer(std::string_view key, std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(fmt::format("value {} of `{}` is out of range for a TOML integer", v, key));
    }
    return std::to_string(v);
}

const toml::table* table_of(const toml::table& root, std::string_view key, Status& status) {
    const toml::node* node = root.get(key);
    if (!node) {
        status = fail(fmt::format("missing field `{}`", key));
        return nullptr;
    }
    if (!node->is_table()) {
        status = fail(fmt::format("invalid type for `{}`: expected a table", key));
        return nullptr;
    }
    return node->as_table();
}

std::string_view type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "value";
    }
}

// Reads one key of one table; every rule failure becomes a message naming the key.
class Reader {
public:
    Reader(const toml::table& t, std::string_view table) : t_(t), table_(table) {}

    Result<std::string> text(std::string_view key) const {
        auto n = required(key);
        if (!n) return fail(std::move(n.error()));
        if (!(*n)->is_string()) return mistyped(key, **n, "a string");
        return (*n)->as_string()->get();
    }

    Result<std::optional<std::string>> optional_text(std::string_view key) const {
        const toml::node* n = t_.get(key);
        if (!n) return std::optional<std::string>();
        if (!n->is_string()) return mistyped(key, *n, "a string");
        return std::optional<std::string>(n->as_string()->get());
    }

    Result<bool> boolean(std::string_view key) const {
        auto n = required(key);
        if (!n) return fail(std::move(n.error()));
        if (!(*n)->is_boolean()) return mistyped(key, **n, "a boolean");
        return (*n)->as_boolean()->get();
    }

    Result<std::uint64_t> unsigned_int(std::string_view key, std::uint64_t max, std::string_view width) const {
        auto n = required(key);
        if (!n) return fail(std::move(n.error()));
        if (!(*n)->is_integer()) return mistyped(key, **n, fmt::format("an unsigned {}-bit integer", width));
        const std::int64_t v = (*n)->as_integer()->get();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) {
            return fail(fmt::format("invalid value for `{}.{}`: {} is out of range for an unsigned {}-bit integer",
                                    table_, key, v, width));
        }
        return static_cast<std::uint64_t>(v);
    }

private:
    Result<const toml::node*> required(std::string_view key) const {
        const toml::node* n = t_.get(key);
        if (!n) return fail(fmt::format("missing field `{}` in table `{}`", key, table_));
        return n;
    }
    std::unexpected<Error> mistyped(std::string_view key, const toml::node& n, std::string_view expected) const {
        return fail(
            fmt::format("invalid type for `{}.{}`: found {}, expected {}", table_, key, type_name(n), expected));
    }

    const toml::table& t_;
    std::string_view table_;
};

}  // namespace

ProviderConfig ProviderConfig::default_for_hardware(const hardware::HardwareInfo& hw) {
    ProviderConfig c;
    c.provider.name = "tolvi-" + text::to_lower(text::replace_all(hw.machine_model, ",", "-"));
    return c;
}

Result<std::filesystem::path> default_config_path() {
    auto home = platform::home_dir();
    if (!home) return fail("could not determine config directory");
    return *home / "Library" / "Application Support" / "tolvi" / "provider.toml";
}

Result<std::string> to_toml(const ProviderConfig& c) {
    auto reserve = toml_integer("memory_reserve_gb", c.provider.memory_reserve_gb);
    if (!reserve) return fail(std::move(reserve.error()));
    auto heartbeat = toml_integer("heartbeat_interval_secs", c.coordinator.heartbeat_interval_secs);
    if (!heartbeat) return fail(std::move(heartbeat.error()));

    std::string out;
    out += "[provider]\n";
    out += "name = " + toml_string(c.provider.name) + "\n";
    out += "memory_reserve_gb = " + *reserve + "\n";
    out += "\n[backend]\n";
    out += "port = " + std::to_string(c.backend.port) + "\n";
    if (c.backend.model) out += "model = " + toml_string(*c.backend.model) + "\n";
    out += std::string("continuous_batching = ") + (c.backend.continuous_batching ? "true" : "false") + "\n";
    out += "\n[coordinator]\n";
    out += "url = " + toml_string(c.coordinator.url) + "\n";
    out += "heartbeat_interval_secs = " + *heartbeat + "\n";
    return out;
}

Result<ProviderConfig> from_toml(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(
            fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column, e.description()));
    }

    Status status;
    const toml::table* provider = table_of(root, "provider", status);
    if (!provider) return fail(std::move(status.error()));
    const toml::table* backend = table_of(root, "backend", status);
    if (!backend) return fail(std::move(status.error()));
    const toml::table* coordinator = table_of(root, "coordinator", status);
    if (!coordinator) return fail(std::move(status.error()));

    ProviderConfig c;
    Reader p(*provider, "provider"), b(*backend, "backend"), k(*coordinator, "coordinator");
    constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();

    auto name = p.text("name");
    if (!name) return fail(std::move(name.error()));
    c.provider.name = std::move(*name);
    auto reserve = p.unsigned_int("memory_reserve_gb", kU64, "64");
    if (!reserve) return fail(std::move(reserve.error()));
    c.provider.memory_reserve_gb = *reserve;

    auto port = b.unsigned_int("port", std::numeric_limits<std::uint16_t>::max(), "16");
    if (!port) return fail(std::move(port.error()));
    c.backend.port = static_cast<std::uint16_t>(*port);
    auto model = b.optional_text("model");
    if (!model) return fail(std::move(model.error()));
    c.backend.model = std::move(*model);
    auto batching = b.boolean("continuous_batching");
    if (!batching) return fail(std::move(batching.error()));
    c.backend.continuous_batching = *batching;

    auto url = k.text("url");
    if (!url) return fail(std::move(url.error()));
    c.coordinator.url = std::move(*url);
    auto heartbeat = k.unsigned_int("heartbeat_interval_secs", kU64, "64");
    if (!heartbeat) return fail(std::move(heartbeat.error()));
    c.coordinator.heartbeat_interval_secs = *heartbeat;
    return c;
}

namespace {

// What toml++ 3.3 would make of a text, found before it is parsed, in one pass over it.
//
// Depth: how deep the text could make the parser go (open arrays and inline tables, plus the
// parts of a dotted key or a table name). The parser recurses once per level, so a file nested
// absurdly deep is refused before it is parsed.
//
// Hazard: toml++ 3.3 reaches an unreachable branch (undefined behaviour) when it asks whether
// some non-ASCII characters (U+00A1 to U+0499 among them) are white space. It asks that of every
// character outside strings and comments, and, in a multi-line basic string, of the first
// character after a backslash and the white space following it. TOML allows non-ASCII text only
// in strings and comments, so the first refusal costs no valid file; the second refuses a rare
// valid form (a line-ending backslash followed by such text).
//
// Both answers come from the same reading of the text: where a comment or a string ends, and
// which characters belong to a value that is not a string, array or table (a number, date,
// boolean, or something invalid). toml++ reads such a value up to the next ',', ']', '}', '#' or
// white space, quotes included: a quote inside it opens no string. Such a run is taken here to go
// on to the end of the line, past white space too (a date may hold a space), unless ',', ']', '}'
// or '#' ends it first; this needs to know whether a key or a value comes next, so arrays and
// inline tables are followed. Nothing toml++ parses lies inside such a run: it fails there first.
struct TomlScan {
    std::size_t depth = 0;
    std::string_view hazard;  // the first, empty when the text is safe to parse
};

bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// The string that opens at t[i] (a quote): the index just past its end, and the first hazard in it.
std::size_t skip_toml_string(std::string_view t, std::size_t i, std::string_view& hazard) {
    const char c = t[i];
    const bool triple = t.substr(i, 3) == std::string(3, c);
    const std::size_t close = triple ? 3 : 1;
    std::size_t j = i + close;
    while (j < t.size() && t.substr(j, close) != t.substr(i, close)) {
        if (c == '"' && t[j] == '\\') {
            std::size_t k = j + 1;
            if (triple) {
                while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n')) ++k;
                if (k < t.size() && non_ascii(t[k]) && hazard.empty()) {
                    hazard = "non-ASCII text right after a line-ending backslash";
                }
            }
            j = j + 2;
            continue;
        }
        ++j;
    }
    j = std::min(j + close, t.size());
    // Up to two more quotes right before a closing triple are part of the text.
    for (int extra = 0; triple && extra < 2 && j < t.size() && t[j] == c; ++extra) ++j;
    return j;
}

// The depth, from the brackets, braces, dots and line ends outside strings, comments and values.
class TomlDepth {
public:
    void see(std::string_view t, std::size_t i) {
        const char c = t[i];
        if (skip_bracket_) {
            skip_bracket_ = false;
            if (c == ']') return;
        }
        const bool key = header_ || (open_.empty() ? !value_ : open_.back().bracket == '{' && !open_.back().value);
        switch (c) {
            case '\n':
                if (open_.empty()) {
                    value_ = false;
                    dots_ = 0;
                }
                break;
            case '=':
                if (key && !header_) {
                    (open_.empty() ? value_ : open_.back().value) = true;
                    dots_ = 0;
                }
                break;
            case ',':
                if (!open_.empty() && open_.back().bracket == '{') {
                    open_.back().value = false;
                    dots_ = 0;
                }
                break;
            case '.':
                if (key) deepest_ = std::max(deepest_, open_.size() + ++dots_ + 1);
                break;
            case '[':
                if (open_.empty() && !value_) {
                    header_ = true;
                } else if (!header_) {
                    open_.push_back({'[', true});
                }
                break;
            case '{':
                open_.push_back({'{', false});
                dots_ = 0;
                break;
            case ']':
                if (header_) {
                    header_ = false;
                    dots_ = 0;
                    skip_bracket_ = i + 1 < t.size() && t[i + 1] == ']';  // [[table]]
                    break;
                }
                [[fallthrough]];
            case '}':
                if (!open_.empty()) open_.pop_back();
                break;
            default: break;
        }
        deepest_ = std::max(deepest_, open_.size());
    }
    std::size_t deepest() const { return deepest_; }

private:
    struct Open {
        char bracket;
        bool value;  // an inline table between its '=' and the next ','
    };
    std::vector<Open> open_;
    bool value_ = false;   // at the top level, between '=' and the end of the line
    bool header_ = false;  // inside [table] or [[table]]
    bool skip_bracket_ = false;  // the second ']' that closes [[table]]
    std::size_t dots_ = 0, deepest_ = 0;
};

// Whether a key or a value comes next, from the same characters.
class TomlPlaces {
public:
    bool value_next() const { return value_next_; }
    // Takes a character outside strings, comments and values; true when it starts a value that is
    // not a string, array or table.
    bool starts_bare(char c) {
        if (!value_next_) {
            if (c == '=') value_next_ = true;
            if (c == '}') closes(c);
            return false;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\r': break;
            case '\n':
                if (open_.empty()) value_next_ = false;
                break;
            case '[': open_.push_back('['); break;
            case '{':
                open_.push_back('{');
                value_next_ = false;
                break;
            case ']':
            case '}': closes(c); break;
            case ',': value_next_ = open_.empty() || open_.back() == '['; break;
            default: return true;
        }
        return false;
    }

private:
    // The end of an array or inline table, itself a value; a ']' that ends nothing closes a
    // table header (or is stray, which toml++ refuses).
    void closes(char bracket) {
        if (!open_.empty() && open_.back() == (bracket == ']' ? '[' : '{')) {
            open_.pop_back();
            value_next_ = true;
        }
    }
    std::vector<char> open_;    // '[' for arrays, '{' for inline tables, innermost last
    bool value_next_ = false;   // after '=' or in an array; otherwise a key comes next
};

TomlScan scan_toml(std::string_view t) {
    constexpr std::string_view kOutside = "non-ASCII text outside a string or comment";
    TomlScan found;
    TomlDepth depth;
    TomlPlaces places;
    bool bare = false;  // inside a value that is not a string, array or table
    const auto outside = [&] {
        if (found.hazard.empty()) found.hazard = kOutside;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (bare) {
            if (c != ',' && c != ']' && c != '}' && c != '#' && c != '\n') {
                if (non_ascii(c)) outside();
                continue;
            }
            bare = false;
        }
        if (c == '#') {
            while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skip_toml_string(t, i, found.hazard) - 1;
            // What may follow a string value is white space, ',', ']', '}' or a comment;
            // anything else is read as part of it, as after a bare value.
            bare = places.value_next();
            continue;
        }
        depth.see(t, i);
        if (non_ascii(c)) {
            outside();
            continue;
        }
        bare = places.starts_bare(c);
    }
    found.depth = depth.deepest();
    return found;
}

}  // namespace

Result<ProviderConfig> load(const std::filesystem::path& path) {
    const std::string context = fmt::format("failed to read config from {}", path.string());
    std::error_code size_error;
    if (const auto size = std::filesystem::file_size(path, size_error); !size_error && size > kMaxConfigBytes) {
        return fail(fmt::format("invalid configuration in {}: the file is larger than {} KiB", path.string(),
                                kMaxConfigBytes / 1024));
    }
    auto bytes = platform::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()).context(context));
    // Also after reading: the file may have grown since it was measured.
    if (bytes->size() > kMaxConfigBytes) {
        return fail(fmt::format("invalid configuration in {}: the file is larger than {} KiB", path.string(),
                                kMaxConfigBytes / 1024));
    }
    if (!text::is_valid_utf8(*bytes)) return fail(Error("stream did not contain valid UTF-8").context(context));
    const TomlScan scan = scan_toml(*bytes);
    if (scan.depth > kMaxConfigDepth) {
        return fail(fmt::format("invalid configuration in {}: keys or tables nested deeper than {} levels",
                                path.string(), kMaxConfigDepth));
    }
    if (!scan.hazard.empty()) {
        return fail(fmt::format("invalid configuration in {}: {}", path.string(), scan.hazard));
    }

    auto parsed = from_toml(*bytes);
    if (!parsed) return fail(std::move(parsed.error()).context("failed to parse config TOML"));
    // A zero interval would make the heartbeat a busy loop.
    if (parsed->coordinator.heartbeat_interval_secs == 0) {
        return fail(fmt::format("invalid configuration in {}: coordinator.heartbeat_interval_secs must be at least 1",
                                path.string()));
    }
    // Beyond a day the interval no longer fits the clock's nanoseconds for long, and no
    // coordinator waits that long for a sign of life.
    if (parsed->coordinator.heartbeat_interval_secs > kMaxHeartbeatSecs) {
        return fail(fmt::format("invalid configuration in {}: coordinator.heartbeat_interval_secs must be at most {}",
                                path.string(), kMaxHeartbeatSecs));
    }
    return parsed;
}

Status save(const std::filesystem::path& path, const ProviderConfig& config) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return fail(Error::from_code(ec).context(
                fmt::format("failed to create config directory {}", path.parent_path().string())));
        }
    }
    auto body = to_toml(config);
    if (!body) return fail(std::move(body.error()).context("failed to serialize config to TOML"));

    const std::string context = fmt::format("failed to write config to {}", path.string());
    auto written = platform::write_file(path, *body);
    if (!written) return fail(std::move(written.error()).context(context));
    return {};
}

Result<ConfigFile> create_if_missing(const hardware::HardwareInfo& hw) {
    auto path = default_config_path();
    if (!path) return fail(std::move(path.error()));
    ConfigFile file{std::move(*path), std::nullopt};
    if (platform::exists(file.path)) return file;
    auto defaults = ProviderConfig::default_for_hardware(hw);
    if (auto saved = save(file.path, defaults); !saved) return fail(std::move(saved.error()));
    file.written = std::move(defaults);
    return file;
}

Result<ProviderConfig> load_or_create(const hardware::HardwareInfo& hw) {
    auto file = create_if_missing(hw);
    if (!file) return fail(std::move(file.error()));
    if (file->written) return std::move(*file->written);
    return load(file->path);
}

}  // namespace tolvi::config
