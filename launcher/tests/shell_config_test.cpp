// The launcher's configuration and the start-up pieces that need no window:
// identity and window, the allow-list and open-URL scope, the call
// admission rule, exe_sibling, the stale executable and the icon size rule.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "app/context.h"
#include "app/startup.h"
#include "base/exe_sibling.h"
#include "base/fatal.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "talmor/config.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;

TEST(ShellConfig, ContextHoldsTheConfiguredIdentityAndOneWindowOnTheEmbeddedPage) {
    // What the shell reads of the context fits together: the configured identifier
    // names the data folder; the one window is the one the allow-list admits calls
    // from, on a page the embedded assets hold; the shell's script has its place
    // for the invoke key. (The window's size and title are checked on the real
    // window, the content-security policy in the assets' tests.)
    const AppContext ctx = build_context();
    // The identifier is compared with the configured constant itself, so changing that constant
    // moves the data folder along with it.
    EXPECT_EQ(ctx.identity.identifier, config::kAppIdentifier);

    // ASSERT rather than EXPECT because the next line indexes windows[0], which with zero windows
    // would read past the end.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowConfig& w = ctx.windows[0];
    // The allow-list must name exactly this window's label, so adding a second window or renaming
    // this one fails here.
    EXPECT_EQ(ctx.allow_list.windows, std::vector<std::string>{w.label});
    // A pointer comparison: the context must point at the embedded table itself. ASSERT because
    // the next line dereferences it.
    ASSERT_EQ(ctx.assets, &embedded_data().assets);
    // The asset lookup key is the page with a slash put in front, e.g. a page "index.html" is
    // looked up as "/index.html".
    EXPECT_NE(find_asset(*ctx.assets, "/" + w.page), nullptr) << w.page;

    EXPECT_NE(shell::shell_interface_script().find(shell::kInvokeKeyPlaceholder),
              std::string_view::npos);
    EXPECT_NE(shell::opener_interface_script().find("openUrl"), std::string_view::npos);
}

