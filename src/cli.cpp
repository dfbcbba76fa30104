/*
 * Turns the words typed after the program name into either a Cli record holding one command or an
 * Exit with text, stream and status. parse builds a CLI11 app, and the add_ helpers register the
 * subcommands, binding options to fields of a record that the returned build closure keeps alive.
 * CLI11 fills those fields while it parses, so build may run only after app.parse has returned,
 * and the Subcommand entries must outlive that call. What CLI11 throws becomes help, version or
 * usage-error text, and HelpFormatter supplies the usage lines for both help and errors.
 */
#include "cli.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "defaults.h"
#include "version.h"

namespace tolvi::cli {
namespace {

constexpr const char* kProgram = "tolvi-provider";
constexpr const char* kDescription = "Tolvi provider agent for Apple Silicon Macs";
constexpr const char* kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";

// Help in the familiar layout: description, usage, commands, options with value names and
// defaults.
class HelpFormatter final : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        // The program itself has no parent; a subcommand does. Both the command list and the
        // handling of the parent's options turn on this.
        const bool top = app->get_parent() == nullptr;
        std::string out = app->get_description() + "\n\n";
        out += "Usage: " + usage(app) + "\n";
        if (top) {
            out += "\nCommands:\n";
            std::size_t width = 0;
            // With an empty filter get_subcommands lists what was registered; without an argument
            // it would list just what was seen on the command line, which is nothing when help is
            // asked for at the top level.
            for (const auto* sub : app->get_subcommands({})) width = std::max(width, sub->get_name().size());
            for (const auto* sub : app->get_subcommands({})) {
                out += fmt::format("  {:<{}}  {}\n", sub->get_name(), width, sub->get_description());
            }
        }
        // Rows are gathered before printing because the right-hand column can be placed only once
        // the widest left part is known.
        std::vector<std::pair<std::string, std::string>> rows;
        auto add = [&](const CLI::Option* opt) {
            std::string left;
            const auto& shorts = opt->get_snames();
            // Four spaces take the place of "-x, ", so long names line up whether or not an option
            // has a short one: "-f, --follow" above "    --lines <LINES>".
            left = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
            left += "--" + opt->get_lnames().front();
            // A flag expects no value and so shows no placeholder.
            if (opt->get_type_size() != 0 && opt->get_expected_min() > 0) left += " <" + opt->get_type_name() + ">";
            std::string right = opt->get_description();
            if (!opt->get_default_str().empty()) right += " [default: " + opt->get_default_str() + "]";
            rows.emplace_back(std::move(left), std::move(right));
        };
        std::string arguments;
        // The parent's options are listed once, after the subcommand's own: CLI11 2.7 counts a
        // fallthrough parent's options among the subcommand's, earlier versions do not.
        std::set<const CLI::Option*> inherited;
        if (!top) {
            for (const auto* opt : app->get_parent()->get_options({})) inherited.insert(opt);
        }
        for (const auto* opt : app->get_options({})) {
            // The help option is left out here because its row is written by hand below, in the
            // same words for the program and its subcommands.
            if (opt == app->get_help_ptr() || inherited.contains(opt)) continue;
            // An option without a long name is positional, such as service's action. It must not
            // reach add, which takes the front of the long names and would read from an empty
            // list.
            if (opt->get_lnames().empty()) {
                arguments += fmt::format("  [{}]...  {}\n", opt->get_type_name(), opt->get_description());
                continue;
            }
            add(opt);
        }
        // The global flag and help come last, as everywhere; the version belongs to the program.
        if (!top) {
            for (const auto* opt : app->get_parent()->get_options({})) {
                if (opt != app->get_parent()->get_help_ptr() && opt != app->get_parent()->get_version_ptr()) add(opt);
            }
        }
        rows.emplace_back("-h, --help", "Print help");
        if (!arguments.empty()) out += "\nArguments:\n" + arguments;
        out += "\nOptions:\n";
        std::size_t width = 0;
        for (const auto& [l, r] : rows) width = std::max(width, l.size());
        for (const auto& [l, r] : rows) out += fmt::format("  {:<{}}  {}\n", l, width, r);
        return out;
    }

