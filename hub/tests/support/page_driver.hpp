#pragma once

// The client of the page driver (page_driver/page_driver.cpp): a script run
// in the main page of a program started with page_driver_env(), its value or
// its rejection.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "framework/ordered_json.hpp"

#ifndef KORVA_PAGE_DRIVER_MODULE
#error "KORVA_PAGE_DRIVER_MODULE names the built page driver module"
#endif

namespace hub_test {

class PageDriver {
public:
    using Json = device_manager::ordered_json;

    explicit PageDriver(std::filesystem::path socket) : _socket(std::move(socket)) {}

    // What the program's environment needs for the driver to be loaded.
    std::vector<std::string> env() const {
        return {"GTK_MODULES=" + std::string(KORVA_PAGE_DRIVER_MODULE), "KORVA_PAGE_DRIVER_SOCKET=" + _socket.string()};
    }

    // {"ok": value} or {"err": text}; until the program listens and its main
    // page has loaded (at most `wait`), {"err": why it could not be reached}.
    Json run(const std::string& body, std::chrono::seconds wait = std::chrono::seconds(120)) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // A page still loading has no bridge yet; the main page's own script
        // marks it ready. A window on its way to the main page shows the
        // page it leaves until the main page's document replaces it.
        const std::string ready = "if (!window.korvaPage || !['/', '/index.html'].includes(location.pathname)) "
                                  "throw new Error('page driver: no main page'); ";
        Json last = {{"err", "page driver: not tried"}};
        for (;;) {
            last = once(ready + body, deadline);
            const bool unready = last.contains("err") && last["err"].is_string() &&
                                 last["err"].get<std::string>().find("page driver: no") != std::string::npos;
            if (!unready || std::chrono::steady_clock::now() >= deadline) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The same in the window that shows `page` ("/windows/logs/index.html"),
    // once one does and the page's own script has begun: a window sent to
    // another page names it before that page's document is there.
    Json run_in(const std::string& page, const std::string& body, std::chrono::seconds wait = std::chrono::seconds(120)) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        const std::string ready = "if (!window.korvaPage || location.pathname !== " + Json(page).dump() +
                                  ") throw new Error('page driver: no page " + page + " yet'); ";
        Json last = {{"err", "page driver: not tried"}};
        for (;;) {
            last = once_raw(Json{{"page", page}, {"script", ready + body}}.dump() + "\n", deadline);
            const bool unready = last.contains("err") && last["err"].is_string() &&
                                 last["err"].get<std::string>().find("page driver: no") != std::string::npos;
            if (!unready || std::chrono::steady_clock::now() >= deadline) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // What the script returned, or the text "page error: …".
    Json value(const std::string& body) const {
        const auto r = run(body);
        return r.contains("ok") ? r["ok"] : Json("page error: " + r.value("err", r.dump()));
    }
    // The text of the main page's element `id`, else what was found instead.
    std::string text_of(const std::string& id) const {
        const auto v = value("const e = document.getElementById(" + Json(id).dump() + "); return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }

    // A command as the main page invokes it: {"ok": answer} or {"err": text}.
    Json invoke(const std::string& name, const Json& args = Json::object()) const {
        const auto r = run("try { return {ok: await window.__KORVA__.invoke(" + Json(name).dump() + ", " + args.dump() +
                           ")}; } catch (e) { return {err: String(e && e.message || e)}; }");
        if (!r.contains("ok") || !r["ok"].is_object()) return r;
        const auto& v = r["ok"];
        return v.contains("ok") ? v["ok"] : v;
    }

private:
    Json once(const std::string& script, std::chrono::steady_clock::time_point deadline) const {
        return once_raw(Json(script).dump() + "\n", deadline);
    }
    Json once_raw(const std::string& line, std::chrono::steady_clock::time_point deadline) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {{"err", "page driver: no socket"}};
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, _socket.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return {{"err", "page driver: not listening yet"}};
        }
        std::size_t sent = 0;
        while (sent < line.size()) {
            const auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string reply;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ::close(fd);
                return {{"err", "page driver: no answer within the wait"}};
            }
            char buf[65536];
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.back() == '\n') break;
        }
        ::close(fd);
        auto v = Json::parse(reply, nullptr, false);
        if (v.is_discarded()) return {{"err", "page driver: the program closed without an answer"}};
        return v;
    }

    std::filesystem::path _socket;
};

}  // namespace hub_test
