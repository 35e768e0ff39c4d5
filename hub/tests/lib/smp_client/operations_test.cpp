// The image and reset operations over a pseudo-terminal against the
// simulated boot loader, which stores what it is sent.
#include <gtest/gtest.h>

#include "smp_support.hpp"
#include "smp_client/default.hpp"
#include "smp_client/image.hpp"
#include "smp_client/stat.hpp"

namespace {

using namespace smp_client;
using korva::sim::smp_boot_loader;
using Fault = smp_boot_loader::fault;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::pair<std::size_t, std::size_t>>;

class SmpOperations : public ::testing::Test {
protected:
    smp_test::LogCapture logs;
    smp_test::TempDir dir;
    smp_boot_loader device;
    std::unique_ptr<SerialTransport> transport = smp_test::open_transport(device.path());
    Calls progress;

    std::string file(const std::string& name, std::size_t size) {
        const auto p = dir.path() / name;
        std::filesystem::create_directories(p.parent_path());
        smp_test::write_file(p, smp_test::pattern(size));
        return p.string();
    }
    Result<> upload(const std::string& path, std::uint32_t retries = 5) {
        return image::upload_image(*transport, path, 0, retries, smp_test::generous_timeout_s * 1000,
                                   [this](std::size_t off, std::size_t total) { progress.emplace_back(off, total); });
    }
    static Fault corrupt() { return {Fault::kind::corrupt_checksum}; }
};

TEST_F(SmpOperations, AnEmptyFileSendsNothing) {
    ASSERT_TRUE(upload(file("empty.bin", 0)));
    EXPECT_TRUE(device.uploads().empty());
    EXPECT_TRUE(progress.empty());
}

TEST_F(SmpOperations, UploadsInChunksAndOnlyTheFirstCarriesLengthAndDigest) {
    const std::string path = file("fw.bin", 300);
    auto r = upload(path);
    ASSERT_TRUE(r) << r.error().text();
    const auto sent = device.uploads();
    ASSERT_EQ(sent.size(), 3u);
    const std::pair<std::uint32_t, std::size_t> expected[] = {{0, 128}, {128, 128}, {256, 44}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].off, expected[i].first);
        EXPECT_EQ(sent[i].data_size, expected[i].second);
        EXPECT_EQ(sent[i].len.has_value(), i == 0);
        EXPECT_EQ(sent[i].sha.has_value(), i == 0);
        EXPECT_EQ(sent[i].image, 0u);
    }
    EXPECT_EQ(sent[0].len, 300u);
    EXPECT_EQ(sent[0].sha->size(), 32u);
    EXPECT_EQ(progress, (Calls{{128, 300}, {256, 300}, {300, 300}}));
    EXPECT_EQ(device.image(), smp_test::pattern(300));
    EXPECT_TRUE(logs.has(Level::Info, "smp_client::image", "300 bytes to transfer"));
    EXPECT_EQ(logs.count_starting("upload took "), 1u);
    EXPECT_EQ(logs.count_starting("upload packet loss"), 0u);
}

TEST_F(SmpOperations, TheDeviceDecidesWhereTheUploadGoesOn) {
    // A rewind to 0 once, from the chunk at 128: the first chunk again, whole.
    bool rewound = false;
    device.set_offset_answer([&rewound](std::uint32_t off, std::size_t n, std::uint32_t total) {
        if (off == 128 && !rewound) {
            rewound = true;
            return std::uint32_t{0};
        }
        return std::min<std::uint32_t>(off + static_cast<std::uint32_t>(n), total);
    });
    ASSERT_TRUE(upload(file("fw.bin", 300)));
    const auto sent = device.uploads();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2].off, 0u);
    EXPECT_TRUE(sent[2].len && sent[2].sha);
    EXPECT_EQ(device.image(), smp_test::pattern(300));
}

