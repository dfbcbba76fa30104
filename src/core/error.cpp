/*
 * Turns system error codes into Error messages and lays out an error's chain of causes as text.
 */
#include "core/error.h"

#include <cstring>

#include <fmt/format.h>

namespace tolvi {

Error Error::from_errno(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

Error Error::from_code(const std::error_code& ec) {
    // Values in these two categories are errno numbers, which strerror can name; elsewhere only
    // the category's own text fits.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return Error(ec.message());
}

std::string Error::report() const {
    std::string out = "Error: " + chain_.front() + "\n";
    if (chain_.size() > 1) {
        out += "\nCaused by:\n";
        // A lone cause gets no number; two causes are labelled 0 and 1.
        const bool numbered = chain_.size() > 2;
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            out += "    ";
            if (numbered) out += fmt::format("{}: ", i - 1);
            out += chain_[i];
            out += "\n";
        }
    }
    return out;
}

}  // namespace tolvi
