#pragma once

// A server whose WebSocket service records every callback and answers by the
// upgrade query and the message text.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/server.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace korva::test {

class WebSocketServer : public ::testing::Test {
protected:
    struct channel_record {
        std::shared_ptr<net::ws_channel> channel;
        std::string query_x, user_agent, path;
        std::vector<std::string> messages;
        int closes = 0;
        bool message_after_close = false;
    };

    WebSocketServer() {
        ws.on_open = [this](const std::shared_ptr<net::ws_channel>& ch, const net::http_request& req) {
            note_thread();
            {
                std::lock_guard lock(_mutex);
                auto& r = _channels[ch->id()];
                r.channel = ch;
                r.query_x = std::string(req.param("x"));
                r.user_agent = std::string(req.header("User-Agent"));
                r.path = req.path;
                _order.push_back(ch->id());
            }
            if (req.has_param("greet")) ch->send("hello");
            if (req.has_param("reject")) ch->close(4426, "version mismatch");
            if (req.has_param("throw")) throw std::runtime_error("open failed");
        };
        ws.on_message = [this](const std::shared_ptr<net::ws_channel>& ch, std::string_view m) {
            note_thread();
            {
                std::lock_guard lock(_mutex);
                auto& r = _channels[ch->id()];
                r.messages.emplace_back(m);
                if (r.closes) r.message_after_close = true;
            }
            if (m == "throw") throw std::runtime_error("message failed");
            if (m == "close") {
                ch->send("a");
                ch->send("b");
                ch->close(1000, "bye");
                late_send_result = ch->send("c") ? 1 : 2;
                return;
            }
            if (m.starts_with("bin:")) return;
            ch->send(m);
        };
        ws.on_close = [this](const std::shared_ptr<net::ws_channel>& ch) {
            note_thread();
            std::lock_guard lock(_mutex);
            ++_channels[ch->id()].closes;
        };
    }

    ~WebSocketServer() override {
        if (_server) _server->stop();
    }

    std::uint16_t start(net::server_options o = {}) {
        o.http = &http;
        o.websocket = &ws;
        _server = std::make_unique<net::server>(o);
        EXPECT_FALSE(_server->start());
        return _server->port();
    }

    channel_record record(std::uint32_t id) {
        std::lock_guard lock(_mutex);
        return _channels[id];
    }
    // The id of the n-th channel opened.
    std::uint32_t opened(std::size_t n) {
        std::uint32_t id = 0;
        eventually([&] {
            std::lock_guard lock(_mutex);
            if (_order.size() <= n) return false;
            id = _order[n];
            return true;
        });
        return id;
    }
    // Channels opened so far, without waiting.
    std::size_t opened_now() {
        std::lock_guard lock(_mutex);
        return _order.size();
    }
    bool closed_once(std::uint32_t id) {
        return eventually([&] { return record(id).closes >= 1; }) && record(id).closes == 1;
    }
    std::set<std::thread::id> callback_threads() {
        std::lock_guard lock(_mutex);
        return _threads;
    }

    log_capture log;
    net::http_service http;
    net::ws_service ws;
    std::unique_ptr<net::server> _server;
    std::atomic<int> late_send_result{0};

private:
    void note_thread() {
        std::lock_guard lock(_mutex);
        _threads.insert(std::this_thread::get_id());
    }

    std::mutex _mutex;
    std::map<std::uint32_t, channel_record> _channels;
    std::vector<std::uint32_t> _order;
    std::set<std::thread::id> _threads;
};

}  // namespace korva::test
