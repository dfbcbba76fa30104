// service: run serve as a per-user launchd agent, started at login and restarted when it fails,
// writing to the log file that `logs` reads.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "cli.h"
#include "commands/commands.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tolvi::commands {

namespace {

// The label names the plist file, fills its Label key and ends the launchctl target, so the three
// always agree. Changing it would leave an agent installed under the old label out of reach of
// uninstall and status.
constexpr const char* kLabel = "io.tolvi.provider";

// Makes text fit for a plist string element. An apostrophe stays as it is, since the values go
// between tags and not into quoted attributes. program_arguments reverses exactly these four
// replacements, so a new one here needs its counterpart there.
std::string xml_escaped(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A shell word that reads back as `s`, for showing a command line.
std::string shell_word(std::string_view s) {
    // An empty word is not plain: printed bare it would vanish from the command line, so it
    // becomes ''.
    const bool plain = !s.empty() && s.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                         "-_./:=@%+,") == std::string_view::npos;
    if (plain) return std::string(s);
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            // A single-quoted shell string cannot contain a single quote, so the quote is closed,
            // an escaped one added and the string opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string command_line(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        // An empty result means that no word has been added yet, because shell_word returns at
        // least two quotes even for an empty word.
        if (!out.empty()) out += ' ';
        out += shell_word(w);
    }
    return out;
}

Result<std::filesystem::path> plist_path() {
    auto home = platform::home_dir();
    if (!home) return fail("cannot find the home directory (HOME is not set)");
    return *home / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist");
}

// The launchd domain of the user's login session, such as gui/501 for user id 501. bootstrap takes
// this domain and a plist path, while bootout and print take service_target, which adds the label.
std::string domain() { return fmt::format("gui/{}", ::getuid()); }
std::string service_target() { return fmt::format("{}/{}", domain(), kLabel); }

// Runs launchctl; nothing when it could not be started at all.
Result<platform::Output> launchctl(std::vector<std::string> args) {
    // A launchctl that ran and exited with an error still counts as a result here; callers look at
    // success() to learn what it answered.
    auto out = platform::run(platform::host_program("/bin/launchctl"), args);
    if (!out) return fail(std::move(out.error()).context("cannot run launchctl"));
    return out;
}

std::string launchctl_failure(const platform::Output& out) {
    std::string text(text::trim(text::utf8_lossy(out.failure_text())));
    // launchctl may fail without a word, so the exit status stands in and the message is never
    // blank.
    if (text.empty()) text = out.status.describe();
    return text;
}

std::string plist_text(const std::vector<std::string>& program, const std::string& log, const std::string& path_env) {
    std::string args;
    // Each argument is escaped on its own here, and the finished tags then go into the template
    // unescaped.
    for (const auto& a : program) args += fmt::format("\t\t<string>{}</string>\n", xml_escaped(a));
    // KeepAlive with SuccessfulExit false restarts the agent after a failed exit but leaves it
    // stopped after a clean one. Both output streams go to the same log. PATH is written out
    // because launchd does not start agents with the PATH of the user's shell.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>{}</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "{}"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>KeepAlive</key>\n"
        "\t<dict>\n"
        "\t\t<key>SuccessfulExit</key>\n"
        "\t\t<false/>\n"
        "\t</dict>\n"
        "\t<key>StandardOutPath</key>\n"
        "\t<string>{}</string>\n"
        "\t<key>StandardErrorPath</key>\n"
        "\t<string>{}</string>\n"
        "\t<key>EnvironmentVariables</key>\n"
        "\t<dict>\n"
        "\t\t<key>PATH</key>\n"
        "\t\t<string>{}</string>\n"
        "\t</dict>\n"
        "</dict>\n"
        "</plist>\n",
        kLabel, args, xml_escaped(log), xml_escaped(log), xml_escaped(path_env));
}

