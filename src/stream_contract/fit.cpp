/*
 * Maps each Fit to its setting text and back. fit_named lower-cases the text and compares it with
 * fit_name of each value, so both directions share one spelling.
 */
#include "stream_contract/fit.h"

#include <string>

#include "base/text.h"

namespace stream_contract {

std::string_view fit_name(Fit fit) {
    switch (fit) {
        case Fit::cover:
            return "cover";
        case Fit::stretch:
            return "stretch";
        case Fit::contain:
            break;
    }
    // contain, and any value no case names, give "contain".
    return "contain";
}

std::optional<Fit> fit_named(std::string_view name) {
    const std::string lower = base::ascii_lower(std::string(name));
    for (const Fit fit : {Fit::contain, Fit::cover, Fit::stretch})
        if (lower == fit_name(fit)) return fit;
    return std::nullopt;
}

}  // namespace stream_contract