    // Static because usage_error needs the same line without rendering a whole help text. The
    // parent test comes first: the two subcommands with a positional argument get their own form,
    // the rest share the last one.
    static std::string usage(const CLI::App* app) {
        if (app->get_parent() == nullptr) return std::string(kProgram) + " [OPTIONS] <COMMAND>";
        if (app->get_name() == "help") return std::string(kProgram) + " help [COMMAND]...";
        if (app->get_name() == "service") return std::string(kProgram) + " service <ACTION> [SERVE OPTIONS]";
        return std::string(kProgram) + " " + app->get_name() + " [OPTIONS]";
    }
};

// The limits are 64-bit so that a number is compared in full width before it is narrowed to its
// field. Where size_t has 64 bits, kUsize refuses nothing that parse_u64 accepts.
constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kUsize = std::numeric_limits<std::size_t>::max();
// --pause-when-active: a day at most.
constexpr std::uint64_t kMaxIdleMinutes = 24 * 60;

// Decimal integers of a given width: an optional '+', ASCII digits, no overflow.
CLI::Validator unsigned_of(std::uint64_t max) {
    // CLI11 takes an empty string as acceptance and any other text as the reason for refusal. With
    // max at 65535, "65536" yields "invalid value '65536': 65536 is not in 0..=65535". The
    // validator's own description stays empty because CLI11 would otherwise append it to the
    // option's type name, which the help prints as the placeholder.
    return CLI::Validator(
        [max](std::string& value) -> std::string {
            const auto v = text::parse_u64(value);
            if (!v) return fmt::format("invalid value '{}': {}", value, text::parse_failure_reason(value));
            if (*v > max) return fmt::format("invalid value '{}': {} is not in 0..={}", value, value, max);
            return {};
        },
        "", "");
}

// Options whose values go straight into a command's record; the check runs before the value is
// stored. A decimal number up to `max`, handed to `store`.
CLI::Option* add_unsigned(CLI::App& app, const std::string& name, std::uint64_t max,
                          std::function<void(std::uint64_t)> store, const std::string& description) {
    // The value is taken as text so that parse_u64 decides what a number looks like, not CLI11's
    // own conversion. The callback dereferences the result untested, which holds only because the
    // check below has already parsed the same text; an option registered this way must keep that
    // check.
    return app
        .add_option_function<std::string>(
            name, [store = std::move(store)](const std::string& value) { store(*text::parse_u64(value)); }, description)
        ->check(unsigned_of(max));
}

// A port, into a std::uint16_t or a std::optional<std::uint16_t>.
template <class Port>
CLI::Option* add_port(CLI::App& app, const std::string& name, Port& port, const std::string& description) {
    // The cast loses nothing, as values above 65535 were refused earlier. Assignment suits both
    // kinds of field: it overwrites a plain port and engages an optional one. The field is
    // captured by reference and has to outlive parsing.
    return add_unsigned(
        app, name, kU16, [&port](std::uint64_t value) { port = static_cast<std::uint16_t>(value); }, description);
}

// A whole number of seconds up to 2^32-1; the help shows the field's value as the default.
CLI::Option* add_seconds(CLI::App& app, const std::string& name, std::chrono::seconds& into,
                         const std::string& description) {
    // The 2^32-1 limit keeps the conversion to the signed count of std::chrono::seconds exact. The
    // default is read from the field during registration, so the field must already hold its
    // initial value when this is called.
    return add_unsigned(
               app, name, kU32,
               [&into](std::uint64_t value) {
                   into = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(value));
               },
               description)
        ->type_name("SECS")
        ->default_str(std::to_string(into.count()));
}

// Text that is absent unless given.
CLI::Option* add_text(CLI::App& app, const std::string& name, std::optional<std::string>& into,
                      const std::string& description) {
    // The callback runs only when the option was given, which is how nullopt comes to mean that it
    // was not.
    return app.add_option_function<std::string>(name, [&into](const std::string& value) { into = value; }, description);
}

// A subcommand and what it becomes once chosen, built from its option values.
struct Subcommand {
    // Owned by the CLI::App and compared by address in parse to find the entry that was chosen.
    const CLI::App* app;
    // For a command with options, the closure shares ownership of the record they write into.
    // Dropping it before parsing would leave the option callbacks with dangling references.
    std::function<Command()> build;
};

// A subcommand that takes no options of its own.
template <class Chosen>
Subcommand add_plain(CLI::App& app, const char* name, const char* description) {
    // No option writes to the record, so nothing has to be kept and a fresh one is made on demand.
    return {app.add_subcommand(name, description), [] { return Command(Chosen{}); }};
}

