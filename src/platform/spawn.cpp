/*
 * Gathers the file actions and attributes for one child and then starts it with posix_spawnp. The
 * constructor prepares both posix_spawn objects, the setters add to them or store a choice and
 * return the object for chaining, and start() adds what is common to every child. Errors do not
 * interrupt the chain: check() keeps the first refusal in failed_, and start() reports it instead
 * of spawning. Callers therefore need to test just the result of start().
 */
#include "platform/spawn.h"

#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"

extern char** environ;

namespace tolvi::platform {

Spawn::Spawn(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    // The two ready flags record what was really initialised, since the destructor may destroy
    // nothing else. If this first call fails, the attributes are not attempted.
    actions_ready_ = !failed_;
    if (!actions_ready_) return;
    check(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    attr_ready_ = !failed_;
}

Spawn::~Spawn() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
}

// Keeps the first failure and drops later ones, which are often mere consequences of it.
void Spawn::check(int rc, const char* call) {
    if (rc == 0 || failed_) return;
    failed_ = Error::from_errno(rc).context(fmt::format("{} refused while starting {}", call, program_));
}

// Recorded now and carried out during the spawn, so `fd` must stay open in this process until
// start() has returned.
Spawn& Spawn::redirect(int target, int fd) {
    if (actions_ready_)
        check(posix_spawn_file_actions_adddup2(&actions_, fd, target), "posix_spawn_file_actions_adddup2");
    return *this;
}

Spawn& Spawn::open(int target, const std::string& path, int flags) {
    // The path is copied into the actions by the call itself.
    if (actions_ready_) {
        // The mode is 0, so a file created through O_CREAT would get no permission bits; run()
        // uses this for reading /dev/null.
        check(posix_spawn_file_actions_addopen(&actions_, target, path.c_str(), flags, 0),
              "posix_spawn_file_actions_addopen");
    }
    return *this;
}

Spawn& Spawn::chdir(const std::string& dir) {
    if (!actions_ready_) return *this;
    // Actions run in the order they were added, so a relative path given to open() after this is
    // resolved in the new directory.
    if (auto refused = spawn_chdir(actions_, dir)) check(refused->error, refused->call);
    return *this;
}

Spawn& Spawn::environment(std::vector<std::string> entries) {
    // An empty list still counts as set and gives the child an empty environment, which is why
    // run() calls this just when there are changes.
    env_ = std::move(entries);
    return *this;
}

Spawn& Spawn::new_process_group() {
    own_group_ = true;
    return *this;
}

Result<pid_t> Spawn::start() {
    if (failed_) return fail(*failed_);

    // Signals this process catches or ignores (SIGINT/SIGTERM/SIGHUP during serve, SIGPIPE) are back to
    // their defaults in the child, and nothing is blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr_, &defaults), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attr_, &none), "posix_spawnattr_setsigmask");
    // Sockets the runtime opened (the coordinator link, the API listener) must not live on in a
    // program we start.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group_) {
        // Group 0 stands for the child's own pid.
        check(posix_spawnattr_setpgroup(&attr_, 0), "posix_spawnattr_setpgroup");
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (auto refused = spawn_only_standard_streams(actions_, flags)) check(refused->error, refused->call);
    // This call replaces the whole set of flags, so it comes after each step that contributes one.
    check(posix_spawnattr_setflags(&attr_, flags), "posix_spawnattr_setflags");
    if (failed_) return fail(*failed_);

    // The pointers refer to the strings held in program_ and args_, which outlive the call. One
    // argument "-l" gives three entries: the program, "-l" and the closing null.
    std::vector<char*> argv;
    argv.reserve(args_.size() + 2);
    argv.push_back(program_.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** env_ptr = environ;
    if (env_) {
        envp.reserve(env_->size() + 1);
        for (auto& e : *env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }

    pid_t pid = -1;
    // The actions are carried out here, so a missing working directory shows up in rc just as a
    // missing program does.
    const int rc = posix_spawnp(&pid, program_.c_str(), &actions_, &attr_, argv.data(), env_ptr);
    if (rc != 0) return fail(Error::from_errno(rc));
    return pid;
}

}  // namespace tolvi::platform
