#include "server/server_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "clients/camera_client.h"
#include "clients/client_services.h"
#include "clients/last_camera.h"
#include "clients/video_device_backend.h"
#include "com/apartment.h"
#include "com/class_factory.h"
#include "com/class_objects.h"
#include "core/process_state.h"
#include "core/server_mutexes.h"
#include "device/device_list.h"
#include "device/discovery.h"
#include "device/sound_input_device.h"
#include "device/sound_output_device.h"
#include "drivers/sim_control_handler.h"
#include "drivers/simulator.h"
#include "drivers/v4l2/driver.h"
#include "dshow/device_enum.h"
#include "ipc/server.h"
#include "ipc/vidane_ctrl.h"
#include "media/disk_fake.h"
#include "platform/clock.h"
#include "platform/descriptor_limit.h"
#include "platform/log.h"
#include "platform/message_queue.h"
#include "platform/pcm_input.h"
#include "platform/power_broadcast.h"
#include "platform/registry_store.h"
#include "platform/registry_store_recovery.h"
#include "platform/sleep_monitor.h"
#include "platform/sound_player.h"
#include "platform/udev_monitor.h"
#include "platform/window.h"
#include "plug/plug_runtime.h"
#include "plug/plug_window.h"
#include "runtime/notify_clients.h"
#include "runtime/shutter_sound.h"
#include "runtime/video_device.h"
#include "runtime/video_device_camera.h"
#include "server/client_window_host.h"
#include "server/command_line.h"
#include "server/module_lifetime.h"
#include "server/query_dispatcher.h"
#include "server/registration.h"
#include "vfw/decompressor_filter.h"

