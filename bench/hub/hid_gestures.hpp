#pragma once

// The gesture ratio lines of the hid benchmark; non-zero when a check failed.
int run_gesture_benchmarks();
