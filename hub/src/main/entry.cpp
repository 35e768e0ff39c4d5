#include "main/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <pthread.h>

namespace device_manager::entry {

namespace {

struct Job {
    const std::function<context::AppContext()>* builder;
    std::optional<context::AppContext> result;
    std::string error;
};

void* run(void* p) {
    auto* job = static_cast<Job*>(p);
    try {
        job->result = (*job->builder)();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

[[noreturn]] void fail(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(start_failure_status);
}

}  // namespace

context::AppContext build_context_or_exit(const std::function<context::AppContext()>& builder) {
    Job job{&builder, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &run, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result) fail("the generated application context failed during creation: " + job.error);
    return std::move(*job.result);
}

}  // namespace device_manager::entry
