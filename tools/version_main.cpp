// Prints the build identity of the service library.
#include <cstdio>

#include "core/version.hpp"

int main() {
    std::printf("%s %s\n", korva::s_project_name, korva::s_project_version);
    std::printf("version:  %s\n", korva::s_version);
    std::printf("describe: %s\n", korva::s_git_describe);
    std::printf("tag:      %s\n", korva::s_git_tag);
    std::printf("branch:   %s\n", korva::s_git_branch);
    std::printf("hash:     %s\n", korva::s_git_hash);
    std::printf("built:    %s\n", korva::s_build_time);
    return 0;
}