TEST_F(SmpOperations, AnOffsetBeyondTheEndFinishes) {
    device.set_offset_answer([](std::uint32_t, std::size_t, std::uint32_t) { return std::uint32_t{100000}; });
    ASSERT_TRUE(upload(file("fw.bin", 300)));
    EXPECT_EQ(device.uploads().size(), 1u);
    EXPECT_EQ(progress, (Calls{{100000, 300}}));
}

TEST_F(SmpOperations, TheSameOffsetBackFails) {
    device.set_offset_answer([](std::uint32_t off, std::size_t, std::uint32_t) { return off; });
    auto r = upload(file("fw.bin", 300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "wrong offset received");
}

TEST_F(SmpOperations, ADeviceGoingRoundInCirclesIsGivenUp) {
    device.set_offset_answer([](std::uint32_t off, std::size_t, std::uint32_t) { return off == 0 ? 128u : 0u; });
    auto r = upload(file("fw.bin", 300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "upload is not progressing");
    // Three requests needed: the thirteenth acknowledgement passes four times that.
    EXPECT_EQ(device.uploads().size(), 13u);
}

TEST_F(SmpOperations, AnAcknowledgementRestoresTheBudget) {
    // Five failures at 0, an acknowledgement, five at 128: within budget.
    for (int i = 0; i < 5; ++i) device.script_fault(corrupt());
    device.script_fault({Fault::kind::none});
    for (int i = 0; i < 5; ++i) device.script_fault(corrupt());
    auto r = upload(file("fw.bin", 300));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(device.uploads().size(), 6u + 6u + 1u);
    EXPECT_EQ(device.image(), smp_test::pattern(300));
}

TEST_F(SmpOperations, AChunkIsSentAtMostOneMoreTimeThanItsRetries) {
    for (int i = 0; i < 5; ++i) device.script_fault(corrupt());
    ASSERT_TRUE(upload(file("fw.bin", 300)));
    // Failures at 0 report (0, length) before each resend.
    Calls expected(5, {0, 300});
    expected.insert(expected.end(), {{128, 300}, {256, 300}, {300, 300}});
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(device.uploads().size(), 8u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(device.uploads()[i].len && device.uploads()[i].sha) << i;
    EXPECT_EQ(logs.count_starting("missed answer (off=0), retries left: "), 5u);
    EXPECT_TRUE(logs.has(Level::Warn, "smp_client::image", "missed answer (off=0), retries left: 0"));

    progress.clear();
    for (int i = 0; i < 6; ++i) device.script_fault(corrupt());
    auto r = upload(file("fw.bin", 300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "wrong checksum");
    EXPECT_EQ(device.uploads().size(), 8u + 6u);
}

TEST_F(SmpOperations, LaterFailuresReportNoProgressAndTheLossIsLogged) {
    // Ten sent, eight acknowledged: a 1024-byte file with two failures at 128.
    device.script_fault({Fault::kind::none});
    device.script_fault(corrupt());
    device.script_fault(corrupt());
    auto r = upload(file("fw.bin", 1024));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(device.uploads().size(), 10u);
    ASSERT_EQ(progress.size(), 8u);
    EXPECT_EQ(progress.front(), (std::pair<std::size_t, std::size_t>{128, 1024}));
    EXPECT_TRUE(logs.has(Level::Warn, "smp_client::image", "upload packet loss 20%"));
    EXPECT_EQ(logs.count_starting("missed answer (off=128), retries left: "), 2u);
}

TEST_F(SmpOperations, TheImageNumberComesFromTheFileNameOnly) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"app_slot1.bin", 1},        {"update-SLOT3.bin", 3}, {"slot3-then-slot1.bin", 3},
        {"slot1/fw.bin", 0},         {"fw.bin", 0},           {"SLOT1_slot3.bin", 3},
    };
    for (const auto& [name, expected] : cases) {
        ASSERT_TRUE(upload(file(name, 10))) << name;
        EXPECT_EQ(device.uploads().back().image, expected) << name;
    }
    EXPECT_EQ(image::image_for("/tmp/slot1/fw.bin", 0), 0);
    EXPECT_EQ(image::image_for("/home/slot3x/app_slot1.bin", 7), 1);
}

TEST_F(SmpOperations, AFileThatCannotBeReadFails) {
    auto r = upload((dir.path() / "missing.bin").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("missing.bin"), std::string::npos);
    EXPECT_TRUE(device.uploads().empty());
}

TEST_F(SmpOperations, ListReadsTheImageState) {
    smp_boot_loader::image_entry e;
    e.image = 0;
    e.slot = 1;
    e.version = "2.0.1";
    e.hash = {1, 2, 3};
    device.set_images({e});
    auto state = image::list(*transport);
    ASSERT_TRUE(state) << state.error().text();
    ASSERT_EQ(state->images.size(), 1u);
    EXPECT_EQ(state->images[0].version, "2.0.1");
    EXPECT_EQ(state->images[0].slot, 1u);
    EXPECT_EQ(state->images[0].hash, (Bytes{1, 2, 3}));

    device.script_fault({Fault::kind::rc, 8});
    auto rc = image::list(*transport);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().message, "unexpected answer from device | missing field `images`");
}

