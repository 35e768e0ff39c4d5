// Records the snapshots the frame's tests read as committed fixtures (see
// snapshot_recording.hpp). Run it again when the service's snapshot form
// changes, as recorded_snapshots_e2e tells:
//   korva_hub_record_snapshots hub/tests/hid/manager/snapshots
#include <cstdio>
#include <fstream>
#include <string>

#include "hid/manager/snapshot_recording.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto r = hub_test::record_snapshots();
    if (!r.error.empty()) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 1;
    }
    std::ofstream(dir + "/session_start.json", std::ios::binary) << r.first << "\n";
    std::ofstream out(dir + "/stroke.jsonl", std::ios::binary);
    for (const auto& l : r.stroke) out << l << "\n";
    std::fprintf(stderr, "recorded %zu stroke snapshots into %s\n", r.stroke.size(), dir.c_str());
    return out ? 0 : 1;
}
