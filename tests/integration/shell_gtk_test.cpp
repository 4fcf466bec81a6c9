// The real shell under Xvfb: small test pages served from a table of their
// own, a command handler that records what the pages report.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "common/diagnostics.h"
#include "lib/shell_event_emitter.h"
#include "platform/linux/gtk/shell_gtk.h"
#include "platform/linux/page_table.h"

namespace fs = std::filesystem;

namespace vostrel {
namespace {

// The module every test page imports. invoke posts {cmd, args} to the "vostrel" script message
// handler and returns the promise it gives back. __vostrelEvent turns each delivered event into a
// "report" command tagged with document.title, which is how the event tests tell which window
// received an event.
const char* kEventModule = R"JS(
export function invoke(cmd, args = {}) {
  return window.webkit.messageHandlers.vostrel.postMessage({ cmd, args });
}
window.invoke = invoke;
window.__vostrelEvent = (event, payload) => { invoke("report", { event, payload, page: document.title }); };
)JS";

// One served file: key is the exact request path it is looked up by, text is the uncompressed
// body.
struct TestPage {
  std::string key;
  std::string text;
};

// Built once as a function-local static. Its order matters because TestPageFiles pairs the i-th
// compressed stream with the i-th page by index. Both HTML pages load a module that imports
// event-T.js and reports "loaded" with the page title; wait_loaded waits for those two reports.
const std::vector<TestPage>& test_pages() {
  static const std::vector<TestPage> pages = {
      {"/index.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Test main</title>"
       "<link rel=\"stylesheet\" crossorigin href=\"/assets/main-T.css\">"
       "<script type=\"module\" crossorigin src=\"/assets/main-T.js\"></script></head>"
       "<body><div id=\"bar\">Vostrel test bar</div></body></html>"},
      {"/drawing.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Test drawing</title>"
       "<style>html,body{margin:0;height:100%;background:transparent}"
       "#box{position:absolute;left:40px;top:40px;width:200px;height:120px;background:rgba(40,160,255,.6)}</"
       "style>"
       "<script type=\"module\" crossorigin src=\"/assets/drawing-T.js\"></script></head>"
       "<body><div id=\"box\"></div></body></html>"},
      {"/assets/main-T.js",
       "import { invoke } from \"/assets/event-T.js\";\n"
       "invoke(\"report\", { loaded: \"main\", title: document.title });\n"},
      {"/assets/drawing-T.js",
       "import { invoke } from \"/assets/event-T.js\";\n"
       "invoke(\"report\", { loaded: \"drawing\", title: document.title });\n"},
      {"/assets/event-T.js", kEventModule},
      {"/assets/main-T.css",
       "html,body{margin:0;background:transparent}"
       "#bar{height:60px;line-height:60px;text-align:center;color:#fff;font:20px sans-serif;"
       "background:rgba(255,71,87,.9);border-radius:12px}"},
  };
  // The reference stays valid for the whole process because the vector is static.
  return pages;
}

// A page-file table owning its compressed streams.
class TestPageFiles final : public PageFiles {
 public:
  // Compresses every page with Brotli at quality 9 in text mode, then builds the EmbeddedPageFiles
  // table over the results. All streams are produced first and the entries only afterwards, so
  // streams_ is not grown once entries have been taken from it.
  TestPageFiles() {
    for (const TestPage& page : test_pages()) {
      // Capacity is Brotli's worst-case bound for this input plus 16 bytes of slack. size goes in
      // as the capacity and comes back as the length actually written.
      std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(page.text.size()) + 16);
      size_t size = out.size();
      BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.text.size(),
                            reinterpret_cast<const uint8_t*>(page.text.data()), &size, out.data());
      // Trims the buffer to the produced length so each stream holds only the compressed bytes.
      out.resize(size);
      streams_.push_back(std::move(out));
    }
    std::vector<StoredPageFile> entries;
    // Entry i gets the key of page i and stream i, relying on streams_ having been filled in
    // test_pages() order.
    for (size_t i = 0; i < streams_.size(); ++i) entries.push_back({test_pages()[i].key, streams_[i]});
    table_ = std::make_unique<EmbeddedPageFiles>(entries);
  }
  // Delegates to the embedded table. The content-type test shows "/assets/main-t.js" and
  // "/index.html/" are not found, so keys match exactly, including case and any trailing slash.
  std::optional<std::vector<uint8_t>> lookup(std::string_view key) const override {
    return table_->lookup(key);
  }
  // Exposes the table's own entry list unchanged.
  std::span<const StoredPageFile> entries() const override { return table_->entries(); }

 private:
  // Holds the compressed bytes for the lifetime of this object, one vector per page in
  // test_pages() order.
  std::vector<std::vector<uint8_t>> streams_;
  // Built in the constructor after streams_ is complete; lookup and entries both forward to it.
  std::unique_ptr<EmbeddedPageFiles> table_;
};

