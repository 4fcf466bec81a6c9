/*
 * Runs context_thread_main on a joined pthread with an enlarged stack. The page files go in, and
 * the context or an error message comes back, through a ThreadWork that lives on the caller's
 * stack. This is valid only because the caller blocks in pthread_join until the thread ends.
 * Exceptions are caught inside the thread function so that none leaves it.
 */
#include "platform/linux/context_thread_posix.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace vostrel {
namespace {

struct ThreadWork {
  std::unique_ptr<PageFiles> page_files;
  std::optional<AppContext> context;
  std::string error;
};

void* context_creation_thread(void* arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  try {
    work->context = context_thread_main(std::move(work->page_files));
  } catch (const std::exception& e) {
    work->error = e.what();
  } catch (...) {
    work->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<AppContext, ContextThreadFailure> build_app_context_on_context_thread(
    std::unique_ptr<PageFiles> page_files) {
  ThreadWork work;
  work.page_files = std::move(page_files);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread;
  // The thread is created only if the stack size was accepted; either failure reaches the same
  // report.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_creation_thread, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(ContextThreadFailure{
        true, "unable to create thread with 8MiB stack: " + std::string(std::strerror(rc))});
  }
  // The name only labels the thread for tools, and its result is ignored.
  pthread_setname_np(thread, "context-create");
  pthread_join(thread, nullptr);
  // An empty context means one of the catch blocks ran, and error holds its text.
  if (!work.context) {
    return fail(ContextThreadFailure{
        false, "the generated application context failed during creation: " + work.error});
  }
  return std::move(*work.context);
}

}  // namespace vostrel
