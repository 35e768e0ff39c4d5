// What the SDF store of a started engine keeps for its WebSocket sessions,
// over a simulated arm: the sessions come and go as real clients do.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"

// ctest: one process per test

namespace korva::modules::sdf_hfx {
namespace {

using test::eventually;

class SdfSessions : public test::http_config_rig {};

// Sessions whose one set is refused before the store took any of their
// effects (21 where max_count is 20): the store never held one of theirs,
// and still forgets each as it leaves, gates and reply alike.
TEST_F(SdfSessions, ASessionRefusedBeforeItHeldAnEffectLeavesNothingBehind) {
    auto& store = core::modules::get_by_type<sdf_hfx_module>()->store();
    const auto arm = service::engine::get_instance()->devices().torvik3s(false).at(0)->device_id();
    std::string objects;
    for (int i = 0; i < 21; ++i)
        objects += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + "\"}";
    const auto refused_set = R"({"torvik3":[{"device_id":")" + arm +
                             R"(","commands":{"sdf":{"objects":[)" + objects + "]}}}]}";
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const auto id = std::to_string(open_session());
        const auto joined = [&] {
            return client->get("/torvik3/0/config/basis?session=" + id).status == 200;
        };
        ASSERT_TRUE(eventually(joined, std::chrono::seconds(60)))
            << "the arm never joined session " << id;
        auto& ws = *sessions.back();
        ASSERT_TRUE(ws.send(refused_set));
        bool told = false;
        for (int n = 0; n < 50 && !told; ++n) {
            const auto reply = ws.receive(std::chrono::seconds(30));
            ASSERT_TRUE(reply) << "no reply told the refusal";
            told = reply->find("sdf set refused: ") != std::string::npos;
        }
        ASSERT_TRUE(told);
        ws.close();
        sessions.pop_back();
    }
    const auto left = [&] {
        const auto k = store.kept_for_test();
        return std::to_string(k.report_gates) + " report gates, " +
               std::to_string(k.refusal_gates) + " refusal gates, " +
               std::to_string(k.session_entries) + " session entries";
    };
    const std::string none = "0 report gates, 0 refusal gates, 0 session entries";
    EXPECT_TRUE(eventually([&] { return left() == none; }, std::chrono::seconds(60))) << left();
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