// Runs the loop until `done` holds; the deadline only stops a hung test.
bool pump_until(const std::function<bool()>& done, double seconds = 20) {
  // The 20-second default is only a guard. Tests normally finish far sooner because done() turns
  // true.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A 5 ms timer that does nothing but wake the loop. The blocking g_main_context_iteration
  // therefore returns at least that often, so done() and the deadline are rechecked even when no
  // other source fires.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  // done() is checked before the deadline, so a condition that is already true returns at once
  // without iterating. ok keeps the last result, and the function returns false only when the
  // deadline passed first.
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  // Removes the wake-up timer so it does not keep firing after this call returns.
  g_source_remove(tick);
  return ok;
}

// Collects everything the shell's hooks report during one scenario. The hook lambdas and the
// scenario touch these vectors on the loop thread. diag alone is guarded by diag_mutex, both in
// the sink and in has_diag.
struct Harness {
  std::vector<json> reports;
  std::vector<std::pair<std::string, json>> page_events;
  std::vector<std::string> opened_urls;
  std::vector<std::string> page_loads;
  std::mutex diag_mutex;
  std::vector<std::string> diag;

  // True if any diagnostic line contains text as a substring.
  bool has_diag(const std::string& text) {
    std::lock_guard lock(diag_mutex);
    for (const auto& line : diag) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for the first report for which `match` holds and returns it.
  std::optional<json> wait_report(const std::function<bool(const json&)>& match) {
    // Stays empty if the deadline passes, so callers ASSERT on has_value.
    std::optional<json> found;
    // Rescans reports from the start on every iteration. A matching report that arrived before
    // this call still counts, which is why several tests clear reports before waiting for a fresh
    // one.
    pump_until([&] {
      for (const json& report : reports) {
        if (match(report)) {
          found = report;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Matches the first report that has key at its top level, such as "results" or "href".
  std::optional<json> wait_key(const std::string& key) {
    return wait_report([&](const json& r) { return r.contains(key); });
  }
  // Both module scripts have run. The && skips waiting for the drawing page when the main page
  // never reported.
  bool wait_loaded() {
    return wait_report([](const json& r) { return r.value("loaded", "") == "main"; }) &&
           wait_report([](const json& r) { return r.value("loaded", "") == "drawing"; });
  }
};

using Scenario = std::function<void(Shell&, Harness&)>;

// Runs one scenario inside a real shell and returns the shell's exit code. setup calls the
// scenario, which pumps the loop itself through pump_until, and then shell.exit(0). An ASSERT that
// fails only returns from the scenario lambda, so exit(0) still ends the loop. on_loop_end, when
// given, runs as the shell's loop-end hook.
int run_scenario(const Scenario& scenario, std::function<void(Shell&)> on_loop_end = nullptr) {
  Harness harness;
  DiagnosticsSink previous = set_diagnostics_sink([&harness](std::string_view line) {
    std::lock_guard lock(harness.diag_mutex);
    harness.diag.emplace_back(line);
  });
  // Serves the test table in place of the program's own pages.
  AppContext context = build_app_context(std::make_unique<TestPageFiles>());
  ShellHooks hooks;
  // "report" stores its args and answers null. "echo" answers with its args. "fail_cmd" answers a
  // failure carrying a fixed text. Any other name returns nullopt; the invoke test shows the page
  // then gets "Command <name> not found". Names match exactly, so "Echo" is unknown.
  hooks.commands = [&harness](std::string_view name, const json& args) -> std::optional<CommandAnswer> {
    if (name == "report") {
      harness.reports.push_back(args);
      return CommandAnswer(json());
    }
    if (name == "echo") return CommandAnswer(args);
    if (name == "fail_cmd") return CommandAnswer(fail(json("A recording is already in progress.")));
    return std::nullopt;
  };
  // Records each event a page emits to the back end; the page-emit test expects exactly one.
  hooks.on_page_event = [&harness](std::string_view event, const json& payload) {
    harness.page_events.emplace_back(std::string(event), payload);
  };
  // Counts page documents per window label; a reload adds one more for that label.
  hooks.on_page_load = [&harness](std::string_view label) { harness.page_loads.emplace_back(label); };
  // Records the URL and reports success without opening anything, so the navigation test can see
  // which links went to the system.
  hooks.open_url = [&harness](const std::string& url) -> Status {
    harness.opened_urls.push_back(url);
    return {};
  };
  hooks.setup = [&](Shell& shell) -> Status {
    scenario(shell, harness);
    shell.exit(0);
    return {};
  };
  hooks.on_loop_end = std::move(on_loop_end);
  int code = run_gtk_shell(std::move(context), std::move(hooks));
  set_diagnostics_sink(previous);
  return code;
}

// What X says about the window with this title (no window manager runs).
struct XWindowInfo {
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool mapped = false;
};

std::optional<XWindowInfo> x_window_info(const std::string& title) {
  // Asks xwininfo for the window with this title. The title is wrapped in single quotes for the
  // shell.
  const std::string command = "xwininfo -name '" + title + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
  // Returns nullopt when the command fails (for example, no window has that title) or prints
  // nothing.
  if (pclose(pipe) != 0 || text.empty()) return std::nullopt;
  // Reads the integer right after the first occurrence of label. For "Width: 600" this yields 600;
  // a missing label yields -99999.
  auto number = [&](const std::string& label) {
    size_t at = text.find(label);
    return at == std::string::npos ? -99999 : std::atoi(text.c_str() + at + label.size());
  };
  XWindowInfo info;
  info.x = number("Absolute upper-left X:");
  info.y = number("Absolute upper-left Y:");
  info.width = number("Width:");
  info.height = number("Height:");
  info.depth = number("Depth:");
  // Only a mapped window whose ancestors are also mapped is reported as IsViewable.
  info.mapped = text.find("IsViewable") != std::string::npos;
  return info;
}

// Does nothing unless VOSTREL_SCREENSHOT_DIR is set. Otherwise it captures the whole root window
// with ImageMagick's import into <dir>/<name>.png and expects exit status 0.
void screenshot(const std::string& name) {
  const char* dir = std::getenv("VOSTREL_SCREENSHOT_DIR");
  if (!dir) return;
  const std::string command = "import -window root '" + std::string(dir) + "/" + name + ".png'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Returns the last visible toplevel of the given type in GTK's list order, or nullptr if there is
// none. Only the list is freed, not the widgets.
GtkWidget* find_toplevel(GType type) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = windows; it; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST(GtkShell, BothPagesLoadFromTheTableWhileHidden) {
  int code = run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    // Finds the same report wait_loaded already saw, because reports was not cleared.
    auto main = h.wait_report([](const json& r) { return r.value("loaded", "") == "main"; });
    EXPECT_EQ((*main)["title"], "Test main");
    ASSERT_NE(shell.window("main"), nullptr);
    ASSERT_NE(shell.window("drawing-overlay"), nullptr);
    EXPECT_EQ(shell.window("other"), nullptr);
    // Created hidden, with an RGBA visual for transparency.
    for (const char* title : {"Vostrel", "Drawing Overlay"}) {
      auto info = x_window_info(title);
      ASSERT_TRUE(info.has_value()) << title;
      EXPECT_FALSE(info->mapped) << title;
      EXPECT_EQ(info->depth, 32) << title;
    }
  });
  EXPECT_EQ(code, 0);
}

// One script makes all the calls and sends a single "results" report, so each promise outcome is
// checked in one place. Rejections are caught and turned into their message text.
TEST(GtkShell, InvokeResolvesWithTheValueAndRejectsWithTheErrorText) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    ASSERT_TRUE(shell.window("main")
                    ->eval(R"JS((async () => {
      const r = {};
      r.echo = await invoke("echo", { a: 1, text: "quote\" back\\slash \u00fc \u2028 </script>" });
      r.noArgs = await window.webkit.messageHandlers.vostrel.postMessage({ cmd: "echo" });
      const failed = async (cmd, args) => { try { await invoke(cmd, args); return "resolved"; } catch (e) { return e.message; } };
      r.fail = await failed("fail_cmd");
      r.unknown = await failed("Echo");
      r.refused = await failed("plugin:global-shortcut|register", { shortcut: "Alt+X" });
      r.closeRefused = await failed("plugin:window|close");
      r.badMessage = await window.webkit.messageHandlers.vostrel.postMessage("nope").then(() => "resolved", e => e.message);
      r.badArgs = await failed("plugin:store|load", { path: 5 });
      r.app = await invoke("plugin:app|name");
      invoke("report", { results: r });
    })())JS")
                    .ok());
    auto report = h.wait_key("results");
    ASSERT_TRUE(report.has_value());
    const json& r = (*report)["results"];
    // The round trip must keep the quote, backslash, non-ASCII letters, U+2028 and "</script>"
    // unchanged.
    EXPECT_EQ(r["echo"], (json{{"a", 1}, {"text", "quote\" back\\slash \u00fc \u2028 </script>"}}));
    // A message with no args reaches echo as an empty object.
    EXPECT_EQ(r["noArgs"], json::object());
    EXPECT_EQ(r["fail"], "A recording is already in progress.");
    EXPECT_EQ(r["unknown"], "Command Echo not found");
    EXPECT_EQ(r["refused"], "Command plugin:global-shortcut|register not allowed by the window's grants");
    EXPECT_EQ(r["closeRefused"], "Command plugin:window|close not allowed by the window's grants");
    EXPECT_EQ(r["badMessage"], "invalid command message: expected {cmd, args}");
    // Only checks that the error names the bad `path` argument, not the full wording.
    EXPECT_NE(r["badArgs"].get<std::string>().find("`path`"), std::string::npos);
    EXPECT_EQ(r["app"], "Vostrel");
  });
}

