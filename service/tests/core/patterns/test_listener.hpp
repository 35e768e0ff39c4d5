#pragma once

#include <string>

namespace korva::test {

struct payload {
    int value = 0;
};

// A listener interface with an overloaded operation, as the device families have.
class test_listener {
public:
    virtual ~test_listener() = default;
    virtual void on_event(int value) = 0;
    virtual void on_payload(const payload& p) = 0;
    virtual void on_payload(const payload& p, const std::string& text) = 0;
};

}  // namespace korva::test
