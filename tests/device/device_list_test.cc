#include "device/device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/server_mutexes.h"
#include "device/fake_devices.h"

namespace vidane::device {
namespace {

using testing::Camera;
using testing::FakeDevices;

// One entry as the tests compare it.
struct Entry {
  std::string name;
  std::uint16_t ordinal;
  std::int32_t state;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.name << ", " << e.ordinal << ", " << e.state << "}";
}

constexpr std::uint16_t kGone = DeviceRecord::kGoneOrdinal;
constexpr std::int32_t kAvailable = DeviceRecord::kStateAvailable;
constexpr std::int32_t kRemoved = DeviceRecord::kStateRemoved;

class DeviceListTest : public ::testing::Test {
 protected:
  ~DeviceListTest() override { FreeRecords(list_); }

  std::vector<Entry> Entries() {
    std::vector<Entry> entries;
    std::uint16_t position = 0;
    list_.ForEach([&](DeviceRecord* r) {
      EXPECT_EQ(r->list_position, position++) << r->friendly_name;
      entries.push_back({r->friendly_name, r->ordinal, r->state});
    });
    return entries;
  }
  // Cameras A and B known, then A unplugged; returns A's entry.
  DeviceRecord* KnowAAndBThenRemoveA() {
    devices_.Add(Camera("A", 0x0C0B));
    devices_.Add(Camera("B", 0x0C06));
    AppendCameras(discovery_, list_);
    devices_.Remove("A");
    return list_.Get(0);
  }
  DeviceRecord* Arrival() { return ReconcileAfterArrival(discovery_, list_); }
  DeviceRecord* Removal() { return ReconcileAfterRemoval(discovery_, list_); }
  // A device-change notice runs both re-scans, the arrival one first.
  struct Reported {
    DeviceRecord* arrived;
    DeviceRecord* gone;
  };
  Reported Notice() {
    DeviceRecord* arrived = Arrival();
    return {arrived, Removal()};
  }

  FakeDevices devices_;
  DeviceDiscovery discovery_{devices_.Source(), nullptr};
  DeviceRecordList list_;
};

TEST_F(DeviceListTest, ANewCameraGoesFirstAndIsReported) {
  devices_.Add(Camera("A", 0x0C0B));
  AppendCameras(discovery_, list_);
  DeviceRecord* a = list_.Get(0);
  EXPECT_EQ(Arrival(), nullptr);  // nothing changed

  devices_.Add(Camera("B", 0x0C06));
  DeviceRecord* b = Arrival();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->friendly_name, "B");
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"B", 1, kAvailable}, {"A", 0, kAvailable}}));
  EXPECT_EQ(list_.Get(1), a);  // the known camera keeps its record
}

// The removal re-scan lists a camera it has never seen (one plugged in after the last arrival
// re-scan) and says so, while a camera that comes back waits for the arrival re-scan.
TEST_F(DeviceListTest, ARemovalScanListsANewCameraAndSaysSo) {
  DeviceRecord* a = KnowAAndBThenRemoveA();
  bool new_cameras = true;
  EXPECT_EQ(ReconcileAfterRemoval(discovery_, list_, &new_cameras), a);
  EXPECT_FALSE(new_cameras);

  devices_.Add(Camera("C", 0x0C0A));
  devices_.Add(Camera("A", 0x0C0B));
  EXPECT_EQ(ReconcileAfterRemoval(discovery_, list_, &new_cameras), nullptr);
  EXPECT_TRUE(new_cameras);
  EXPECT_EQ(Entries(),
            (std::vector<Entry>{{"C", 1, kAvailable}, {"B", 0, kAvailable}, {"A", 2, kRemoved}}));
  EXPECT_EQ(Arrival(), a);  // A is revived, C is old news
}

TEST_F(DeviceListTest, ARemovedCameraStaysBehindThePresentOnes) {
  DeviceRecord* a = KnowAAndBThenRemoveA();
  Reported reported = Notice();
  EXPECT_EQ(reported.arrived, nullptr);
  EXPECT_EQ(reported.gone, a);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"B", 0, kAvailable}, {"A", kGone, kRemoved}}));
}

TEST_F(DeviceListTest, OneScanKeepsTheProcessingOrder) {
  KnowAAndBThenRemoveA();
  // A is processed first, while still present, and keeps its place until the next scan.
  Removal();
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"A", kGone, kRemoved}, {"B", 0, kAvailable}}));
  Removal();
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"B", 0, kAvailable}, {"A", kGone, kRemoved}}));
}

TEST_F(DeviceListTest, ACameraThatComesBackRevivesItsEntry) {
  DeviceRecord* a = KnowAAndBThenRemoveA();
  Notice();

  devices_.Add(Camera("A", 0x0C0B));
  Reported reported = Notice();
  EXPECT_EQ(reported.arrived, a);
  EXPECT_EQ(reported.gone, nullptr);
  EXPECT_EQ(a->state, kAvailable);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"B", 0, kAvailable}, {"A", 1, kAvailable}}));
}

