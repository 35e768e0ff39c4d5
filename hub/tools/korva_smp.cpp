// korva-smp: the SMP client's four operations against any port, for bringing
// up a grip's boot loader by hand and for the tests' cross-checks.
//   korva-smp --port PATH [--baud N] list | upload FILE [--image N] | test HASH [--confirm] | reset
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "smp_client/default.hpp"
#include "smp_client/image.hpp"
#include "smp_client/transfer.hpp"
#include "smp_client/util.hpp"

namespace {

constexpr const char* usage =
    "usage: korva-smp --port PATH [--baud N] list | upload FILE [--image N] | test HASH [--confirm] | reset\n";

int fail_usage(const std::string& why) {
    std::fprintf(stderr, "korva-smp: %s\n%s", why.c_str(), usage);
    return 1;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "korva-smp: %s\n", why.c_str());
    return 1;
}

template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view s) {
    if (s.empty() || s.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        if (ec != std::errc{} || end != s.data() + i + 2) return std::nullopt;
        out.push_back(b);
    }
    return out;
}

device_manager::ordered_json to_json(const smp_client::ImageStateRsp& state) {
    device_manager::ordered_json images = device_manager::ordered_json::array();
    for (const auto& e : state.images)
        images.push_back({{"image", e.image},
                          {"slot", e.slot},
                          {"version", e.version},
                          {"hash", smp_client::util::hex(e.hash)},
                          {"bootable", e.bootable},
                          {"pending", e.pending},
                          {"confirmed", e.confirmed},
                          {"active", e.active},
                          {"permanent", e.permanent}});
    device_manager::ordered_json out = {{"images", images}};
    out["splitStatus"] = state.split_status ? device_manager::ordered_json(smp_client::split_status_name(*state.split_status))
                                            : device_manager::ordered_json(nullptr);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    smp_client::TransportSettings settings;
    std::vector<std::string> words;
    std::optional<std::uint8_t> image;
    bool confirm = false;
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (a == "--port") {
            auto v = value();
            if (!v) return fail_usage("--port needs a path");
            settings.port_name = std::string(*v);
            have_port = true;
        } else if (a == "--baud") {
            auto v = value();
            auto n = v ? number<std::uint32_t>(*v) : std::nullopt;
            if (!n || *n == 0) return fail_usage("--baud needs a positive number");
            settings.baud_rate = *n;
        } else if (a == "--image") {
            auto v = value();
            auto n = v ? number<std::uint8_t>(*v) : std::nullopt;
            if (!n) return fail_usage("--image needs a number from 0 to 255");
            image = *n;
        } else if (a == "--confirm") {
            confirm = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return fail_usage("unknown option " + std::string(a));
        } else {
            words.emplace_back(a);
        }
    }
    if (!have_port || settings.port_name.empty()) return fail_usage("no port given");
    if (words.empty()) return fail_usage("no operation given");
    const std::string& op = words[0];
    const std::size_t want = (op == "upload" || op == "test") ? 2 : 1;
    if (op != "list" && op != "upload" && op != "test" && op != "reset") return fail_usage("unknown operation " + op);
    if (words.size() != want) return fail_usage(op + (want == 2 ? " takes one argument" : " takes no argument"));
    if (image && op != "upload") return fail_usage("--image is for upload");
    if (confirm && op != "test") return fail_usage("--confirm is for test");

    smp_client::set_log_sink({[](smp_client::Level level, std::string_view) { return level >= smp_client::Level::Warn; },
                              [](smp_client::Level, std::string_view target, std::string_view message) {
                                  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                                               static_cast<int>(message.size()), message.data());
                              }});

    std::optional<std::vector<std::uint8_t>> hash;
    if (op == "test") {
        hash = from_hex(words[1]);
        if (!hash) return fail_usage("the hash must be hex digits");
    }

    auto transport = smp_client::SerialTransport::open(settings);
    if (!transport) return fail(transport.error().text());
    smp_client::Transport& t = **transport;

    if (op == "list") {
        auto state = smp_client::image::list(t);
        if (!state) return fail(state.error().text());
        std::printf("%s\n", to_json(*state).dump().c_str());
    } else if (op == "upload") {
        auto r = smp_client::image::upload_image(t, words[1], image.value_or(0), 5, settings.chunk_timeout_ms,
                                                 [](std::size_t offset, std::size_t total) {
                                                     // Offset 0 is a resend's notice, not an acknowledgement.
                                                     if (offset == 0) return;
                                                     std::printf("progress %zu/%zu\n", offset, total);
                                                     std::fflush(stdout);
                                                 });
        if (!r) return fail(r.error().text());
    } else if (op == "test") {
        auto r = smp_client::image::test(t, *hash, confirm ? std::optional<bool>(true) : std::nullopt);
        if (!r) return fail(r.error().text());
    } else {
        auto r = smp_client::default_group::reset(t);
        if (!r) return fail(r.error().text());
    }
    return 0;
}