// serve: each option writes into its field of the record cmd_serve takes, and the help shows the
// field's initial value as the default.
Subcommand add_serve(CLI::App& app) {
    // The record lives on the heap because the options hold references to its fields: its address
    // must stay put while the closure is moved or copied. std::function needs a copyable closure,
    // hence shared rather than unique ownership.
    auto options = std::make_shared<Serve>();
    Serve& o = *options;
    auto* sub = app.add_subcommand("serve", "Start serving inference requests");
    // The flag is either present or absent; disabling the override makes CLI11 refuse
    // "--local=false" instead of reading it as a value.
    sub->add_flag("--local", o.local, "Run in local-only mode (no coordinator connection)")->disable_flag_override();
    sub->add_option("--coordinator", o.coordinator, "Coordinator WebSocket URL")
        ->type_name("COORDINATOR")
        ->default_str(o.coordinator);
    // The option is backed by a callback and CLI11 never sees the field, so the default shown in
    // the help is set by hand from it.
    add_port(*sub, "--port", o.port, "Port for local API server")
        ->type_name("PORT")
        ->default_str(std::to_string(o.port));
    add_text(*sub, "--model", o.model, "Model to serve (overrides config)")->type_name("MODEL");
    add_port(*sub, "--backend-port", o.backend_port, "Port for the inference backend")->type_name("BACKEND_PORT");
    add_seconds(*sub, "--load-timeout", o.load_timeout,
                "Seconds to wait for the inference server to load its model before giving up");
    add_seconds(*sub, "--drain-timeout", o.drain_timeout,
                "Seconds to let requests in flight finish after an interrupt (a second one stops at once)");
    add_seconds(*sub, "--stall-timeout", o.stall_timeout,
                "Seconds a relayed answer may go without any data from the inference server before it fails");
    add_seconds(*sub, "--ping-after", o.ping_after, "Seconds of silence on the coordinator link before a ping");
    add_seconds(*sub, "--dead-link-after", o.dead_link_after,
                "Seconds of silence after which the coordinator link counts as dead and is reopened");
    add_port(*sub, "--metrics-port", o.metrics_port,
             "Serve Prometheus metrics, /livez and /readyz on 127.0.0.1 at this port")
        ->type_name("PORT");
    sub->add_option("--host", o.host, "Address the local API listens on")->type_name("ADDR")->default_str(o.host);
    add_text(*sub, "--api-key-file", o.api_key_file,
             "File holding the key the local API wants as a bearer token (or set TOLVI_API_KEY)")
        ->type_name("PATH");
    // When the Mac's owner wants the node to pause: all off unless asked for.
    sub->add_flag("--pause-on-battery", o.conditions.pause_on_battery, "Pause while the Mac runs on battery power")
        ->disable_flag_override();
    sub->add_option_function<std::string>(
           "--pause-when-active",
           [&o](const std::string& value) {
               // The check below has already limited the text to 1 to 1440, so the dereference has
               // a value and the count fits in minutes.
               o.conditions.pause_when_active = std::chrono::minutes(*text::parse_u64(value));
           },
           "Pause while the Mac is in use: serve once it has had no keyboard, mouse or trackpad input for MINUTES")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                const auto v = text::parse_u64(value);
                if (!v) return fmt::format("invalid value '{}': {}", value, text::parse_failure_reason(value));
                // Zero is refused here, which unsigned_of would let through; that is why this
                // option has its own validator. "1440" passes, while "0" and "1441" do not.
                if (*v < 1 || *v > kMaxIdleMinutes) {
                    return fmt::format("invalid value '{}': give whole minutes from 1 to {}", value, kMaxIdleMinutes);
                }
                return {};
            },
            "", ""))
        ->type_name("MINUTES");
    // The window is parsed twice: by the check, to report the parser's own message on failure, and
    // by the callback, to store the result. The callback dereferences without testing and so
    // depends on the check.
    sub->add_option_function<std::string>(
           "--hours", [&o](const std::string& value) { o.conditions.hours = *serving::parse_serving_hours(value); },
           "Serve only inside this window of local time (it may wrap midnight)")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                if (auto hours = serving::parse_serving_hours(value); !hours) {
                    return fmt::format("invalid value '{}': {}", value, hours.error().message());
                }
                return {};
            },
            "", ""))
        ->type_name("HH:MM-HH:MM");
    sub->add_flag("--pause-when-hot", o.conditions.pause_when_hot,
                  "Pause while macOS reports a serious or critical thermal state")
        ->disable_flag_override();
    add_seconds(*sub, "--resume-after", o.resume_after,
                "Seconds every pause condition must allow serving before a paused node resumes");
    add_seconds(*sub, "--check-every", o.check_every, "Seconds between checks of the pause conditions");
    // Captures the pointer, not the record, so build sees what parsing wrote. It then copies the
    // record into the Command, which can outlive the app and this closure.
    return {sub, [options] { return Command(*options); }};
}

