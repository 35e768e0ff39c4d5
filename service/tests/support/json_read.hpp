#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"

namespace korva::test {

template <class T>
struct json_read_case {
    const char* text;
    core::json::error_code code;
    T expected;  // the target after the read
};

// Reads each text over a copy of `start` and checks the error and the target.
template <class T>
void expect_json_reads(const T& start, std::initializer_list<json_read_case<T>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        T target = start;
        EXPECT_EQ(core::json::error_name(core::json::read(c.text, target).code),
                  core::json::error_name(c.code));
        EXPECT_EQ(target, c.expected);
    }
}

}  // namespace korva::test
