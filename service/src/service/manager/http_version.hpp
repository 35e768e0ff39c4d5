#pragma once

// The version route's records.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

namespace korva::service {

// The build that answers; the verdict of a requirement check only when one ran.
struct version_response {
    std::string project_name;
    std::string project_version;
    std::string git_branch;
    std::string git_tag;
    std::string git_hash;
    std::string git_describe;
    std::string build_time;
    std::optional<bool> compatible;
    std::optional<std::string> required_version;
};
BOOST_DESCRIBE_STRUCT(version_response, (),
                      (project_name, project_version, git_branch, git_tag, git_hash, git_describe,
                       build_time, compatible, required_version))

namespace post {

struct version_check_request {
    std::string required_version;
};
BOOST_DESCRIBE_STRUCT(version_check_request, (), (required_version))

}  // namespace post

// The seven build constants, no verdict.
version_response build_version_response();

}  // namespace korva::service
