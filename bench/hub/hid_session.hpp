#pragma once

// The session loop's ratio line of the hid benchmark, against the built
// service with a simulated arm and wireless grip; non-zero when it failed.
int run_session_benchmark();