// The worker is joined before the loop runs again. Delivery to the pages therefore happens later
// on the loop thread, while wait_report pumps it.
TEST(GtkShell, AnEventEmittedFromAWorkerThreadReachesEveryPage) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    // Uses the same awkward characters as the invoke test, so escaping is checked on the event
    // path too.
    const json payload = "disk \"full\" </script> \\ \u2028 \u00e9";
    std::thread worker([&] { EXPECT_TRUE(shell.emit("recording-error", payload).ok()); });
    worker.join();
    auto from = [&](const char* page) {
      return h.wait_report(
          [&](const json& r) { return r.value("event", "") == "recording-error" && r["page"] == page; });
    };
    auto main = from("Test main");
    auto drawing = from("Test drawing");
    ASSERT_TRUE(main && drawing);
    EXPECT_EQ((*main)["payload"], payload);
    EXPECT_EQ((*drawing)["payload"], payload);
  });
}

// The program's wiring: the setup attaches the recording's emitter, the loop
// end stops the recording and lets go of the shell.
TEST(GtkShell, ARecordingStillRunningWhenTheLoopEndsStopsWhileTheShellExists) {
  ShellEventEmitter emitter;
  std::atomic<bool> stop{false};
  std::thread recording;
  std::optional<Status> last_emit;
  bool loop_end_ran = false;
  const int code = run_scenario(
      [&](Shell& shell, Harness&) {
        // From here on, emit calls go to this shell from any thread.
        emitter.attach(&shell);
        // Emits "tick" every 2 ms until stop. It then emits one last event, whose Status is kept
        // for the check after the loop.
        recording = std::thread([&] {
          while (!stop) {
            (void)emitter.emit("tick", nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          // A stop that fails reports it as its last act.
          last_emit = emitter.emit("recording-error", "disk full");
        });
        // Lets the recording run for a while before setup returns and exit(0) ends the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The loop ends by itself: nothing stopped the recording first.
      },
      [&](Shell&) {
        loop_end_ran = true;
        stop = true;
        recording.join();
        emitter.attach(nullptr);
      });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(loop_end_ran);
  ASSERT_TRUE(last_emit.has_value());
  EXPECT_TRUE(last_emit->ok()) << "the shell still existed for the recording's last event";
  // After detaching, emit fails with a fixed message instead of reaching anything.
  Status late = emitter.emit("recording-error", "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the shell is not running");
}

// The drawing page emits through plugin:event|emit. The event must reach the main page as a report
// and the back end through on_page_event.
TEST(GtkShell, APageEmitReachesTheBackEndAndThePages) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    ASSERT_TRUE(shell.window("drawing-overlay")
                    ->eval("invoke('plugin:event|emit', {event: 'brush-size-changed', payload: {size: 7}})")
                    .ok());
    auto delivered = h.wait_report([](const json& r) {
      return r.value("event", "") == "brush-size-changed" && r["page"] == "Test main";
    });
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ((*delivered)["payload"], (json{{"size", 7}}));
    // Exactly one back-end delivery, even though two pages received the event.
    ASSERT_EQ(h.page_events.size(), 1u);
    EXPECT_EQ(h.page_events[0].first, "brush-size-changed");
    EXPECT_EQ(h.page_events[0].second, (json{{"size", 7}}));
  });
}

