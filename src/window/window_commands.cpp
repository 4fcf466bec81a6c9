/*
 * Command handlers that look up the main window, read or change WindowStateManager's visibility
 * flag, and run the slide animations. WINDOW_HIDDEN_EVENT is emitted only after a slide-out
 * succeeds. toggle_window flips the flag under a brief lock and slides without holding it.
 * hide_main_window and show_main_window keep the lock for the whole slide, so a toggle waits for
 * them.
 */
#include "window/window_commands.h"

#include "common/utf8.h"
#include "recorder/recording_commands.h"
#include "window/slide.h"

namespace vostrel {

Result<std::string> toggle_window(App& app) {
  auto main = app.shell().window(MAIN_WINDOW_LABEL);
  if (!main) return fail("Window not found");
  const bool visible = app.window_state().toggle();
  const SlideAnimation animation;
  if (visible) {
    if (auto slid = slide_in_window(*main, animation, app.clock()); !slid) return fail(slid.error());
    (void)main->focus();
    return std::string("Window shown");
  }
  if (auto slid = slide_out_window(*main, animation, app.clock()); !slid) return fail(slid.error());
  (void)app.shell().emit(WINDOW_HIDDEN_EVENT, nullptr);
  return std::string("Window hidden");
}

Result<std::string> hide_main_window(App& app) {
  auto main = app.shell().window(MAIN_WINDOW_LABEL);
  if (!main) return fail("Window not found");
  // The lock stays held while slide_out_window sleeps between steps.
  auto state = app.window_state().lock();
  if (state.is_visible()) {
    // The flag is cleared before the slide, so a failed slide still leaves it false.
    state.is_visible() = false;
    if (auto slid = slide_out_window(*main, SlideAnimation{}, app.clock()); !slid) return fail(slid.error());
    (void)app.shell().emit(WINDOW_HIDDEN_EVENT, nullptr);
  }
  return std::string("Window hidden");
}

Result<std::string> set_window_size(App& app, double width, double height) {
  auto main = app.shell().window(MAIN_WINDOW_LABEL);
  if (!main) return std::string("Window not found");
  if (!valid_window_size(width, height)) return fail("invalid window size");
  if (auto sized = main->set_logical_size(width, height); !sized) return fail(sized.error());
  return std::string("Size updated");
}

Result<std::string> get_default_video_dir(App& app) {
  auto folder = default_recording_folder(app.known_folders());
  if (!folder) return fail("unknown path");
  return utf8_lossy(folder->native());
}

void show_main_window(App& app) {
  auto state = app.window_state().lock();
  if (state.is_visible()) {
    if (auto main = app.shell().window(MAIN_WINDOW_LABEL)) (void)main->focus();
    return;
  }
  // The flag is set before sliding and stays true even when no window is found or the slide fails.
  state.is_visible() = true;
  if (auto main = app.shell().window(MAIN_WINDOW_LABEL)) {
    (void)slide_in_window(*main, SlideAnimation{}, app.clock());
    (void)main->focus();
  }
}

}  // namespace vostrel
