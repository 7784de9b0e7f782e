/*
 * Builds the mobile runtime's host for Linux, registers it with the application, keeps a repeating
 * health pass going and answers the mobile commands. init_mobile_runtime registers the host first,
 * because both the wrappers and the health pass find it among the application's states. Wrappers
 * go through with_host or with_arg, which answer lookup and decoding errors, so a body runs only
 * with a valid host and argument. Background work refers to the application weakly and stops once
 * it is gone.
 */
#include "main/wrappers_mobile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "framework/app_core.hpp"
#include "main/wrappers.hpp"
#include "main/wrappers_mobile_assets.hpp"
#include "mobile/commands/app_commands.hpp"
#include "mobile/commands/runtime_commands.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/proc_process_table.hpp"

namespace quorlane::main_app {

namespace {

using mobile::MobileHost;

// Events to every web view; the runtime keeps no hold on the application.
class AppEventSink final : public platform::EventSink {
 public:
  explicit AppEventSink(std::weak_ptr<framework::AppCore> core) : core_(std::move(core)) {}
  void emit(std::string_view event, std::string payload_json) override {
    // An event that comes after the application has gone is dropped silently. The name is copied
    // into a string because the view need not outlive this call.
    if (auto core = core_.lock()) framework::AppHandle(core).emit(std::string(event), std::move(payload_json));
  }

 private:
  // A strong pointer would close a cycle: the application's states own the host, the host holds
  // its services, and the services hold this sink.
  std::weak_ptr<framework::AppCore> core_;
};

bool kvm_opens_read_write() {
  // Opening the device tests its presence and the permission to read and write in one step.
  // O_CLOEXEC keeps the descriptor out of programs that another thread may start meanwhile.
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  // Any failure counts as not usable, whether the device is missing or access is denied.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void answer_done(framework::CommandCall& call, const std::expected<void, std::string>& done) {
  if (!done) return fail(call, done.error());
  reply_null(call);
}

// Decodes the injected host, then runs the rest of the wrapper.
template <class Body>
void with_host(framework::CommandCall& call, Body body) {
  // The host is resolved before any JSON parameter, so a missing host is reported ahead of a bad
  // argument. The args object lives here and is lent to the body, which must answer the call
  // before it returns.
  CallArgs args(call);
  auto host = args.state<MobileHost>("state");
  if (!host) return fail(call, host.error());
  body(**host, args);
}

// A wrapper whose one JSON parameter is `key`, of type T.
template <class T, class Body>
void with_arg(framework::CommandCall& call, std::string_view key, Body body) {
  with_host(call, [&](MobileHost& host, CallArgs& args) {
    auto value = args.arg<T>(key);
    if (!value) return fail(call, value.error());
    // The decoded value is moved out, so a body may take it by value without a copy or bind it to
    // a const reference.
    body(host, std::move(*value));
  });
}

// Schedules one delayed pass, which schedules the next when it is done. If the application has
// gone, the lock fails and the chain ends without any cancel step.
void schedule_health_pass(const std::weak_ptr<framework::AppCore>& weak) {
  auto core = weak.lock();
  if (!core) return;
  const MobileHost* host = core->states().find<MobileHost>();
  // The period is looked up again for every pass. With no host registered, the default of a fresh
  // MobileTimings is used.
  const auto period = host != nullptr ? host->services.timings.health_period : mobile::MobileTimings{}.health_period;
  core->runtime().spawn_blocking_after(period, "mobile-health-watch", [weak] {
    // The strong hold lasts only for this block and is released before the next pass is scheduled.
    // The host is searched for again, since the pointer found while scheduling may no longer be
    // valid.
    if (auto alive = weak.lock()) {
      if (MobileHost* found = alive->states().find<MobileHost>()) mobile::runtime_health_pass(*found);
    }
    // Scheduled only after the pass returns, so passes of one chain never overlap and the period
    // is a gap, not a fixed rate. If the period were 10 s and a pass took 3 s, passes would start
    // about 13 s apart.
    schedule_health_pass(weak);
  });
}

}  // namespace

// The application must already be owned by a shared pointer, because the event sink is made from
// shared_from_this.
mobile::MobileServices linux_mobile_services(const framework::AppHandle& app) {
  mobile::MobileServices services;
  services.children = std::make_shared<platform::linux_backend::PosixChildRunner>();
  // A factory, not a table: each call makes a new ProcProcessTable that belongs to the caller.
  services.processes = [] { return std::make_unique<platform::linux_backend::ProcProcessTable>(); };
  // A plain pointer that owns nothing, so the clock must outlive the services.
  services.clock = &platform::system_clock();
  services.sleep = [](mobile::milliseconds ms) { std::this_thread::sleep_for(ms); };
  services.events = std::make_shared<AppEventSink>(app.core().shared_from_this());
  services.env = mobile::process_environment();
  // The function itself is stored, so the device is probed at each use and a later change in
  // access is noticed.
  services.kvm_usable = kvm_opens_read_write;
  // Read from the environment captured above, so services.env must be filled first.
  services.adb_server_port = mobile::program_adb_server_port(services.env);
  return services;
}

// Returns at once, and the first pass runs one period later. Each call starts a chain of its own,
// so call it once per application.
void start_runtime_health_watch(const framework::AppHandle& app) { schedule_health_pass(app.core().shared_from_this()); }

// Ownership of the host moves to the application's states, where with_host and the health pass
// look it up by type.
void register_mobile_host(const framework::AppHandle& app) {
  auto host = mobile::build_mobile_host(app.data_dir(), linux_mobile_services(app), linux_asset_side(),
                                       mobile::assets::asset_settings_from_environment());
  (void)app.core().states().manage(std::move(host));
}

// The host comes first so that the first health pass is already scheduled with the host's own
// period and not the default.
void init_mobile_runtime(const framework::AppHandle& app) {
  register_mobile_host(app);
  start_runtime_health_watch(app);
  start_runtime_update_check(app);
}

// ---------------------------------------------------------------- mobile_runtime_

void wrap_mobile_runtime_start(framework::CommandCall& call) {
  with_arg<mobile::StartProfile>(call, "profile", [&](MobileHost& host, mobile::StartProfile profile) {
    answer_done(call, mobile::mobile_runtime_start(host, std::move(profile)));
  });
}

void wrap_mobile_runtime_stop(framework::CommandCall& call) {
  // The unnamed CallArgs shows that no JSON parameter is read, so arguments sent with such a
  // command are never parsed.
  with_host(call, [&](MobileHost& host, CallArgs&) { answer_done(call, mobile::mobile_runtime_stop(host)); });
}

void wrap_mobile_runtime_suspend(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { answer_done(call, mobile::mobile_runtime_suspend(host)); });
}

