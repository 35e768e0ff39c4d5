#include "main/context.hpp"

#include <set>

#include <gtest/gtest.h>

#include "main/assets.hpp"
#include "main/entry.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

using namespace device_manager;

namespace {

const context::AppContext& ctx() {
    static const auto c = context::build(assets::embedded_table());
    return c;
}

}  // namespace

TEST(AppConfig, IdentityAndWindowTable) {
    const auto& c = ctx().config;
    EXPECT_EQ(c.product_name, "Korva Hub");
    EXPECT_EQ(c.main_binary_name, "korva-device-manager");
    EXPECT_EQ(c.version, "1.7.0");
    EXPECT_EQ(c.identifier, "co.korva.device-manager");
    EXPECT_FALSE(c.security.csp);
    EXPECT_FALSE(c.security.asset_protocol);
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    EXPECT_EQ(c.build.icons.front(), "icons/32x32.png");

    struct Row {
        const char* label;
        const char* url;
        std::optional<std::string> title;
        double w, h;
        std::optional<double> min;
        bool visible, resizable, decorations, center, on_top, skip_taskbar, shadow, file_drop;
    } rows[] = {
        {"main", "index.html", "Korva Hub", 1100, 750, 500, true, true, true, false, false, false, true, false},
        {"logs", "windows/logs/index.html", "Korva Hub - logs", 1000, 750, 500, false, true, true, true, false, false, true, true},
        {"overlay", "windows/overlay/index.html", std::nullopt, 380, 200, std::nullopt, false, false, false, false, true, true, true, true},
        {"pie", "windows/pie/index.html", "Korva Hub - pie menu", 600, 600, std::nullopt, false, true, false, false, true, true, false, true},
    };
    ASSERT_EQ(c.windows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& w = c.windows[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.url, r.url);
        EXPECT_EQ(w.title, r.title);
        EXPECT_EQ(w.width, r.w);
        EXPECT_EQ(w.height, r.h);
        EXPECT_EQ(w.min_width, r.min);
        EXPECT_EQ(w.min_height, r.min);
        EXPECT_EQ(w.visible, r.visible);
        EXPECT_EQ(w.resizable, r.resizable);
        EXPECT_EQ(w.decorations, r.decorations);
        EXPECT_EQ(w.center, r.center);
        EXPECT_EQ(w.always_on_top, r.on_top);
        EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
        EXPECT_EQ(w.shadow, r.shadow);
        EXPECT_EQ(w.drag_drop_enabled, r.file_drop);
        EXPECT_TRUE(w.create && w.transparent && w.focus && w.maximizable && w.minimizable && w.closable);
        EXPECT_FALSE(w.fullscreen || w.maximized);
    }
    EXPECT_EQ(c.window("pie"), &c.windows[3]);
    EXPECT_EQ(c.window("hid-debug"), nullptr);
}

TEST(AppContext, IconsAndPackage) {
    const auto& c = ctx();
    ASSERT_TRUE(c.default_window_icon);
    EXPECT_EQ(c.default_window_icon->width, 32u);
    EXPECT_EQ(c.default_window_icon->height, 32u);
    EXPECT_EQ(c.default_window_icon->rgba.size(), 4096u);
    EXPECT_FALSE(c.app_icon);
    EXPECT_FALSE(c.tray_icon);
    EXPECT_EQ(c.package.name, "Korva Hub");
    EXPECT_EQ(c.package.version, (context::SemVer{1, 7, 0, "", ""}));
    EXPECT_EQ(c.package.crate_name, "device-manager");
    EXPECT_EQ(c.plugin_scripts.size(), 14u);
}

TEST(SemVer, Parses) {
    EXPECT_EQ(context::parse_semver("3.5.8-0+b"), (context::SemVer{3, 5, 8, "0", "b"}));
    EXPECT_FALSE(context::parse_semver("1.7"));
    EXPECT_FALSE(context::parse_semver("1.x.0"));
}

