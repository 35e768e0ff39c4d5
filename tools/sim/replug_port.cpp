#include "sim/replug_port.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace korva::sim {

replug_port::replug_port(const std::string& target) {
    std::string dir = "/tmp/korva-replug-XXXXXX";
    if (!::mkdtemp(dir.data())) throw std::runtime_error("replug_port: no temporary directory");
    _dir = dir;
    _path = _dir + "/ttyREPLUG0";
    point_at(target);
}

replug_port::~replug_port() {
    ::unlink(_path.c_str());
    ::unlink((_path + ".next").c_str());
    ::rmdir(_dir.c_str());
}

void replug_port::point_at(const std::string& target) {
    const auto next = _path + ".next";
    ::unlink(next.c_str());
    if (::symlink(target.c_str(), next.c_str()) != 0 ||
        std::rename(next.c_str(), _path.c_str()) != 0)
        throw std::runtime_error("replug_port: cannot point " + _path + " at " + target);
}

}  // namespace korva::sim