// The <string> entries of ProgramArguments in a plist this command wrote.
std::vector<std::string> program_arguments(std::string_view plist) {
    std::vector<std::string> out;
    const auto key = plist.find("<key>ProgramArguments</key>");
    if (key == std::string_view::npos) return out;
    const auto end = plist.find("</array>", key);
    // The search stops at the end of the array, so the string elements after it, such as the log
    // paths, are not taken for arguments.
    std::string_view array = plist.substr(key, end == std::string_view::npos ? std::string_view::npos : end - key);
    constexpr std::string_view kOpen = "<string>", kClose = "</string>";
    while (true) {
        const auto open = array.find(kOpen);
        if (open == std::string_view::npos) break;
        const auto close = array.find(kClose, open);
        if (close == std::string_view::npos) break;
        std::string value(array.substr(open + kOpen.size(), close - open - kOpen.size()));
        // &amp; is decoded last. The argument &lt; is stored as &amp;lt; and decoding the
        // ampersand first would turn it into < instead of giving back the original text.
        for (const auto& [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
            // The search goes on after the character just written, so a decoded ampersand is not
            // read as the start of another entity: &amp;amp; gives &amp; and stays so.
            for (auto at = value.find(entity); at != std::string::npos; at = value.find(entity, at + 1)) {
                value.replace(at, std::string_view(entity).size(), ch);
            }
        }
        out.push_back(std::move(value));
        array.remove_prefix(close + kClose.size());
    }
    return out;
}

// Whether XML 1.0 can carry the text in a property list: valid UTF-8 without control characters
// (most of them are not XML characters at all, even escaped) and without U+FFFE or U+FFFF.
bool plist_safe(std::string_view s) {
    if (!text::is_valid_utf8(s)) return false;
    for (const char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return !text::contains(s, "\xEF\xBF\xBE") && !text::contains(s, "\xEF\xBF\xBF");
}

Status check_plist_safe(std::string_view what, std::string_view value) {
    if (plist_safe(value)) return {};
    return fail(
        fmt::format("{} '{}' holds a control character or invalid UTF-8, which a launchd property list "
                    "cannot carry",
                    what, text::printable(text::utf8_lossy(value))));
}

// launchd starts the agent in /: a relative --api-key-file is made absolute against the folder
// install runs in, where it was checked.
std::vector<std::string> with_absolute_key_file(std::vector<std::string> args) {
    constexpr std::string_view kOption = "--api-key-file";
    const auto absolute = [](const std::string& file) {
        std::error_code ec;
        auto full = std::filesystem::absolute(file, ec);
        return ec || file.empty() ? file : full.lexically_normal().string();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == kOption && i + 1 < args.size()) {
            args[i + 1] = absolute(args[i + 1]);
            ++i;
        } else if (args[i].starts_with(std::string(kOption) + "=")) {
            args[i] = std::string(kOption) + "=" + absolute(args[i].substr(kOption.size() + 1));
        }
    }
    return args;
}

// The serve options as serve reads them, refused when serve would refuse them at start.
Status check_as_serve(const std::vector<std::string>& serve_args) {
    std::vector<std::string> as_serve{"serve"};
    as_serve.insert(as_serve.end(), serve_args.begin(), serve_args.end());
    const auto parsed = cli::parse(as_serve);
    if (const auto* refused = std::get_if<cli::Exit>(&parsed)) {
        if (refused->status != 0) return fail(fmt::format("these are not valid serve options:\n{}", refused->text));
        return fail("give the serve options themselves, not --help");
    }
    const auto* options = std::get_if<cli::Serve>(&std::get<cli::Cli>(parsed).command);
    if (!options) return fail("give the serve options themselves");
    if (options->api_key_file && !std::filesystem::path(*options->api_key_file).is_absolute()) {
        return fail(
            fmt::format("--api-key-file {} must be an absolute path: the agent starts in /", *options->api_key_file));
    }
    auto checked = commands::check_serve_options(*options);
    if (!checked) return fail(std::move(checked.error()));
    return {};
}

Status service_install(const std::vector<std::string>& given_args) {
    // The options are checked as serve checks them at start, so the agent does not fail at every start.
    const auto serve_args = with_absolute_key_file(given_args);
    if (auto checked = check_as_serve(serve_args); !checked) return checked;
    auto exe = platform::current_executable();
    if (!exe) return fail("cannot find the path of this program");
    auto plist = plist_path();
    if (!plist) return fail(std::move(plist.error()));

    std::vector<std::string> program{exe->string(), "serve"};
    program.insert(program.end(), serve_args.begin(), serve_args.end());
    const char* path_env = std::getenv("PATH");
    const std::string log = log_file().string();
    if (auto safe = check_plist_safe("the path of this program", exe->string()); !safe) return safe;
    for (const auto& a : serve_args) {
        if (auto safe = check_plist_safe("the serve option", a); !safe) return safe;
    }
    if (auto safe = check_plist_safe("the log file", log); !safe) return safe;
    if (auto safe = check_plist_safe("PATH", path_env ? path_env : ""); !safe) return safe;

    std::error_code ec;
    std::filesystem::create_directories(plist->parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", plist->parent_path().string(), ec.message()));
    // A link in its place stays: what it points to is not this command's to replace.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(*plist, ec))) {
        return fail(Error(fmt::format("refusing to write {}: it is a symbolic link", plist->string()))
                        .context(fmt::format("cannot write {}", plist->string())));
    }
    // Written beside its place and renamed in: a new file of its own, never written through a
    // link or into a file another program made.
    if (auto written = platform::write_own_file_atomically(*plist, plist_text(program, log, path_env ? path_env : ""),
                                                           0644);
        !written) {
        return fail(std::move(written.error()).context(fmt::format("cannot write {}", plist->string())));
    }
    // A loaded agent is booted out first, so installing again takes the new options.
    auto out = launchctl({"bootout", service_target()});
    if (!out) return fail(std::move(out.error()));
    out = launchctl({"bootstrap", domain(), plist->string()});
    if (!out) return fail(std::move(out.error()));
    if (!out->success()) {
        return fail(
            fmt::format("launchctl bootstrap failed: {}\nThe agent is written at {}; load it with: launchctl "
                        "bootstrap {} {}",
                        launchctl_failure(*out), plist->string(), domain(), shell_word(plist->string())));
    }
    fmt::print("Installed the launchd agent {}\n", kLabel);
    fmt::print("  Plist:    {}\n", plist->string());
    fmt::print("  Runs:     {}\n", command_line(program));
    fmt::print("  Logs:     {}\n", log);
    fmt::print("It starts now and at every login, and is restarted if it fails.\n");
    fmt::print("Follow the logs with: tolvi-provider logs -f\n");
    return {};
}

Status service_uninstall() {
    auto plist = plist_path();
    if (!plist) return fail(std::move(plist.error()));
    auto out = launchctl({"bootout", service_target()});
    if (!out) return fail(std::move(out.error()));
    // A bootout that fails is taken to mean that nothing was loaded, and the plist is still
    // removed.
    const bool was_loaded = out->success();
    std::error_code ec;
    // The link itself is examined, not its target, so a symbolic link whose target is gone still
    // counts as present and is removed.
    const bool had_plist = std::filesystem::exists(std::filesystem::symlink_status(*plist, ec));
    if (had_plist && !std::filesystem::remove(*plist, ec)) {
        return fail(fmt::format("cannot remove {}: {}", plist->string(), ec.message()));
    }
    if (!was_loaded && !had_plist) {
        fmt::print("The launchd agent {} is not installed; nothing to do.\n", kLabel);
        return {};
    }
    if (was_loaded) fmt::print("Stopped the launchd agent {}\n", kLabel);
    if (had_plist) fmt::print("Removed {}\n", plist->string());
    return {};
}

// The value of "key = value" in launchctl print's top-level block.
std::string print_field(std::string_view printed, std::string_view key) {
    while (!printed.empty()) {
        const auto nl = printed.find('\n');
        const std::string_view line = text::trim(printed.substr(0, nl));
        // Requiring " = " right after the key keeps a search for "pid" from matching a longer name
        // that starts the same way. Indentation is trimmed and the first match wins; without one
        // the result is empty.
        if (line.starts_with(key) && line.substr(key.size()).starts_with(" = ")) {
            return std::string(line.substr(key.size() + 3));
        }
        if (nl == std::string_view::npos) break;
        printed.remove_prefix(nl + 1);
    }
    return {};
}

Status service_status() {
    auto plist = plist_path();
    if (!plist) return fail(std::move(plist.error()));
    fmt::print("Service {}:\n", kLabel);
    if (!platform::exists(*plist)) {
        fmt::print("  Installed:  no (install with: tolvi-provider service install [serve options])\n");
    } else {
        fmt::print("  Installed:  {}\n", plist->string());
        auto text = platform::read_file(*plist);
        auto args = text ? program_arguments(*text) : std::vector<std::string>{};
        // Fewer than two entries, as when the plist cannot be read, leave nothing to drop.
        if (args.size() >= 2) args.erase(args.begin(), args.begin() + 2);  // the program and "serve"
        fmt::print("  Options:    {}\n", args.empty() ? std::string("(none)") : command_line(args));
    }
    // launchd is asked even when there is no plist, because an agent stays loaded after its file
    // is deleted.
    auto out = launchctl({"print", service_target()});
    if (!out) return fail(std::move(out.error()));
    if (!out->success()) {
        // Not being loaded is an answer and not a failure, so the command still succeeds.
        fmt::print("  launchd:    not loaded\n");
        return {};
    }
    const std::string printed = text::utf8_lossy(out->out);
    const std::string state = print_field(printed, "state");
    const std::string pid = print_field(printed, "pid");
    fmt::print("  launchd:    {}{}\n", state.empty() ? "loaded" : state,
               pid.empty() ? "" : fmt::format(" (pid {})", pid));
    return {};
}

}  // namespace

// Options are accepted for install alone, so that action is handled before the check that refuses
// them. Any action other than install and uninstall shows the status.
Status cmd_service(const std::string& action, const std::vector<std::string>& serve_args) {
    if (action == "install") return service_install(serve_args);
    if (!serve_args.empty()) return fail(fmt::format("service {} takes no options", action));
    if (action == "uninstall") return service_uninstall();
    return service_status();
}

}  // namespace tolvi::commands