// The web processes among this process's descendants.
int web_processes() {
  // Both maps are keyed by pid: the parent pid, and the command name as the kernel stores it.
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only numeric /proc entries are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name sits between the first '(' and the last ')'. rfind copes with names that contain
    // ')' themselves.
    const size_t open = text.find('('), close = text.rfind(')');
    // Skips entries whose stat text is empty or too short, such as a process that exited during
    // the scan.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    name[std::stoi(pid)] = text.substr(open + 1, close - open - 1);
    // After ')' come a space, the state letter and a space, so the parent pid starts at close + 4.
    // In "42 (x) S 7 ..." this reads 7.
    parent[std::stoi(pid)] = std::atoi(text.c_str() + close + 4);
  }
  int count = 0;
  for (const auto& [pid, comm] : name) {
    if (comm != "WebKitWebProces") continue;  // the kernel keeps 15 characters of the name
    // Walks up the parent chain until this test process is found. The walk stops at pid 1, or at 0
    // when a parent was not recorded.
    for (int up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == getpid()) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// Both windows must share one web process. Each page's plugin:window|label call must be answered
// with its own window's label, including after the drawing window is recreated.
TEST(GtkShell, BothWindowsShareOneWebProcessAndEachPageIsAnsweredAsItsOwnWindow) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    EXPECT_EQ(web_processes(), 1);
    // round tags the reports, so replies from an earlier round cannot satisfy a later one.
    auto labels = [&](int round) {
      for (const char* label : {"main", "drawing-overlay"}) {
        ASSERT_TRUE(shell.window(label)
                        ->eval("invoke('plugin:window|label').then((label) => invoke('report', {label, round: " +
                               std::to_string(round) + ", page: document.title}))")
                        .ok());
      }
      for (const auto& [label, title] : {std::pair{"main", "Test main"}, {"drawing-overlay", "Test drawing"}}) {
        // title is copied by an init-capture, so the lambda holds its own copy.
        auto report = h.wait_report([&, title = title](const json& r) {
          return r.value("round", -1) == round && r.value("page", "") == title;
        });
        ASSERT_TRUE(report.has_value()) << title;
        EXPECT_EQ((*report)["label"], label);
      }
    };
    labels(1);

    // A drawing window created again after a close joins the same process.
    ASSERT_TRUE(shell.window("drawing-overlay")->request_close().ok());
    // The close is queued, so the window disappears only once the loop runs.
    ASSERT_TRUE(pump_until([&] { return shell.window("drawing-overlay") == nullptr; }));
    h.reports.clear();
    // windows[1] is the drawing window's record, since its page reports "drawing".
    ASSERT_TRUE(shell.create_window(make_app_config().windows[1]).ok());
    ASSERT_TRUE(h.wait_report([](const json& r) { return r.value("loaded", "") == "drawing"; }));
    EXPECT_EQ(web_processes(), 1);
    labels(2);
  });
}