Subcommand add_install(CLI::App& app) {
    // The defaults are put in the record before the options are registered, so the value used when
    // an option is missing and the one shown in the help come from the same place. The model stays
    // unset unless given.
    auto install = std::make_shared<Install>(
        Install{.coordinator = defaults::kInstallCoordinator, .profile_url = defaults::kProfileUrl});
    auto* sub = app.add_subcommand("install", "One-command setup: enroll in MDM, download model, start serving");
    sub->add_option("--coordinator", install->coordinator, "Coordinator URL (WebSocket for serving, HTTPS for API)")
        ->type_name("COORDINATOR")
        ->default_str(install->coordinator);
    sub->add_option("--profile-url", install->profile_url, "MDM enrollment profile URL")
        ->type_name("PROFILE_URL")
        ->default_str(install->profile_url);
    add_text(*sub, "--model", install->model, "Model to serve (auto-selects if not specified)")->type_name("MODEL");
    return {sub, [install] { return Command(*install); }};
}

Subcommand add_enroll(CLI::App& app) {
    auto enroll = std::make_shared<Enroll>(Enroll{.profile_url = defaults::kProfileUrl});
    auto* sub = app.add_subcommand("enroll", "Enroll this Mac in Tolvi MDM (without starting to serve)");
    sub->add_option("--profile-url", enroll->profile_url, "MDM enrollment profile URL")
        ->type_name("PROFILE_URL")
        ->default_str(enroll->profile_url);
    return {sub, [enroll] { return Command(*enroll); }};
}

// earnings and doctor: a coordinator URL, described as each uses it.
template <class Chosen>
Subcommand add_coordinator_command(CLI::App& app, const char* name, const char* description,
                                   const char* url_description) {
    // Chosen must have a coordinator member. These commands start from kApiUrl, not from the
    // kInstallCoordinator that install uses.
    auto chosen = std::make_shared<Chosen>(Chosen{.coordinator = defaults::kApiUrl});
    auto* sub = app.add_subcommand(name, description);
    sub->add_option("--coordinator", chosen->coordinator, url_description)
        ->type_name("COORDINATOR")
        ->default_str(chosen->coordinator);
    return {sub, [chosen] { return Command(*chosen); }};
}

Subcommand add_logs(CLI::App& app) {
    auto logs = std::make_shared<Logs>();
    auto* sub = app.add_subcommand("logs", "Show provider logs");
    // The callback refers to a field of the shared record, which the returned closure keeps alive
    // through parsing.
    add_unsigned(
        *sub, "--lines", kUsize,
        [&lines = logs->lines](std::uint64_t value) { lines = static_cast<std::size_t>(value); },
        "Number of lines to show")
        ->type_name("LINES")
        ->default_str(std::to_string(logs->lines));
    sub->add_flag("-f,--follow", logs->follow, "Keep printing lines as they are added, until Ctrl+C")
        ->disable_flag_override();
    return {sub, [logs] { return Command(*logs); }};
}

Subcommand add_service(CLI::App& app) {
    auto service = std::make_shared<Service>();
    auto* sub = app.add_subcommand(
        "service", "Run serve as a launchd agent at login: install [serve options], uninstall, or status");
    // A name without dashes makes this positional. The comparison is exact, so "Install" is
    // refused.
    sub->add_option("action", service->action, "install [serve options], uninstall or status")
        ->required()
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                if (value == "install" || value == "uninstall" || value == "status") return {};
                return fmt::format("invalid value '{}': expected install, uninstall or status", value);
            },
            "", ""))
        ->type_name("ACTION");
    // What follows the action is for serve: kept as given, checked by install.
    sub->allow_extras()->fallthrough(false);
    // remaining() has content only after parsing, so the extra words are fetched here and not
    // during registration. After "service install --port 8080" they are "--port" and "8080". They
    // go into a copy, leaving the shared record as the parser left it.
    return {sub, [service, sub] {
                Service chosen = *service;
                chosen.serve_args = sub->remaining();
                return Command(std::move(chosen));
            }};
}

