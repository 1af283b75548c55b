// The failure a piece of varo's code ends the command with, caught in process,
// and tables of texts that a parser either takes or refuses as a usage error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.h"

namespace cli {

/// The Failure f ends with, or nullopt when it returns.
inline std::optional<Failure> failure_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const Failure &failure) {
        return failure;
    }
    return std::nullopt;
}

// A row either gives a value or is refused as a usage error (exit 64).
template <class T>
struct Row {
    std::string text;
    std::optional<T> want; // nullopt: refused
};

// names_text: a refusal quotes the text it refused.
template <class T, class Parse>
void check_rows(const std::vector<Row<T>> &rows, Parse parse, bool names_text = true) {
    for (const auto &row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        std::optional<T> got;
        const auto failure = failure_of([&] { got = parse(row.text); });
        if (row.want) {
            ASSERT_FALSE(failure) << failure->message;
            EXPECT_EQ(*got, *row.want);
        } else {
            ASSERT_TRUE(failure) << "accepted as " << *got;
            EXPECT_EQ(failure->status, exit_usage);
            if (names_text) {
                EXPECT_NE(failure->message.find(row.text.empty() ? "\"\"" : row.text), std::string::npos)
                    << failure->message;
            }
        }
    }
}

} // namespace cli