// Pins the whole grant table: its size, uniqueness, per-group counts, the one scoped grant, and
// spot checks of operations that must and must not be granted.
TEST(ShellConfig, AllowListHasItsNinetySixGrants) {
    const AppContext ctx = build_context();
    const auto grants = ctx.allow_list.grants;
    ASSERT_EQ(grants.size(), 96u);
    std::map<std::string, int> per_group;
    std::set<std::string_view> seen;
    for (const auto& g : grants) {
        ASSERT_FALSE(g.operation.empty());
        EXPECT_TRUE(seen.insert(g.operation).second) << "duplicate " << g.operation;
        // The group is the text before the first ':', e.g. "window:close" counts for "window". An
        // operation without a colon would become a group of its own and fail the map comparison
        // below.
        per_group[std::string(g.operation.substr(0, g.operation.find(':')))]++;
        // Only opener:open_url carries a scope. Every other grant must have scoped set to false.
        EXPECT_EQ(g.scoped, g.operation == "opener:open_url") << g.operation;
    }
    // The counts add up to 96. With the size check and no duplicates, each grant falls in exactly
    // one of these groups.
    const std::map<std::string, int> expected = {
        {"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22},   {"opener", 1},
        {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 31},
    };
    EXPECT_EQ(per_group, expected);
    for (const char* op : {"window:close", "window:minimize", "window:start_dragging",
                           "window:toggle_maximize", "event:listen", "opener:open_url"}) {
        EXPECT_NE(find_grant(ctx.allow_list, op), nullptr) << op;
    }
    // Near neighbours of granted operations that must stay absent, e.g. window:maximize though
    // window:toggle_maximize is granted, and opener:open_path though opener:open_url is.
    for (const char* op : {"window:set_title", "window:set_size", "window:maximize",
                           "opener:open_path", "opener:reveal_item_in_dir", "window:hide"}) {
        EXPECT_EQ(find_grant(ctx.allow_list, op), nullptr) << op;
    }
    EXPECT_EQ(ctx.allow_list.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(ctx.allow_list.local_pages_only);
}

TEST(ShellConfig, OpenUrlScopeAllowsOnlyTheSite) {
    const AppContext ctx = build_context();
    const auto& scope = ctx.allow_list.open_url_scope;
    const std::string site = "https://" + std::string(config::kSiteHost);
    const std::string www = "https://www." + std::string(config::kSiteHost);
    struct Case {
        std::string url;
        bool allowed;
    };
    // Uppercases ASCII letters only and leaves other bytes alone, so the host can be written in
    // capitals without any locale involved.
    const auto upper = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return out;
    };
    // Accepted: https only, on the site host or its www form, on the default port only. Rejected:
    // user info, lookalike hosts that merely start with the site's text, other ports, spaces,
    // backslashes and control characters. Dot segments resolve first, so
    // "/./account/../account/create" becomes "/account/create".
    const Case cases[] = {
        {site, true},
        {site + "/", true},
        {std::string(config::kRegisterUrl), true},
        {site + "/news/2026?id=1#top", true},
        {www + "/", true},
        {www + "/account/create", true},
        {www, true},  // parsed, the same address as www + "/"
        {"http://" + std::string(config::kSiteHost), false},
        {"http://" + std::string(config::kSiteHost) + "/account/create", false},
        {"mailto:suporte@" + std::string(config::kSiteHost), false},
        {"tel:+5511999999999", false},
        {"https://example.com/", false},
        {site + ".evil.example/", false},
        {site + "@evil.example/", false},
        {site + ":8443/", false},
        {"https://evil.example/" + site, false},
        {site + "/a b", false},
        {site + "/\\evil", false},
        {site + "/\n", false},
        {"", false},
        // The same site written otherwise: compared as parsed addresses.
        {"HTTPS://" + std::string(config::kSiteHost) + "/", true},
        {"https://" + upper(config::kSiteHost) + "/", true},
        {site + ":443/", true},
        {"Https://WWW." + std::string(config::kSiteHost) + ":443/noticias", true},
        {site + "/./account/../account/create", true},
        {"https://" + std::string(config::kSiteHost) + "./", false},  // another host name
        {"https://user@" + std::string(config::kSiteHost) + "/", false},
        {"https://:x@" + std::string(config::kSiteHost) + "/", false},
        {"https:talmor", false},
        {"not a url", false},
    };
    // Streaming the URL names the failing case in the report.
    for (const auto& c : cases) EXPECT_EQ(url_in_scope(scope, c.url), c.allowed) << c.url;
}

TEST(ShellConfig, CallAdmission) {
    const AppContext ctx = build_context();
    // A fixed 32-character expected key. check_call compares the key the page sent against it.
    const std::string key = "0123456789abcdef0123456789abcdef";
    // The source that passes: window "main", a page on the app-local scheme and host, and a
    // claimed origin equal to that page's origin.
    const shell::CallSource page{"main", "talmor://localhost/index.html", "talmor://localhost"};
    using shell::check_call;
    // An empty operation tests the key, window and origin checks alone. "window:minimize" adds a
    // granted operation on top.
    EXPECT_TRUE(check_call(ctx.allow_list, key, key, page, "").ok());
    EXPECT_TRUE(check_call(ctx.allow_list, key, key, page, "window:minimize").ok());

    struct Case {
        const char* what;
        std::string given_key;
        shell::CallSource source;
        std::string op;
        std::string text;  // part of the refusal
    };
    // Each case changes one thing from the admitted call, and only a substring of the refusal is
    // matched. "wrong key" differs in its first character only, so a prefix check would not catch
    // it.
    const Case cases[] = {
        {"no key", "", page, "", "invoke key"},
        {"wrong key", "x" + key.substr(1), page, "", "invoke key"},
        {"other window",
         key,
         {"other", page.page_uri, page.claimed_origin},
         "",
         "window \"other\""},
        {"remote page",
         key,
         {"main", "https://talmor.games/", "talmor://localhost"},
         "",
         "https://talmor.games is not the app-local origin"},
        {"remote claim",
         key,
         {"main", page.page_uri, "https://evil.example"},
         "",
         "https://evil.example is not the app-local origin"},
        {"other host",
         key,
         {"main", "talmor://evil/index.html", "talmor://localhost"},
         "",
         "not the app-local origin"},
        {"not granted", key, page, "window:set_title",
         "window:set_title not allowed: the allow-list does not grant it to window \"main\""},
        {"unknown group", key, page, "fs:read_file", "fs:read_file not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto why = check_call(ctx.allow_list, key, c.given_key, c.source, c.op);
        // ASSERT before error() is read, since an admitted call carries no refusal text.
        ASSERT_FALSE(why.ok());
        EXPECT_NE(why.error().find(c.text), std::string::npos) << why.error();
    }
    // An empty expected key admits nothing.
    EXPECT_FALSE(check_call(ctx.allow_list, "", "", page, "").ok());
}

TEST(ShellConfig, OriginOfAddresses) {
    // The origin is the scheme and host in lower case, plus any port. Path, query and fragment are
    // dropped.
    EXPECT_EQ(shell::origin_of("talmor://localhost/index.html"), "talmor://localhost");
    EXPECT_EQ(shell::origin_of("talmor://localhost"), "talmor://localhost");
    EXPECT_EQ(shell::origin_of("TALMOR://LocalHost/x?y#z"), "talmor://localhost");
    EXPECT_EQ(shell::origin_of("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
    // Addresses with no host, and the empty string, give an empty origin.
    EXPECT_EQ(shell::origin_of("about:blank"), "");
    EXPECT_EQ(shell::origin_of("data:text/html,x"), "");
    EXPECT_EQ(shell::origin_of(""), "");
}

TEST(ShellConfig, ExeSibling) {
    // Each row pairs an input path and suffix with the expected path. The second member of the
    // expected pair is never read.
    const std::pair<const char*, const char*> cases[][2] = {
        {{"/opt/talmor/Launcher.exe", ".new"}, {"/opt/talmor/Launcher.exe.new", nullptr}},
        {{"/opt/talmor/Launcher.exe", ".old"}, {"/opt/talmor/Launcher.exe.old", nullptr}},
        {{"/opt/talmor/Launcher", ".old"}, {"/opt/talmor/Launcher.exe.old", nullptr}},
        {{"/opt/talmor/talmor-launcher", ".old"}, {"/opt/talmor/talmor-launcher.exe.old", nullptr}},
        {{"/opt/talmor/talmor-launcher", ".new"}, {"/opt/talmor/talmor-launcher.exe.new", nullptr}},
        {{"/opt/tal.mor/run.bin", ".new"}, {"/opt/tal.mor/run.bin.new", nullptr}},
        {{"Launcher.exe", ".old"}, {"Launcher.exe.old", nullptr}},
        {{"/opt/x/.hidden", ".old"}, {"/opt/x/.hidden.exe.old", nullptr}},
        {{"/opt/x/l\xff\xfe.\xff", ".old"}, {"/opt/x/l\xff\xfe.exe.old", nullptr}},
    };
    for (const auto& c : cases) {
        // A name with no extension, including a dot-file such as ".hidden", gains ".exe" before
        // the suffix. "run.bin" keeps its own extension, and a dot in a folder name does not
        // count.
        EXPECT_EQ(exe_sibling(c[0].first, c[0].second), fs::path(c[1].first)) << c[0].first;
    }
}

TEST(ShellConfig, IconSizeFollowsTheDpi) {
    // At or below 96 DPI the size stays 24. Above that it is dpi × 24 / 96, truncated: 100 gives
    // 2400 / 96 = 25, and 97 gives 24.25, truncated to 24.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 24},   {1, 24},   {95, 24},  {96, 24},  {97, 24},  {100, 25},
        {120, 30}, {144, 36}, {168, 42}, {192, 48}, {288, 72}, {384, 96},
    };
    for (const auto& [dpi, size] : cases) EXPECT_EQ(icon_size_for_dpi(dpi), size) << dpi;
    // Unsigned 32-bit arithmetic, truncating.
    EXPECT_EQ(icon_size_for_dpi(4'294'967'295u), 4'294'967'295u * 24u / 96u);
}

TEST(ShellConfig, StaleExecutableIsRemovedEvenWhenReadOnly) {
    testing::TempDir dir;
    const fs::path exe = dir / "talmor-launcher";
    testing::write_file(exe, "binary");
    const fs::path stale = dir / "talmor-launcher.exe.old";
    testing::write_file(stale, "old binary");
    // Whether a file can be removed depends on its folder's write permission, not on the file's
    // own mode. Making the file read-only shows the removal does not depend on it.
    ASSERT_EQ(chmod(stale.c_str(), 0444), 0);
    // The folder is made world-writable so the unprivileged user can unlink entries in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // As a user that file modes apply to.
    const int status = testing::run_unprivileged([&] {
        remove_stale_exe(exe);
        // Returns 1 if the stale file survived, so a status of 0 means it was removed.
        return fs::exists(stale) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(stale));
    // Only the sibling goes; the executable named in the call stays.
    EXPECT_TRUE(fs::exists(exe));
    // Nothing to delete, or a folder that cannot be changed: silently nothing.
    remove_stale_exe(exe);
    // A path whose folder does not exist must return without failing.
    remove_stale_exe(dir / "missing" / "talmor-launcher");
    testing::write_file(stale, "old binary");
    // With the folder read-only, the unlink is refused for an unprivileged user. The child returns
    // 0 when the file is still there, meaning the call ended quietly without deleting it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_EQ(testing::run_unprivileged([&] {
                  remove_stale_exe(exe);
                  return fs::exists(stale) ? 0 : 1;
              }),
              0);
    // Write permission is restored so TempDir can delete its contents.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
}

TEST(ShellConfig, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    // The callable measures the thread it runs on, then builds the context there.
    // build_context_on_thread returns what it built.
    const AppContext ctx = build_context_on_thread([&] {
        pthread_attr_t attr;
        // pthread_getattr_np fills attr with the running thread's actual attributes, including its
        // stack size.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        // The caller's id was captured before the call, so equality would mean the build ran on
        // the calling thread.
        other_thread = !pthread_equal(pthread_self(), caller);
        return build_context();
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, kContextThreadStack);
    // at(0) throws on an empty list rather than reading past the end.
    EXPECT_EQ(ctx.windows.at(0).label, "main");
}

TEST(ShellConfig, FatalStopWritesItsTextAndEndsTheProcess) {
    // EXPECT_EXIT runs fatal in a death-test child. The child must exit with code 101, and its
    // standard error must match the given text as a regular expression.
    EXPECT_EXIT(fatal("erro ao subir o launcher: boom"), ::testing::ExitedWithCode(101),
                "erro ao subir o launcher: boom");
}

}  // namespace
}  // namespace talmor
