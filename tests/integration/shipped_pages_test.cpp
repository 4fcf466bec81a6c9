// The shipped pages from the compiled-in table in the real shell.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/context_thread_posix.h"
#include "platform/linux/gtk/shell_gtk.h"
#include "platform/linux/page_table.h"

namespace fs = std::filesystem;

namespace vostrel {
namespace {

// Runs the default GLib main context until `done` holds or `seconds` pass, and returns the last
// `done` result; the 5 ms timeout keeps each blocking iteration from waiting forever, so the
// deadline is checked at least that often. With a `done` that is always false, it simply pumps
// events for the given time.
bool pump_until(const std::function<bool()>& done, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// The throwaway pages of a checkout without the page build hold no real fonts.
bool dist_has_real_fonts() {
  // Reads the first four bytes of every .woff2 file under the dist tree; any file without the
  // WOFF2 signature, including one shorter than four bytes, makes this false, and a tree with no
  // .woff2 files counts as real.
  for (const auto& entry : fs::recursive_directory_iterator(VOSTREL_PAGES_DIST)) {
    if (entry.path().extension() != ".woff2") continue;
    char magic[4] = {};
    std::ifstream(entry.path(), std::ios::binary).read(magic, 4);
    if (std::string_view(magic, 4) != "wOF2") return false;
  }
  return true;
}

TEST(ContextThread, BuildsTheContextAroundTheCompiledInTable) {
  auto context = build_app_context_on_context_thread(make_embedded_page_files());
  ASSERT_TRUE(context.ok()) << context.error().message;
  EXPECT_EQ(context->config.product_name, "Vostrel");
  EXPECT_EQ(context->page_files->entries().size(), 16u);
  EXPECT_TRUE(context->page_files->lookup("/index.html").has_value());
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
}

TEST(ShippedPages, BothPagesLoadAndAllSevenFontsDecode) {
  if (!dist_has_real_fonts()) GTEST_SKIP() << "pages/dist holds no real font files (pages not built)";
  auto context = build_app_context_on_context_thread(make_embedded_page_files());
  ASSERT_TRUE(context.ok());
  std::vector<json> reports;
  ShellHooks hooks;
  // Answers only the probe's test_report command by recording its arguments; every other command
  // name returns nullopt.
  hooks.commands = [&](std::string_view name, const json& args) -> std::optional<CommandAnswer> {
    if (name != "test_report") return std::nullopt;
    reports.push_back(args);
    return CommandAnswer(json());
  };
  hooks.setup = [&](Shell& shell) -> Status {
    // The probe reports once per document, after it has fully loaded: it loads each font face
    // whose family matches Inter and posts how many loads succeeded.
    const std::string probe = R"JS(
      if (document.readyState === "complete" && !window.__probed) {
        window.__probed = true;
        const faces = [...document.fonts].filter(f => /Inter/.test(f.family));
        Promise.allSettled(faces.map(f => f.load())).then(results =>
          window.webkit.messageHandlers.vostrel.postMessage({ cmd: "test_report", args: {
            page: location.pathname, title: document.title,
            modules: document.querySelectorAll("script[type=module]").length,
            fonts: results.filter(r => r.status === "fulfilled").length } }));
      })JS";
    auto has_page = [&](const char* page) {
      for (const json& r : reports) {
        if (r["page"] == page) return true;
      }
      return false;
    };
    // Each pass evaluates the probe again in both windows, since either may still be loading; the
    // __probed flag limits each document to one report. The nested 0.2 s pump lets posted messages
    // reach the command hook before the reports are checked.
    EXPECT_TRUE(pump_until([&] {
      for (const char* label : {"main", "drawing-overlay"}) (void)shell.window(label)->eval(probe);
      pump_until([] { return false; }, 0.2);
      return has_page("/index.html") && has_page("/drawing.html");
    }));
    for (const json& r : reports) {
      // The probe may also run in the empty document that precedes a load.
      if (r["page"] != "/index.html" && r["page"] != "/drawing.html") continue;
      SCOPED_TRACE(r.dump());
      EXPECT_GE(r["modules"].get<int>(), 1);
      if (r["page"] == "/index.html") {
        EXPECT_EQ(r["title"], "Vostrel");
        EXPECT_EQ(r["fonts"], 7);
      }
    }
    // Only when the environment variable is set: shows the main window, waits 4 s for it to paint,
    // and captures the root window with the import tool, expecting exit status 0.
    if (const char* dir = std::getenv("VOSTREL_SCREENSHOT_DIR")) {
      (void)shell.window("main")->set_position(660, 20);
      (void)shell.window("main")->show();
      pump_until([] { return false; }, 4.0);
      EXPECT_EQ(std::system(("import -window root '" + std::string(dir) + "/shipped-main.png'").c_str()), 0);
    }
    // Ends the shell's run, which lets run_gtk_shell below return the checked 0.
    shell.exit(0);
    return {};
  };
  EXPECT_EQ(run_gtk_shell(std::move(context).value(), std::move(hooks)), 0);
}

}  // namespace
}  // namespace vostrel