TEST_F(DeviceListTest, ANewCameraIsReportedBeforeARevivedOne) {
  devices_.Add(Camera("A", 0x0C0B));
  AppendCameras(discovery_, list_);
  DeviceRecord* a = list_.Get(0);
  devices_.Clear();
  Removal();

  devices_.Add(Camera("A", 0x0C0B));
  devices_.Add(Camera("C", 0x0C0A));
  DeviceRecord* reported = Arrival();
  ASSERT_NE(reported, nullptr);
  EXPECT_STREQ(reported->friendly_name, "C");
  EXPECT_EQ(a->state, kAvailable);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"C", 1, kAvailable}, {"A", 0, kAvailable}}));
}

TEST_F(DeviceListTest, TwoCamerasOfTheSameNameMatchByOrder) {
  devices_.Add(Camera("Twin", 0x0C0B));
  devices_.Add(Camera("Twin", 0x0C0B));
  AppendCameras(discovery_, list_);
  DeviceRecord* first = list_.Get(0);
  DeviceRecord* second = list_.Get(1);

  // Unplugging either one leaves one camera, which the fresh enumeration numbers 0: the first
  // entry takes it.
  devices_.Remove("Twin");
  EXPECT_EQ(Notice().gone, second);
  EXPECT_EQ(list_.Get(0), first);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"Twin", 0, kAvailable}, {"Twin", kGone, kRemoved}}));

  devices_.Add(Camera("Twin", 0x0C0B));
  EXPECT_EQ(Notice().arrived, second);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"Twin", 0, kAvailable}, {"Twin", 1, kAvailable}}));
}

TEST_F(DeviceListTest, AnEmptyCategoryMarksEveryEntryRemoved) {
  devices_.Add(Camera("A", 0x0C0B));
  devices_.Add(Camera("B", 0x0C06));
  AppendCameras(discovery_, list_);
  DeviceRecord* b = list_.Get(1);
  devices_.Clear();
  EXPECT_EQ(Notice().gone, b);  // the last one processed
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"A", kGone, kRemoved}, {"B", kGone, kRemoved}}));

  // So does an enumerator that cannot be made.
  devices_.Add(Camera("A", 0x0C0B));
  Arrival();
  devices_.FailCreation(com::E_FAIL);
  Removal();
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"A", kGone, kRemoved}, {"B", kGone, kRemoved}}));
}

TEST_F(DeviceListTest, AlreadyRemovedEntriesAreReportedByEveryRemovalScan) {
  DeviceRecord* a = KnowAAndBThenRemoveA();
  Removal();
  // A later notice (another device came) still finds A missing.
  devices_.Add(Camera("C", 0x0C0A));
  EXPECT_EQ(Removal(), a);
}

TEST_F(DeviceListTest, MatchesByFamilyBeforeNameAlone) {
  devices_.Add(Camera("Same", 0x0C0B));  // family 11
  AppendCameras(discovery_, list_);
  DeviceRecord* known = list_.Get(0);

  // A camera of the same name but another family comes first in the enumeration now.
  devices_.Clear();
  devices_.Add(Camera("Same", 0x0C06));
  devices_.Add(Camera("Same", 0x0C0B));
  DeviceRecord* reported = Arrival();
  ASSERT_NE(reported, nullptr);
  EXPECT_NE(reported, known);
  EXPECT_EQ(reported->family, 6);
  EXPECT_EQ(known->ordinal, 1);
  EXPECT_EQ(list_.Get(1), known);
}

TEST_F(DeviceListTest, ASuspendedEntryComesBackOnArrival) {
  devices_.Add(Camera("A", 0x0C0B));
  AppendCameras(discovery_, list_);
  DeviceRecord* a = list_.Get(0);
  a->state = DeviceRecord::kStateSuspended;
  a->ordinal = kGone;
  EXPECT_TRUE(IsRemoved(*a));
  EXPECT_EQ(Arrival(), a);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"A", 0, kAvailable}}));
}

TEST(ProcessDeviceListTest, FillsAndClearsUnderServerLock) {
  core::ServerMutexes mutexes;
  FakeDevices devices;
  devices.Add(Camera("A", 0x0C0B));
  devices.Add(Camera("B", 0x0C06));
  DeviceDiscovery discovery(devices.Source(), nullptr);

  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  FillDeviceList(discovery);
  ASSERT_EQ(DeviceCount(), 2);
  EXPECT_STREQ(DeviceAt(1)->friendly_name, "B");
  EXPECT_EQ(DeviceAt(1)->list_position, 1);
  EXPECT_EQ(DeviceAt(2), nullptr);
  EXPECT_EQ(DeviceAt(-1), nullptr);

  DeviceRecord* a = DeviceAt(0);
  devices.Remove("A");
  EXPECT_EQ(ReconcileAfterRemoval(discovery), a);
  devices.Add(Camera("A", 0x0C0B));
  EXPECT_EQ(ReconcileAfterArrival(discovery), a);
  ClearDeviceList();
  EXPECT_EQ(DeviceCount(), 0);
}

}  // namespace
}  // namespace vidane::device