void wrap_mobile_runtime_resume(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { answer_done(call, mobile::mobile_runtime_resume(host)); });
}

void wrap_mobile_runtime_remove(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { answer_done(call, mobile::mobile_runtime_remove(host)); });
}

void wrap_mobile_runtime_status(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { reply(call, mobile::mobile_runtime_status(host)); });
}

void wrap_mobile_runtime_health(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { reply(call, mobile::mobile_runtime_health(host)); });
}

void wrap_mobile_runtime_resources(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { reply(call, mobile::mobile_runtime_resources(host)); });
}

void wrap_mobile_runtime_logs_tail(framework::CommandCall& call) {
  with_arg<std::optional<std::uint32_t>>(call, "n", [&](MobileHost& host, std::optional<std::uint32_t> n) {
    // An absent n is passed on as an empty optional, which leaves the choice of a default to the
    // body.
    reply(call, mobile::mobile_runtime_logs_tail(host, n));
  });
}

void wrap_mobile_runtime_snapshot_save(framework::CommandCall& call) {
  with_arg<std::string>(call, "kind", [&](MobileHost& host, std::string kind) {
    reply(call, mobile::mobile_runtime_snapshot_save(host, std::move(kind)));
  });
}

void wrap_mobile_runtime_snapshot_restore(framework::CommandCall& call) {
  with_arg<std::string>(call, "id", [&](MobileHost& host, const std::string& id) {
    answer_done(call, mobile::mobile_runtime_snapshot_restore(host, id));
  });
}

void wrap_mobile_runtime_snapshot_list(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { reply(call, mobile::mobile_runtime_snapshot_list(host)); });
}

void wrap_mobile_runtime_snapshot_prune(framework::CommandCall& call) {
  with_arg<std::optional<mobile::PrunePolicy>>(call, "policy",
                                               [&](MobileHost& host, const std::optional<mobile::PrunePolicy>& policy) {
                                                 // The body's result is not reported, so null means
                                                 // only that the prune returned. An absent policy
                                                 // reaches it as an empty optional, while one that
                                                 // does not decode fails before this point.
                                                 mobile::mobile_runtime_snapshot_prune(host, policy);
                                                 reply_null(call);
                                               });
}

// ---------------------------------------------------------------- mobile_app_

void wrap_mobile_app_list_packages(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { reply(call, mobile::mobile_app_list_packages(host)); });
}

void wrap_mobile_app_install(framework::CommandCall& call) {
  with_arg<mobile::InstallRequest>(call, "request", [&](MobileHost& host, const mobile::InstallRequest& request) {
    // Answers null on success; an install request that does not decode never reaches the body.
    answer_done(call, mobile::mobile_app_install(host, request));
  });
}

void wrap_mobile_app_uninstall(framework::CommandCall& call) {
  with_arg<std::string>(call, "package", [&](MobileHost& host, const std::string& package) {
    answer_done(call, mobile::mobile_app_uninstall(host, package));
  });
}

void wrap_mobile_app_launch(framework::CommandCall& call) {
  with_arg<std::string>(call, "package", [&](MobileHost& host, const std::string& package) {
    // Launching answers the value its body returns, unlike stopping and uninstalling, which answer
    // null.
    reply(call, mobile::mobile_app_launch(host, package));
  });
}

void wrap_mobile_app_stop(framework::CommandCall& call) {
  with_arg<std::string>(call, "package", [&](MobileHost& host, const std::string& package) {
    answer_done(call, mobile::mobile_app_stop(host, package));
  });
}

void wrap_mobile_app_foreground(framework::CommandCall& call) {
  with_host(call, [&](MobileHost& host, CallArgs&) { reply(call, mobile::mobile_app_foreground(host)); });
}

}  // namespace quorlane::main_app
