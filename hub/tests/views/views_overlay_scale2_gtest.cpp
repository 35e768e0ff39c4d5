// The overlay's cases again on a desktop at scale 2.
#include <cstdlib>

namespace {
[[maybe_unused]] const int scale_two = (::setenv("GDK_SCALE", "2", 1), 0);
}

#include "views/views_overlay_gtest.cpp"
