// The one error model of the launcher: an operation yields its value or one
// human-readable error text built from a fixed template. Texts nest by
// embedding a callee's whole text; nobody parses them.
#pragma once

#include <expected>
#include <string>

namespace zel {

template <class T>
using Result = std::expected<T, std::string>;

// Success or an error text, for operations without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace zel
