/*
 * Takes the process from its arguments to the event loop and then ends or replaces it. run_from
 * builds the context on a short-lived thread, takes the instance lock under a path derived from
 * that context, prepares the environment and logging, and only then creates the state and the
 * shell. configure_shell wires callbacks that refer to that state, so the state has to outlive the
 * shell. The loop's exit code goes to end_process, which either exits or executes the program
 * again. Unrecoverable failures before the loop leave through _Exit with one shared status.
 */
#include "app/startup/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include <curl/curl.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include "app/app_modules.hpp"
#include "app/commands/command_catalog.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/lifecycle/lifecycle_module.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/instance_lock.hpp"
#include "app/startup/run_events.hpp"
#include "app/startup/setup_hook.hpp"
#include "app/state/app_state.hpp"
#include "app/window/bootstrap_command.hpp"
#include "app/window/focus_main_window.hpp"
#include "app/window/shell_handlers.hpp"
#include "app/window/startup_flag.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "platform/desktop/desktop_session.hpp"
#include "platform/desktop/instance_slot_current.hpp"
#include "tasks/tickets/ticket_state.hpp"
#include "updates/update_installer.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::app {
namespace {

constexpr int kStatusUnrecoverable = 101;

// Lives on the stack of build_context_on_thread, which joins the thread before reading it. An
// empty `result` means the thread stored nothing; a filled one holds either the context or the
// build's error.
struct ContextJob {
  ContextBuilder build;
  std::optional<std::expected<web::ShellContext, web::ContextError>> result;
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  ::pthread_setname_np(::pthread_self(), "vz-context");
  job->result = job->build();
  if (!*job->result) {
    // The texts are copied into strings because %s needs a terminating null; the temporaries last
    // until fprintf returns.
    std::fprintf(stderr, "velmora-zenth-desktop: %s (%s)\n", std::string(web::message(job->result->error())).c_str(),
                 std::string(web::code(job->result->error())).c_str());
  }
  return nullptr;
}

// The message names only our own fixed sentences, so it goes to standard
// error as it is; once the panic hook is in place (`reporter`) the crash
// report follows it (the report itself never carries a message).
[[noreturn]] void fail_unrecoverable(std::string_view message, const StartupHooks* reporter,
                                     std::source_location where = std::source_location::current()) {
  // _Exit below flushes no stdio buffers and runs no exit handlers or destructors, so pending
  // output has to be written here.
  std::fflush(nullptr);
  std::fprintf(stderr, "velmora-zenth-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
  if (reporter != nullptr && reporter->report_fatal) reporter->report_fatal(where);
  std::_Exit(kStatusUnrecoverable);
}

// Levels are bit flags and GLib may add others, such as the fatal flag, so bits are tested rather
// than values compared. The most severe match wins; message and info records both end up as Info.
core::LogLevel level_of(GLogLevelFlags level) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return core::LogLevel::Error;
  if ((level & G_LOG_LEVEL_WARNING) != 0) return core::LogLevel::Warn;
  if ((level & G_LOG_LEVEL_DEBUG) != 0) return core::LogLevel::Debug;
  return core::LogLevel::Info;
}

GLogWriterOutput forward_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view message;
  std::string_view domain;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // GLib marks a null-terminated value with length -1, while zero or more is a byte count. Only
    // the former may be read as a C string below.
    if (fields[i].length >= 0) continue;  // binary fields carry nothing we show
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
  }
  core::log(level_of(level), "glib.log", {{"domain", domain}, {"message", message}});
  return G_LOG_WRITER_HANDLED;
}

// Records that GLib, GTK and WebKit emit through their own logging go
// through the same logger and filter.
void forward_library_logs() { g_log_set_writer_func(&forward_glib_record, nullptr, nullptr); }

// Test builds let a WebDriver session drive the window when the test asks
// for it. Any local process could then drive it, so other builds never do.
bool automation_requested(const std::vector<std::string>& arguments) {
  // Only the exact argument counts; "--automation=1" would not match.
  const bool asked = std::find(arguments.begin(), arguments.end(), "--automation") != arguments.end();
#ifdef VZ_AUTOMATION_BUILD
  if (asked) core::log_warn("startup.automation_enabled");
  return asked;
#else
  if (asked) core::log_warn("startup.automation_unavailable");
  return false;
#endif
}