// help [COMMAND]...: the topics asked about land in `topics`.
const CLI::App* add_help(CLI::App& app, std::vector<std::string>& topics) {
    // The topics are written through the reference during parsing, so the caller's vector must
    // outlive it. The pointer returned is how parse recognises this subcommand, which has no entry
    // in its table.
    auto* sub = app.add_subcommand("help", kHelpCommandHelp);
    sub->add_option("command", topics, "Print help for the subcommand(s)")->type_name("COMMAND");
    return sub;
}

// What went wrong before any subcommand was chosen: the first word that is neither the
// global flag nor a subcommand.
std::optional<std::string> top_level_problem(const std::vector<std::string>& args) {
    // Stops at the first word that is not the verbose flag: "-v frob" gives "unrecognized
    // subcommand 'frob'", "-v --frob" gives "unexpected argument '--frob' found". With nothing but
    // verbose flags there is no culprit and the result is empty.
    for (const auto& a : args) {
        if (a == "-v" || a == "--verbose") continue;
        if (!a.empty() && a.front() == '-') return fmt::format("unexpected argument '{}' found", a);
        return fmt::format("unrecognized subcommand '{}'", a);
    }
    return std::nullopt;
}

}  // namespace

// CLI11 has listed the extra words in the order typed and in the reverse order, depending on its
// version. A list that runs forwards through the typed words starts with the first of them; one
// that does not runs backwards and ends with it.
std::string first_typed(const std::vector<std::string>& typed, const std::vector<std::string>& listed) {
    // An empty list gives an empty string, and the calls to front and back below rely on this
    // return.
    if (listed.empty()) return {};
    auto at = typed.begin();
    for (const auto& word : listed) {
        // Each search resumes just past the previous match, so repeated words need separate
        // occurrences. For typed "serve a b", the list "a b" is found in order and gives its
        // front, "a". The list "b a" matches "b" at the end, finds no "a" after it, and gives its
        // back, again "a".
        at = std::find(at, typed.end(), word);
        if (at == typed.end()) return listed.back();
        ++at;
    }
    return listed.front();
}

namespace {

std::string usage_error(const CLI::App* failing, const std::string& message) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                       HelpFormatter::usage(failing));
}

// The help of `which`, rendered straight through the formatter: App::help would show a selected
// subcommand instead.
std::string help_of(const CLI::App* which) {
    return which->get_formatter()->make_help(which, "", CLI::AppFormatMode::Normal);
}

// The subcommand chosen on the command line, or the program itself when none was.
const CLI::App* chosen_or_top(const CLI::App& app) {
    const CLI::App* chosen = &app;
    // Called without a filter, CLI11 returns the subcommands it met on the command line. This also
    // works after a parse that failed partway, which is when the error path needs it; if none was
    // reached, the program itself remains.
    for (const auto* sub : app.get_subcommands()) chosen = sub;
    return chosen;
}

// The usage error (status 2, on standard error) for what CLI11 refused.
Exit usage_error_for(const CLI::App& app, const std::vector<std::string>& args, const CLI::ParseError& e) {
    const CLI::App* failing = chosen_or_top(app);
    // The recursive form of remaining is needed because the leftover words may be held by the
    // subcommand and not by the program.
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        const std::string first = first_typed(args, app.remaining(true));
        return Exit{2, usage_error(failing, fmt::format("unexpected argument '{}' found", first)), false};
    }
    // No subcommand was reached, so the typed words are searched for one to name. If they hold
    // only the verbose flag, CLI11's own message is used below.
    if (failing == &app) {
        if (auto problem = top_level_problem(args)) return Exit{2, usage_error(&app, *problem), false};
    }
    return Exit{2, usage_error(failing, e.what()), false};
}

