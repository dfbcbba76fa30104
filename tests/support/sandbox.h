// A simulated Mac for integration tests (its folders as SimMac lays them out), and a way to run the
// built binary inside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/process.h"
#include "support/sim_mac.h"
#include "support/temp_dir.h"

namespace tolvi::test {

class Sandbox : public SimMac {
public:
    Sandbox() : path_(stand_ins_first()) {}

    // With no value, environment() leaves the entry out while run() passes it on. Entries are
    // appended, so a name set twice is listed twice, the later one last.
    void set_env(const std::string& name, std::optional<std::string> value) { extra_env_.emplace_back(name, value); }
    // The latest call is searched first: adding a and then b gives "b:a:" and the old PATH.
    void prepend_path(const std::filesystem::path& dir) { path_ = dir.string() + ":" + path_; }
    // Drops sim/bin and every folder prepended before.
    void set_path(const std::string& path) { path_ = path; }

    // PATH becomes sim/bin plus the system's program folders without the named programs, which
    // then look uninstalled.
    void hide_programs(const std::vector<std::string>& hidden) {
        const auto dir = root() / "visible-bin";
        std::filesystem::create_directories(dir);
        for (const char* sys : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
                const auto name = entry.path().filename().string();
                if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
                std::filesystem::create_symlink(entry.path(), dir / name, ec);
            }
        }
        path_ = stand_ins().string() + ":" + dir.string();
    }

    // The environment the binary runs with, as changes to this process's: the simulated Mac's
    // variables, then the test's own. The hub cache is the one under the sandbox's HOME unless a
    // test says otherwise.
    platform::EnvChanges env_changes() const {
        platform::EnvChanges env{{"HOME", home().string()},
                                 {"TMPDIR", tmp().string()},
                                 {"TOLVI_SIM_DIR", sim().string()},
                                 {"PATH", path_},
                                 {"NO_COLOR", "1"},
                                 {"PYTHONPATH", (source_dir() / "sim" / "python").string()},
                                 {"HF_HUB_CACHE", std::nullopt},
                                 {"HF_HOME", std::nullopt},
                                 {"XDG_CACHE_HOME", std::nullopt},
                                 {"HF_HUB_OFFLINE", std::nullopt}};
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        return env;
    }

    // The variables of env_changes() that are set, as NAME=value entries (for test::Child).
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (const auto& [name, value] : env_changes()) {
            if (value) env.push_back(name + "=" + *value);
        }
        return env;
    }

    // Makes "vllm-mlx" the fake inference server (first on PATH).
    void install_fake_vllm() {
        const auto dir = root() / "vllm-bin";
        std::filesystem::create_directories(dir);
        // This form throws if the link already exists, so call the method once per sandbox.
        std::filesystem::create_symlink(std::filesystem::path(TOLVI_BINARY).parent_path() / "fake-inference-server",
                                        dir / "vllm-mlx");
        prepend_path(dir);
    }

    // Makes "python3" answer --version as `version` ("3.9.6", as macOS's own does), and run the
    // real interpreter for everything else.
    void use_python_version(const std::string& version) {
        std::string real;
        // Searches the test process's PATH, not path_, so a wrapper written by an earlier call is
        // not picked up and made to exec itself.
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/bin:/bin";
        while (real.empty() && !dirs.empty()) {
            const auto colon = dirs.find(':');
            const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / "python3";
            if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
            // "/opt/bin:/usr/bin" tries /opt/bin, then leaves "/usr/bin". The last folder has no
            // colon, and npos + 1 wraps to 0, which would repeat it forever; hence the explicit
            // empty view.
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        }
        const auto dir = root() / "python-bin";
        // exec replaces the shell, so the caller gets the interpreter's own exit status, and the
        // quoted "$@" keeps arguments with spaces whole.
        write(dir / "python3", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Python " + version +
                                   "'; exit 0; fi\nexec '" + real + "' \"$@\"\n");
        // Without the execute bit the wrapper could not be run as a program.
        std::filesystem::permissions(dir / "python3", std::filesystem::perms::owner_all);
        prepend_path(dir);
    }

    // Writes the node's configuration file where serve reads it, in the form the node writes.
    void write_config(const config::ProviderConfig& c) const {
        write(home() / "Library/Application Support/tolvi/provider.toml", config::to_toml(c).value());
    }

    platform::Output run(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        platform::RunOptions options;
        options.stdin_data = std::move(stdin_data);
        options.env = env_changes();
        options.cwd = home().string();
        options.timeout = timeout;
        auto out = platform::run(binary().string(), args, options);
        if (!out) {
            ADD_FAILURE() << "could not start the binary: " << out.error().message();
            return {};
        }
        return std::move(*out);
    }

private:
    std::string path_;
    platform::EnvChanges extra_env_;
};

// A test node's configuration: the defaults, named "n", with the inference server on `backend_port`.
inline config::ProviderConfig node_config(std::uint16_t backend_port) {
    config::ProviderConfig c;
    c.provider.name = "n";
    c.backend.port = backend_port;
    return c;
}

// The lines of a text, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but a final line break adds no empty
    // entry, and empty text gives no lines.
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// A log line: it starts with its UTC timestamp, "2027-01-03T16:04:25.123456Z ".
inline bool is_log_line(const std::string& line) {
    return line.size() > 28 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z' && line[27] == ' ';
}

// Log lines reduced to "LEVEL target: message" (timestamp dropped).
inline std::vector<std::string> log_events(const std::string& out) {
    std::vector<std::string> events;
    for (const auto& line : lines_of(out)) {
        if (is_log_line(line)) {
            std::string rest = line.substr(28);
            const auto first = rest.find_first_not_of(' ');
            events.push_back(rest.substr(first));
        }
    }
    return events;
}

// Operator output: stdout without the log lines.
inline std::string without_logs(const std::string& out) {
    std::string kept;
    for (const auto& line : lines_of(out)) {
        if (is_log_line(line)) continue;
        kept += line + "\n";
    }
    return kept;
}

}  // namespace tolvi::test