shell::ShellBuilder configure_shell(AppState& state, const StartupFailedFlag& startup_failed,
                                    std::chrono::steady_clock::time_point start, const StartupHooks& hooks,
                                    bool automation) {
  shell::ShellBuilder builder;
  if (automation) builder.automation();
  builder.single_instance([startup_failed](shell::AppHandle& app, std::vector<std::string>, std::string) {
    focus_main_window_for_second_launch(app, startup_failed);
  });
  builder.native_dialogs();
  // The in-app updater (its feed and key are in the context), the transcript
  // search and the quit guard register here once they exist.
  builder.window_state();
  // The builder takes over this pointer at the end, so the weak reference for the setup step has
  // to be made before that move. Being weak, it lets the callbacks below outlive the dispatcher
  // without keeping it alive.
  auto dispatcher = std::make_shared<commands::Dispatcher>(state);
  // The quit drains the calls the dispatcher still runs; the coordinator
  // exists once the setup step has built it.
  builder.setup([&state, setup = make_setup_hook(state, startup_failed, start, hooks),
                 calls = std::weak_ptr<commands::Dispatcher>(dispatcher)](shell::AppHandle& app) {
    // Has to run first: the lookups that follow find only what is registered by then, and each one
    // that comes back empty just skips its part.
    setup(app);
    if (auto modules = state.registered<AppModules>(); modules && modules->lifecycle) {
      modules->lifecycle->return_memory_when_quiet([calls] {
        const auto dispatcher = calls.lock();
        return dispatcher ? dispatcher->calls_made() : 0;
      });
      auto tickets = state.registered<tasks::tickets::TicketState>();
      if (auto durations = state.registered<ShellDurations>(); tickets && durations) {
        // The pool pointer owns nothing: it aliases an empty shared_ptr, so the pool stays valid
        // only as long as the state. The watch pointer shares ownership of the whole durations
        // object while pointing at one member, which keeps that member alive.
        modules->lifecycle->read_board_ahead(
            std::move(tickets), std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &state.blocking_pool()),
            std::shared_ptr<core::Watch<bool>>(durations, &durations->first_screen_answered));
      }
    }
    if (auto coordinator = state.registered<QuitCoordinator>()) {
      coordinator->set_call_drain([calls](const core::Clock& clock, core::SteadyTime deadline) {
        return commands::drain_calls(calls, clock, deadline);
      });
    }
  });
  builder.on_page_load(make_page_load_handler(state, startup_failed));
  builder.on_window_event(make_window_event_handler(state));
  builder.command_handler(std::move(dispatcher));
  return builder;
}

// Starts `path` in place of this process, with `name` as its argv[0];
// returns only when that cannot be done.
void exec_program(const std::string& path, const std::string& name) {
  // The list holds argv[0] alone, so a restarted program does not receive the arguments of this
  // launch. execv leaves the strings unchanged, which makes the const_cast harmless.
  char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
  ::execv(path.c_str(), argv);
}

// Flushes first because a successful exec discards unwritten stdio buffers. A restart tries the
// resolved path, then the image this process runs from; if both return, the process exits with the
// restart code itself.
[[noreturn]] void end_process(int code, const std::string& program) {
  std::fflush(nullptr);
  if (code == shell::kRestartExitCode) {
    exec_program(restart_program().string(), program);
    exec_program("/proc/self/exe", program);
  }
  std::exit(code);
}

}  // namespace

std::filesystem::path restart_program() {
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr) {
    if (auto usable = updates::usable_appimage(image)) return *usable;
  }
  std::error_code error;
  std::string installed = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || installed.empty() || installed.front() != '/') return "/proc/self/exe";
  // Linux appends this suffix to the link target once the running file has been unlinked, as when
  // a package replaces it. "/usr/bin/app (deleted)" has 22 characters and is cut by 10 to
  // "/usr/bin/app", the path where the new file lies.
  constexpr std::string_view kReplaced = " (deleted)";
  if (installed.ends_with(kReplaced)) installed.resize(installed.size() - kReplaced.size());
  return installed;
}

// The original program name is not at hand here, so the resolved path also serves as argv[0].
void restart_process_now() {
  std::fflush(nullptr);
  const std::string program = restart_program().string();
  exec_program(program, program);
  exec_program("/proc/self/exe", program);
  std::_Exit(1);
}

