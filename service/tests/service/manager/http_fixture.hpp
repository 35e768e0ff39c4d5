#pragma once
// A started engine in this process on free ports, without devices, and a
// loopback client of its HTTP port.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "service/engine/engine.hpp"
#include "service/engine/service_bootstrapper.hpp"
#include "service/main_loop.hpp"
#include "service/manager/http_manager.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"

namespace korva::test {

class engine_http : public ::testing::Test {
protected:
    void SetUp() override {
        service::main_loop::get_instance();
        ASSERT_TRUE(_boot.start(port_settings(ports.http, ports.http, ports.ws, ports.events,
                                              _more_settings)));
        client = std::make_unique<http_client>(ports.http);
    }
    void TearDown() override {
        client.reset();
        _boot.stop();
    }

    // Start settings members added before SetUp runs (",\"key\":value").
    void more_settings(std::string more) { _more_settings = std::move(more); }

    service::http_manager& manager() { return *service::engine::get_instance()->get_http_manager(); }

    // The reply body read as JSON; null when it is not.
    static core::json::value body_of(const http_reply& reply) {
        core::json::value v;
        if (!core::json::read(reply.body, v).ok()) return {};
        return v;
    }

    host_ports ports;
    std::unique_ptr<http_client> client;

private:
    service::service_bootstrapper _boot;
    std::string _more_settings;
};

}  // namespace korva::test