// page_loads gets one entry per new document, keyed by the window's label.
TEST(GtkShell, EveryNewDocumentOfAWindowIsReportedByItsLabel) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    // Counts how many documents have been reported for a label.
    auto loads_of = [&](const std::string& label) { return std::count(h.page_loads.begin(), h.page_loads.end(), label); };
    EXPECT_EQ(loads_of("main"), 1);
    EXPECT_EQ(loads_of("drawing-overlay"), 1);
    h.reports.clear();
    // A reload must add one load for "main" and none for "drawing-overlay".
    ASSERT_TRUE(shell.window("main")->eval("location.reload()").ok());
    ASSERT_TRUE(h.wait_report([](const json& r) { return r.value("loaded", "") == "main"; }));
    EXPECT_EQ(loads_of("main"), 2);
    EXPECT_EQ(loads_of("drawing-overlay"), 1);
  });
}

// Web and mailto links go to open_url. Other app-scheme hosts are blocked with a diagnostic, and
// the page stays where it was.
TEST(GtkShell, NavigationAwayIsBlockedAndWebLinksGoToTheSystem) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    auto main = shell.window("main");
    ASSERT_TRUE(main->eval("location.href = 'https://example.com/page'").ok());
    ASSERT_TRUE(pump_until([&] { return !h.opened_urls.empty(); }));
    EXPECT_EQ(h.opened_urls[0], "https://example.com/page");
    // WebKit itself refuses local files to this origin; either way the page stays.
    ASSERT_TRUE(main->eval("location.href = 'file:///etc/hostname'").ok());
    ASSERT_TRUE(main->eval("location.href = 'vostrel://elsewhere/index.html'").ok());
    // The only sign of this block is the diagnostic line, so the test waits for it.
    ASSERT_TRUE(pump_until([&] { return h.has_diag("navigation blocked: vostrel://elsewhere/index.html"); }));
    ASSERT_TRUE(main->eval("location.href = 'mailto:someone@example.com'").ok());
    ASSERT_TRUE(pump_until([&] { return h.opened_urls.size() == 2; }));
    EXPECT_EQ(h.opened_urls[1], "mailto:someone@example.com");
    // The page is still the app's own and still answered.
    ASSERT_TRUE(main->eval("invoke('report', {href: location.href})").ok());
    auto report = h.wait_key("href");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["href"], "vostrel://localhost/index.html");
    EXPECT_EQ(h.opened_urls.size(), 2u);
  });
}