std::expected<web::ShellContext, ContextThreadError> build_context_on_thread(ContextBuilder build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return std::unexpected(ContextThreadError::ThreadUnavailable);
  pthread_t thread;
  // The steps short-circuit: if the stack size is refused, no thread is started with a default
  // stack instead.
  const bool created = ::pthread_attr_setstacksize(&attributes, kContextThreadStackBytes) == 0 &&
                       ::pthread_create(&thread, &attributes, &run_context_job, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  // `thread` is only set when creation succeeded, so `created` must be tested before the join. The
  // join also makes the job's result visible here and ends the thread's use of the local job.
  if (!created || ::pthread_join(thread, nullptr) != 0 || !job.result) {
    return std::unexpected(ContextThreadError::ThreadUnavailable);
  }
  if (!*job.result) return std::unexpected(ContextThreadError::BuildFailed);
  return std::move(**job.result);
}

std::optional<std::filesystem::path> prepare_crash_log_folder(
    const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  const std::filesystem::path logs = *app_data_dir / "logs";
  std::error_code error;
  std::filesystem::create_directories(logs, error);
  if (error) return std::nullopt;
  // create_directories accepts an existing link to a directory, so the entry itself is examined
  // without following it. This has to precede canonical, which would resolve the link and hide it.
  const auto status = std::filesystem::symlink_status(logs, error);
  if (error || std::filesystem::is_symlink(status)) return std::nullopt;
  std::filesystem::path canonical = std::filesystem::canonical(logs, error);
  if (error) return std::nullopt;
  if (!core::harden_private_path(canonical, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::nullopt;
  }
  return canonical;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void run_from(std::chrono::steady_clock::time_point start, std::string program, std::vector<std::string> arguments,
              StartupHooks hooks) {
  auto context = build_context_on_thread([] {
    return web::build_shell_context(web::embedded_frontend(), web::embedded_window_icon(),
                                    commands::main_window_commands());
  });
  // Nothing has been printed yet in this case, whereas a failed build has already named its cause
  // from the thread. No reporter is passed because the panic hook is installed later.
  if (!context && context.error() == ContextThreadError::ThreadUnavailable) {
    fail_unrecoverable("unable to create thread with 8MiB stack", nullptr);
  }
  if (!context) {
    std::fprintf(stderr, "velmora-zenth-desktop: the generated shell context failed during creation\n");
    std::_Exit(kStatusUnrecoverable);
  }

  const shell::PathResolver paths(context->identifier, shell::PathEnvironment::from_process());
  // The folder depends on the context's identifier, which is why the context is built before the
  // lock is tried. A second launch is turned away before the toolkit environment, curl and logging
  // are set up.
  InstanceLock lock = acquire_instance_lock(paths.app_data_dir());
  if (lock.outcome == LockOutcome::HeldElsewhere) {
    platform::instance_slot_current::refuse(context->identifier, arguments);
  }

  g_set_prgname(context->identifier.c_str());
  // The names are kept because logging is not ready yet: they are logged further down and also
  // handed to the state's options.
  const std::vector<std::string> overrides = platform::desktop_session::configure_toolkit_environment();
  // Global initialisation belongs before other threads use libcurl; the context thread has been
  // joined and the state does not exist yet.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (hooks.install_panic_hook) hooks.install_panic_hook();
  const StartupHooks* crash_reporter = hooks.install_panic_hook ? &hooks : nullptr;
  if (core::init_logging_from_environment()) forward_library_logs();
  // Not fatal: the launch goes on without the lock, and the warning waits until logging is
  // initialised.
  if (lock.outcome == LockOutcome::Unavailable) {
    core::log_warn("startup.instance_lock_unavailable", {{"reason", lock.unavailable_reason}});
  }
  for (const std::string& name : overrides) core::log_info("startup.toolkit_default", {{"variable", name}});

  // Terminals the program starts never inherit the variables it set for its
  // own toolkit. The state outlives the event loop; its runtime stops before
  // the process ends.
  AppStateOptions options;
  options.terminal_removed_variables = overrides;
  options.record_duration = hooks.record_duration;
  options.session_sweeper = hooks.session_sweeper;
  AppState state(std::move(options));
  const StartupFailedFlag startup_failed;
  auto built =
      configure_shell(state, startup_failed, start, hooks, automation_requested(arguments)).build(std::move(*context));
  if (!built) {
    fail_unrecoverable("Velmora runtime failed: " + std::string(shell::message(built.error())), crash_reporter);
  }
  std::unique_ptr<shell::Shell> app = std::move(*built);

  // Without a usable folder the start continues and the hook is not told of one.
  if (auto folder = prepare_crash_log_folder(app->handle().path().app_data_dir())) {
    if (hooks.set_crash_log_directory) hooks.set_crash_log_directory(*folder);
  }
  // The lock's descriptor moves into the event handler, so `lock` no longer holds it after this
  // line.
  const int code = app->run(make_run_event_handler(state, startup_failed, std::move(lock.descriptor), hooks));
  // Must be explicit: neither a successful exec nor std::exit runs the destructors of this
  // function's locals.
  state.stop_runtime();
  end_process(code, program);
}

}  // namespace vz::app
