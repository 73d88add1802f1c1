/*
 * Keeps a list of camera records in step with the cameras that are present. Both notices run
 * through Reconcile, which enumerates into a temporary list, takes the old entries out one by one,
 * pairs each with a fresh record and then puts the list together again. Entries move between lists
 * as pointers, which is how their addresses survive. The functions without a list argument apply
 * the same work to the process's list.
 */
#include "device/device_list.h"

#include <cstring>
#include <memory>
#include <vector>

namespace vidane::device {

namespace {

enum class Notice { kArrival, kRemoval };

// Takes ownership only to delete the record on return; the pointer is dead for the caller
// afterwards.
void FreeRecord(DeviceRecord* record) { std::unique_ptr<DeviceRecord> owned(record); }

// The bound keeps the comparison inside the field even when a name fills it without a NUL.
bool SameName(const DeviceRecord& a, const DeviceRecord& b) {
  return std::strncmp(a.friendly_name, b.friendly_name, sizeof a.friendly_name) == 0;
}

// The fresh record the entry is matched with, in three passes: ordinal, family and name (not
// for a removed entry on arrival); family and name; name alone. -1 when none.
std::int32_t FindMatch(const DeviceRecord& entry, const DeviceRecordList& fresh, bool by_ordinal) {
  auto first = [&](auto&& matches) {
    for (std::int32_t i = 0; i < fresh.Count(); ++i) {
      if (matches(*fresh.Get(i))) return i;
    }
    return std::int32_t{-1};
  };
  // Each pass runs only when the one before found nothing. Say A has ordinal 0 and B ordinal 1,
  // and A is unplugged: the fresh B has ordinal 0, so B's entry misses the first pass and is found
  // by family and name in the second.
  std::int32_t i = -1;
  if (by_ordinal) {
    i = first([&](const DeviceRecord& r) {
      return r.ordinal == entry.ordinal && r.family == entry.family && SameName(r, entry);
    });
  }
  if (i < 0) {
    i = first(
        [&](const DeviceRecord& r) { return r.family == entry.family && SameName(r, entry); });
  }
  if (i < 0) i = first([&](const DeviceRecord& r) { return SameName(r, entry); });
  return i;
}

// Position of the next entry to match: the first that is not removed, else the first. Null
// entries cannot be matched and are dropped on the way.
std::int32_t NextEntry(DeviceRecordList& list) {
  // The index stays put after a null entry is dropped, because the next entry has moved into its
  // place.
  for (std::int32_t i = 0; i < list.Count();) {
    if (!list.Get(i)) {
      list.RemoveAt(i);
      continue;
    }
    // Present entries choose first, so a removed entry with the same name cannot take the fresh
    // record of a camera that never left.
    if (!IsRemoved(*list.Get(i))) return i;
    ++i;
  }
  return list.Empty() ? -1 : 0;
}

DeviceRecord* Reconcile(Notice notice, const DeviceDiscovery& discovery, DeviceRecordList& list,
                        bool* new_cameras = nullptr) {
  DeviceRecordList fresh;
  AppendCameras(discovery, fresh);
  DeviceRecordList kept;
  DeviceRecord* result = nullptr;

  // Every round takes one entry out of the list, so the loop ends when the list is empty and
  // NextEntry gives -1.
  for (std::int32_t next = NextEntry(list); next >= 0; next = NextEntry(list)) {
    DeviceRecord* entry = list.RemoveAt(next);
    const bool removed = IsRemoved(*entry);
    const std::int32_t match =
        FindMatch(*entry, fresh, /*by_ordinal=*/notice == Notice::kRemoval || !removed);
    if (match >= 0) {
      // Taking the record out of the fresh list lets it match one entry at most, so two cameras
      // with equal names need two fresh records.
      DeviceRecord* duplicate = fresh.RemoveAt(match);
      entry->ordinal = duplicate->ordinal;
      FreeRecord(duplicate);
      // On a removal notice a matched entry gets its new ordinal but keeps its state. One whose
      // state is removed thus still counts as removed, and the next arrival reports it as come
      // back.
      if (notice == Notice::kArrival && removed) {
        entry->state = DeviceRecord::kStateAvailable;
        result = entry;  // a camera came back
      }
    } else {
      entry->state = DeviceRecord::kStateRemoved;
      entry->ordinal = DeviceRecord::kGoneOrdinal;
      if (notice == Notice::kRemoval) result = entry;
    }
    kept.Append(entry);
  }

  // Cameras never seen before go first, in enumeration order, then the known ones.
  if (notice == Notice::kArrival && !fresh.Empty()) result = fresh.Front();
  // What is left in the fresh list matched no entry, so these are the new cameras.
  if (new_cameras) *new_cameras = !fresh.Empty();
  list.AppendAll(fresh);
  list.AppendAll(kept);
  // The order may have changed and the fresh records were numbered for a list of their own, so all
  // positions are given anew from 0.
  std::uint16_t position = 0;
  list.ForEach([&](DeviceRecord* record) { record->list_position = position++; });
  return result;
}

}  // namespace

bool IsRemoved(const DeviceRecord& record) {
  return record.state == DeviceRecord::kStateRemoved ||
         record.ordinal == DeviceRecord::kGoneOrdinal;
}

void AppendCameras(const DeviceDiscovery& discovery, DeviceRecordList& list) {
  for (FoundCamera& camera : discovery.EnumerateCameras(/*keep_filter=*/false, list.Count())) {
    // The list holds plain pointers; from here the record lives until FreeRecord deletes it.
    list.Append(camera.record.release());
  }
}

void FreeRecords(DeviceRecordList& list) {
  while (!list.Empty()) FreeRecord(list.RemoveFirst());
}

DeviceRecord* ReconcileAfterArrival(const DeviceDiscovery& discovery, DeviceRecordList& list) {
  return Reconcile(Notice::kArrival, discovery, list);
}

DeviceRecord* ReconcileAfterRemoval(const DeviceDiscovery& discovery, DeviceRecordList& list,
                                    bool* new_cameras) {
  return Reconcile(Notice::kRemoval, discovery, list, new_cameras);
}

void FillDeviceList(const DeviceDiscovery& discovery) {
  // Appends without clearing, so a second call would list each present camera twice.
  AppendCameras(discovery, core::Process().device_list);
}

void ClearDeviceList() { FreeRecords(core::Process().device_list); }

std::int32_t DeviceCount() { return core::Process().device_list.Count(); }

DeviceRecord* DeviceAt(std::int32_t index) { return core::Process().device_list.Get(index); }

DeviceRecord* ReconcileAfterArrival(const DeviceDiscovery& discovery) {
  return ReconcileAfterArrival(discovery, core::Process().device_list);
}

DeviceRecord* ReconcileAfterRemoval(const DeviceDiscovery& discovery, bool* new_cameras) {
  return ReconcileAfterRemoval(discovery, core::Process().device_list, new_cameras);
}

}  // namespace vidane::device
