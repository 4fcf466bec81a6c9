#pragma once

// The application context: everything the shell and the one-time setup read
// from the compiled-in configuration. Built once at start-up, never changed.

#include <memory>

#include "config/access_grants.h"
#include "config/app_config.h"
#include "platform/page_files.h"
#include "platform/tray.h"

namespace vostrel {

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  RgbaImage default_window_icon;  // also the tray icon
  std::shared_ptr<const PageFiles> page_files;
  AccessGrants grants;
};

// Builds the context around the page-file table, which it takes over.
AppContext build_app_context(std::unique_ptr<PageFiles> page_files);

// The body of the context-creation thread: only calls build_app_context.
AppContext context_thread_main(std::unique_ptr<PageFiles> page_files);

}  // namespace vostrel
