/*
 * Assembles the start-up context from the compiled-in configuration. The package info is made
 * after the configuration because it is derived from it. The context then takes over the page-file
 * table as shared, read-only data.
 */
#include "config/app_context.h"

#include <utility>

#include "config/default_icon.h"

namespace vostrel {

AppContext build_app_context(std::unique_ptr<PageFiles> page_files) {
  AppContext context;
  context.config = make_app_config();
  context.package_info = make_package_info(context.config);
  context.grants = AccessGrants::for_app();
  context.default_window_icon = default_window_icon();
  context.page_files = std::move(page_files);
  return context;
}

AppContext context_thread_main(std::unique_ptr<PageFiles> page_files) {
  return build_app_context(std::move(page_files));
}

}  // namespace vostrel
