#include "support/refuse_baud.hpp"

#include <dlfcn.h>
#include <termios.h>

#include <cerrno>

namespace korva::test {
std::atomic<bool> refuse_baud{false};
}  // namespace korva::test

extern "C" int tcsetattr(int fd, int action, const struct termios* t) {
    using real_t = int (*)(int, int, const struct termios*);
    static const auto real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (korva::test::refuse_baud && ::cfgetospeed(t) == B115200) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, action, t);
}
