#pragma once

#include <cerrno>

namespace descriptors {

// The call again while a signal interrupts it.
template <class Call>
int again_on_eintr(Call call) noexcept {
    int fd;
    do fd = call();
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace descriptors
