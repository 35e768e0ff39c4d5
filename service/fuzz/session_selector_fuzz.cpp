// links: service
// Arbitrary bytes into the session selector parser. Either an error text, or
// a selector whose fields agree with one another and with the trimmed input.
// Then the input's lines before its last become the profiles of live sessions
// of a session manager, and the last line selects among them: the selection,
// `matches` and the profile pattern agree with a plain glob matcher.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"

namespace {

using korva::service::sessions::session;
using korva::service::sessions::session_selector;
using korva::service::sessions::sessions_manager;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::uint64_t g_now_ms = 1'000'000;
std::uint64_t fake_now() noexcept { return g_now_ms; }

void discard(korva::core::log::severity, std::string_view, std::string_view, std::uint64_t,
             std::string_view, void*) {}

class quiet_channel final : public korva::net::ws_channel {
public:
    quiet_channel() : ws_channel(korva::net::next_channel_id(), "") {}
    bool send(std::string_view) override { return true; }
    bool close(std::uint16_t, std::string_view) override { return true; }
    bool is_open() const noexcept override { return true; }
};

struct world {
    boost::asio::io_context io;
    korva::service::devices_manager devices{io};
    korva::service::service_context context;
    std::unique_ptr<sessions_manager> manager;

    world() {
        korva::core::log::set_logger_callback(&discard, nullptr);
        // Records below FATAL are then never formatted.
        korva::core::log::set_min_severity(5);
        korva::service::events::set_gate_clock(&fake_now);
        manager = std::make_unique<sessions_manager>(korva::serialization::version::v3_1, context,
                                                     devices);
    }
};

world& the_world() {
    static world w;
    return w;
}

// '*' any run, '?' any one character, every other byte itself; the whole text.
bool glob(std::string_view p, std::string_view t) {
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    m[0][0] = 1;
    for (std::size_t i = 1; i <= p.size(); ++i) {
        for (std::size_t j = 0; j <= t.size(); ++j) {
            if (p[i - 1] == '*')
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            else if (j > 0)
                m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == t[j - 1]);
        }
    }
    return m[p.size()][t.size()] != 0;
}

void select_among_live_sessions(std::string_view input) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const auto end = input.find('\n', at);
        lines.push_back(input.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    const auto text = lines.back();
    lines.pop_back();
    if (lines.size() > 8) lines.resize(8);

    auto& w = the_world();
    auto& m = *w.manager;
    std::vector<std::shared_ptr<quiet_channel>> channels;
    for (const auto profile : lines) {
        auto ch = std::make_shared<quiet_channel>();
        korva::net::http_request upgrade;
        upgrade.params = {{"preview", "true"}, {"profile", std::string(profile)}};
        m.on_client_connect(ch, upgrade);
        channels.push_back(std::move(ch));
    }
    const auto live = m.get_sessions();
    check(live.size() == lines.size());

    const auto sel = korva::service::sessions::parse_selector(text);
    const auto got = m.select_sessions(sel);
    for (std::size_t i = 1; i < got.size(); ++i) check(got[i - 1]->id() < got[i]->id());
    for (const auto& s : got) check(live.contains(s->id()));

    std::vector<std::uint32_t> kept;  // what the name (or a bare index) keeps
    for (const auto& [id, s] : live) {
        const bool matched = sessions_manager::matches(*s, sel);
        const bool pattern = !sel.name.empty() && glob(sel.name, s->get_profile());
        check(sessions_manager::profile_matches(sel.name, s->get_profile()) ==
              glob(sel.name, s->get_profile()));
        if (!sel.error.empty()) check(!matched);
        else if (sel.all) check(matched);
        else if (sel.id != 0) check(matched == (id == sel.id));
        else check(matched == pattern);
        if (sel.name.empty() ? sel.has_index : pattern) kept.push_back(id);
    }
    std::vector<std::uint32_t> ids;
    for (const auto& s : got) ids.push_back(s->id());
    if (!sel.error.empty()) {
        check(got.empty());
    } else if (sel.all) {
        check(got.size() == live.size());
    } else if (sel.id != 0) {
        check(got.size() == (live.contains(sel.id) ? 1u : 0u));
    } else if (!sel.has_index) {
        check(ids == kept);
    } else {
        std::int64_t at = sel.index;
        if (at < 0) at += static_cast<std::int64_t>(kept.size());
        const bool inside = at >= 0 && at < static_cast<std::int64_t>(kept.size());
        check(got.size() == (inside ? 1u : 0u));
        if (inside) check(ids.front() == kept[static_cast<std::size_t>(at)]);
    }
    std::shared_ptr<session> first;
    check(m.select_first_session(sel, first) == !got.empty());
    check(got.empty() ? !first : first == got.front());
    std::shared_ptr<session> unique;
    check(m.select_unique_session(sel, unique) == (got.size() == 1));

    for (const auto& ch : channels) m.on_client_disconnect(ch);
    // Past the closing grace: the closed sessions go.
    g_now_ms += 1000;
    m.on_main_loop_tick();
    // The sessions' start and stop events, as the main loop would: left
    // queued, they filled the memory over a long run.
    korva::service::events::event_bus::instance().dispatch_all();
}

bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void check_parse(std::string_view input) {
    const auto s = korva::service::sessions::parse_selector(input);
    const std::string_view text = s.text;
    check(input.find(text) != std::string_view::npos);
    check(text.empty() || (!blank(text.front()) && !blank(text.back())));
    if (!s.error.empty()) {
        check(s.id == 0 && !s.has_index && s.name.empty());
        return;
    }
    check(!text.empty());
    if (s.all) {
        check(text == "*" || text == "all");
        check(s.ambiguous && s.id == 0 && !s.has_index && s.name.empty());
        return;
    }
    // An id, an index, or a name: never two kinds at once, and the name is
    // part of the text.
    check(s.ambiguous == (!s.has_index && s.name.size() > 0 && s.id == 0));
    if (s.has_index) check(s.id == 0);
    if (s.id != 0) check(!s.has_index && s.name.empty());
    check(text.find(s.name) != std::string_view::npos);
    if (!s.has_index && s.name.empty()) check(s.id != 0 || text.find_first_not_of("#0") == text.npos);
    // Parsing the text again gives the same selector.
    const auto again = korva::service::sessions::parse_selector(text);
    check(again.all == s.all && again.ambiguous == s.ambiguous && again.id == s.id &&
          again.index == s.index && again.has_index == s.has_index && again.name == s.name &&
          again.error == s.error && again.text == s.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_parse(input);
    select_among_live_sessions(input);
    return 0;
}
