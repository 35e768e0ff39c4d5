// Two bakes started together run one after the other on the runtime's
// threads: the second sees the state the first left.
#include <future>

#include <gtest/gtest.h>

#include "bake_rig.hpp"
#include "support/log_file.hpp"

namespace {

namespace mb = device_manager::service::mount_bake;
using hub_test::identity;
using hub_test::moved;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;
using device_manager::framework::Task;

TEST(MountBakeConcurrency, TwoBakesRunOneAfterTheOther) {
    hub_test::LogFile log;
    hub_test::WorkspaceStub ws;
    hub_test::Arm arm(ws.stub);
    hub_test::RecordingIo io(ws.stub.rig.app);
    ws.sessions({{7, "app.x", {"04A1"}}});
    arm.put("7", moved(0.1, 2), identity);
    auto& rt = ws.stub.rig.app.runtime();
    std::promise<Json> first, second;
    auto run = [&io](std::promise<Json>& out) -> Task<void> {
        auto baking = mb::run_bake(io, "app.x", std::nullopt, false);
        auto result = co_await std::move(baking);
        out.set_value(Json::parse(mb::to_wire(result).dump()));
    };
    rt.spawn(run(first));
    rt.spawn(run(second));
    const auto a = first.get_future().get(), b = second.get_future().get();
    EXPECT_EQ(io.steps, (Strings{"ramp begin", "ramp end", "ramp begin", "ramp end"}));
    EXPECT_EQ(a["status"], "baked") << a;
    EXPECT_EQ(a["sessions"][0]["mount"], b["sessions"][0]["mount"]) << "the second saw the first's identity workspace";
    EXPECT_EQ(arm.workspace("7"), identity);
}

}  // namespace