// Checks content types derived from file names, that bodies arrive decompressed, and that
// near-miss keys are not served.
TEST(GtkShell, PagesAreServedByExactKeyWithTheirContentType) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    ASSERT_TRUE(shell.window("main")
                    ->eval(R"JS((async () => {
      const r = {};
      const css = await fetch("/assets/main-T.css");
      r.cssType = css.headers.get("content-type");
      r.cssStart = (await css.text()).slice(0, 9);
      const js = await fetch("/assets/event-T.js");
      r.jsType = js.headers.get("content-type");
      r.missing = await fetch("/assets/main-t.js").then(x => "status " + x.status, () => "no file");
      r.slash = await fetch("/index.html/").then(x => "status " + x.status, () => "no file");
      invoke("report", { served: r });
    })())JS")
                    .ok());
    auto report = h.wait_key("served");
    ASSERT_TRUE(report.has_value());
    const json& r = (*report)["served"];
    EXPECT_EQ(r["cssType"], "text/css");
    EXPECT_EQ(r["cssStart"], "html,body");
    EXPECT_EQ(r["jsType"], "text/javascript");
    EXPECT_EQ(r["missing"], "no file");
    EXPECT_EQ(r["slash"], "no file");
  });
}

// The store's file goes under XDG_DATA_HOME, pointed at a fresh temporary folder before the shell
// starts.
TEST(GtkShell, SettingsStoreWritesSettingsJsonUnderTheXdgDataFolder) {
  char pattern[] = "/tmp/vostrel-xdg-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path data_home = pattern;
  setenv("XDG_DATA_HOME", pattern, 1);
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    ASSERT_TRUE(shell.window("main")
                    ->eval(R"JS((async () => {
      const rid = await invoke("plugin:store|load", { path: "settings.json" });
      await invoke("plugin:store|set", { rid, key: "fps", value: 60 });
      await invoke("plugin:store|set", { rid, key: "shortcuts", value: { toolbar: "Alt+M" } });
      await invoke("plugin:store|save", { rid });
      const got = await invoke("plugin:store|get", { rid, key: "fps" });
      const missing = await invoke("plugin:store|get", { rid, key: "nothing" });
      invoke("report", { store: { rid, got, missing } });
    })())JS")
                    .ok());
    auto first = h.wait_key("store");
    ASSERT_TRUE(first.has_value());
    // The other window gets the same store object.
    ASSERT_TRUE(shell.window("drawing-overlay")
                    ->eval(R"JS((async () => {
      const rid = await invoke("plugin:store|load", { path: "settings.json" });
      invoke("report", { second: { rid, fps: await invoke("plugin:store|get", { rid, key: "fps" }) } });
    })())JS")
                    .ok());
    auto second = h.wait_key("second");
    ASSERT_TRUE(second.has_value());
    // plugin:store|get answers [value, found]: [60, true] for a saved key, [null, false] for a
    // missing one.
    EXPECT_EQ((*first)["store"]["got"], json::array({60, true}));
    EXPECT_EQ((*first)["store"]["missing"], json::array({nullptr, false}));
    // Loading the same path from another window returns the same resource id.
    EXPECT_EQ((*second)["second"]["rid"], (*first)["store"]["rid"]);
    EXPECT_EQ((*second)["second"]["fps"], json::array({60, true}));
  });
  // Unset only after the shell is gone, so the saved file is read from the temporary folder.
  unsetenv("XDG_DATA_HOME");
  // The file lives in the app's identifier folder under the data home.
  const fs::path file = data_home / "com.kardomine.vostrel" / "settings.json";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  json saved =
      json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(saved, (json{{"fps", 60}, {"shortcuts", {{"toolbar", "Alt+M"}}}}));
  fs::remove_all(data_home);
}

