// The program's error type: a message with the chain of causes below it. (The security checks
// that only ever give a reason return that text as it is; see security/security.h.)
// The top of the chain is the outermost context; causes follow from the outermost inward.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvi {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An operating-system error in the usual "text (os error N)" form.
    static Error from_errno(int err);
    static Error from_code(const std::error_code& ec);

    // Puts a new context message on top; the current chain becomes its cause.
    Error context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

    const std::string& message() const { return chain_.front(); }
    // Everything below the top message, outermost first.
    std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
    const std::vector<std::string>& chain() const { return chain_; }

    // "Error: <top>" and, when there are causes, the "Caused by:" section, ending in a line break.
    std::string report() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tolvi