namespace vidane::server {

namespace {

// Time given to calls in progress after the class object is revoked.
constexpr std::uint32_t kShutdownGraceMs = 1000;

// The class object makes objects as T(outer, args...); the client object takes its services first.
class ServedCameraClient final : public clients::CameraClient {
 public:
  ServedCameraClient(com::IUnknown* outer, const clients::ClientServices* services)
      : CameraClient(*services, outer) {}
};

int RunRegistration(CommandLineAction action) {
  // A damaged store is kept aside here too, so that registering starts a fresh one.
  std::optional<platform::StoreRecovery> recovery;
  auto store = platform::OpenCheckedDefaultStore(&recovery);
  if (!store.ok()) {
    std::fprintf(stderr, "vidanes: %s\n", store.error().message.c_str());
    return 1;
  }
  Status status;
  if (action == CommandLineAction::kRegister) {
    auto module = CurrentModulePath();
    if (!module.ok()) {
      std::fprintf(stderr, "vidanes: %s\n", module.error().message.c_str());
      return 1;
    }
    status = RegisterServer(**store, *module);
  } else {
    status = UnregisterServer(**store);
  }
  if (!status.ok()) {
    std::fprintf(stderr, "vidanes: %s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}

// SIGTERM and SIGINT end the server through the same shut-down as the idle monitor: a thread
// waits for them and posts the quit message to the main thread. They are blocked in every
// thread, so this one is the only receiver.
class TerminationSignals {
 public:
  TerminationSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGUSR1);  // our own wake-up for the end of the server
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~TerminationSignals() {
    if (waiter_.joinable()) {
      pthread_kill(waiter_.native_handle(), SIGUSR1);
      waiter_.join();
    }
  }

  void Start(platform::ThreadId main_thread) {
    waiter_ = std::thread([this, main_thread] {
      int signal = 0;
      while (sigwait(&set_, &signal) == 0) {
        if (signal == SIGUSR1) return;
        platform::PostQuit(main_thread);
      }
    });
  }

 private:
  sigset_t set_;
  std::thread waiter_;
};

// The server works in its state folder, so that a relative path a client still sends means the
// same whichever folder the server was started from.
void EnterStateFolder() {
  // The folders named by a relative VIDANE_HOME must not move with the working directory.
  if (const char* home = std::getenv("VIDANE_HOME"); home && *home && *home != '/') {
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(home, ec).string();
    if (!ec) ::setenv("VIDANE_HOME", absolute.c_str(), 1);
  }
  auto file = platform::RegistryStore::DefaultFile();
  if (!file.ok()) {
    VIDANE_LOG_WARNING("server", "no state folder: %s", file.error().message.c_str());
    return;
  }
  const std::string folder = std::filesystem::path(*file).parent_path().string();
  if (::chdir(folder.c_str()) != 0) {
    VIDANE_LOG_WARNING("server", "cannot work in the state folder %s: %s", folder.c_str(),
                       std::strerror(errno));
  }
}

// Closes the camera use of every client that has a camera, and keeps any client from opening one
// afterwards, so that no client is left pointing at a VideoDevice that the runtime stop deletes.
// Clients may still call in (the transport serves until the end) and be released meanwhile.
void CloseClientCameras(clients::VideoDeviceBackend& cameras) {
  core::ServerLockGuard guard(core::Process().server_lock);
  // The whole pass holds the lock, however long it takes to get: a client whose last release is
  // under way waits for it before it leaves the table, so every entry seen here stays alive.
  guard.AcquireUntilOwned();
  cameras.RefuseOpens();
  core::PointerList<clients::CameraClient*>& table = core::Process().client_table;
  for (std::int32_t i = 0; i < table.Count(); ++i) {
    clients::CameraClient* client = table.Get(i);
    if (client && client->device()) client->CloseDevice();
  }
}

// With VIDANE_DISK_FAKE the recordings run on a stand-in disk (media/disk_fake.h); an unusable
// value leaves them on the real one.
void UseDiskFake(runtime::VideoDevice::Services* video) {
  const char* text = std::getenv("VIDANE_DISK_FAKE");
  if (!text || !*text) return;
  auto settings = media::ParseDiskFake(text);
  if (!settings.ok()) {
    std::fprintf(stderr, "vidanes: %s; recording on the real disk\n",
                 settings.error().message.c_str());
    VIDANE_LOG_ERROR("server", "%s; recording on the real disk", settings.error().message.c_str());
    return;
  }
  VIDANE_LOG_WARNING("server", "recordings run on the disk fake \"%s\", not the real disk", text);
  auto fake = std::make_shared<media::DiskFake>(settings.value());
  video->frame_recording = fake->FrameRecorderEnvironment();
  video->recording = fake->ContinuousRecordingEnvironment();
}

int RunServer(const std::optional<std::string>& drivers_switch) {
  core::ProcessState& p = core::Process();
  TerminationSignals signals;
  // Every client connection holds a descriptor: the soft limit's default would cap the clients.
  if (auto limit = platform::RaiseDescriptorLimit(); !limit.ok()) {
    VIDANE_LOG_WARNING("server", "%s", limit.error().message.c_str());
  }

  EnterStateFolder();
  // A damaged store is kept aside and a fresh one started (the user hears of it on the next
  // camera list).
  std::optional<platform::StoreRecovery> recovery;
  auto store = platform::OpenCheckedDefaultStore(&recovery);
  if (!store.ok()) {
    // Preferences then fail to open, as for a key that cannot be created; the server still runs.
    std::fprintf(stderr, "vidanes: %s\n", store.error().message.c_str());
  } else if (recovery) {
    // The fresh store does not know this server: register it again so that clients still find it.
    auto module = CurrentModulePath();
    Status registered = module.ok() ? RegisterServer(**store, *module) : Status(module.error());
    if (!registered.ok()) {
      VIDANE_LOG_ERROR("registry", "registering the server in the fresh store: %s",
                       registered.error().message.c_str());
    }
  }

  core::ServerMutexes mutexes;

  ServerCommands commands;
  clients::ClientServices services;
  services.commands = &commands;
  services.windows = &runtime::SystemClientWindows();
  services.registry = store.ok() ? store->get() : nullptr;

  // Cameras whose pins give a compressed format are decoded on the way to the server's sinks.
  vfw::RegisterDecompressorFilter();

  // The machine's sound output comes first among the audio renderers, so that a camera's audio
  // monitor plays on the speakers.
  const int sound_output =
      dshow::DeviceProviderRegistry::Global().Register(device::CreateSoundOutputProvider());
  struct SoundOutputRegistration {
    int token;
    ~SoundOutputRegistration() { dshow::DeviceProviderRegistry::Global().Unregister(token); }
  } sound_output_registration{sound_output};

  // The camera drivers list their devices with the system device enumerator before the first
  // scan: the V4L2 driver the machine's webcams (or, with VIDANE_V4L2_FAKE, recorded ones), the
  // simulated driver its cameras (the default one when none are configured). By default the
  // simulated camera stands in when no real camera is present.
  const char* drivers_env = std::getenv("VIDANE_DRIVERS");
  auto choice = drivers::v4l2::ParseDriverChoice(drivers_switch ? *drivers_switch
                                                 : drivers_env  ? drivers_env
                                                                : "");
  if (!choice.ok()) {
    std::fprintf(stderr, "vidanes: %s; running the default drivers\n",
                 choice.error().message.c_str());
    choice = drivers::v4l2::DriverChoice{};
  }
  std::unique_ptr<drivers::v4l2::V4l2Driver> v4l2;
  if (choice->v4l2) {
    const char* fake = std::getenv("VIDANE_V4L2_FAKE");
    auto started = drivers::v4l2::V4l2Driver::Start(fake && *fake ? std::optional<std::string>(fake)
                                                                  : std::nullopt);
    if (started.ok()) {
      v4l2 = std::move(started.value());
    } else {
      std::fprintf(stderr, "vidanes: V4L2 cameras: %s\n", started.error().message.c_str());
    }
  }
  using SimChoice = drivers::v4l2::DriverChoice::Sim;
  const bool run_sim =
      choice->sim == SimChoice::kAlways ||
      (choice->sim == SimChoice::kWithoutRealCameras && !(v4l2 && v4l2->HasCameras()));
  std::unique_ptr<drivers::Simulator> simulator;
  if (services.registry && run_sim) {
    auto started = drivers::Simulator::Start({services.registry});
    if (started.ok()) {
      simulator = std::move(started.value());
    } else {
      std::fprintf(stderr, "vidanes: simulated cameras: %s\n", started.error().message.c_str());
    }
  }

  // The machine's sound input comes after the simulated audio inputs, which a recording with
  // sound keeps choosing first; a machine without one has no such device.
  struct SoundInputRegistration {
    int token = 0;
    ~SoundInputRegistration() {
      if (token) dshow::DeviceProviderRegistry::Global().Unregister(token);
    }
  } sound_input_registration;
  if (auto sound_input = device::CreateSoundInputProvider(platform::OpenAlsaCapture)) {
    sound_input_registration.token =
        dshow::DeviceProviderRegistry::Global().Register(std::move(sound_input));
  }

  device::DeviceDiscovery discovery(device::SystemDeviceEnumeratorSource(), services.registry);
  // Stills play their shutter sound through the machine's sound output.
  runtime::PlayerShutterSound<platform::SoundPlayer> shutter_sound;
  // The shared camera: clients open it through this backend, and it builds the camera graph of
  // the record they name.
  runtime::VideoDevice::Services video;
  video.shutter_sound = &shutter_sound;
  video.windows = services.windows;
  video.save_last_camera = clients::LastCameraSaver(services.registry);
  video.make_camera = runtime::MakeDeviceLayerCameraFactory(discovery);
  UseDiskFake(&video);
  clients::VideoDeviceBackend cameras(video);
  services.cameras = &cameras;

  plug::PlugServices plug;
  plug.windows = services.windows;
  plug.discovery = &discovery;
  plug.cameras = &cameras;
  plug.video_devices = &cameras;
  plug.registry = services.registry;
  std::unique_ptr<plug::PlugRuntime> plug_runtime = plug::StartRuntime(plug);
  // PlugWindow takes the machine's device changes from udev and its sleep from logind, as the
  // broadcasts it handles. Without a system bus (containers, CI) suspend and resume are not
  // followed; the sleep monitor's delay lock keeps the machine awake until a suspend is handled.
  std::unique_ptr<platform::UdevMonitor> udev_monitor;
  if (v4l2 && !v4l2->Fake()) {
    auto started = platform::UdevMonitor::Start({"video4linux", "sound"}, [] {
      platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
    });
    if (started.ok()) {
      udev_monitor = std::move(started.value());
    } else {
      VIDANE_LOG_WARNING("server", "no device changes from udev: %s",
                         started.error().message.c_str());
    }
  }
  std::unique_ptr<platform::SleepMonitor> sleep_monitor;
  // A suspend returns once PlugWindow has handled it (bounded), so that the cameras are closed
  // before the monitor lets the machine sleep.
  auto sleep_changed = [](bool suspending) { platform::BroadcastSleep(suspending); };
  if (auto started = platform::SleepMonitor::Start(sleep_changed); started.ok()) {
    sleep_monitor = std::move(started.value());
  } else {
    VIDANE_LOG_WARNING("server", "suspend and resume are not followed: %s",
                       started.error().message.c_str());
  }

  ModuleLifetime lifetime;
  lifetime.Start([] { com::SuspendClassObjects(); }, [] { com::ResumeClassObjects(); },
                 p.main_thread_id.load());

  // Clients' windows live in the same table as the server's own; declared before the transport so
  // that they outlive it.
  ClientWindowHost client_windows(platform::WindowTable::Instance(),
                                  &plug::PostExternalPlugMessage);
  ipc::Server transport(ipc::ServerOptions{}, &client_windows);
  client_windows.SetSender(
      [&transport](ipc::ConnectionId id, std::span<const std::uint8_t> record) {
        return transport.PostToClient(id, record);
      });
  // `vidanectl sim ...`: the simulated cameras come and go, and fire their events, on request.
  transport.SetControlHandler(
      [&simulator, &v4l2](std::span<const std::uint8_t> request, std::vector<std::uint8_t>* reply) {
        // `vidanectl fake ...`: the recorded V4L2 cameras, when the server runs on them.
        if (v4l2 && v4l2->HandleFakeControl(request, reply)) return com::S_OK;
        if (!simulator) return com::E_NOTIMPL;
        (void)drivers::HandleSimulatorControl(*simulator, request, reply);
        return com::S_OK;  // the reply says how it went
      });
  if (Status s = transport.Start(); !s.ok()) {
    std::fprintf(stderr, "vidanes: %s\n", s.error().message.c_str());
    lifetime.Stop();
    sleep_monitor.reset();
    udev_monitor.reset();
    plug::StopRuntime(std::move(plug_runtime));
    return 1;
  }

  com::ClassObjectCookie cookie = 0;
  {
    com::ComPtr<com::IClassFactory> factory = com::MakeClassFactory<ServedCameraClient>(
        static_cast<const clients::ClientServices*>(&services));
    com::RegisterClassObject(ipc::CLSID_VidaneCtrl, factory.Get(),
                             com::kRegclsMultipleUse | com::kRegclsSuspended, &cookie);
  }
  com::ResumeClassObjects();
  p.main_thread_id.store(platform::CurrentThreadId());
  signals.Start(platform::CurrentThreadId());

  platform::Message message;
  while (platform::GetMessage(&message)) {
    if (message.id == platform::kMsgPowerBroadcast) p.power_delay.store(400);
    platform::DispatchMessage(message);
  }

  // Shut-down.
  com::RevokeClassObject(cookie);
  platform::Pause(kShutdownGraceMs);
  CloseClientCameras(cameras);
  sleep_monitor.reset();
  udev_monitor.reset();
  // The runtime stop deletes the VideoDevices left (kept by preview windows) and ends PlugWindow's
  // re-scans; only then do the DeviceRecords they point to go.
  plug::StopRuntime(std::move(plug_runtime));
  {
    core::ServerLockGuard guard(core::Process().server_lock);
    guard.Acquire();
    device::ClearDeviceList();
  }
  transport.Stop();
  lifetime.Stop();
  return 0;
}

}  // namespace

int RunServerProcess(int argc, char** argv) {
  core::ProcessState& p = core::Process();
  com::HRESULT apartment = com::InitializeApartment();
  p.main_thread_id.store(platform::CurrentThreadId());
  platform::EnsureThreadQueue();

  const ServerArguments arguments = ReadServerArguments(argc, argv);
  log::ConfigureFromEnvironment();
  if (arguments.log_levels) {
    if (Status s = log::Configure(*arguments.log_levels); !s.ok()) {
      std::fprintf(stderr, "vidanes: --log: %s\n", s.error().message.c_str());
    }
  }

  // A file that reaches the process's file size limit fails its write (EFBIG), which the
  // recordings report and tolerate, instead of ending the server with the signal.
  ::signal(SIGXFSZ, SIG_IGN);

  int exit_code = 0;
  CommandLineAction action = ParseCommandLine(arguments.line);
  if (action != CommandLineAction::kRunServer) {
    exit_code = RunRegistration(action);
  } else {
    exit_code = RunServer(arguments.drivers);
  }
  if (com::Succeeded(apartment)) com::UninitializeApartment();
  return exit_code;
}

}  // namespace vidane::server