// Xvfb's screen is 1920x1080 at scale 1, and no window manager runs, so X reports exactly the
// geometry the shell sets.
TEST(GtkShell, WindowGeometryAfterMoveAndResizeMatchesX) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    auto main = shell.window("main");
    auto drawing = shell.window("drawing-overlay");
    auto display = main->current_display();
    ASSERT_TRUE(display.ok() && display->has_value());
    EXPECT_EQ((*display)->x, 0);
    EXPECT_EQ((*display)->y, 0);
    EXPECT_EQ((*display)->width, 1920u);
    EXPECT_EQ((*display)->height, 1080u);
    EXPECT_EQ((*display)->scale_factor, 1.0);

    // Before its first show, main sits centred where the configuration put it.
    ASSERT_TRUE(main->show().ok());
    auto centred = x_window_info("Vostrel");
    ASSERT_TRUE(centred.has_value());
    EXPECT_TRUE(centred->mapped);
    // Centring a 600x60 window on 1920x1080 gives x = (1920 - 600) / 2 = 660 and y = (1080 - 60) /
    // 2 = 510.
    EXPECT_EQ(centred->x, 660);
    EXPECT_EQ(centred->y, 510);
    EXPECT_EQ(centred->width, 600);
    EXPECT_EQ(centred->height, 60);

    struct Step {
      int32_t x, y;
      uint32_t width, height;
    };
    // The second step uses a negative y (-52) and expects X to keep it as given.
    for (const Step& step : {Step{100, 200, 640, 480}, Step{660, -52, 600, 60}, Step{0, 0, 300, 90}}) {
      SCOPED_TRACE(std::to_string(step.x) + "," + std::to_string(step.y));
      ASSERT_TRUE(main->set_position(step.x, step.y).ok());
      ASSERT_TRUE(main->set_size(step.width, step.height).ok());
      auto info = x_window_info("Vostrel");
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->x, step.x);
      EXPECT_EQ(info->y, step.y);
      EXPECT_EQ(info->width, static_cast<int>(step.width));
      EXPECT_EQ(info->height, static_cast<int>(step.height));
    }
    // Restores the configured 600x60. A zero width or a NaN height is refused.
    ASSERT_TRUE(main->set_logical_size(600, 60).ok());
    auto logical = x_window_info("Vostrel");
    EXPECT_EQ(logical->width, 600);
    EXPECT_EQ(logical->height, 60);
    EXPECT_FALSE(main->set_logical_size(0, 60).ok());
    EXPECT_FALSE(main->set_logical_size(600, std::nan("")).ok());

    // Arranges both windows for the screenshot: main near the top and the drawing overlay covering
    // the screen.
    ASSERT_TRUE(main->set_position(660, 20).ok());
    ASSERT_TRUE(drawing->set_position(0, 0).ok());
    ASSERT_TRUE(drawing->set_size(1920, 1080).ok());
    ASSERT_TRUE(drawing->show().ok());
    ASSERT_TRUE(main->set_always_on_top(false).ok());
    ASSERT_TRUE(main->set_always_on_top(true).ok());
    ASSERT_TRUE(main->focus().ok());
    pump_until([] { return false; }, 4.0);  // let both pages paint for the screenshot
    screenshot("shell-windows");

    ASSERT_TRUE(main->hide().ok());
    // Hiding unmaps the window in X.
    EXPECT_FALSE(x_window_info("Vostrel")->mapped);
  });
}