// `help [COMMAND]...`: the program's help, or that of the first subcommand named.
Exit help_for(const CLI::App& app, const CLI::App* help_cmd, const std::vector<std::string>& topics) {
    if (topics.empty()) return Exit{0, help_of(&app), true};
    // Goes through the registered subcommands, as only help itself was parsed; "help help"
    // therefore works too. An unknown topic is a usage error of the help command, with status 2.
    for (const auto* sub : app.get_subcommands({})) {
        if (sub->get_name() == topics.front()) return Exit{0, help_of(sub), true};
    }
    return Exit{2, usage_error(help_cmd, fmt::format("unrecognized subcommand '{}'", topics.front())), false};
}

}  // namespace

// Has no line feed at the end; parse adds one when this is the answer to the version flag.
std::string version_text() { return fmt::format("{} {} ({})", kProgram, TOLVI_VERSION, TOLVI_COMMIT); }

ParseResult parse(const std::vector<std::string>& args) {
    CLI::App app(kDescription, kProgram);
    // CLI11 subcommands copy the formatter, the help flag and the fallthrough setting from their
    // parent when they are created. These calls must therefore come before the first add_ helper,
    // or help_of would render a subcommand with CLI11's own layout.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Print help");
    // Exactly one subcommand: with none or several CLI11 throws, so the code after parsing can
    // take the front of the list.
    app.require_subcommand(1);
    // Lets a subcommand pass options it does not know up to the program, so "serve -v" sets the
    // global flag just as "-v serve" does.
    app.fallthrough();

    // The verbose flag writes straight into this record during parsing. Its command starts as
    // Init, the variant's first alternative, until the chosen one replaces it.
    Cli cli;
    app.add_flag("-v,--verbose", cli.verbose, "Enable verbose logging")->disable_flag_override();
    app.set_version_flag("-V,--version", version_text(), "Print version");

    // In the order the help lists them.
    const Subcommand subcommands[] = {
        add_plain<Init>(app, "init", "Initialize provider configuration and detect hardware"),
        add_serve(app),
        add_install(app),
        add_enroll(app),
        add_plain<Unenroll>(app, "unenroll", "Remove MDM enrollment and clean up Tolvi data"),
        add_plain<Benchmark>(app, "benchmark", "Run standardized benchmarks"),
        add_plain<Status>(app, "status", "Show hardware and connection status"),
        add_plain<Models>(app, "models", "List available models that fit in memory"),
        add_coordinator_command<Earnings>(app, "earnings", "Show earnings and usage history", "Coordinator API URL"),
        add_coordinator_command<Doctor>(app, "doctor",
                                        "Diagnose issues: check SIP, Secure Enclave, MDM, models, connectivity",
                                        "Coordinator URL to test connectivity"),
        add_logs(app),
        add_plain<Wallet>(app, "wallet", "Show or create provider wallet (stored in macOS Keychain)"),
        add_service(app),
    };
    std::vector<std::string> help_topics;
    const CLI::App* help_cmd = add_help(app, help_topics);

    // Tested only after registration, since the help lists the subcommands. A bare call counts as
    // a usage error: the same help text, but on standard error with status 2.
    if (args.empty()) return Exit{2, help_of(&app), false};

    // CLI11 skips the first element as the program name. The pointers refer to the strings in
    // args, which stay unchanged throughout.
    std::vector<const char*> argv{kProgram};
    for (const auto& a : args) argv.push_back(a.c_str());
    // The version and help exceptions derive from CLI::ParseError, so their handlers must precede
    // the general one, which would otherwise report them as usage errors.
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForVersion&) {
        return Exit{0, version_text() + "\n", true};
    } catch (const CLI::CallForHelp&) {
        // "serve --help" shows the help of serve, "--help" alone that of the program.
        return Exit{0, help_of(chosen_or_top(app)), true};
    } catch (const CLI::ParseError& e) {
        return usage_error_for(app, args, e);
    }

    const CLI::App* chosen = app.get_subcommands().front();
    // Handled before the loop because no table entry matches help; falling through would return
    // the initial Init command.
    if (chosen == help_cmd) return help_for(app, help_cmd, help_topics);
    // Only the entry whose address matches is built; the records of the other subcommands are
    // discarded with their closures.
    for (const auto& [sub, build] : subcommands) {
        if (sub == chosen) cli.command = build();
    }
    return cli;
}

}  // namespace tolvi::cli
