#pragma once

// One App wired to the fakes; every fake logs into shell.log.

#include "fakes/fake_services.h"
#include "fakes/fake_shell.h"
#include "lib/app.h"

namespace vostrel::fakes {

struct AppFixture {
  FakeShell shell;
  FakeDisplays displays;
  FakeKnownFolders folders;
  FakeRecorder recorder;
  FakeClock clock{&shell.log};
  App app{shell, displays, folders, recorder, RgbaImage{2, 2, std::vector<uint8_t>(16, 0xff)}, clock};

  AppFixture() { recorder.log = &shell.log; }

  // A display record of the size, origin and scale given.
  static CurrentDisplay display(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0) {
    return CurrentDisplay{x, y, w, h, scale};
  }
};

}  // namespace vostrel::fakes