TEST(PermissionSet, GrantsEveryHubWindowLocalContentOnly) {
    const auto& p = ctx().permissions;
    EXPECT_EQ(p.allowed.size(), 179u);
    EXPECT_EQ(p.grant_count(), 186u);
    EXPECT_TRUE(p.denied.empty());
    EXPECT_FALSE(p.app_commands_checked);
    EXPECT_EQ(p.allowed.at("dialog.message").size(), 4u);
    std::size_t patterns = 0;
    for (const auto& [op, grants] : p.allowed)
        for (const auto& g : grants) patterns += g.windows.size();
    EXPECT_EQ(patterns, 930u);

    for (const auto label : context::window_labels) {
        EXPECT_TRUE(p.admits("store.get", label, label, true)) << label;
        EXPECT_FALSE(p.admits("store.get", label, label, false)) << label;
    }
    for (const auto* label : {"main-2", "Main", "", "pie "}) EXPECT_FALSE(p.admits("event.emit", label, label, true));

    for (const auto* op : {"window.show", "window.hide", "window.set_focus", "window.set_position", "window.set_size",
                           "window.create", "fs.mkdir", "fs.remove", "fs.rename", "fs.copy_file",
                           "fs.write_text_file", "os.hostname", "opener.open_path", "shell.execute",
                           "global_shortcut.register", "positioner.move_window", "crash.event", "app.show",
                           "app.default_window_icon"})
        EXPECT_FALSE(p.admits(op, "main", "main", true)) << op;
    for (const auto* op : {"fs.write_file", "os.version", "autostart.enable", "updater.check", "process.restart",
                           "window.close", "window.set_title", "window.internal_toggle_maximize"})
        EXPECT_TRUE(p.admits(op, "hid-debug", "hid-debug", true)) << op;
}

TEST(PermissionSet, Scopes) {
    using framework::glob_match;
    const auto& p = ctx().permissions;
    EXPECT_EQ(p.fs_scope.allow.size(), 10u);
    EXPECT_EQ(p.fs_scope.allow[2], "$APPDATA");
    EXPECT_EQ(p.fs_scope.allow[3], "$APPDATA/**");
    EXPECT_TRUE(glob_match("$APPDATA/**", "$APPDATA/a/b.json"));
    EXPECT_FALSE(glob_match("$APPDATA/**", "$HOME/a"));
    for (const auto* url : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "tel:+1"}) {
        bool any = false;
        for (const auto& pat : p.opener_scope.allow) any = any || glob_match(pat, url, true);
        EXPECT_TRUE(any) << url;
    }
    for (const auto* url : {"file:///etc/passwd", "ftp://x"}) {
        bool any = false;
        for (const auto& pat : p.opener_scope.allow) any = any || glob_match(pat, url, true);
        EXPECT_FALSE(any) << url;
    }
}

TEST(AssetTable, EntriesHashesAndLookup) {
    const auto t = assets::embedded_table();
    for (const auto* key : {"/index.html", "/windows/logs/index.html", "/windows/overlay/index.html",
                            "/windows/pie/index.html", "/windows/hid-debug/index.html", "/assets/main.js"})
        EXPECT_TRUE(t.lookup(key)) << key;
    EXPECT_FALSE(t.lookup("/Index.html"));
    EXPECT_FALSE(t.lookup("/index.htm"));
    EXPECT_FALSE(t.lookup("/index.htmx"));
    const auto page = t.lookup("/index.html");
    EXPECT_NE(page->find("/assets/main.js"), std::string::npos);
    std::size_t scripts = 0;
    for (const auto& e : t.entries()) scripts += e.key.ends_with(".js");
    EXPECT_EQ(t.script_hashes().size(), scripts);
    for (const auto h : t.page_script_hashes("/index.html")) {
        EXPECT_EQ(h.size(), 53u);
        EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='"));
    }
}

TEST(ContextBuilder, AFailingBuilderWritesOneLineAndEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(entry::build_context_or_exit([]() -> context::AppContext { throw std::runtime_error("broken table"); }),
                ::testing::ExitedWithCode(101), "^the generated application context failed during creation: broken table\n$");
    const auto ctx = entry::build_context_or_exit([] { return context::build(assets::embedded_table()); });
    EXPECT_EQ(ctx.config.identifier, "co.korva.device-manager");
}

TEST(AssetTable, ScriptHashesAreTheBase64Sha256OfEachScript) {
    const auto t = assets::embedded_table();
    std::set<std::string> expected;
    for (const auto& e : t.entries()) {
        if (!e.key.ends_with(".js")) continue;
        const auto plain = t.lookup(e.key);
        unsigned char digest[32];
        SHA256(reinterpret_cast<const unsigned char*>(plain->data()), plain->size(), digest);
        unsigned char b64[64];
        const int n = EVP_EncodeBlock(b64, digest, 32);
        expected.insert("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
    }
    const std::set<std::string> got(t.script_hashes().begin(), t.script_hashes().end());
    EXPECT_EQ(got, expected);
}
