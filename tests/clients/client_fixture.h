// A server's client side in one process, for tests: ServerLock installed, a registry store in a
// temporary directory, recorded client windows, the real dispatchers and no camera layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clients/camera_client.h"
#include "clients/client_table.h"
#include "com/object.h"
#include "core/process_state.h"
#include "core/server_mutexes.h"
#include "platform/lock.h"
#include "platform/registry_store.h"
#include "platform/temp_dir.h"
#include "runtime/notify_clients.h"
#include "runtime/plug_test_support.h"
#include "server/query_dispatcher.h"

namespace vidane::clients::testing {

using runtime::testing::Posted;
// Client windows that record every post.
using RecordingWindows = runtime::testing::WaitingWindows;

// Releases the client's one reference at the end of the test.
struct ReleaseClient {
  void operator()(CameraClient* c) const { c->Release(); }
};
using ClientRef = std::unique_ptr<CameraClient, ReleaseClient>;

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    auto opened = platform::RegistryStore::Open(dir_ / "registry.db");
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) store_ = std::move(opened.value());
    services_.commands = &commands_;
    services_.windows = &windows_;
    services_.registry = store_.get();
  }
  ~ClientFixture() override {
    clients_.clear();
    core::ServerLockGuard g(core::Process().server_lock);
    g.Acquire();
    core::Process().client_window_list.Clear();
    core::Process().device_list.Clear();
    SetReleasedForTest(false);
  }

  static void SetReleasedForTest(bool released);

  CameraClient* NewClient() {
    clients_.emplace_back(com::MakeObject<CameraClient>(services_));
    return clients_.back().get();
  }
  // Releases the client's last reference now.
  void DestroyClient(CameraClient* client) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->get() == client) {
        clients_.erase(it);
        return;
      }
    }
  }

  // Adds cameras to the DeviceList; the records live as long as the fixture.
  device::DeviceRecord* AddCamera(std::uint16_t ordinal, std::int32_t family,
                                  const char* name = "Test Camera") {
    auto record = std::make_unique<device::DeviceRecord>();
    record->ordinal = ordinal;
    record->family = family;
    std::snprintf(record->friendly_name, sizeof record->friendly_name, "%s", name);
    core::ServerLockGuard g(core::Process().server_lock);
    g.Acquire();
    record->list_position = static_cast<std::uint16_t>(core::Process().device_list.Count());
    core::Process().device_list.Append(record.get());
    records_.push_back(std::move(record));
    return records_.back().get();
  }

  std::int32_t LastError(CameraClient* client) {
    core::ServerLockGuard g(core::Process().server_lock);
    g.Acquire();
    return client->last_error();
  }

  platform::testing::TempDir dir_;
  core::ServerMutexes mutexes_;
  std::unique_ptr<platform::RegistryStore> store_;
  server::ServerCommands commands_;
  RecordingWindows windows_;
  ClientServices services_;
  std::vector<std::unique_ptr<device::DeviceRecord>> records_;
  std::vector<ClientRef> clients_;
};

inline void ClientFixture::SetReleasedForTest(bool released) {
  core::ServerLockGuard g(core::Process().server_lock);
  g.Acquire();
  SetDevicesReleased(released);
}

}  // namespace vidane::clients::testing