TEST_F(SmpOperations, TestAndResetCheckTheReturnCode) {
    const Bytes hash(32, 0x5A);
    ASSERT_TRUE(image::test(*transport, hash, true));
    ASSERT_EQ(device.tests().size(), 1u);
    EXPECT_EQ(device.tests()[0].hash, hash);
    EXPECT_EQ(device.tests()[0].confirm, true);
    ASSERT_TRUE(default_group::reset(*transport));
    EXPECT_EQ(device.resets(), 1u);
    EXPECT_TRUE(logs.has(Level::Info, "smp_client::default", "reset complete"));

    const auto reply_with = [](std::vector<std::uint8_t> body, NmpGroup group) {
        return Fault{Fault::kind::custom, 0, 0, [body, group](std::uint8_t seq) {
                         return encode_request(128, NmpOp::WriteRsp, group, 0, body, seq).bytes;
                     }};
    };
    struct Case {
        Bytes body;
        bool ok;
    } cases[] = {{{0xF6}, true}, {{0xA0}, true}, {{0xA1, 0x62, 'r', 'c', 0x00}, true}, {{0xA1, 0x62, 'r', 'c', 0x02}, false}};
    for (const Case& c : cases) {
        device.script_fault(reply_with(c.body, NmpGroup::Image));
        auto t = image::test(*transport, hash, std::nullopt);
        device.script_fault(reply_with(c.body, NmpGroup::Default));
        auto r = default_group::reset(*transport);
        EXPECT_EQ(static_cast<bool>(t), c.ok);
        EXPECT_EQ(static_cast<bool>(r), c.ok);
        if (!c.ok) {
            EXPECT_EQ(t.error().message, "device returned error: rc=2");
            EXPECT_EQ(r.error().message, "device returned error: rc=2");
        }
    }
    EXPECT_FALSE(device.tests().back().confirm);
}

TEST(SmpStat, DurationsAndLoss) {
    using namespace std::chrono;
    EXPECT_EQ(smp_client::stat::format_duration(milliseconds(400)), "0s");
    EXPECT_EQ(smp_client::stat::format_duration(milliseconds(45600)), "46s");
    EXPECT_EQ(smp_client::stat::format_duration(seconds(65)), "1m 5s");
    EXPECT_EQ(smp_client::stat::format_duration(seconds(7203)), "2h 0m 3s");
    EXPECT_EQ(smp_client::stat::packet_loss_percent(10, 8), 20u);
    EXPECT_EQ(smp_client::stat::packet_loss_percent(3, 2), 34u);
    EXPECT_EQ(smp_client::stat::packet_loss_percent(0, 0), 0u);
}

}  // namespace