TEST(GtkShell, ACloseIsQueuedAndTheLabelIsFreedAfterwards) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    // A record whose label is already taken must be refused.
    WindowRecord duplicate;
    duplicate.label = "main";
    duplicate.url = "index.html";
    EXPECT_FALSE(shell.create_window(duplicate).ok());

    auto drawing = shell.window("drawing-overlay");
    ASSERT_TRUE(drawing->request_close().ok());
    EXPECT_NE(shell.window("drawing-overlay"), nullptr);  // still there until the loop runs
    ASSERT_TRUE(pump_until([&] { return shell.window("drawing-overlay") == nullptr; }));
    // The kept handle outlives its window, and every call through it reports failure.
    EXPECT_FALSE(drawing->show().ok());
    EXPECT_FALSE(drawing->eval("1").ok());
    EXPECT_FALSE(drawing->request_close().ok());

    // The label can be created again, visible and focused this time.
    WindowRecord record = make_app_config().windows[1];
    record.visible = true;
    record.focus = true;
    auto again = shell.create_window(record);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(h.wait_report([](const json& r) { return r.value("loaded", "") == "drawing"; }));
    EXPECT_TRUE(pump_until(
        [] { return x_window_info("Drawing Overlay") && x_window_info("Drawing Overlay")->mapped; }));
  });
}

// alert() must open a GTK message dialog that is transient for the page's window. The page's
// script stays blocked until the dialog is answered.
TEST(GtkShell, AlertShowsAGtkMessageDialogAndReturnsAfterItsAnswer) {
  run_scenario([](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    auto main = shell.window("main");
    ASSERT_TRUE(main->show().ok());
    ASSERT_TRUE(
        main->eval("alert('Recording failed: disk full'); invoke('report', {afterAlert: true})").ok());
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_toplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Recording failed: disk full");
    g_free(text);
    EXPECT_NE(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    pump_until([] { return false; }, 0.5);
    screenshot("alert");
    // The two reports are the "loaded" ones from both pages; afterAlert is not among them.
    EXPECT_TRUE(h.reports.size() == 2u);  // alert() has not returned yet
    // Answering the dialog lets alert() return and the script go on to report afterAlert.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    EXPECT_TRUE(h.wait_key("afterAlert").has_value());
  });
}

// Runs the folder picker twice, cancelled first and then accepted. It expects null on cancel and
// the chosen path on accept.
TEST(GtkShell, FolderDialogAnswersTheChosenFolderOrNull) {
  char pattern[] = "/tmp/vostrel-folder-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  run_scenario([&](Shell& shell, Harness& h) {
    ASSERT_TRUE(h.wait_loaded());
    auto main = shell.window("main");
    ASSERT_TRUE(main->show().ok());
    // json(folder).dump() yields a quoted, escaped string literal that can be placed directly in
    // the script.
    const std::string script =
        "invoke('plugin:dialog|open', {options: {directory: true, multiple: false, defaultPath: " +
        json(folder).dump() + "}}).then(p => invoke('report', {picked: p}))";
    for (bool accept : {false, true}) {
      SCOPED_TRACE(accept ? "accepted" : "cancelled");
      // Clears the reports so each round waits for its own "picked" report.
      h.reports.clear();
      ASSERT_TRUE(main->eval(script).ok());
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(
          pump_until([&] { return (dialog = find_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
      EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      if (accept) {
        // Selects the temporary folder, then pumps briefly so the chooser applies the selection
        // before the answer.
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
        pump_until([] { return false; }, 0.3);
      }
      gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      auto report = h.wait_key("picked");
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ((*report)["picked"], accept ? json(folder) : json());
    }
  });
  // Removes the temporary folder after the shell has finished.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vostrel
