// The DeviceList: the process-wide list of known cameras (ProcessState::device_list). It owns its
// DeviceRecords, and a record keeps its address for the life of the process: other parts hold
// pointers to entries and compare them by address. So the list is reconciled, never rebuilt:
// after every arrival or removal notice a fresh enumeration is matched against the entries,
// present cameras' entries are updated in place, and the entries of cameras that have gone stay,
// marked removed (state 1, ordinal 901), behind the present ones, until the camera comes back.
// Records are freed only when a reconciliation discards the fresh duplicate of a known camera and
// when the list is cleared at shut-down.
//
// Matching uses the names, family codes and ordinals, never the device path: of two cameras with
// the same name and family, the one still present after an unplug takes the first entry.
//
// Threads: the functions on a given list expect its owner to serialise them; those on the
// process's DeviceList require ServerLock. Enumeration runs on the calling thread, which must
// have joined the apartment.
#pragma once

#include <cstdint>

#include "core/pointer_list.h"
#include "core/process_state.h"
#include "device/device_record.h"
#include "device/discovery.h"
#include "platform/thread_annotations.h"

namespace vidane::device {

using DeviceRecordList = core::PointerList<DeviceRecord*>;

// An entry counts as removed when its state is removed or its ordinal marks it gone (a
// suspended camera's entry carries that ordinal too).
bool IsRemoved(const DeviceRecord& record);

// Appends a record per accepted camera, filters not kept.
void AppendCameras(const DeviceDiscovery& discovery, DeviceRecordList& list);

// Frees every record of the list and empties it.
void FreeRecords(DeviceRecordList& list);

// Reconciles the list with a fresh enumeration after an arrival notice. Returns the entry of a
// camera never seen before (the first, when several came), else the entry of a camera that came
// back (its state is available again), else null.
DeviceRecord* ReconcileAfterArrival(const DeviceDiscovery& discovery, DeviceRecordList& list);

// Reconciles the list with a fresh enumeration after a removal notice. Returns the last entry
// found without a present camera (now marked removed), else null. Cameras never seen before are
// listed too; `new_cameras`, when given, says whether there were any (a camera plugged in after
// the arrival re-scan of an earlier notice, whose own arrival re-scan will find nothing new).
DeviceRecord* ReconcileAfterRemoval(const DeviceDiscovery& discovery, DeviceRecordList& list,
                                    bool* new_cameras = nullptr);

// --- The process's DeviceList.

// Fills it at start-up.
void FillDeviceList(const DeviceDiscovery& discovery) REQUIRES(core::Process().server_lock);
// Frees every record; at shut-down.
void ClearDeviceList() REQUIRES(core::Process().server_lock);
std::int32_t DeviceCount() REQUIRES(core::Process().server_lock);
// Null when out of range.
DeviceRecord* DeviceAt(std::int32_t index) REQUIRES(core::Process().server_lock);
DeviceRecord* ReconcileAfterArrival(const DeviceDiscovery& discovery)
    REQUIRES(core::Process().server_lock);
DeviceRecord* ReconcileAfterRemoval(const DeviceDiscovery& discovery, bool* new_cameras = nullptr)
    REQUIRES(core::Process().server_lock);

}  // namespace vidane::device
